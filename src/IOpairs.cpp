/*
 * Turns an XML tree of rules into a list of connection objects that pair a trigger term with an
 * action term. A read takes the process-wide lock, parses the whole file, then walks the root's
 * connection children and builds their terms through getTrigger and getAction, which share
 * setOperation and getDetailProperties. An incomplete rule is dropped by itself and does not stop
 * the ones after it. The parser's error hook and its global clean-up belong inside the lock, and
 * the document has to be freed before that clean-up.
 */
#include "IOpairs.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlstring.h>

#include <cstring>
#include <memory>

#include "KList.h"
#include "naxConnection.h"

// The mutex is a function-local static, so it is built on first use and can be locked even while
// static objects of other source files are still being initialised.
std::mutex& xmlReadLock() {
  static std::mutex m;
  return m;
}

namespace {

// Lets unique_ptr free libxml2 objects with the library's own functions; plain delete would not
// match the way they were allocated.
struct XmlFree {
  void operator()(xmlChar* p) const { xmlFree(p); }
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;
using XmlDoc = std::unique_ptr<xmlDoc, XmlFree>;

bool named(xmlNodePtr node, const char* name) {
  return node->name != nullptr && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

bool isElement(xmlNodePtr node, const char* name) { return node->type == XML_ELEMENT_NODE && named(node, name); }

const char* text(const XmlText& t) { return reinterpret_cast<const char*>(t.get()); }

// xmlGetProp hands out a fresh copy that the caller must free, hence the owning wrapper.
XmlText prop(xmlNodePtr node, const xmlChar* name) { return XmlText(xmlGetProp(node, name)); }

// Deletes a connection list with everything in it.
void deleteConnections(KList* lst) {
  for (KListNode* n = lst->mStart; n != nullptr; n = n->mNext) delete static_cast<naxConnection*>(n->mData);
  delete lst;
}

void deleteTerms(KList* lst) {
  for (KListNode* n = lst->mStart; n != nullptr; n = n->mNext) delete static_cast<naxTrigger*>(n->mData);
  delete lst;
}

// The parser's own reports (file, line, what is wrong) go to the log like
// every other message, not straight to standard error.
void logXmlError(void* ctx, xmlErrorPtr e) {
  if (ctx == nullptr || e == nullptr) return;
  const char* msg = e->message != nullptr ? e->message : "";
  if (e->file != nullptr) {
    static_cast<cKlog*>(ctx)->error("%s:%d: %s", e->file, e->line, msg);
  } else {
    static_cast<cKlog*>(ctx)->error("%s", msg);
  }
}

}  // namespace

cIOpairs::cIOpairs(const char* filename) : cKlog("cIOpairs"), mFilename(filename) {}

cIOpairs::~cIOpairs() = default;

uint8_t cIOpairs::parseDevType(const char* t) {
  if (t == nullptr) return naxTrigger::kTypeUnknown;
  if (std::strcmp(t, "AC") == 0) return naxTrigger::kTypeAC;
  if (std::strcmp(t, "IO") == 0) return naxTrigger::kTypeIO;
  if (std::strcmp(t, "ANALOG_IO") == 0) return naxTrigger::kTypeAnalogIO;
  if (std::strcmp(t, "ANALOG") == 0) return naxTrigger::kTypeAnalog;
  if (std::strcmp(t, "GSM") == 0) return naxTrigger::kTypeGSM;
  return naxTrigger::kTypeUnknown;
}

KList* cIOpairs::getConnectionLst() {
  std::lock_guard<std::mutex> xmlLock(xmlReadLock());
  KList* lst = new KList();
  debug("Try open %s", mFilename != nullptr ? mFilename : "(null)");

  // The context is converted to cKlog* first because logXmlError casts the void pointer back to
  // exactly that type; a bare this has another type and need not have the same address.
  xmlSetStructuredErrorFunc(static_cast<cKlog*>(this), logXmlError);
  XmlDoc doc(mFilename != nullptr ? xmlParseFile(mFilename) : nullptr);
  if (!doc) {
    error("Fail open\n");
  } else {
    debug("Opened file OK");
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (root != nullptr && named(root, "io_connections")) {
      debug("io_connections xml");
      for (xmlNodePtr c = root->children; c != nullptr; c = c->next) {
        if (!isElement(c, "connection")) continue;
        debug("Create connection");
        auto* conn = new naxConnection();
        for (xmlNodePtr n = c->children; n != nullptr; n = n->next) {
          debug("\nProcess %s\n", n->name != nullptr ? reinterpret_cast<const char*>(n->name) : "");
          if (isElement(n, "trigger")) {
            naxTrigger* t = getTrigger(n);
            if (t != nullptr) conn->setTrigger(t);
          } else if (isElement(n, "action")) {
            naxTrigger* a = getAction(n);
            if (a != nullptr) conn->setAction(a);
          }
        }
        // A rule stays only with both sides present and once add() has accepted it; the continue
        // then skips the delete, since the list now holds the connection.
        if (conn->getTrigger() != nullptr && conn->getAction() != nullptr && lst->add(conn)) continue;
        delete conn;
      }
    }
    // The tree must go while the library is still set up, so it is freed here and not at the end
    // of the scope, which comes after xmlCleanupParser().
    doc.reset();
  }
  // The hook's context is this reader, so it is removed before another parse can run after the
  // reader is gone.
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  xmlCleanupParser();

  if (lst->size() > 0) return lst;
  error("No Connections Returning NULL");
  deleteConnections(lst);
  return nullptr;
}

// Builds one term from a trigger element and calls itself for nested ones. A trigger holding two
// labelled details and an inner trigger with one detail gives a term with three entries, the third
// being a term with its own list. A trigger that yields no entry returns null, so empty nesting
// vanishes from the result.
naxTrigger* cIOpairs::getTrigger(xmlNodePtr node) {
  KList* lst = new KList();
  auto* term = new naxTrigger();
  setOperation(node, term);
  for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
    if (isElement(n, "detail")) {
      char label[naxTrigger::kLabelSize] = "";
      uint8_t type = naxTrigger::kTypeUnknown;
      bool invert = false;
      getDetailProperties(n, label, &type, &invert);
      if (label[0] == '\0') continue;
      auto* leaf = new naxTrigger();
      leaf->setLabel(label);
      leaf->setType(type);
      leaf->setInvert(invert);
      if (!lst->add(leaf)) delete leaf;
    } else if (isElement(n, "trigger")) {
      debug("Got another trigger\n");
      naxTrigger* sub = getTrigger(n);
      if (sub != nullptr && !lst->add(sub)) delete sub;
    }
  }
  if (lst->size() > 0) {
    term->setTriggerLst(lst);
    return term;
  }
  deleteTerms(lst);
  delete term;
  return nullptr;
}

// The details share one set of locals, so when there are several, the last value given for an
// attribute stands. Without a label there is no action.
naxTrigger* cIOpairs::getAction(xmlNodePtr node) {
  char label[naxTrigger::kLabelSize] = "";
  uint8_t type = naxTrigger::kTypeUnknown;
  bool invert = false;
  auto* term = new naxTrigger();
  setOperation(node, term);
  for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
    if (isElement(n, "detail")) getDetailProperties(n, label, &type, &invert);
  }
  if (label[0] == '\0') {
    delete term;
    return nullptr;
  }
  term->setType(type);
  term->setLabel(label);
  return term;
}

