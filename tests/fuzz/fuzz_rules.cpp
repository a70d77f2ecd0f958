// The rule file reader on any bytes as an XML file.
//
// Every list it hands out must hold only complete rules of the shape the
// evaluation relies on (a trigger tree of composites over labelled leaves,
// a labelled action), must be the same on a second read of the same file,
// and must be released whole by deleting its connections (they own their
// terms); the leak checker sees anything left behind.
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "IOpairs.h"
#include "KList.h"
#include "ReadReport.h"
#include "naxConnection.h"
#include "naxTrigger.h"

namespace {

void silentXml(void*, const char*, ...) {}

bool labelOk(const char* label) { return std::memchr(label, '\0', naxTrigger::kLabelSize) != nullptr; }

// Checks a trigger term and its sub-terms; appends a canonical text of the
// tree to `out`.  Composites carry no label, type 255 and no inversion;
// leaves carry a label and no list.
FUZZ_HARNESS void checkTrigger(const naxTrigger* t, std::string& out, int depth) {
  FUZZ_CHECK(t != nullptr);
  FUZZ_CHECK(depth < 100000);
  FUZZ_CHECK(labelOk(t->getLabel()));
  const naxTrigger::eOperation op = t->getOperation();
  FUZZ_CHECK(op == naxTrigger::INVERSE || op == naxTrigger::OR || op == naxTrigger::AND);
  KList* lst = t->getTriggerLst();
  if (lst == nullptr) {
    FUZZ_CHECK(t->getLabel()[0] != '\0');
    out += "L(" + std::string(t->getLabel()) + "," + std::to_string(t->getType()) + "," +
           (t->getInvert() ? "i" : "n") + ")";
    return;
  }
  FUZZ_CHECK(lst->size() > 0);
  FUZZ_CHECK(t->getLabel()[0] == '\0');
  FUZZ_CHECK(t->getType() == naxTrigger::kTypeUnknown);
  FUZZ_CHECK(!t->getInvert());
  out += "C" + std::to_string(op) + "[";
  unsigned count = 0;
  for (KListNode* n = lst->mStart; n != nullptr; n = n->mNext, ++count) {
    checkTrigger(static_cast<const naxTrigger*>(n->mData), out, depth + 1);
    out += ";";
  }
  FUZZ_CHECK(count == lst->size());
  out += "]";
}

// Checks a whole list and gives its canonical text; releases nothing.
FUZZ_HARNESS std::string checkList(KList* lst) {
  std::string out;
  if (lst == nullptr) return "NULL";
  FUZZ_CHECK(lst->size() > 0);
  unsigned count = 0;
  for (KListNode* n = lst->mStart; n != nullptr; n = n->mNext, ++count) {
    auto* conn = static_cast<naxConnection*>(n->mData);
    FUZZ_CHECK(conn != nullptr);
    FUZZ_CHECK(conn->getTrigger() != nullptr);
    FUZZ_CHECK(conn->getAction() != nullptr);
    checkTrigger(conn->getTrigger(), out, 0);
    const naxTrigger* a = conn->getAction();
    FUZZ_CHECK(a->getTriggerLst() == nullptr);
    FUZZ_CHECK(labelOk(a->getLabel()));
    FUZZ_CHECK(a->getLabel()[0] != '\0');
    FUZZ_CHECK(!a->getInvert());
    out += "=>A(" + std::string(a->getLabel()) + "," + std::to_string(a->getType()) + "," +
           std::to_string(a->getOperation()) + ")\n";
  }
  FUZZ_CHECK(count == lst->size());
  return out;
}

// Checks each message and keeps where the rules and actions came from.
class CheckingReport : public ReadReport {
 public:
  void dropped(const char* file, int line, const char* message) override { check(file, line, message); }
  void unreadable(const char* file, int line, const char* message) override { check(file, line, message); }
  void locatedRule(const naxConnection* rule, int line) override {
    FUZZ_CHECK(line >= 0);
    rules.push_back(rule);
  }
  void locatedAction(const naxTrigger* action, int line) override {
    FUZZ_CHECK(line >= 0);
    actions.insert(action);
  }

  std::vector<const naxConnection*> rules;
  std::set<const naxTrigger*> actions;

 private:
  static void check(const char* file, int line, const char* message) {
    FUZZ_CHECK(file != nullptr && message != nullptr);
    FUZZ_CHECK(std::strlen(message) < static_cast<size_t>(kMaxMessage));
    FUZZ_CHECK(line >= 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quietProcess();
  return 0;
}

extern "C" FUZZ_HARNESS int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader's parser clean-up resets libxml2's handlers, so they are set
  // again before each read.
  xmlSetGenericErrorFunc(nullptr, silentXml);
  xmlSetStructuredErrorFunc(nullptr, nullptr);

  static fuzzsupport::MemFile file;
  file.set(data, size);
  cIOpairs reader(file.path());

  KList* first = reader.getConnectionLst();
  const std::string shape = checkList(first);
  if (first != nullptr) {
    // The dump walks the node links, not the cursors (stdout is /dev/null).
    for (KListNode* n = first->mStart; n != nullptr; n = n->mNext) static_cast<naxConnection*>(n->mData)->show();
  }

  xmlSetGenericErrorFunc(nullptr, silentXml);
  KList* second = reader.getConnectionLst();
  FUZZ_CHECK(second != first || first == nullptr);
  FUZZ_CHECK(checkList(second) == shape);

  // With a report the reader gives the same rules, and says where each of
  // them and of their actions came from.
  CheckingReport report;
  reader.setReport(&report);
  xmlSetGenericErrorFunc(nullptr, silentXml);
  KList* third = reader.getConnectionLst();
  FUZZ_CHECK(checkList(third) == shape);
  std::vector<const naxConnection*> inList;
  if (third != nullptr) {
    for (KListNode* n = third->mStart; n != nullptr; n = n->mNext) {
      auto* conn = static_cast<const naxConnection*>(n->mData);
      inList.push_back(conn);
      FUZZ_CHECK(report.actions.count(conn->getAction()) == 1);
    }
  }
  FUZZ_CHECK(report.rules == inList);

  deleteConnectionList(first);
  deleteConnectionList(second);
  deleteConnectionList(third);
  return 0;
}
