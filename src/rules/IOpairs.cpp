/*
 * Turns an XML rule file into a list of connections, each joining a tree of trigger terms to one
 * action. The file is streamed: every child of the root is handed to readRule, which has the
 * connection built from its trigger and action elements and then appends it to the list or drops
 * it. Whatever is incomplete or unknown is skipped on its own, so one bad element does not stop
 * the reading. The optional mReport collects messages about what was skipped, and the same rules
 * are kept with or without it. The finished list goes to the caller, who releases it with
 * deleteConnectionList.
 */
#include "IOpairs.h"

#include <libxml/xmlstring.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "BoundedCopy.h"
#include "KList.h"
#include "ReadReport.h"
#include "naxConnection.h"

namespace {

using xmlread::isElement;
using xmlread::nameOf;
using xmlread::text;
using xmlread::XmlText;

bool named(xmlNodePtr node, const char* name) {
  return node->name != nullptr && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// xmlGetProp allocates its result and gives null for a missing attribute, so callers test the
// XmlText or pass it to code that accepts null.
XmlText prop(xmlNodePtr node, const xmlChar* name) { return XmlText(xmlGetProp(node, name)); }

// The list holds untyped terms, so they are deleted here before the list. Only the data of a node
// is deleted in the loop, which keeps n->mNext readable.
void deleteTerms(KList* lst) {
  for (KListNode* n = lst->mStart; n != nullptr; n = n->mNext) delete static_cast<naxTrigger*>(n->mData);
  delete lst;
}

// Attribute names accepted on each kind of element, for xmlreport::attributes. The nullptr marks
// the end of a list, so a new name goes before it.
const char* const kNoAttributes[] = {nullptr};
const char* const kTermAttributes[] = {"operation", nullptr};
const char* const kDetailAttributes[] = {"dev_type", "io_label", "io_invert", nullptr};

using xmlreport::lineOf;

}  // namespace

// Accepts null because getConnectionLst returns null when there are no rules.
void deleteConnectionList(KList* rules) {
  if (rules == nullptr) return;
  for (KListNode* n = rules->mStart; n != nullptr; n = n->mNext) delete static_cast<naxConnection*>(n->mData);
  delete rules;
}

// The name is kept as a pointer, so the caller's string must outlive the reading.
cIOpairs::cIOpairs(const char* filename) : cKlog("cIOpairs"), mFilename(filename) {}

cIOpairs::~cIOpairs() = default;

// The match is exact and case-sensitive: "io" gives kTypeUnknown, as a missing value does.
uint8_t cIOpairs::parseDevType(const char* t) {
  if (t == nullptr) return naxTrigger::kTypeUnknown;
  if (std::strcmp(t, "AC") == 0) return naxTrigger::kTypeAC;
  if (std::strcmp(t, "IO") == 0) return naxTrigger::kTypeIO;
  if (std::strcmp(t, "ANALOG_IO") == 0) return naxTrigger::kTypeAnalogIO;
  if (std::strcmp(t, "ANALOG") == 0) return naxTrigger::kTypeAnalog;
  if (std::strcmp(t, "GSM") == 0) return naxTrigger::kTypeGSM;
  return naxTrigger::kTypeUnknown;
}

// Returns a list with at least one rule, or null. The callbacks capture the locals by reference,
// so they may run only while this call is active.
KList* cIOpairs::getConnectionLst() {
  KList* lst = new KList();
  // Read as a stream: each <connection> is built and its elements freed
  // before the next is parsed, so a read costs the rules it keeps, not a
  // multiple of the file.
  size_t beyond = 0;
  int beyondLine = 0;
  xmlread::StreamReader rules;
  rules.begin = [&](xmlNodePtr root, const char* file) {
    if (!named(root, "io_connections")) {
      report(root, "root element <%s> is not <io_connections>: no rule read", nameOf(root));
      return false;
    }
    debug("io_connections xml");
    xmlreport::attributes(mReport, file, root, kNoAttributes);
    return true;
  };
  rules.child = [&](xmlNodePtr c, const char* file) { readRule(c, file, lst, &beyond, &beyondLine); };
  rules.end = [&](xmlNodePtr root, const char* file) {
    // Without this test, a root that begin turned down would also be told as having no complete
    // connection.
    if (root == nullptr || !named(root, "io_connections")) return;
    endRules(root, file, lst, beyond, beyondLine);
  };
  const xmlread::ReadOutcome outcome = xmlread::streamFile(mFilename, "Rule file", *this, mReport, rules);
  // Null alone does not tell a refused file from one without rules; mRefused does, and each call
  // sets it anew.
  mRefused = outcome == xmlread::ReadOutcome::kRefused;
  if (mRefused) {
    // Told in one line by the read; nothing of the file counts.
    deleteConnectionList(lst);
    return nullptr;
  }
  // A read that failed midway may already have added rules. They are thrown away, so a partial
  // rule set is never returned, and the empty list leads to the null below.
  if (outcome != xmlread::ReadOutcome::kRead) {
    error("Fail open\n");
    deleteConnectionList(lst);
    lst = new KList();
  }
  if (lst->size() > 0) return lst;
  error("No Connections Returning NULL");
  deleteConnectionList(lst);
  return nullptr;
}

// The limit is tested after the connection is built, so only complete rules count as beyond it.
// With a limit of N and N + 2 complete rules, *beyond ends at 2 and *beyondLine is the line of
// rule N + 1.
void cIOpairs::readRule(xmlNodePtr c, const char* file, KList* lst, size_t* beyond, int* beyondLine) {
  if (!isElement(c, "connection")) {
    xmlreport::ignored(mReport, file, c, "io_connections");
    return;
  }
  naxConnection* conn = readConnection(c, file);
  if (conn == nullptr) return;
  if (lst->size() < KList::kMaxNodes) {
    lst->add(conn);
    if (mReport != nullptr) mReport->locatedRule(conn, lineOf(c));
    return;
  }
  // Beyond what the rule list holds: counted, and told once at the end.
  if (*beyond == 0) *beyondLine = lineOf(c);
  ++*beyond;
  delete conn;
}

// The error call tells of dropped rules even when no report is attached, while report() is then
// silent.
void cIOpairs::endRules(xmlNodePtr root, const char* file, KList* lst, size_t beyond, int beyondLine) {
  if (lst->size() == 0) report(root, "no complete connection: the daemon runs without rules");
  if (beyond > 0) {
    error("Rule file %s holds %zu rules more than the %u it can keep: they are dropped, from the rule of line %d on",
          file, beyond, static_cast<unsigned>(KList::kMaxNodes), beyondLine);
    report(root, "%zu rules more than the %u the daemon keeps: dropped, from the rule of line %d on", beyond,
           static_cast<unsigned>(KList::kMaxNodes), beyondLine);
  }
}

// Returns a connection only when both halves are usable. An unusable trigger or action gives null
// and leaves an earlier usable one in place; a later usable one replaces it.
naxConnection* cIOpairs::readConnection(xmlNodePtr c, const char* file) {
  debug("Create connection");
  xmlreport::attributes(mReport, file, c, kNoAttributes);
  auto* conn = new naxConnection();
  // Zero means that no usable element has been seen yet, so these lines also serve as flags.
  int triggerLine = 0;
  int actionLine = 0;
  for (xmlNodePtr n = c->children; n != nullptr; n = n->next) {
    debug("\nProcess %s\n", nameOf(n));
    if (isElement(n, "trigger")) {
      naxTrigger* t = getTrigger(n);
      if (t != nullptr) {
        if (triggerLine != 0) report(n, "a second usable trigger replaces the one of line %d", triggerLine);
        triggerLine = lineOf(n);
        conn->setTrigger(t);
      }
    } else if (isElement(n, "action")) {
      naxTrigger* a = getAction(n);
      if (a != nullptr) {
        if (actionLine != 0) report(n, "a second usable action replaces the one of line %d", actionLine);
        actionLine = lineOf(n);
        if (mReport != nullptr) mReport->locatedAction(a, actionLine);
        conn->setAction(a);
      }
    } else {
      xmlreport::ignored(mReport, file, n, "connection");
    }
  }
  if (conn->getTrigger() != nullptr && conn->getAction() != nullptr) return conn;
  if (conn->getTrigger() == nullptr && conn->getAction() == nullptr) {
    report(c, "connection without a usable trigger and action dropped");
  } else if (conn->getTrigger() == nullptr) {
    report(c, "connection without a usable trigger dropped");
  } else {
    report(c, "connection without a usable action dropped");
  }
  delete conn;
  return nullptr;
}

// Builds one level of the tree and calls itself for nested triggers. A trigger with detail A and a
// nested trigger of details B and C gives two terms: a leaf for A and a subtree holding B and C.
// Null means nothing usable was found at this level or below.
naxTrigger* cIOpairs::getTrigger(xmlNodePtr node) {
  KList* lst = new KList();
  size_t beyond = 0;
  auto* term = new naxTrigger();
  xmlreport::attributes(mReport, mFilename, node, kTermAttributes);
  setOperation(node, term);
  if (mReport != nullptr && term->getOperation() == naxTrigger::INVERSE) {
    report(node,
           "operation INV makes this trigger always OFFLINE: it never decides its rule "
           "(io_invert=\"true\" on a detail inverts one input)");
  }
  for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
    if (isElement(n, "detail")) {
      // Fresh values for each detail: a leaf inherits nothing from the detail before it, unlike in
      // getAction.
      char label[naxTrigger::kLabelSize] = "";
      uint8_t type = naxTrigger::kTypeUnknown;
      bool invert = false;
      getDetailProperties(n, label, &type, &invert);
      if (label[0] == '\0') {
        if (mReport != nullptr) {
          report(n, xmlHasProp(n, BAD_CAST "io_label") != nullptr ? "detail with an empty io_label skipped"
                                                                   : "detail without io_label skipped");
        }
        continue;
      }
      if (lst->size() >= KList::kMaxNodes) {
        ++beyond;
        continue;
      }
      auto* leaf = new naxTrigger();
      leaf->setLabel(label);
      leaf->setType(type);
      leaf->setInvert(invert);
      lst->add(leaf);
    } else if (isElement(n, "trigger")) {
      debug("Got another trigger\n");
      naxTrigger* sub = getTrigger(n);
      if (sub == nullptr) continue;
      // A nested trigger is already built when the limit is tested, so it must be deleted here; a
      // detail past the limit has no leaf yet.
      if (lst->size() >= KList::kMaxNodes) {
        ++beyond;
        delete sub;
        continue;
      }
      lst->add(sub);
    } else {
      xmlreport::ignored(mReport, mFilename, n, "trigger");
    }
  }
  if (beyond > 0) {
    error("Trigger of line %d holds %zu terms more than the %u it can keep: they are dropped", lineOf(node), beyond,
          static_cast<unsigned>(KList::kMaxNodes));
    report(node, "%zu terms more than the %u a trigger keeps: dropped", beyond, static_cast<unsigned>(KList::kMaxNodes));
  }
  if (lst->size() > 0) {
    // From here the term holds the list, so this method no longer frees it.
    term->setTriggerLst(lst);
    return term;
  }
  report(node, "trigger without a usable detail or trigger dropped");
  deleteTerms(lst);
  delete term;
  return nullptr;
}

