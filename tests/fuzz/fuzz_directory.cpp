// The message directory reader on any bytes as an XML file.
//
// Beyond surviving the input, the list must hold exactly the entries that
// the file format gives, in reverse file order: a model reads the same
// document through the XML library's tree and applies the directory's rules
// (every Label of the root an entry; name cut to 31 bytes and message to
// 159 characters, never inside a UTF-8 sequence; the last message counts; numbers of
// 1 to 16 digits with an optional leading "+", in file order, each once,
// at most ten, others refused; an entry with the name and message of an
// earlier one merged into it, its new numbers added up to ten).  A second read gives the same list,
// and the list is released whole (the leak checker sees anything left).
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ReadReport.h"
#include "enum_list.h"
#include "gsmIOpairs.h"
#include "gsmMessageInfo.h"

namespace {

void silentXml(void*, const char*, ...) {}

struct Entry {
  std::string label, message;
  std::vector<std::string> numbers;
  bool operator==(const Entry& o) const {
    return label == o.label && message == o.message && numbers == o.numbers;
  }
};

// At most `max` bytes, and a UTF-8 sequence that the cut would split goes
// whole.
FUZZ_HARNESS std::string cut(const char* text, size_t max) {
  std::string s(text);
  if (s.size() <= max) return s;
  s.resize(max);
  // The last lead byte, and whether its sequence reaches past the cut.
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    const unsigned char b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    size_t len = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xC0 && b < 0xE0 ? 2 : 1;
    if (len > back) s.resize(s.size() - back);
    break;
  }
  return s;
}

// The first `chars` characters: a byte that begins no UTF-8 sequence counts
// as one, a sequence's continuation bytes go with it; the field's bytes
// bound the result as `cut` does.
FUZZ_HARNESS std::string firstChars(const std::string& text, size_t chars) {
  size_t n = 0;
  for (size_t c = 0; c < chars && n < text.size(); ++c) {
    ++n;
    while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  }
  return cut(text.substr(0, n).c_str(), cgsmMessageInfo::kMessageSize - 1);
}

FUZZ_HARNESS bool dialable(const std::string& n) {
  size_t from = !n.empty() && n[0] == '+' ? 1 : 0;
  if (n.size() == from) return false;
  for (size_t i = from; i < n.size(); ++i)
    if (n[i] < '0' || n[i] > '9') return false;
  return true;
}

FUZZ_HARNESS void addNumber(Entry& e, const std::string& number) {
  if (e.numbers.size() >= static_cast<size_t>(cgsmMessageInfo::kMaxNumbers)) return;
  if (number.size() > static_cast<size_t>(cgsmMessageInfo::kMaxNumberLength) || !dialable(number)) return;
  for (const std::string& held : e.numbers)
    if (held == number) return;
  e.numbers.push_back(number);
}

