// The message directory: entry record and file reader.
#include <gtest/gtest.h>
#include <libxml/xmlmemory.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "ReadReport.h"
#include "TempDir.h"
#include "gsmIOpairs.h"
#include "gsmMessageInfo.h"

namespace {

// A plain copy of what a directory entry holds, so that results can be compared after the list
// itself is gone. The state is not part of it; readDirectory checks that while reading.
struct Entry {
  std::string label, message;
  std::vector<std::string> numbers;
  bool operator==(const Entry& o) const {
    return label == o.label && message == o.message && numbers == o.numbers;
  }
};

// GoogleTest finds this by the argument's type and prints entries readably when a comparison
// fails.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  os << "{" << e.label << "|" << e.message << "|";
  for (auto& n : e.numbers) os << n << ",";
  return os << "}";
}

// The reader accepts entries only below this root element; the case "another root" shows that the
// same Label elsewhere gives nothing.
std::string doc(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<gsm_connections>\n" + body + "</gsm_connections>\n";
}

// Reads `xml` as a directory file and returns its entries in list order.
std::vector<Entry> readDirectory(const std::string& xml) {
  TempDir dir;
  std::string path = dir.write("gsm.xml", xml);
  cgsmIOpairs reader;
  auto* lst = reader.getGsmInfoList(path.c_str());
  EXPECT_NE(lst, nullptr);
  // The reader remembers the list it returned last, but the caller is the one who deletes it, as
  // done below.
  EXPECT_EQ(reader.getLastList(), lst);
  std::vector<Entry> out;
  // first() and getNext() move a position kept in the list, so the loop must not start another
  // walk over the same list inside its body.
  for (cgsmMessageInfo* e = lst->first(); e != nullptr; e = lst->getNext()) {
    // The texts are copied into std::string here because deleteGsmInfoList frees the entries
    // before the result is returned.
    Entry r{e->get_label(), e->get_message(), {}};
    for (int i = 0; i < e->get_numCount(); ++i) r.numbers.push_back(e->get_numList(i));
    EXPECT_EQ(e->get_state(), cgsmMessageInfo::kInitialState);
    out.push_back(r);
  }
  deleteGsmInfoList(lst);
  return out;
}

// Numbers differ in their last digits and run from +49301000 upward, so a test can tell which were
// kept: of 12, the first ten end at +49301009.
std::string numbers(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "<number value=\"+4930" + std::to_string(1000 + i) + "\"/>";
  return s;
}

// The limits count differently. A label holds 31 bytes: 30 x's and a two-byte letter would need
// 32, so the whole letter goes. A message holds 159 characters: 158 y's and two Cyrillic letters
// keep one of them, 160 bytes in all. Numbers over 16 characters are refused, not cut. Broken XML
// keeps nothing, not even a Label begun before the break.
TEST(GsmDirectory, ReadsEntriesAsTheFileGivesThem) {
  const std::string m200(200, 'm'), n40(40, 'n');
  struct Case {
    const char* what;
    std::string xml;
    std::vector<Entry> want;
  } cases[] = {
      {"reverse file order",
       doc("<Label name=\"A\"><message value=\"a\"/></Label><Label name=\"B\"/><Label name=\"C\"/>"),
       {{"C", "", {}}, {"B", "", {}}, {"A", "a", {}}}},
      {"ten numbers at most",
       doc("<Label name=\"F\">" + numbers(12) + "</Label>"),
       {{"F", "", {"+49301000", "+49301001", "+49301002", "+49301003", "+49301004", "+49301005", "+49301006",
                   "+49301007", "+49301008", "+49301009"}}}},
      {"the last message wins",
       doc("<Label name=\"F\"><message value=\"one\"/><number value=\"1\"/><message value=\"two\"/></Label>"),
       {{"F", "two", {"1"}}}},
      {"no name, no message", doc("<Label><number value=\"+15550100\"/></Label>"), {{"", "", {"+15550100"}}}},
      {"over-long values are cut",
       doc("<Label name=\"" + n40 + "\"><message value=\"" + m200 + "\"/></Label>"),
       {{n40.substr(0, 31), m200.substr(0, 159), {}}}},
      {"names are case-sensitive",
       doc("<label name=\"x\"/><Label name=\"y\"><Message value=\"no\"/><number>+1555</number></Label>"),
       {{"y", "", {}}}},
      {"international numbers of 16 characters kept, longer and empty ones refused",
       doc("<Label name=\"P\"><number value=\"+491511234567890\"/><number value=\"+4915112345678901\"/>"
           "<number value=\"\"/><number value=\"+15550100003\"/></Label>"),
       {{"P", "", {"+491511234567890", "+15550100003"}}}},
      {"numbers that are not digits with an optional leading + are refused",
       doc("<Label name=\"P\"><number value=\"+49 151 1234\"/><number value=\"0151-1234\"/><number value=\"+\"/>"
           "<number value=\"++4915\"/><number value=\"Anna\"/><number value=\"01511234\"/></Label>"),
       {{"P", "", {"01511234"}}}},
      {"a cut label never ends inside a character; a message keeps 159 characters, however many bytes",
       doc("<Label name=\"" + std::string(30, 'x') + "\u00e4\"><message value=\"" + std::string(158, 'y') +
           "\u0416\u0416\"/></Label>"),
       {{std::string(30, 'x'), std::string(158, 'y') + "\u0416", {}}}},
      {"text, comments and other elements are skipped",
       doc("text<!-- c --><other/><Label name=\"Q\">t<x value=\"1\"/><message value=\"Pump 1\"/></Label>"),
       {{"Q", "Pump 1", {}}}},
      {"another root", "<io_connections><Label name=\"A\"/></io_connections>", {}},
      {"not XML", "Label name=A", {}},
      {"truncated", "<gsm_connections><Label name=\"A\"><message", {}},
      {"empty file", "", {}},
  };
  for (auto& c : cases) EXPECT_EQ(readDirectory(c.xml), c.want) << c.what;
}