// All details feed the same label and type. A first detail with io_label "A" and dev_type "IO",
// then one with only io_label "B", give label "B" and type IO. A missing dev_type is accepted, a
// missing label is not.
naxTrigger* cIOpairs::getAction(xmlNodePtr node) {
  char label[naxTrigger::kLabelSize] = "";
  uint8_t type = naxTrigger::kTypeUnknown;
  bool invert = false;
  int labelLine = 0;
  int typeLine = 0;
  auto* term = new naxTrigger();
  xmlreport::attributes(mReport, mFilename, node, kTermAttributes);
  setOperation(node, term);
  for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
    if (!isElement(n, "detail")) {
      xmlreport::ignored(mReport, mFilename, n, "action");
      continue;
    }
    // Without a report only the merged values matter, so the comparison of old and new is skipped.
    if (mReport == nullptr) {
      getDetailProperties(n, label, &type, &invert);
      continue;
    }
    // Details of one action merge attribute by attribute: say where a later
    // one overwrites an earlier one.
    char before[naxTrigger::kLabelSize];
    // getDetailProperties overwrites label in place, so the old text has to be copied first.
    std::memcpy(before, label, sizeof before);
    uint8_t typeBefore = type;
    bool hasType = xmlHasProp(n, BAD_CAST "dev_type") != nullptr;
    bool hasLabel = xmlHasProp(n, BAD_CAST "io_label") != nullptr;
    // getDetailProperties only ever sets invert to true; without the reset, one inverted detail
    // would cause the message for all later ones.
    invert = false;
    getDetailProperties(n, label, &type, &invert);
    if (hasLabel) {
      if (labelLine != 0 && std::strcmp(before, label) != 0) {
        report(n, "io_label \"%s\" replaces \"%s\" of line %d: an action drives one output", label, before,
               labelLine);
      }
      labelLine = lineOf(n);
    }
    if (hasType) {
      // Parsed types are compared, not texts: two different unknown names count as equal and are
      // not told as a replacement.
      if (typeLine != 0 && typeBefore != type) {
        report(n, "dev_type %u replaces %u of line %d", static_cast<unsigned>(type), static_cast<unsigned>(typeBefore),
               typeLine);
      }
      typeLine = lineOf(n);
    }
    if (invert) report(n, "io_invert has no effect in an action (operation=\"INV\" on the action inverts it)");
  }
  if (label[0] == '\0') {
    report(node, "action without io_label dropped");
    delete term;
    return nullptr;
  }
  term->setType(type);
  term->setLabel(label);
  return term;
}