FUZZ_HARNESS bool isElement(xmlNodePtr n, const char* name) {
  return n->type == XML_ELEMENT_NODE && n->name != nullptr && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// The optional attribute `name` of `node`, fetched and released.
FUZZ_HARNESS bool attribute(xmlNodePtr node, const char* name, std::string& out) {
  xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return false;
  out = reinterpret_cast<const char*>(v);
  xmlFree(v);
  return true;
}

// The entries the file gives, last Label first.
FUZZ_HARNESS std::vector<Entry> model(const char* path) {
  std::vector<Entry> entries;
  xmlSetGenericErrorFunc(nullptr, silentXml);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  xmlDocPtr doc = xmlParseFile(path);
  if (doc == nullptr) return entries;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (root != nullptr && isElement(root, "gsm_connections")) {
    for (xmlNodePtr l = root->children; l != nullptr; l = l->next) {
      if (!isElement(l, "Label")) continue;
      Entry e;
      std::string v;
      if (attribute(l, "name", v)) e.label = cut(v.c_str(), cgsmMessageInfo::kLabelSize - 1);
      for (xmlNodePtr c = l->children; c != nullptr; c = c->next) {
        if (isElement(c, "message") && attribute(c, "value", v)) {
          e.message = firstChars(v, 159);
        } else if (isElement(c, "number") && attribute(c, "value", v)) {
          addNumber(e, v.c_str());
        }
      }
      bool merged = false;
      for (Entry& earlier : entries) {
        if (earlier.label != e.label || earlier.message != e.message) continue;
        for (const std::string& n : e.numbers) addNumber(earlier, n);
        merged = true;
        break;
      }
      if (!merged) entries.insert(entries.begin(), e);
    }
  }
  xmlFreeDoc(doc);
  return entries;
}

// The list as entries, with the record's own limits checked.
FUZZ_HARNESS std::vector<Entry> entriesOf(cEnumeratedList<cgsmMessageInfo>* list) {
  FUZZ_CHECK(list != nullptr);
  std::vector<Entry> out;
  for (cListNode<cgsmMessageInfo>* n = list->mHead; n != nullptr; n = n->mNext) {
    const cgsmMessageInfo* m = n->mObject;
    FUZZ_CHECK(m != nullptr);
    FUZZ_CHECK(std::memchr(m->get_label(), '\0', cgsmMessageInfo::kLabelSize) != nullptr);
    FUZZ_CHECK(std::memchr(m->get_message(), '\0', cgsmMessageInfo::kMessageSize) != nullptr);
    FUZZ_CHECK(m->get_numCount() >= 0 && m->get_numCount() <= cgsmMessageInfo::kMaxNumbers);
    FUZZ_CHECK(m->get_state() == cgsmMessageInfo::kInitialState);
    Entry e{m->get_label(), m->get_message(), {}};
    for (int i = 0; i < m->get_numCount(); ++i) {
      FUZZ_CHECK(std::memchr(m->get_numList(i), '\0', cgsmMessageInfo::kNumberSize) != nullptr);
      e.numbers.emplace_back(m->get_numList(i));
    }
    FUZZ_CHECK(m->get_numList(m->get_numCount())[0] == '\0');
    FUZZ_CHECK(m->get_numList(-1)[0] == '\0');
    out.push_back(e);
  }
  return out;
}

// Checks each message and keeps the entries whose place was reported.
class CheckingReport : public ReadReport {
 public:
  void dropped(const char* file, int line, const char* message) override { check(file, line, message); }
  void unreadable(const char* file, int line, const char* message) override { check(file, line, message); }
  void locatedEntry(const cgsmMessageInfo* entry, int line) override {
    FUZZ_CHECK(line >= 0);
    entries.insert(entries.begin(), entry);
  }

  std::vector<const cgsmMessageInfo*> entries;  // last located first, as the list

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
  static fuzzsupport::MemFile file;
  file.set(data, size);

  // A NUL byte breaks the file: the reader parses it as a stream, which
  // sees the byte where the tree parser of the model takes it for the end.
  const bool nul = std::memchr(data, 0, size) != nullptr;
  const std::vector<Entry> expected = nul ? std::vector<Entry>{} : model(file.path());

  cgsmIOpairs reader;
  cEnumeratedList<cgsmMessageInfo>* first = reader.getGsmInfoList(file.path());
  FUZZ_CHECK(reader.getLastList() == first);
  FUZZ_CHECK(entriesOf(first) == expected);

  cEnumeratedList<cgsmMessageInfo>* second = reader.getGsmInfoList(file.path());
  FUZZ_CHECK(second != first);
  FUZZ_CHECK(entriesOf(second) == expected);

  // A walk as the GSM handler makes it, with the cursor saved and put back.
  int count = 0;
  for (cgsmMessageInfo* m = second->first(); m != nullptr; m = second->getNext()) {
    second->set_point();
    m->set_state(1);
    second->restore_point();
    ++count;
  }
  FUZZ_CHECK(count == static_cast<int>(expected.size()));

  // With a report the reader gives the same entries and says where each
  // of them came from.
  CheckingReport report;
  reader.setReport(&report);
  cEnumeratedList<cgsmMessageInfo>* third = reader.getGsmInfoList(file.path());
  FUZZ_CHECK(entriesOf(third) == expected);
  std::vector<const cgsmMessageInfo*> inList;
  for (cListNode<cgsmMessageInfo>* n = third->mHead; n != nullptr; n = n->mNext) inList.push_back(n->mObject);
  FUZZ_CHECK(report.entries == inList);

  deleteGsmInfoList(first);
  deleteGsmInfoList(second);
  deleteGsmInfoList(third);
  return 0;
}
