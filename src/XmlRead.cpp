/*
 * Reads one XML file at a time through libxml2 and turns what goes wrong into log lines and report
 * entries. A read takes the shared mutex, opens the file, parses it while a structured error
 * handler collects messages, hands the root element to a callback, then frees the tree. Messages
 * are logged at once but reported only when it is known whether a document came out. The remaining
 * helpers serve callbacks that walk the tree: they compare names, fetch attributes, recover line
 * numbers and report content that is not used.
 */
#include "XmlRead.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlstring.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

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
// Atomic because it may be set while another thread is parsing; setting it does not need the read
// lock.
std::atomic<bool> gStopReading{false};
}  // namespace

void stopReading() { gStopReading = true; }
// Relaxed order is enough, as no other data is handed over with the flag.
bool readingStopped() { return gStopReading.load(std::memory_order_relaxed); }

bool readFile(const char* path, const char* kind, cKlog& log, ReadReport* report, const RootReader& reader) {
  // Held until return, callback included: xmlCleanupParser below tears down library-wide state
  // that a parse in another thread would still be using.
  MutexLock xmlLock(xmlReadLock());
  const char* file = path != nullptr ? path : "(null)";
  ReadScope scope(report, file);
  log.debug("Try open %s", file);

  XmlDoc doc;
  std::string why;
  long long bytes = 0;
  int fd = openRegularFile(path, why, &bytes);
  if (fd < 0) {
    log.error("%s %s cannot be read: %s", kind, file, why.c_str());
    if (report != nullptr) report->unreadable(file, 0, why.c_str());
  } else {
    // Lives only in this block, so the handler is removed again before the callback runs.
    XmlParseLog parseLog(&log, report);
    doc.reset(xmlreport::parseFd(fd, file));
    ::close(fd);
    parseLog.finish(file, doc != nullptr);
  }
  const bool parsed = doc != nullptr;
  if (parsed) {
    log.debug("Opened file OK");
    // The nodes die with the document on the next line, so the callback must not keep pointers to
    // them.
    reader(xmlDocGetRootElement(doc.get()), file);
    doc.reset();
  }
  xmlCleanupParser();
  if (bytes >= kLargeRead) releaseFreedMemory();
  return parsed;
}

// Case matters but a namespace prefix does not: <a:item> matches "item". The node must not be
// null.
bool isElement(xmlNodePtr node, const char* name) {
  return node->type == XML_ELEMENT_NODE && node->name != nullptr &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

const char* nameOf(xmlNodePtr node) {
  return node->name != nullptr ? reinterpret_cast<const char*>(node->name) : "";
}

// xmlGetProp returns an allocated copy that has to be freed, or null when the attribute is absent.
XmlText attribute(xmlNodePtr node, const char* name) {
  return XmlText(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
}

}  // namespace xmlread

XmlParseLog::XmlParseLog(cKlog* log, ReadReport* report) : mLog(log), mReport(report) {
  // The library keeps this object's address, and a second handler would replace the first, so
  // instances must not overlap.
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
    // The backslash is escaped too, as \x5C, so a literal \x0A in the file cannot be mistaken for
    // an escaped newline.
    if (*p >= 0x20 && *p < 0x7f && *p != '\\') {
      one[0] = static_cast<char>(*p);
      one[1] = '\0';
    } else {
      std::snprintf(one, sizeof one, "\\x%02X", *p);
    }
    // Room for the dots is kept from the start: with max 256, text stops at 253 bytes and "..."
    // fills the rest. An escape is dropped whole, never split. Needs max of at least 3.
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
  if (ctx == nullptr || e == nullptr) return;
  auto* self = static_cast<XmlParseLog*>(ctx);
  // The library ends messages with a newline, which would otherwise show up as \x0A.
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
  // Held back because only finish() knows whether this counts as dropped or unreadable.
  if (self->mReport != nullptr) self->mNotes.emplace_back(e->line, m);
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

// The caller frees the returned document and closes fd; neither is done here.
xmlDocPtr parseFd(int fd, const char* name) {
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) return nullptr;
  if (ctxt->sax != nullptr && ctxt->sax->initialized == XML_SAX2_MAGIC)
    ctxt->sax->startElementNs = startElementKeepingLine;
  xmlDocPtr doc = xmlCtxtReadFd(ctxt, fd, name, nullptr, XML_PARSE_BIG_LINES);
  xmlFreeParserCtxt(ctxt);
  return doc;
}

// Returns 0 when the line is unknown, as for a null node.
int lineOf(xmlNodePtr node) {
  if (node != nullptr && node->type == XML_ELEMENT_NODE && node->line == 65535 && node->psvi != nullptr)
    return static_cast<int>(reinterpret_cast<intptr_t>(node->psvi));
  long l = xmlGetLineNo(node);
  return l > 0 ? static_cast<int>(l) : 0;
}

// Comments, processing instructions and blank text pass without an entry.
void ignored(ReadReport* report, const char* file, xmlNodePtr node, const char* parent) {
  if (report == nullptr) return;
  if (node->type == XML_ELEMENT_NODE) {
    reportDropped(report, file, lineOf(node), "element <%s> inside <%s> ignored", xmlread::nameOf(node), parent);
  } else if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && xmlIsBlankNode(node) == 0) {
    reportDropped(report, file, lineOf(node), "text inside <%s> ignored: only attributes are read", parent);
  }
}

// The known list must end with a null pointer; a list holding only that reports each attribute.
// Namespace declarations are not among the properties, so they are not reported.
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