// A value that is not one of the known words leaves the operation the term already had.
void cIOpairs::setOperation(xmlNodePtr node, naxTrigger* term) {
  for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
    if (a->name == nullptr || xmlStrcmp(a->name, BAD_CAST "operation") != 0) continue;
    XmlText v = prop(node, a->name);
    if (!v) continue;
    debug("operation = %s\n", text(v));
    if (std::strcmp(text(v), "OR") == 0) {
      term->setOperation(naxTrigger::OR);
    } else if (std::strcmp(text(v), "AND") == 0) {
      term->setOperation(naxTrigger::AND);
    } else if (std::strcmp(text(v), "INV") == 0 || std::strcmp(text(v), "INVERSE") == 0) {
      term->setOperation(naxTrigger::INVERSE);
    }
  }
}

// Writes just the outputs whose attributes are present, so the caller must preset all three. The
// label buffer must hold kLabelSize bytes.
void cIOpairs::getDetailProperties(xmlNodePtr node, char* label, uint8_t* type, bool* invert) {
  for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
    if (a->name == nullptr) continue;
    if (xmlStrcmp(a->name, BAD_CAST "dev_type") == 0) {
      XmlText v = prop(node, a->name);
      *type = parseDevType(text(v));
      debug("Type: %d\n", *type);
    } else if (xmlStrcmp(a->name, BAD_CAST "io_label") == 0) {
      XmlText v = prop(node, a->name);
      const char* s = v ? text(v) : "";
      // strncpy writes no terminator when the text fills the count, so the last byte is set by
      // hand; a longer label is cut to kLabelSize - 1 bytes.
      std::strncpy(label, s, naxTrigger::kLabelSize - 1);
      label[naxTrigger::kLabelSize - 1] = '\0';
      debug("Lbl: %s\n", label);
    } else if (xmlStrcmp(a->name, BAD_CAST "io_invert") == 0) {
      XmlText v = prop(node, a->name);
      if (v && std::strcmp(text(v), "true") == 0) {
        *invert = true;
        debug("Invert: %d\n", 1);
      }
    }
  }
}
