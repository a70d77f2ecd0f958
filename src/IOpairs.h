// Reader of the XML rule file (root element io_connections).
//
// Each call of getConnectionLst() reads the file anew and hands out an
// independent list of naxConnection objects in file order; the caller owns
// the list, its connections and their terms.  The reader keeps nothing but
// the path, which it does not copy: the string must outlive the reader.
#pragma once

#include <libxml/tree.h>

#include <libxml/xmlerror.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cKlog.h"
#include "naxTrigger.h"

class KList;
class ReadReport;

// Every XML read of the process holds this lock from parsing to the parser
// clean-up, since the clean-up resets the XML library's global state.
std::mutex& xmlReadLock();

// For the span of one parse, sends the XML parser's messages (file, line,
// what is wrong) to `log` at error level instead of standard error and,
// with a report, keeps them for finish().  Used under xmlReadLock().
class XmlParseLog {
 public:
  XmlParseLog(cKlog* log, ReadReport* report);
  ~XmlParseLog();
  XmlParseLog(const XmlParseLog&) = delete;
  XmlParseLog& operator=(const XmlParseLog&) = delete;

  // Hands the kept messages to the report: as unreadable() when the parse
  // failed, else (warnings, recovered errors) as dropped().
  void finish(const char* file, bool parsed);

 private:
  static void onError(void* ctx, xmlErrorPtr e);

  cKlog* mLog;
  ReadReport* mReport;
  std::vector<std::pair<int, std::string>> mNotes;
};

// Report helpers of the XML readers; each does nothing without a report.
namespace xmlreport {
// Parses the regular file open on `fd` (named `name` in messages) with the
// library's default settings, keeping the line of every element, also past
// line 65535 where the library's own count of element lines stops.  NULL
// when the file is not well-formed.  Under xmlReadLock().
xmlDocPtr parseFd(int fd, const char* name);
// The node's line in its file; 0 when unknown.
int lineOf(xmlNodePtr node);
// A child that the reader does not read: an element, or text that is not
// blank.  Comments are not reported.
void ignored(ReadReport* report, const char* file, xmlNodePtr node, const char* parent);
// The attributes of `node` that are not in `known` (NULL-terminated).
void attributes(ReadReport* report, const char* file, xmlNodePtr node, const char* const* known);
}  // namespace xmlreport

class cIOpairs : public cKlog {
 public:
  explicit cIOpairs(const char* filename);
  ~cIOpairs() override;

  // A new list of the file's complete rules, or NULL (with "No Connections
  // Returning NULL") when the file cannot be parsed, has another root or
  // yields no complete rule.
  KList* getConnectionLst();

  // Type text of a dev_type attribute to its code; 255 for any other text.
  static uint8_t parseDevType(const char* text);

  // With a report set, every read also hands it what the file holds that
  // the reader skips, cuts or reads otherwise than it looks, with its line,
  // and where each rule and action of the result came from.  The report
  // stays the caller's; NULL (the default) switches this off.
  void setReport(ReadReport* report) { mReport = report; }

 private:
  naxTrigger* getTrigger(xmlNodePtr node);
  naxTrigger* getAction(xmlNodePtr node);
  void setOperation(xmlNodePtr node, naxTrigger* term);
  void getDetailProperties(xmlNodePtr node, char* label, uint8_t* type, bool* invert);

  // A report about `node`; nothing without a report.
  void report(xmlNodePtr node, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  const char* mFilename;
  ReadReport* mReport = nullptr;
};