// A missing or unknown operation leaves the term with the one it was constructed with. "INV" and
// "INVERSE" mean the same.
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
    } else {
      report(node, "operation \"%s\" unknown: OR applies (OR, AND, INV, INVERSE)", text(v));
    }
  }
}

// Writes only the values whose attributes are present, which is what lets getAction merge details.
// The caller must initialise all three, and label must have room for kLabelSize characters.
void cIOpairs::getDetailProperties(xmlNodePtr node, char* label, uint8_t* type, bool* invert) {
  xmlreport::attributes(mReport, mFilename, node, kDetailAttributes);
  for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
    if (a->name == nullptr) continue;
    if (xmlStrcmp(a->name, BAD_CAST "dev_type") == 0) {
      XmlText v = prop(node, a->name);
      *type = parseDevType(text(v));
      debug("Type: %d\n", *type);
      if (*type == naxTrigger::kTypeUnknown) {
        report(node, "dev_type \"%s\" unknown: type 255 applies (IO, AC, ANALOG, ANALOG_IO, GSM)",
               v ? text(v) : "");
      }
    } else if (xmlStrcmp(a->name, BAD_CAST "io_label") == 0) {
      XmlText v = prop(node, a->name);
      const char* s = v ? text(v) : "";
      copyBounded(label, naxTrigger::kLabelSize, s);
      debug("Lbl: %s\n", label);
      // The last place is for the terminator: a label of kLabelSize + 2 characters keeps its first
      // kLabelSize - 1.
      if (mReport != nullptr && std::strlen(s) > naxTrigger::kLabelSize - 1) {
        report(node, "io_label of %zu characters cut to %d: \"%s\"", std::strlen(s), naxTrigger::kLabelSize - 1,
               label);
      }
    } else if (xmlStrcmp(a->name, BAD_CAST "io_invert") == 0) {
      XmlText v = prop(node, a->name);
      if (v && std::strcmp(text(v), "true") == 0) {
        *invert = true;
        debug("Invert: %d\n", 1);
      } else if (mReport != nullptr && !(v && std::strcmp(text(v), "false") == 0)) {
        // Only the exact text "true" inverts. "false" passes silently, while "TRUE", "1" or an
        // empty value is reported.
        report(node, "io_invert \"%s\" is not \"true\": not inverted", v ? text(v) : "");
      }
    }
  }
}

// Does nothing without a report, so callers need no test of their own. A message longer than the
// buffer is cut by vsnprintf, and the node serves only to give the line.
void cIOpairs::report(xmlNodePtr node, const char* fmt, ...) {
  if (mReport == nullptr) return;
  char msg[ReadReport::kMaxMessage];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  mReport->dropped(mFilename != nullptr ? mFilename : "(null)", lineOf(node), msg);
}
