/*
 * Checks how a rule file becomes a list of connections, how terms store and print themselves, and
 * how the readers treat files they cannot use. Most comparisons go through describe, which turns a
 * rule tree into one short line, so that a table row can state file and result side by side. A
 * list from getConnectionLst belongs to the caller and goes back through deleteConnectionList;
 * NULL means that no rule could be used. The other ways to watch a read are the captured log and a
 * ReadReport set on the reader, which is called while the read is under way.
 */
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "IOpairs.h"
#include "KList.h"
#include "LogCapture.h"
#include "ReadReport.h"
#include "TempDir.h"
#include "gsmIOpairs.h"
#include "naxConnection.h"
#include "naxTrigger.h"

namespace {

// A rule tree as text: a leaf "TYPE:LABEL" ("!" before the label when
// inverted), a composite "OP[sub,sub]", a rule "TRIGGER -> OP/TYPE:LABEL".
std::string opText(naxTrigger::eOperation op) {
  // Without a default label, a compiler that warns about switches can point here when an operation
  // is added; a value outside the enumeration falls through to "?".
  switch (op) {
    case naxTrigger::OR:
      return "OR";
    case naxTrigger::AND:
      return "AND";
    case naxTrigger::INVERSE:
      return "INV";
  }
  return "?";
}

// A term without a trigger list is a leaf; with one it is a composite, whose subterms are written
// by recursion in list order. Window1 of type 0, inverted, gives "0:!Window1", and an OR around it
// gives "OR[0:!Window1]".
std::string describe(const naxTrigger* t) {
  if (t->getTriggerLst() == nullptr)
    return std::to_string(t->getType()) + ":" + (t->getInvert() ? "!" : "") + t->getLabel();
  std::string s = opText(t->getOperation()) + "[";
  bool first = true;
  for (KListNode* n = t->getTriggerLst()->mStart; n != nullptr; n = n->mNext) {
    if (!first) s += ",";
    first = false;
    s += describe(static_cast<naxTrigger*>(n->mData));
  }
  return s + "]";
}

// NULL gives an empty vector, the same as an empty list would; a test that cares about the
// difference has to check the pointer too. The list must hold connections, as its untyped data is
// cast without a check.
std::vector<std::string> describe(KList* rules) {
  std::vector<std::string> out;
  if (rules == nullptr) return out;
  for (KListNode* n = rules->mStart; n != nullptr; n = n->mNext) {
    auto* c = static_cast<naxConnection*>(n->mData);
    const naxTrigger* a = c->getAction();
    out.push_back(describe(c->getTrigger()) + " -> " + opText(a->getOperation()) + "/" +
                  std::to_string(a->getType()) + ":" + (a->getInvert() ? "!" : "") + a->getLabel());
  }
  return out;
}

std::string doc(const std::string& connections) {
  return "<?xml version=\"1.0\"?>\n<io_connections>\n" + connections + "</io_connections>\n";
}

const std::string kExample = doc(R"(
  <connection>
    <trigger operation="OR">
      <detail dev_type="IO" io_label="Door1"/>
      <detail dev_type="IO" io_label="Window1" io_invert="true"/>
    </trigger>
    <action><detail dev_type="IO" io_label="Siren"/></action>
  </connection>
  <connection>
    <trigger operation="AND">
      <detail dev_type="IO" io_label="Smoke1"/>
      <detail dev_type="IO" io_label="Smoke2"/>
    </trigger>
    <action><detail dev_type="GSM" io_label="Fire"/></action>
  </connection>
)");

// The trigger text starts inside the open tag, so it has to bring its own ">" after the
// attributes, if there are some: "><detail .../>" or " operation=\"AND\"><detail .../>".
std::string rule(const std::string& trigger, const std::string& action = R"(<detail io_label="Out"/>)") {
  return "<connection><trigger" + trigger + "</trigger><action>" + action + "</action></connection>\n";
}

// One row: a whole document and the lines describe must give for it, one for each rule that
// survives the read.
struct Case {
  const char* name;
  std::string xml;
  std::vector<std::string> expected;  // empty: the reader returns NULL
};

class RuleFileCases : public ::testing::TestWithParam<Case> {};

TEST_P(RuleFileCases, ReadsAsExpected) {
  const Case& c = GetParam();
  TempDir dir;
  std::string path = dir.write("rules.xml", c.xml);
  LogCapture log;
  cIOpairs reader(path.c_str());
  KList* rules = reader.getConnectionLst();
  EXPECT_EQ(describe(rules), c.expected);
  // describe cannot tell NULL from an empty list, so the rows without rules check the pointer
  // itself and the log line that goes with it.
  if (c.expected.empty()) {
    EXPECT_EQ(rules, nullptr);
    EXPECT_TRUE(log.contains("No Connections Returning NULL"));
  }
  // Rows without rules pass NULL here, so the function has to accept it.
  deleteConnectionList(rules);
}

// 40 characters: 26 letters, 10 digits, 4 letters. The first 31 end with the digit 4.
const std::string k40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";

// Types appear as numbers: IO 0, AC 1, ANALOG 2, ANALOG_IO 3, GSM 9, and 255 for a missing
// dev_type or one not written exactly so. An operation that is not recognised, such as "and" or
// XOR, reads as OR. An action is one term that its details fill in turn: GSM/First followed by a
// detail with the label Second alone keeps the 9 and gives "9:Second".
INSTANTIATE_TEST_SUITE_P(
    Reader, RuleFileCases,
    ::testing::Values(
        Case{"Example", kExample, {"OR[0:Door1,0:!Window1] -> OR/0:Siren", "AND[0:Smoke1,0:Smoke2] -> OR/9:Fire"}},
        Case{"EmptyRoot", doc(""), {}},
        Case{"OtherRoot", "<rules><connection/></rules>", {}},
        Case{"Malformed", "<io_connections><connection>", {}},
        Case{"LowerCaseAndIsOr", doc(rule(R"( operation="and"><detail io_label="A"/>)")), {"OR[255:A] -> OR/255:Out"}},
        Case{"XorIsOr", doc(rule(R"( operation="XOR"><detail io_label="A"/>)")), {"OR[255:A] -> OR/255:Out"}},
        Case{"InvOnTrigger", doc(rule(R"( operation="INV"><detail io_label="A"/>)")), {"INV[255:A] -> OR/255:Out"}},
        Case{"InverseOnAction",
             doc(R"(<connection><trigger><detail io_label="A"/></trigger>
                    <action operation="INVERSE"><detail io_label="B"/></action></connection>)"),
             {"OR[255:A] -> INV/255:B"}},
        Case{"DetailWithoutLabelSkipped",
             doc(rule(R"(><detail dev_type="IO"/><detail io_label=""/><detail io_label="A"/>)")),
             {"OR[255:A] -> OR/255:Out"}},
        Case{"TriggerOfUnlabelledDetailsDropsRule", doc(rule(R"(><detail dev_type="IO"/>)")), {}},
        Case{"EmptyNestedTriggerDropped",
             doc(rule(R"( operation="AND"><trigger operation="OR"></trigger><detail io_label="A"/>)")),
             {"AND[255:A] -> OR/255:Out"}},
        Case{"NestedKeepsDocumentOrder",
             doc(rule(R"(><detail io_label="A"/><trigger operation="AND"><detail io_label="B"/>)"
                      R"(<detail io_label="C"/></trigger><detail io_label="D"/>)")),
             {"OR[255:A,AND[255:B,255:C],255:D] -> OR/255:Out"}},
        Case{"ActionDetailsOverwriteAttributeByAttribute",
             doc(rule(R"(><detail io_label="A"/>)",
                      R"(<detail dev_type="GSM" io_label="First"/><detail io_label="Second"/>)")),
             {"OR[255:A] -> OR/9:Second"}},
        Case{"InvertOnlyForExactTrue",
             doc(rule(R"(><detail io_label="A" io_invert="TRUE"/><detail io_label="B" io_invert="yes"/>)"
                      R"(<detail io_label="C" io_invert="true"/>)")),
             {"OR[255:A,255:B,255:!C] -> OR/255:Out"}},
        Case{"InvertInActionIgnored", doc(rule(R"(><detail io_label="A"/>)", R"(<detail io_label="O" io_invert="true"/>)")),
             {"OR[255:A] -> OR/255:O"}},
        Case{"DevTypes",
             doc(rule(R"(><detail dev_type="AC" io_label="a"/><detail dev_type="ANALOG" io_label="b"/>)"
                      R"(<detail dev_type="ANALOG_IO" io_label="c"/><detail dev_type="gsm" io_label="d"/>)"
                      R"(<detail dev_type="IO" io_label="e"/><detail dev_type="GSM" io_label="f"/>)")),
             {"OR[1:a,2:b,3:c,255:d,0:e,9:f] -> OR/255:Out"}},
        Case{"LastUsableTriggerWinsAndOrderFree",
             doc(R"(<connection><action><detail io_label="O"/></action>
                    <trigger><detail io_label="First"/></trigger>
                    <trigger><detail dev_type="IO"/></trigger>
                    <trigger operation="AND"><detail io_label="Second"/></trigger></connection>)"),
             {"AND[255:Second] -> OR/255:O"}},
        Case{"LongLabelCutTo31", doc(rule("><detail io_label=\"" + k40 + "\"/>")),
             {"OR[255:" + k40.substr(0, 31) + "] -> OR/255:Out"}},
        Case{"AttributesOnTriggerNotRead",
             doc(rule(R"( io_label="T" dev_type="IO" io_invert="true"><detail io_label="A"/>)")),
             {"OR[255:A] -> OR/255:Out"}},
        Case{"RuleWithoutActionDropped",
             doc(R"(<connection><trigger><detail io_label="A"/></trigger><action><detail dev_type="IO"/></action>
                    </connection>)" +
                 rule(R"(><detail io_label="B"/>)")),
             {"OR[255:B] -> OR/255:Out"}},
        Case{"CommentsTextAndUnknownElementsSkipped",
             doc(R"(<!-- note --> text <other/><connection> x <trigger><!-- c --><detail io_label="A"/>
                    <unknown io_label="U"/></trigger><action><detail io_label="O"/></action></connection>)"),
             {"OR[255:A] -> OR/255:O"}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(RuleFile, MissingFileFailsOpen) {
  TempDir dir;
  // file gives a path without creating anything, unlike write, so the open itself fails here.
  std::string path = dir.file("none.xml");
  LogCapture log;
  cIOpairs reader(path.c_str());
  EXPECT_EQ(reader.getConnectionLst(), nullptr);
  EXPECT_TRUE(log.contains("Fail open"));
  EXPECT_TRUE(log.contains("No Connections Returning NULL"));
}

// A FIFO, a directory or a device is refused at once, by both XML readers:
// a FIFO without a writer would hold the reading thread for good.
TEST(RuleFile, FilesThatAreNotRegularAreRefusedAtOnce) {
  TempDir dir;
  std::string fifo = dir.file("fifo.xml");
  // Nobody opens the writing end, so a reader that opened the FIFO in the plain way would wait
  // here without end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* kind;
  } rows[] = {{fifo, "a FIFO"}, {dir.path(), "a directory"}, {"/dev/null", "a character device"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    LogCapture log;
    cIOpairs rules(r.path.c_str());
    EXPECT_EQ(rules.getConnectionLst(), nullptr);
    EXPECT_TRUE(log.contains("Rule file " + r.path + " cannot be read: not a regular file (" + r.kind + ")"));
    cgsmIOpairs directory;
    // The message directory reports the same refusal in another shape: an empty list, not NULL,
    // which the caller still has to free.
    cEnumeratedList<cgsmMessageInfo>* entries = directory.getGsmInfoList(r.path.c_str());
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries->first(), nullptr);
    deleteGsmInfoList(entries);
    EXPECT_TRUE(log.contains("Message directory " + r.path + " cannot be read: not a regular file (" + r.kind + ")"));
  }
}

// Rules beyond what the list holds are dropped and told of once, with how
// many and from where; the log is not flooded one line a rule.
TEST(RuleFile, RulesBeyondTheListsCapacityAreToldOfOnce) {
  TempDir dir;
  std::string text = "<io_connections>\n";
  // 65537 rules, two more than fit.
  const int kRules = KList::kMaxNodes + 2;
  for (int i = 0; i < kRules; ++i)
    text += "<connection><trigger><detail io_label=\"In" + std::to_string(i) +
            "\"/></trigger><action><detail io_label=\"Out\"/></action></connection>\n";
  text += "</io_connections>\n";
  std::string path = dir.write("many.xml", text);
  LogCapture log(log4cpp::Priority::INFO);
  cIOpairs reader(path.c_str());
  KList* rules = reader.getConnectionLst();
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(rules->size(), KList::kMaxNodes);
  EXPECT_EQ(log.count("2 rules more than the 65535 it can keep: they are dropped, from the rule of line 65537 on"), 1u);
  EXPECT_EQ(log.messages().size(), 1u);
  deleteConnectionList(rules);
}

// The parser's messages quote the file at any length and with any bytes:
// they reach the log and a report cut and escaped.
TEST(RuleFile, ParserMessagesAreCutAndEscaped) {
  // Both kinds of message are gathered alike. Each text is copied into a string, so nothing here
  // depends on how long the reader keeps the pointer valid.
  struct Notes : ReadReport {
    std::vector<std::string> texts;
    void dropped(const char*, int, const char* m) override { texts.push_back(m); }
    void unreadable(const char*, int, const char* m) override { texts.push_back(m); }
  } notes;
  TempDir dir;
  // The two bytes at the end are one accented letter in UTF-8. Both lie outside ASCII, so they
  // must not reach the log as they are.
  const std::string open = std::string(600, 'A') + "\xC3\xA9";  // a name of 600 letters and an accent
  std::string path = dir.write("bad.xml", "<io_connections><" + open + "></" + std::string(600, 'B') +
                                              "></io_connections>\n");
  LogCapture log;
  cIOpairs reader(path.c_str());
  // The reader is given a pointer; notes is declared before it and so outlives it.
  reader.setReport(&notes);
  EXPECT_EQ(reader.getConnectionLst(), nullptr);
  ASSERT_FALSE(notes.texts.empty());
  // One shortened text is enough, since a message that quotes neither long name has no need of the
  // dots.
  bool cut = false;
  for (const std::string& t : notes.texts) {
    EXPECT_LT(t.size(), static_cast<size_t>(ReadReport::kMaxMessage));
    cut = cut || t.find("...") != std::string::npos;
  }
  EXPECT_TRUE(cut);
  for (const std::string& m : log.messages()) {
    EXPECT_LT(m.size(), 800u);
    // 0x20 to 0x7e is printable ASCII. That shuts out line breaks too, so text from the file
    // cannot start a log line of its own.
    for (unsigned char c : m) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << m;
  }
}

// Memory that runs out in the middle of a read ends that read alone: the
// rules built so far are freed, one error line says why, and the next read
// of the same reader works.
TEST(RuleFile, AReadThatRunsOutOfMemoryEndsAloneAndFreesWhatItBuilt) {
  // Plays the lack of memory by throwing from the callback for a located rule. The counter goes 2,
  // 1, 0, so the third call throws, when earlier rules are already there to be freed. It then
  // stands at -1 and would not throw again.
  struct Starving : ReadReport {
    int rulesBeforeFailing = 2;
    void dropped(const char*, int, const char*) override {}
    void unreadable(const char*, int, const char*) override {}
    void locatedRule(const naxConnection*, int) override {
      if (rulesBeforeFailing-- == 0) throw std::bad_alloc();
    }
  } starving;
  TempDir dir;
  std::string text = "<io_connections>\n";
  for (int i = 0; i < 10; ++i)
    text += "<connection><trigger><detail io_label=\"In" + std::to_string(i) +
            "\"/></trigger><action><detail io_label=\"Out\"/></action></connection>\n";
  std::string path = dir.write("rules.xml", text + "</io_connections>\n");
  LogCapture log(log4cpp::Priority::ERROR);
  cIOpairs reader(path.c_str());
  reader.setReport(&starving);
  EXPECT_EQ(reader.getConnectionLst(), nullptr);
  // NULL alone does not say why there are no rules; this flag marks the refused read, and the good
  // read below clears it.
  EXPECT_TRUE(reader.lastReadRefused());
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_NE(log.messages()[0].find("out of memory while reading it: refused"), std::string::npos);
  // Takes the report off, so the second read runs through the same reader without the callback.
  reader.setReport(nullptr);
  KList* rules = reader.getConnectionLst();
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(rules->size(), 10);
  EXPECT_FALSE(reader.lastReadRefused());
  deleteConnectionList(rules);
}

TEST(RuleFile, EachCallReadsAnIndependentList) {
  TempDir dir;
  std::string path = dir.write("rules.xml", kExample);
  cIOpairs reader(path.c_str());
  KList* a = reader.getConnectionLst();
  KList* b = reader.getConnectionLst();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // The first connections differ as well as the lists. If the two reads shared a node, the two
  // deletes below would free it twice.
  EXPECT_NE(a->mStart->mData, b->mStart->mData);
  EXPECT_EQ(describe(a), describe(b));
  deleteConnectionList(a);
  deleteConnectionList(b);
}

TEST(RuleDump, PrintsEveryTermAsAListOfLines) {
  TempDir dir;
  std::string path = dir.write("rules.xml", kExample);
  cIOpairs reader(path.c_str());
  KList* rules = reader.getConnectionLst();
  ASSERT_NE(rules, nullptr);
  ::testing::internal::CaptureStdout();
  static_cast<naxConnection*>(rules->mStart->mData)->show();
  std::string out = ::testing::internal::GetCapturedStdout();
  // The composite prints its own empty label and type 255 first, then its subterms before its
  // closing tag. Window1 is inverted in the file, but the dump has no line for that.
  EXPECT_EQ(out,
            "<CONNECTION>\n<TRIG>\n"
            "<TRIGGER>\n\tTrigger operation: OR\n\tLabel: \n\tType: 255\n"
            "<TRIGGER>\n\tTrigger operation: OR\n\tLabel: Door1\n\tType: 0\n</TRIGGER>\n"
            "<TRIGGER>\n\tTrigger operation: OR\n\tLabel: Window1\n\tType: 0\n</TRIGGER>\n"
            "</TRIGGER>\n</TRIG>\n"
            "<ACTION>\n<TRIGGER>\n\tTrigger operation: OR\n\tLabel: Siren\n\tType: 0\n</TRIGGER>\n</ACTION>\n"
            "</CONNECTION>\n");
  deleteConnectionList(rules);
}

TEST(RuleDump, OperationTextsAndPartialConnection) {
  naxTrigger t;
  t.setOperation(naxTrigger::INVERSE);
  t.setLabel("X");
  t.setType(9);
  naxConnection c;
  // The connection gets an action and no trigger, so its dump must leave out the TRIG block. The
  // test does not delete the action, which is left to the connection.
  c.setAction(new naxTrigger());
  c.getAction()->setOperation(naxTrigger::AND);
  c.getAction()->setLabel("A");
  naxTrigger odd;
  // 3 is none of the named operations; show has to print UNKNOWN for it.
  odd.setOperation(static_cast<naxTrigger::eOperation>(3));
  ::testing::internal::CaptureStdout();
  t.show();
  c.show();
  odd.show();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "<TRIGGER>\n\tTrigger operation: INV\n\tLabel: X\n\tType: 9\n</TRIGGER>\n"
            "<CONNECTION>\n<ACTION>\n<TRIGGER>\n\tTrigger operation: AND\n\tLabel: A\n\tType: 255\n</TRIGGER>\n"
            "</ACTION>\n</CONNECTION>\n"
            "<TRIGGER>\n\tTrigger operation: UNKNOWN\n\tLabel: \n\tType: 255\n</TRIGGER>\n");
}

TEST(Term, SetLabelCutsAndTerminates) {
  naxTrigger t;
  // A new term starts with an empty label, type 255 and OR, the same values the table shows where
  // a file leaves an attribute out.
  EXPECT_STREQ(t.getLabel(), "");
  EXPECT_EQ(t.getType(), 255);
  EXPECT_EQ(t.getOperation(), naxTrigger::OR);
  t.setLabel(k40.c_str());
  // The std::string is built up to the terminating zero, so this checks both the cut at 31
  // characters and that the zero was written after them.
  EXPECT_EQ(std::string(t.getLabel()), k40.substr(0, 31));
}

}  // namespace