TEST(GsmDirectory, MissingFileYieldsAnEmptyListAndSaysSo) {
  LogCapture log;
  cgsmIOpairs reader;
  // A file that cannot be opened still gives a list, empty but not null, so callers can walk and
  // delete it as usual.
  auto* lst = reader.getGsmInfoList("/nonexistent/gsm.xml");
  ASSERT_NE(lst, nullptr);
  EXPECT_TRUE(lst->isEmpty());
  EXPECT_TRUE(log.contains("Fail open"));
  deleteGsmInfoList(lst);
}

TEST(GsmDirectory, RefusedNumberIsLogged) {
  LogCapture log;
  cgsmMessageInfo e;
  e.set_label("Fire");
  // 21 characters against the limit of 16. The refusal is reported by the result and by a log line
  // that names the entry, which is why the label is set first.
  EXPECT_FALSE(e.add_number("+49151123456789012345"));
  EXPECT_TRUE(log.contains("of entry \"Fire\" refused: longer than 16 characters"));
  EXPECT_FALSE(e.add_number("+49\n151"));
  // The line break inside the number is logged as a question mark, so a value from the file cannot
  // split the log line.
  EXPECT_TRUE(log.contains("Telephone number \"+49?151\" of entry \"Fire\" refused: only digits"));
  EXPECT_EQ(e.get_numCount(), 0);
  // Asking for an index that holds no number gives an empty string, not null.
  EXPECT_STREQ(e.get_numList(0), "");
  // The count never reaches past what was stored.
  e.add_number("+1");
  // Asks for five with one number stored: the count is held at 1.
  e.set_numCount(5);
  EXPECT_EQ(e.get_numCount(), 1);
}

}  // namespace

