// Where the readers of the daemon's files (configuration, rule file, message
// directory) tell what they dropped or changed on the way in.
//
// A reader without a report only builds what it reads.  The daemon sets one
// that writes what was skipped to the log (cLogReport); the configuration
// checker sets one that collects, so that it can show each with its file
// and line.
// A report is called on the reader's thread, during the read.
#pragma once

#include <cstdarg>
#include <cstdio>

class naxConnection;
class naxTrigger;
class cgsmMessageInfo;

class ReadReport {
 public:
  virtual ~ReadReport() = default;

  // Something at `line` of `file` (0: the file as a whole) was dropped,
  // cut, replaced or means something else than it seems to.
  virtual void dropped(const char* file, int line, const char* message) = 0;

  // `file` could not be read at all (missing, unreadable, not well-formed):
  // the reader then yields what it yields for a missing file.
  virtual void unreadable(const char* file, int line, const char* message) = 0;

  // `file` was refused before or while it was read (over the size limit,
  // or the memory ran out): the reader yields nothing of it, and whoever
  // holds what an earlier read gave keeps it.
  virtual void refused(const char* file, int line, const char* message) { unreadable(file, line, message); }
  // A read of `file` begins or ends; every read calls both, in pairs.
  virtual void readBegins(const char* /*file*/) {}
  virtual void readEnds(const char* /*file*/) {}

  // Where the objects that a read hands out came from, for reports that
  // tie several files together.  The pointers are those of the result.
  virtual void locatedRule(const naxConnection* /*rule*/, int /*line*/) {}
  virtual void locatedAction(const naxTrigger* /*action*/, int /*line*/) {}
  virtual void locatedEntry(const cgsmMessageInfo* /*entry*/, int /*line*/) {}

  // Longest message handed to dropped() or unreadable(); longer ones are cut.
  static constexpr int kMaxMessage = 512;
};

// Tells a report (if any) that a read of `file` begins, and that it ends
// when the scope does.
class ReadScope {
 public:
  ReadScope(ReadReport* report, const char* file) : mReport(report), mFile(file) {
    if (mReport != nullptr) mReport->readBegins(mFile);
  }
  ~ReadScope() {
    if (mReport != nullptr) mReport->readEnds(mFile);
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  ReadReport* mReport;
  const char* mFile;
};

// Formats a message and hands it to report->dropped(); nothing without a
// report.
inline void reportDropped(ReadReport* report, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

inline void reportDropped(ReadReport* report, const char* file, int line, const char* fmt, ...) {
  if (report == nullptr) return;
  char text[ReadReport::kMaxMessage];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  report->dropped(file != nullptr ? file : "(null)", line, text);
}
