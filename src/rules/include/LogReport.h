// What the daemon's file readers drop, cut or read otherwise than written
// goes to the daemon's own log as warnings, one line each with file and
// line, so that an operator sees in the log what pelvad-check would show.
// Files that cannot be read at all are logged by the readers already.  A
// read logs its first kMaxLinesPerRead notes and then counts: a file of a
// hundred thousand faults would otherwise bury the rest of the log, and
// pelvad-check lists them all.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "ReadReport.h"
#include "cKlog.h"

class cLogReport : public ReadReport {
 public:
  // With `hold`, lines wait for flush(): the configuration is read before
  // the log is set up from it.
  explicit cLogReport(cKlog* log, bool hold = false) : mLog(log), mHold(hold) {}

  static constexpr size_t kMaxLinesPerRead = 50;

  void dropped(const char* file, int line, const char* message) override {
    if (++mInRead > kMaxLinesPerRead) return;
    char text[kMaxMessage + 128];
    std::snprintf(text, sizeof text, "%s:%d: %s", file, line, message);
    if (mHold) {
      mHeld.emplace_back(text);
    } else {
      mLog->warn("%s", text);
    }
  }
  void unreadable(const char*, int, const char*) override {}
  void readBegins(const char*) override { mInRead = 0; }
  void readEnds(const char* file) override {
    if (mInRead > kMaxLinesPerRead) {
      char text[kMaxMessage + 128];
      std::snprintf(text, sizeof text, "%s: %zu more notes like these (pelvad-check lists them all)", file,
                    mInRead - kMaxLinesPerRead);
      if (mHold) {
        mHeld.emplace_back(text);
      } else {
        mLog->warn("%s", text);
      }
    }
    mInRead = 0;
  }

  // Writes the held lines and stops holding.
  void flush() {
    mHold = false;
    for (const std::string& t : mHeld) mLog->warn("%s", t.c_str());
    mHeld.clear();
  }

 private:
  cKlog* mLog;
  bool mHold;
  std::vector<std::string> mHeld;
  size_t mInRead = 0;  // notes of the read under way
};
