#include "XmlRead.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlstring.h>

#include <unistd.h>

#include <cerrno>
#include <exception>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "ReadReport.h"
#include "cKlog.h"
#include "properties.h"

Mutex& xmlReadLock() {
  static Mutex m;
  return m;
}

namespace xmlread {

namespace {
// A file at least this large leaves enough freed memory behind to be worth
// giving back.
constexpr long long kLargeRead = 1 << 20;
}  // namespace

namespace {
std::atomic<long long> gSizeLimit{kDefaultSizeLimit};
std::atomic<bool> gStopReading{false};
}  // namespace

void stopReading() { gStopReading = true; }
bool readingStopped() { return gStopReading.load(std::memory_order_relaxed); }

void setSizeLimit(long long bytes) { gSizeLimit = bytes > 0 ? bytes : kDefaultSizeLimit; }
long long sizeLimit() { return gSizeLimit.load(); }

namespace {

// The frame of every read: the lock, the file opened and checked against
// the size limit, a read that runs out of memory ended alone, the parser
// cleaned up.  `parse` reads the open descriptor; it says whether the
// document reached the reader.
ReadOutcome readFrame(const char* path, const char* kind, cKlog& log, ReadReport* report,
                      const std::function<bool(int fd, const char* file)>& parse) {
  MutexLock xmlLock(xmlReadLock());
  // The library is set up once and never torn down while the process runs:
  // its clean-up is not thread-safe and deletes the per-thread state of
  // every thread that read a file before (a leak per thread, and a race
  // with a read on another thread).
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  const char* file = path != nullptr ? path : "(null)";
  ReadScope scope(report, file);
  log.debug("Try open %s", file);

  ReadOutcome outcome = ReadOutcome::kUnparsed;
  std::string why;
  long long bytes = 0;
  const long long limit = sizeLimit();
  int fd = openRegularFile(path, why, &bytes);
  if (fd < 0) {
    log.error("%s %s cannot be read: %s", kind, file, why.c_str());
    if (report != nullptr) report->unreadable(file, 0, why.c_str());
  } else if (bytes > limit) {
    // Refused before the parser sees it: the board has no memory to spare
    // for a runaway file.
    ::close(fd);
    char text[160];
    std::snprintf(text, sizeof text, "%lld bytes, over the limit of %lld bytes (maxXmlFileSize): refused", bytes,
                  limit);
    log.error("%s %s is %s", kind, file, text);
    if (report != nullptr) report->refused(file, 0, text);
    outcome = ReadOutcome::kRefused;
  } else {
    try {
      if (parse(fd, file)) outcome = ReadOutcome::kRead;
    } catch (const std::bad_alloc&) {
      // Only this read ends: the daemon serves on with what it holds.
      log.error("%s %s (%lld bytes): out of memory while reading it: refused", kind, file, bytes);
      if (report != nullptr) report->refused(file, 0, "out of memory while reading the file: refused");
      outcome = ReadOutcome::kRefused;
    }
    ::close(fd);
  }
  if (bytes >= kLargeRead) releaseFreedMemory();
  return outcome;
}

}  // namespace

ReadOutcome readFile(const char* path, const char* kind, cKlog& log, ReadReport* report, const RootReader& reader) {
  return readFrame(path, kind, log, report, [&](int fd, const char* file) {
    XmlDoc doc;
    {
      XmlParseLog parseLog(&log, report);
      doc.reset(xmlreport::parseFd(fd, file));
      parseLog.throwIfOutOfMemory();
      parseLog.finish(file, doc != nullptr);
    }
    if (doc == nullptr) return false;
    log.debug("Opened file OK");
    reader(xmlDocGetRootElement(doc.get()), file);
    return true;
  });
}

ReadOutcome streamFile(const char* path, const char* kind, cKlog& log, ReadReport* report,
                       const StreamReader& reader) {
  return readFrame(path, kind, log, report, [&](int fd, const char* file) {
    // A first, silent pass only tells whether the whole file is
    // well-formed, as a document read whole would: no rule of a broken file
    // counts, and the reader sees nothing of it.
    bool wellFormed;
    {
      XmlParseLog quiet(nullptr, nullptr);
      wellFormed = xmlreport::streamFd(fd, file, nullptr);
      quiet.throwIfOutOfMemory();
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    if (!wellFormed) {
      // What is wrong, told as a whole parse tells it: a broken file is
      // rare, and its document is freed at once.
      XmlParseLog parseLog(&log, report);
      XmlDoc doc(xmlreport::parseFd(fd, file));
      parseLog.throwIfOutOfMemory();
      parseLog.finish(file, false);
      return false;
    }
    log.debug("Opened file OK");
    XmlParseLog parseLog(&log, report);
    const bool whole = xmlreport::streamFd(fd, file, &reader);
    parseLog.throwIfOutOfMemory();
    parseLog.finish(file, whole);
    if (!whole) log.error("%s %s changed while it was read: it is read again at the next reload", kind, file);
    return whole;
  });
}

bool isElement(xmlNodePtr node, const char* name) {
  return node->type == XML_ELEMENT_NODE && node->name != nullptr &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

const char* nameOf(xmlNodePtr node) {
  return node->name != nullptr ? reinterpret_cast<const char*>(node->name) : "";
}

XmlText attribute(xmlNodePtr node, const char* name) {
  return XmlText(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
}

}  // namespace xmlread

XmlParseLog::XmlParseLog(cKlog* log, ReadReport* report) : mLog(log), mReport(report) {
  xmlSetStructuredErrorFunc(this, onError);
}

XmlParseLog::~XmlParseLog() { xmlSetStructuredErrorFunc(nullptr, nullptr); }

namespace {

// The parser quotes the file's own bytes in its messages, at any length:
// cut to `max` bytes ("..." at the end) with every byte outside printable
// ASCII written \xNN, like every other report, so a file cannot put raw
// bytes or a line of any length into the log.
std::string sanitised(const char* text, size_t max) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    char one[5];
    if (*p >= 0x20 && *p < 0x7f && *p != '\\') {
      one[0] = static_cast<char>(*p);
      one[1] = '\0';
    } else {
      std::snprintf(one, sizeof one, "\\x%02X", *p);
    }
    if (out.size() + std::strlen(one) > max - 3) {
      out += "...";
      return out;
    }
    out += one;
  }
  return out;
}

}  // namespace

void XmlParseLog::onError(void* ctx, xmlErrorPtr e) {
  // libxml2 tells its own bound on one text node (10,000,000 bytes) as a
  // memory failure: that is a file over a limit, not a board out of memory.
  const bool textLimit = e != nullptr && e->message != nullptr && std::strstr(e->message, "huge text node") != nullptr;
  if (ctx != nullptr && e != nullptr && e->code == XML_ERR_NO_MEMORY && !textLimit)
    static_cast<XmlParseLog*>(ctx)->mOutOfMemory = true;
  // Called from inside the parser, which no exception may cross: a message
  // that finds no memory is lost, the parse goes on (and fails on its own).
  try {
    note(ctx, e);
  } catch (...) {
  }
}

void XmlParseLog::note(void* ctx, xmlErrorPtr e) {
  if (ctx == nullptr || e == nullptr) return;
  auto* self = static_cast<XmlParseLog*>(ctx);
  std::string m(e->message != nullptr ? e->message : "");
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
  m = sanitised(m.c_str(), ReadReport::kMaxMessage - 1);
  if (self->mLog != nullptr) {
    if (e->file != nullptr) {
      self->mLog->error("%s:%d: %s", sanitised(e->file, 256).c_str(), e->line, m.c_str());
    } else {
      self->mLog->error("%s", m.c_str());
    }
  }
  if (self->mReport != nullptr) self->mNotes.emplace_back(e->line, m);
}

void XmlParseLog::throwIfOutOfMemory() const {
  if (mOutOfMemory) throw std::bad_alloc();
}

void XmlParseLog::finish(const char* file, bool parsed) {
  if (mReport == nullptr) return;
  if (file == nullptr) file = "(null)";
  for (const auto& n : mNotes) {
    if (parsed) {
      mReport->dropped(file, n.first, n.second.c_str());
    } else {
      mReport->unreadable(file, n.first, n.second.c_str());
    }
  }
  if (!parsed && mNotes.empty()) mReport->unreadable(file, 0, "cannot be parsed");
  mNotes.clear();
}

namespace xmlreport {

namespace {

// The library keeps an element's line in 16 bits; from line 65535 on the
// true line goes into the element's otherwise unused psvi pointer.
void startElementKeepingLine(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                             int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                             const xmlChar** attributes) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  // A large file must not hold a stop until it is read to its end.
  if (xmlread::readingStopped()) {
    xmlStopParser(ctxt);
    return;
  }
  xmlSAX2StartElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted, attributes);
  if (ctxt->node != nullptr && ctxt->input != nullptr && ctxt->input->line >= 65535)
    ctxt->node->psvi = reinterpret_cast<void*>(static_cast<intptr_t>(ctxt->input->line));
}

}  // namespace

