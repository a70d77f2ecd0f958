/*
 * Reads a gsm_connections XML file into a fresh list of message entries, one per Label element.
 * The parse runs under the lock from xmlReadLock(), because the error handler and the parser
 * clean-up act on libxml's global state. A missing, malformed or differently rooted file gives an
 * empty list, never NULL.
 */
#include "gsmIOpairs.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlstring.h>

#include <memory>
#include <mutex>

#include "IOpairs.h"  // xmlReadLock()

namespace {

// The pointer type picks the overload: text from xmlGetProp() goes to xmlFree(), a whole tree to
// xmlFreeDoc().
struct XmlFree {
  void operator()(xmlChar* p) const { xmlFree(p); }
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;
using XmlDoc = std::unique_ptr<xmlDoc, XmlFree>;

bool isElement(xmlNodePtr node, const char* name) {
  return node->type == XML_ELEMENT_NODE && node->name != nullptr &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The attribute's value, or NULL when the element has none.
XmlText attribute(xmlNodePtr node, const char* name) {
  return XmlText(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
}

const char* text(const XmlText& t) { return reinterpret_cast<const char*>(t.get()); }

void logXmlError(void* ctx, xmlErrorPtr e) {
  if (ctx == nullptr || e == nullptr) return;
  const char* msg = e->message != nullptr ? e->message : "";
  if (e->file != nullptr) {
    static_cast<cKlog*>(ctx)->error("%s:%d: %s", e->file, e->line, msg);
  } else {
    static_cast<cKlog*>(ctx)->error("%s", msg);
  }
}

cgsmMessageInfo* readEntry(xmlNodePtr label) {
  auto* entry = new cgsmMessageInfo();
  // The label is set before the numbers, since add_number() names the entry by it when it refuses
  // one.
  if (XmlText name = attribute(label, "name")) entry->set_label(text(name));
  for (xmlNodePtr n = label->children; n != nullptr; n = n->next) {
    if (isElement(n, "message")) {
      // A repeated message element overwrites the earlier one, while number elements add up.
      if (XmlText v = attribute(n, "value")) entry->set_message(text(v));
    } else if (isElement(n, "number")) {
      if (XmlText v = attribute(n, "value")) entry->add_number(text(v));
    }
  }
  return entry;
}

}  // namespace

cgsmIOpairs::cgsmIOpairs()
    : cKlog("cgsmIOpairs"), mGsmInfoList(new cEnumeratedList<cgsmMessageInfo>()), mOwnEmpty(mGsmInfoList) {}

// Frees only the empty list made by the constructor; the lists from getGsmInfoList() are not freed
// here.
cgsmIOpairs::~cgsmIOpairs() { delete mOwnEmpty; }

cEnumeratedList<cgsmMessageInfo>* cgsmIOpairs::getGsmInfoList(const char* file) {
  auto* lst = new cEnumeratedList<cgsmMessageInfo>();
  {
    std::lock_guard<std::mutex> xmlLock(xmlReadLock());
    debug("Try open %s", file != nullptr ? file : "(null)");
    // The cast matters: logXmlError() turns the void pointer straight back into a cKlog.
    xmlSetStructuredErrorFunc(static_cast<cKlog*>(this), logXmlError);
    XmlDoc doc(file != nullptr ? xmlParseFile(file) : nullptr);
    if (!doc) {
      debug("Fail open\n");
    } else {
      debug("Opened file OK");
      xmlNodePtr root = xmlDocGetRootElement(doc.get());
      if (root != nullptr && isElement(root, "gsm_connections")) {
        for (xmlNodePtr c = root->children; c != nullptr; c = c->next) {
          if (isElement(c, "Label")) lst->insert(readEntry(c));
        }
      }
      // The tree must be freed before xmlCleanupParser() releases the parser's globals.
      doc.reset();
    }
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    xmlCleanupParser();
  }
  mGsmInfoList = lst;
  return lst;
}

void deleteGsmInfoList(cEnumeratedList<cgsmMessageInfo>* list) {
  if (list == nullptr) return;
  // Only the entry is deleted here, so the node can still be asked for its successor.
  for (cListNode<cgsmMessageInfo>* n = list->mHead; n != nullptr; n = n->mNext) delete n->mObject;
  delete list;
}