// A directory of one entry among 8 MiB of elements the reader skips: read
// with an address space that leaves 64 MiB to spare, which a read that
// holds the whole document (some 35 times the file) cannot find.  In a
// child, whose limit goes with it.
TEST(GsmDirectory, AReadCostsTheEntriesItKeepsNotTheFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves address space of its own";
#else
  TempDir dir;
  std::string path = dir.path() + "/gsm.xml";
  {
    std::ofstream f(path);
    f << "<gsm_connections>\n<Label name=\"Pump\"><message value=\"Pump on\"/><number value=\"+4930\"/></Label>\n";
    const std::string junk = "<x a=\"1\" b=\"2\" c=\"3\"><y/><y/><y/><y/></x>\n";
    // Each piece is 42 bytes, so 199,729 of them are written to pass 8 MiB. They follow the wanted
    // entry but precede the closing root tag, so the reader has to go through them all.
    for (size_t n = 0; n < (8u << 20); n += junk.size()) f << junk;
    f << "</gsm_connections>\n";
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    // The first field of statm is the process's whole virtual size in pages, the same measure that
    // RLIMIT_AS bounds. It is read in the child, whose own size counts.
    std::ifstream("/proc/self/statm") >> pages;
    rlimit limit{};
    // Present size plus 64 MiB. Holding the document would take about 35 times 8 MiB, some 280
    // MiB, and so fail.
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (64u << 20);
    // Exit codes carry the result to the parent: 3 when the limit could not be set, 1 when the
    // entry was read, 0 when it was not.
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    cgsmIOpairs reader;
    auto* lst = reader.getGsmInfoList(path.c_str());
    const int entries = lst->first() != nullptr && std::strcmp(lst->first()->get_label(), "Pump") == 0 ? 1 : 0;
    // _exit skips the exit handlers and stream buffers inherited from the parent, which would
    // otherwise run or be written twice.
    _exit(entries);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal, for instance by abort() after a failed allocation, has no exit
  // code and is caught here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the entry was not read within the bound";
#endif
}

namespace {

// The XML library's allocations fail from the armed count on, as on a
// board whose memory runs out while the parser works.
std::atomic<long> gAllocationsLeft{-1};
// The library's own functions, saved by StarvedXml: the starved versions pass calls on to them,
// and the destructor puts them back.
xmlFreeFunc gFree;
xmlMallocFunc gMalloc;
xmlReallocFunc gRealloc;
xmlStrdupFunc gStrdup;
// Below zero the limit is off; otherwise each call uses up one allocation. With 2 left, two calls
// succeed and the third fails, as do later ones, because the count stays at 0.
bool exhausted() {
  long left = gAllocationsLeft.load();
  if (left < 0) return false;
  if (left == 0) return true;
  --gAllocationsLeft;
  return false;
}
void* starvedMalloc(size_t n) { return exhausted() ? nullptr : gMalloc(n); }
void* starvedRealloc(void* p, size_t n) { return exhausted() ? nullptr : gRealloc(p, n); }
char* starvedStrdup(const char* s) { return exhausted() ? nullptr : gStrdup(s); }

// Starves the library for the length of a scope. The saved functions must be fetched before the
// starved ones are installed, since those call them. Freeing is left untouched, so memory taken
// before or during the scope can be released at any time.
struct StarvedXml {
  explicit StarvedXml(long allocations) {
    xmlMemGet(&gFree, &gMalloc, &gRealloc, &gStrdup);
    gAllocationsLeft = allocations;
    xmlMemSetup(gFree, starvedMalloc, starvedRealloc, starvedStrdup);
  }
  ~StarvedXml() {
    gAllocationsLeft = -1;
    xmlMemSetup(gFree, gMalloc, gRealloc, gStrdup);
  }
};

// Keeps the two outcomes apart: unreadable is the file's fault, refused is the lack of memory. The
// reasons are copied into strings, so they can be checked after the read has ended.
struct Notes : ReadReport {
  std::vector<std::string> refusedWhy, unreadableWhy;
  void dropped(const char*, int, const char*) override {}
  void unreadable(const char*, int, const char* why) override { unreadableWhy.push_back(why); }
  void refused(const char*, int, const char* why) override { refusedWhy.push_back(why); }
};

}  // namespace

// The parser finds no memory at its start, or after part of the file: the
// read is refused as out of memory (not taken for a broken file), one error
// line says so, and nothing of the file counts.
// libxml2 bounds one text node at 10,000,000 bytes and says so as if memory
// had run out: the file is told unreadable for what it is, not the board
// out of memory.
TEST(GsmDirectory, ATextOverTheParsersBoundIsNoLackOfMemory) {
  TempDir dir;
  const std::string path =
      dir.write("gsm.xml", doc("<Label name=\"L\"><message value=\"m\"/><number value=\"+4930\"/></Label>\n<junk>" +
                               std::string(11000000, 'a') + "</junk>\n"));
  LogCapture log(log4cpp::Priority::ERROR);
  Notes notes;
  cgsmIOpairs reader;
  // Has to be set before the read, because the outcome is reported while getGsmInfoList runs.
  reader.setReport(&notes);
  cEnumeratedList<cgsmMessageInfo>* lst = reader.getGsmInfoList(path.c_str());
  deleteGsmInfoList(lst);
  EXPECT_EQ(log.count("out of memory"), 0u);
  EXPECT_TRUE(notes.refusedWhy.empty());
  // Stops the test here if nothing was reported, since the next line takes the first element.
  ASSERT_FALSE(notes.unreadableWhy.empty());
  EXPECT_NE(notes.unreadableWhy[0].find("huge text node"), std::string::npos) << notes.unreadableWhy[0];
}

TEST(GsmDirectory, AParserThatRunsOutOfMemoryIsToldAsSuch) {
  std::string body;
  for (int i = 0; i < 200; ++i)
    body += "<Label name=\"L" + std::to_string(i) + "\"><message value=\"m\"/><number value=\"+4930\"/></Label>\n";
  TempDir dir;
  const std::string path = dir.write("gsm.xml", doc(body));
  // With 0 the first allocation already fails; 2000 is meant to run out among the 200 entries,
  // after some have been parsed.
  for (long allocations : {0L, 2000L}) {
    SCOPED_TRACE(allocations);
    LogCapture log(log4cpp::Priority::ERROR);
    Notes notes;
    cgsmIOpairs reader;
    reader.setReport(&notes);
    cEnumeratedList<cgsmMessageInfo>* lst;
    {
      // The inner scope ends right after the read, so the list is checked and deleted with the
      // library's normal functions back in place.
      StarvedXml starved(allocations);
      lst = reader.getGsmInfoList(path.c_str());
    }
    // Holds for the second case too: entries read before the memory ran out are discarded, so a
    // partial directory is not taken for the whole one.
    EXPECT_EQ(lst->first(), nullptr);
    deleteGsmInfoList(lst);
    EXPECT_EQ(log.count("out of memory while reading it: refused"), 1u);
    ASSERT_EQ(notes.refusedWhy.size(), 1u);
    EXPECT_NE(notes.refusedWhy[0].find("out of memory"), std::string::npos);
    EXPECT_TRUE(notes.unreadableWhy.empty());
  }
}
