// The frame of every XML read of the daemon's files (rule file, message
// directory): one read at a time under the XML lock, only regular files,
// the parser's messages to the log and the report instead of standard
// error, the document freed and the parser cleaned up afterwards.  The
// readers add only what they make of the root element.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ThreadSafety.h"

class ReadReport;
class cKlog;

// Every XML read of the process holds this lock from parsing to the parser
// clean-up, since the clean-up resets the XML library's global state.
Mutex& xmlReadLock();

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

namespace xmlread {

struct XmlFree {
  void operator()(xmlChar* p) const { xmlFree(p); }
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;
using XmlDoc = std::unique_ptr<xmlDoc, XmlFree>;

// What the reader makes of the root element (NULL for a document without
// one); `file` names the file in reports.
using RootReader = std::function<void(xmlNodePtr root, const char* file)>;

// Reads `path` (NULL: "(null)", which does not open) under xmlReadLock():
// a path that is not a regular file is refused before the parser sees it
// (a FIFO or a device could hold the reading thread for good), logged as
// "KIND FILE cannot be read: WHY"; a parsed document goes to `reader`.
// False when there was no document to read.
bool readFile(const char* path, const char* kind, cKlog& log, ReadReport* report, const RootReader& reader);

// An element named `name`.
bool isElement(xmlNodePtr node, const char* name);
// The element's name, "" when it has none.
const char* nameOf(xmlNodePtr node);
inline const char* text(const XmlText& t) { return reinterpret_cast<const char*>(t.get()); }
// The attribute's value, or NULL when the element has none.
XmlText attribute(xmlNodePtr node, const char* name);

// For a daemon that stops: a file being read, and every one after, ends
// at its next element as if it did not parse.  Any thread.
void stopReading();
bool readingStopped();

}  // namespace xmlread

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