xmlDocPtr parseFd(int fd, const char* name) {
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) return nullptr;
  if (ctxt->sax != nullptr && ctxt->sax->initialized == XML_SAX2_MAGIC)
    ctxt->sax->startElementNs = startElementKeepingLine;
  xmlDocPtr doc = xmlCtxtReadFd(ctxt, fd, name, nullptr, XML_PARSE_BIG_LINES);
  xmlFreeParserCtxt(ctxt);
  return doc;
}

namespace {

// The state of one streamed parse, in the parser context's _private.
struct Stream {
  const xmlread::StreamReader* reader = nullptr;
  const char* file = nullptr;
  xmlNodePtr root = nullptr;
  bool wanted = true;  // the reader takes the root's children
  std::exception_ptr failure;  // what a handler threw, rethrown once the parser returns
};

// Hands every child of the root that is complete so far to the reader and
// frees it: the tree never holds more than the child being parsed.
void handOver(xmlParserCtxtPtr ctxt, Stream& st) {
  while (st.root != nullptr && st.root->children != nullptr) {
    xmlNodePtr c = st.root->children;
    if (st.wanted && st.reader != nullptr && !st.failure) {
      try {
        st.reader->child(c, st.file);
      } catch (...) {
        // No exception may cross the parser: kept, the parse stopped.
        st.failure = std::current_exception();
        xmlStopParser(ctxt);
      }
    }
    xmlUnlinkNode(c);
    xmlFreeNode(c);
  }
}

void streamStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                        int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                        const xmlChar** attributes) {
  startElementKeepingLine(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted,
                          attributes);
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* st = static_cast<Stream*>(ctxt->_private);
  if (st->root != nullptr || ctxt->nodeNr != 1 || ctxt->node == nullptr) return;
  st->root = ctxt->node;
  if (st->reader == nullptr || st->failure) return;
  try {
    st->wanted = st->reader->begin(st->root, st->file);
  } catch (...) {
    st->failure = std::current_exception();
    xmlStopParser(ctxt);
  }
}

void streamEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
  xmlSAX2EndElementNs(ctx, localname, prefix, uri);
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* st = static_cast<Stream*>(ctxt->_private);
  // A child of the root just ended: it and the text before it are whole.
  if (ctxt->nodeNr == 1 && ctxt->node == st->root) handOver(ctxt, *st);
}

// The check of a file without a reader builds no tree at all: the parser
// alone decides whether a file is well-formed, the tree is only what a
// reader reads.  Declarations (entities) are kept, since the parser looks
// them up.
void checkStartElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
                       const xmlChar**) {
  if (xmlread::readingStopped()) xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

}  // namespace

bool streamFd(int fd, const char* name, const xmlread::StreamReader* reader) {
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  xmlSAXVersion(&sax, 2);
  if (reader != nullptr) {
    sax.startElementNs = streamStartElement;
    sax.endElementNs = streamEndElement;
  } else {
    sax.startElementNs = checkStartElement;
    sax.endElementNs = nullptr;
    sax.characters = nullptr;
    sax.ignorableWhitespace = nullptr;
    sax.cdataBlock = nullptr;
    sax.comment = nullptr;
    sax.processingInstruction = nullptr;
    sax.reference = nullptr;
  }
  Stream st;
  st.reader = reader;
  st.file = name;
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, name);
  if (ctxt == nullptr) throw std::bad_alloc();
  ctxt->_private = &st;
  xmlCtxtUseOptions(ctxt, XML_PARSE_BIG_LINES);
  std::vector<char> buf(64 * 1024);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (xmlParseChunk(ctxt, buf.data(), static_cast<int>(n), n == 0 ? 1 : 0) != 0 || st.failure) {
      ok = false;
      break;
    }
    if (n == 0) break;
  }
  ok = ok && ctxt->wellFormed != 0;
  if (!st.failure) handOver(ctxt, st);  // text after the last child
  if (ok && !st.failure && reader != nullptr && reader->end) reader->end(st.root, name);
  xmlDocPtr doc = ctxt->myDoc;
  ctxt->myDoc = nullptr;
  xmlFreeParserCtxt(ctxt);
  if (doc != nullptr) xmlFreeDoc(doc);
  if (st.failure) std::rethrow_exception(st.failure);
  return ok;
}

int lineOf(xmlNodePtr node) {
  if (node != nullptr && node->type == XML_ELEMENT_NODE && node->line == 65535 && node->psvi != nullptr)
    return static_cast<int>(reinterpret_cast<intptr_t>(node->psvi));
  long l = xmlGetLineNo(node);
  return l > 0 ? static_cast<int>(l) : 0;
}

void ignored(ReadReport* report, const char* file, xmlNodePtr node, const char* parent) {
  if (report == nullptr) return;
  if (node->type == XML_ELEMENT_NODE) {
    reportDropped(report, file, lineOf(node), "element <%s> inside <%s> ignored", xmlread::nameOf(node), parent);
  } else if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && xmlIsBlankNode(node) == 0) {
    reportDropped(report, file, lineOf(node), "text inside <%s> ignored: only attributes are read", parent);
  }
}

void attributes(ReadReport* report, const char* file, xmlNodePtr node, const char* const* known) {
  if (report == nullptr) return;
  for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
    if (a->name == nullptr) continue;
    bool isKnown = false;
    for (const char* const* k = known; *k != nullptr && !isKnown; ++k) isKnown = xmlStrcmp(a->name, BAD_CAST *k) == 0;
    if (!isKnown) {
      reportDropped(report, file, lineOf(node), "attribute %s on <%s> ignored", reinterpret_cast<const char*>(a->name),
                    xmlread::nameOf(node));
    }
  }
}

}  // namespace xmlreport

