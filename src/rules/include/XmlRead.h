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

  // The parser ran out of memory during this span: it says so only in its
  // messages, and fails (or, worse, goes on with less) as if the file were
  // broken.
  bool outOfMemory() const { return mOutOfMemory; }
  // Throws std::bad_alloc when the parser ran out of memory, so that the
  // read ends as one that ran out of memory anywhere else does.
  void throwIfOutOfMemory() const;

 private:
  static void onError(void* ctx, xmlErrorPtr e);
  static void note(void* ctx, xmlErrorPtr e);

  cKlog* mLog;
  ReadReport* mReport;
  std::vector<std::pair<int, std::string>> mNotes;
  bool mOutOfMemory = false;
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

// How a read ended.
enum class ReadOutcome {
  kRead,      // the document went to the reader
  kUnparsed,  // no document: missing, not a regular file, not well-formed
  kRefused,   // over the size limit, or out of memory: one error line said so
};

// The largest file the readers take, in bytes (the configuration's
// maxXmlFileSize); process-wide, since every reader of the daemon and of
// its checker shares the one board's memory.  Any thread.
constexpr long long kDefaultSizeLimit = 16ll << 20;
void setSizeLimit(long long bytes);
long long sizeLimit();

// Reads `path` (NULL: "(null)", which does not open) under xmlReadLock():
// a path that is not a regular file is refused before the parser sees it
// (a FIFO or a device could hold the reading thread for good), logged as
// "KIND FILE cannot be read: WHY"; so is a file over the size limit, with
// one error line.  A parsed document goes to `reader`.  Memory that runs
// out while parsing or in `reader` ends this read only (logged, kRefused);
// whatever `reader` built by then is the caller's to drop.
ReadOutcome readFile(const char* path, const char* kind, cKlog& log, ReadReport* report, const RootReader& reader);

// What reads a file as a stream, so that memory grows with what the reader
// keeps, not with the file: `begin` gets the root element before its
// children (false: the reader takes none of them); `child` each child node
// of the root (elements with their subtree, text, comments) once it is
// whole, freed right after; `end` the root once the file ended well.
struct StreamReader {
  std::function<bool(xmlNodePtr root, const char* file)> begin;
  std::function<void(xmlNodePtr child, const char* file)> child;
  std::function<void(xmlNodePtr root, const char* file)> end;
};

// readFile() as a stream: the reader sees nothing of a file that is not
// well-formed to its end (a first pass tells), as with a document read whole.
ReadOutcome streamFile(const char* path, const char* kind, cKlog& log, ReadReport* report,
                       const StreamReader& reader);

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
// Parses the file open on `fd` as a stream for `reader` (NULL: only tells
// whether it is well-formed), keeping element lines as parseFd() does.
// True when the file is well-formed to its end.  What a handler throws
// stops the parse and is thrown on.  Under xmlReadLock().
bool streamFd(int fd, const char* name, const xmlread::StreamReader* reader);
// The node's line in its file; 0 when unknown.
int lineOf(xmlNodePtr node);
// A child that the reader does not read: an element, or text that is not
// blank.  Comments are not reported.
void ignored(ReadReport* report, const char* file, xmlNodePtr node, const char* parent);
// The attributes of `node` that are not in `known` (NULL-terminated).
void attributes(ReadReport* report, const char* file, xmlNodePtr node, const char* const* known);
}  // namespace xmlreport
