// The real pelvad-check binary on small files: each report with the fixture
// that shows it, the exit statuses, and the readers reading the same with a
// report as without.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "IOpairs.h"
#include "KList.h"
// The checker runs inherit it: a missing configuration reads no file of
// the machine's.
#include "OwnDefaults.h"
#include "Process.h"
#include "ReadReport.h"
#include "TempDir.h"
#include "gsmIOpairs.h"
#include "naxConnection.h"

using namespace std::chrono_literals;

namespace {

// The status stays -1 when the checker did not exit by itself, for example when a signal ended it.
// No case expects -1, so such a run fails the status check of its test.
struct CheckRun {
  int status = -1;
  // A subset of `out`, in the order the checker printed it. The tests rely on that order when they
  // compare by index.
  std::vector<std::string> reports;  // the "FILE:LINE: ..." lines
  std::vector<std::string> out;
};

// Runs the checker and waits for its last line: the summary on standard
// output, or the usage text on standard error with `usageError`.
CheckRun runChecker(const std::vector<std::string>& args, bool usageError = false) {
  // The binary's path comes from the PELVAD_CHECK macro and is argv[0]; the caller's arguments
  // follow it unchanged.
  std::vector<std::string> argv{PELVAD_CHECK};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::Process p(argv);
  CheckRun r;
  // With `usageError` the last line of the usage text is awaited on standard error. Otherwise the
  // predicate accepts two endings, because `--help` prints the same usage text on standard output
  // and no summary follows it.
  std::string last = usageError ? p.waitForLine("changed, 2 a file cannot be read.", 30s, true)
                                : p.waitFor(
                                      [](const std::string& l) {
                                        // rfind with position 0 tries a match at the start of the
                                        // line and nowhere else, so it is a "starts with" test.
                                        return l.rfind("pelvad-check: ", 0) == 0 ||
                                               l.find("changed, 2 a file cannot be read.") != std::string::npos;
                                      },
                                      30s);
  // EXPECT and not ASSERT: GoogleTest's ASSERT macros return without a value, which a function
  // returning CheckRun cannot do. After a timeout the run is still returned, with whatever lines
  // came in.
  EXPECT_FALSE(last.empty());
  EXPECT_TRUE(p.wait(30s));
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first. Any other end
  // becomes -1.
  r.status = WIFEXITED(p.exitStatus()) ? WEXITSTATUS(p.exitStatus()) : -1;
  r.out = p.outLines();
  // A report starts with a path without blanks, then a line number, a colon and a blank. The
  // summary "pelvad-check: 0 dropped ..." fails for want of digits after its colon, and the dumped
  // settings fail because they start with a tab. The regex is static so that it is compiled once
  // for all runs.
  static const std::regex report(R"(^\S+:\d+: .*)");
  for (const auto& l : r.out) {
    if (std::regex_match(l, report)) r.reports.push_back(l);
  }
  return r;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// The good base of every fixture: one rule that sends the Fire alarm, and
// the Fire entry.  A case adds lines to one file (configuration after line
// 2, rule file and directory after line 2) or replaces a file.
const char* kBaseRule =
    "  <connection><trigger><detail io_label=\"Door1\"/></trigger>"
    "<action><detail dev_type=\"GSM\" io_label=\"Fire\"/></action></connection>\n";
const char* kBaseEntry =
    "  <Label name=\"Fire\"><message value=\"Fire alarm\"/><number value=\"+15550100001\"/></Label>\n";

// Expected report: file tag C (configuration), R (rules) or D (directory),
// line, and a text that the message holds.
struct Expect {
  // Fixture::path() turns the tag into the real path, which is known only once the temporary
  // directory exists.
  char file;
  // Counted from 1 in the file as written, with the base lines included. 0 stands for a report on
  // the file as a whole, such as one over the size limit.
  int line;
  std::string text;
};

// The two constructors are told apart by their fourth argument: text there picks the configuration
// form, a braced list of Expect picks the other. A configuration case must therefore spell out
// empty strings for rules and directory, even when it adds nothing to them.
struct Case {
  // A case of the configuration: lines after the two path lines.
  Case(const char* n, std::string c, std::string r, std::string d, std::vector<Expect> e, int st)
      : name(n), conf(std::move(c)), rules(std::move(r)), dir(std::move(d)), expect(std::move(e)), status(st) {}
  // A case of the rule file or the directory: lines after the base rule or
  // entry, or whole files.
  Case(const char* n, std::string r, std::string d, std::vector<Expect> e, int st, std::string rf = "",
       std::string df = "")
      : name(n),
        rules(std::move(r)),
        dir(std::move(d)),
        expect(std::move(e)),
        status(st),
        rulesFile(std::move(rf)),
        dirFile(std::move(df)) {}

  // GoogleTest uses it as the end of the test's name, so within one suite it must be unique and
  // made of letters, digits or underscores. Tests that build a Case just for its Fixture may leave
  // it empty. The pointer is not owned; the cases pass string literals.
  const char* name;
  std::string conf;
  std::string rules;
  std::string dir;
  std::vector<Expect> expect;
  // The exit status to expect: 0 when nothing is reported, 1 when something was dropped or
  // changed, 2 when a file cannot be read.
  int status;
  std::string rulesFile;  // replaces the whole rule file when set
  std::string dirFile;    // replaces the whole directory when set
};

// Turns a Case into three files on disk: a configuration, and the rule file and directory that it
// names. It reads the texts of the case alone; `expect` and `status` are left to the tests.
class Fixture {
 public:
  explicit Fixture(const Case& c) {
    mRules = mDir.write("r.xml", !c.rulesFile.empty()
                                     ? c.rulesFile
                                     : "<io_connections>\n" + std::string(kBaseRule) + c.rules + "</io_connections>\n");
    mDirectory = mDir.write(
        "d.xml", !c.dirFile.empty() ? c.dirFile
                                    : "<gsm_connections>\n" + std::string(kBaseEntry) + c.dir + "</gsm_connections>\n");
    mConf = mDir.write("p.conf", "ioPairFile=" + mRules + "\ngsmconfigFile=" + mDirectory + "\n" + c.conf);
  }
  const std::string& conf() const { return mConf; }
  // Any tag other than C and R gives the directory, so a mistyped tag in an Expect shows up as a
  // wrong path in the failure text.
  std::string path(char tag) const { return tag == 'C' ? mConf : tag == 'R' ? mRules : mDirectory; }

 private:
  TempDir mDir;
  std::string mConf, mRules, mDirectory;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing test would print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Reports : public ::testing::TestWithParam<Case> {};

// Runs the checker on one case and compares the reports one to one, so a report that the case does
// not list fails the test just as a missing one does. An Expect of {'R', 5, "..."} asks for a line
// that starts with the rule file's path and ":5: " and holds the text somewhere after it.
TEST_P(Reports, EachWithFileAndLine) {
  const Case& c = GetParam();
  Fixture f(c);
  CheckRun r = runChecker({f.conf()});
  EXPECT_EQ(r.status, c.status) << joined(r.out);
  // Must be an ASSERT: the loop below indexes r.reports by the size of c.expect and would run past
  // its end if fewer reports came.
  ASSERT_EQ(r.reports.size(), c.expect.size()) << joined(r.reports);
  // Reports come in file order (configuration, rules, directory), by line.
  for (size_t i = 0; i < c.expect.size(); ++i) {
    const Expect& e = c.expect[i];
    std::string prefix = f.path(e.file) + ":" + std::to_string(e.line) + ": ";
    // The prefix is compared at position 0, the text at any place, so a case may quote just the
    // part of a message that matters to it.
    EXPECT_EQ(r.reports[i].rfind(prefix, 0), 0u) << r.reports[i] << "\nwanted " << prefix;
    EXPECT_NE(r.reports[i].find(e.text), std::string::npos) << r.reports[i] << "\nwanted " << e.text;
  }
}

// 40 characters, where the character at place n is the last digit of n, apart from the L at place
// 1. Cut to 31 it ends in "8901", so a cut that is one off shows in the compared text.
const std::string kLong40 = "L234567890123456789012345678901234567890";
// Gives n number elements on n lines, with the last digit running from 0 to 9 and then starting
// again. numbers(12) thus repeats its first two values at places 11 and 12. The second value,
// +15550100001, is also the number of the base entry.
std::string numbers(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "    <number value=\"+1555010000" + std::to_string(i % 10) + "\"/>\n";
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Configuration, Reports,
    ::testing::Values(
        Case{"Clean", "host=10.0.0.1\nsimPin=1234\nlog4cpp.rootCategory=DEBUG, console\n", "", "", {}, 0},
        Case{"BlankBeforeEquals",
             "host =10.0.0.1\n",
             "",
             "",
             {{'C', 3, "unknown key \"host \" ignored: blanks around \"=\" belong to the key (write host=VALUE)"}},
             1},
        Case{"WrongCase",
             "SimPin=1234\n",
             "",
             "",
             {{'C', 3, "unknown key \"SimPin\" ignored: keys are case-sensitive (simPin)"}},
             1},
        Case{"UnknownKey", "colour=red\n", "", "", {{'C', 3, "unknown key \"colour\" ignored"}}, 1},
        // A file over the size limit is refused whole, as the daemon refuses
        // it: one report, and nothing tied to the other file.
        Case{"RuleFileOverTheSizeLimit",
             "maxXmlFileSize=100\n",
             std::string(200, ' '),
             "",
             {{'R', 0, "bytes, over the limit of 100 bytes (maxXmlFileSize): refused"},
              {'D', 0, "bytes, over the limit of 100 bytes (maxXmlFileSize): refused"}},
             1},
        Case{"SizeLimitThatIsNoByteCount",
             "maxXmlFileSize=16MB\n",
             "",
             "",
             {{'C', 3, "value of maxXmlFileSize is not a byte count (digits, then K or M if wanted): the default \"16M\" applies"}},
             1},
        Case{"EmptyKey", "=red\n", "", "", {{'C', 3, "empty key"}}, 1},
        Case{"HostOverLimit",
             "host=" + std::string(32, 'h') + "\n",
             "",
             "",
             {{'C', 3, "value of host has 32 characters, more than 31: refused, the default \"127.0.0.1\" applies"}},
             1},
        Case{"SimPinOverLimit",
             "simPin=12345678\n",
             "",
             "",
             {{'C', 3, "value of simPin has 8 characters, more than 7: refused, the default applies"}},
             1},
        Case{"CarriageReturn", "host=10.0.0.1\r\n", "", "", {{'C', 3, "value of host ends in a carriage return"}}, 1},
        // Old Mac line ends are read as lines, as the daemon reads them: the
        // values are whole and only the line ends are told of.
        Case{"CarriageReturnAlone",
             "host=10.0.0.1\rsimPin=1234\rcolour=red\r",
             "",
             "",
             {{'C', 3, "carriage return alone"}, {'C', 5, "unknown key \"colour\" ignored"}},
             1},
        Case{"BlankBeforeComment", "host=10.0.0.1 # server\n", "", "", {{'C', 3, "value of host ends in a blank"}}, 1},
        Case{"BlankAfterEquals", "host= 10.0.0.1\n", "", "", {{'C', 3, "value of host starts with a blank"}}, 1},
        Case{"HashInValue",
             "simPin=12#4\n",
             "",
             "",
             {{'C', 3, "\"#\" inside the value starts a comment: the value is cut there"}},
             1},
        Case{"GivenTwice",
             "host=a\nhost=b\n",
             "",
             "",
             {{'C', 4, "key \"host\" given again: this line is ignored, line 3 counts"}},
             1},
        Case{"LineWithoutEquals", "host\n\n   \n", "", "", {{'C', 3, "line without \"=\" skipped"}}, 1},
        Case{"NulByte", std::string("host=1.2\0x\n", 11), "", "", {{'C', 3, "NUL byte"}}, 1},
        Case{"LongLineEndsTheFile",
             std::string(256, 'k') + "\ncolour=red\n",
             "",
             "",
             {{'C', 3, "line longer than 255 characters: it and the rest of the file are ignored"}},
             1}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Rules, Reports,
    ::testing::Values(
        Case{"DetailWithoutLabel",
             "  <connection>\n    <trigger><detail io_label=\"B\"/>\n      <detail dev_type=\"IO\"/>\n"
             "      <detail io_label=\"\"/></trigger>\n    <action><detail io_label=\"Out\"/></action>\n  "
             "</connection>\n",
             "",
             {{'R', 5, "detail without io_label skipped"}, {'R', 6, "detail with an empty io_label skipped"}},
             1},
        Case{"OnlyDetailWithoutLabel",
             "  <connection>\n    <trigger><detail dev_type=\"IO\"/></trigger>\n"
             "    <action><detail io_label=\"Out\"/></action>\n  </connection>\n",
             "",
             {{'R', 3, "connection without a usable trigger dropped"},
              {'R', 4, "detail without io_label skipped"},
              {'R', 4, "trigger without a usable detail or trigger dropped"}},
             1},
        Case{"EmptyNestedTrigger",
             "  <connection>\n    <trigger><detail io_label=\"B\"/>\n      <trigger/></trigger>\n"
             "    <action><detail io_label=\"Out\"/></action>\n  </connection>\n",
             "",
             {{'R', 5, "trigger without a usable detail or trigger dropped"}},
             1},
        Case{"ActionWithoutLabel",
             "  <connection>\n    <trigger><detail io_label=\"B\"/></trigger>\n"
             "    <action><detail dev_type=\"IO\"/></action>\n  </connection>\n",
             "",
             {{'R', 3, "connection without a usable action dropped"}, {'R', 5, "action without io_label dropped"}},
             1},
        Case{"EmptyConnection",
             "  <connection/>\n",
             "",
             {{'R', 3, "connection without a usable trigger and action dropped"}},
             1},
        Case{"UnknownOperation",
             "  <connection><trigger operation=\"XOR\"><detail io_label=\"B\"/></trigger>\n"
             "    <action operation=\"and\"><detail io_label=\"Out\"/></action></connection>\n",
             "",
             {{'R', 3, "operation \"XOR\" unknown: OR applies"}, {'R', 4, "operation \"and\" unknown: OR applies"}},
             1},
        Case{"InverseTrigger",
             "  <connection><trigger operation=\"INV\"><detail io_label=\"B\"/></trigger>\n"
             "    <action operation=\"INV\"><detail io_label=\"Out\"/></action></connection>\n",
             "",
             {{'R', 3, "operation INV makes this trigger always OFFLINE"}},
             1},
        Case{"UnknownDevType",
             "  <connection><trigger><detail dev_type=\"gsm\" io_label=\"B\"/></trigger>\n"
             "    <action><detail dev_type=\"Io\" io_label=\"Out\"/></action></connection>\n",
             "",
             {{'R', 3, "dev_type \"gsm\" unknown: type 255 applies"}, {'R', 4, "dev_type \"Io\" unknown"}},
             1},
        Case{"UnknownInvert",
             "  <connection><trigger><detail io_label=\"B\" io_invert=\"TRUE\"/>\n"
             "    <detail io_label=\"C\" io_invert=\"false\"/><detail io_label=\"D\" io_invert=\"true\"/></trigger>\n"
             "    <action><detail io_label=\"Out\"/></action></connection>\n",
             "",
             {{'R', 3, "io_invert \"TRUE\" is not \"true\": not inverted"}},
             1},
        Case{"InvertInAction",
             "  <connection><trigger><detail io_label=\"B\"/></trigger>\n"
             "    <action><detail io_label=\"Out\" io_invert=\"true\"/></action></connection>\n",
             "",
             {{'R', 4, "io_invert has no effect in an action"}},
             1},
        Case{"LabelCut",
             "  <connection><trigger><detail io_label=\"" + kLong40 +
                 "\"/></trigger>\n"
                 "    <action><detail io_label=\"Out\"/></action></connection>\n",
             "",
             {{'R', 3, "io_label of 40 characters cut to 31: \"" + kLong40.substr(0, 31) + "\""}},
             1},
        Case{"ActionDetailsMerge",
             "  <connection><trigger><detail io_label=\"B\"/></trigger>\n"
             "    <action><detail dev_type=\"GSM\" io_label=\"Fire\"/>\n"
             "      <detail io_label=\"Out\"/><detail dev_type=\"IO\"/></action></connection>\n",
             "",
             {{'R', 5, "io_label \"Out\" replaces \"Fire\" of line 4: an action drives one output"},
              {'R', 5, "dev_type 0 replaces 9 of line 4"}},
             1},
        Case{"SecondTriggerAndAction",
             "  <connection><trigger><detail io_label=\"B\"/></trigger>\n"
             "    <action><detail io_label=\"Out\"/></action>\n"
             "    <trigger><detail io_label=\"C\"/></trigger>\n"
             "    <action><detail io_label=\"Out2\"/></action></connection>\n",
             "",
             {{'R', 5, "a second usable trigger replaces the one of line 3"},
              {'R', 6, "a second usable action replaces the one of line 4"}},
             1},
        Case{"StrayElementsAttributesText",
             "  <Connection/>\n  <connection id=\"1\"><trigger io_label=\"X\"><detail io_label=\"B\" label=\"y\"/>\n"
             "    <input/>Door</trigger>\n"
             "    <action><detail io_label=\"Out\"/><!-- the horn --></action></connection>\n",
             "",
             {{'R', 3, "element <Connection> inside <io_connections> ignored"},
              {'R', 4, "attribute id on <connection> ignored"},
              {'R', 4, "attribute io_label on <trigger> ignored"},
              {'R', 4, "attribute label on <detail> ignored"},
              {'R', 5, "element <input> inside <trigger> ignored"},
              {'R', 5, "text inside <trigger> ignored: only attributes are read"}},
             1},
        Case{"WrongRoot",
             "",
             "",
             {{'R', 1, "root element <io_connection> is not <io_connections>: no rule read"},
              {'D', 2, "entry \"Fire\" is carried by no GSM action and no trigger"}},
             1,
             "<io_connection>\n" + std::string(kBaseRule) + "</io_connection>\n"},
        Case{"NoConnection",
             "",
             "",
             {{'R', 1, "no complete connection: the daemon runs without rules"},
              {'D', 2, "entry \"Fire\" is carried by no GSM action and no trigger"}},
             1,
             "<io_connections/>\n"},
        Case{"NotWellFormed",
             "",
             "",
             {{'R', 3, "cannot be read: Opening and ending tag mismatch"}, {'R', 4, "cannot be read: "}},
             2,
             "<io_connections>\n  <connection>\n</io_connections>\n"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Directory, Reports,
    ::testing::Values(
        Case{"LabelWithoutName",
             "",
             "  <Label><message value=\"x\"/><number value=\"+1\"/></Label>\n"
             "  <Label name=\"\"><message value=\"y\"/><number value=\"+1\"/></Label>\n",
             {{'D', 3, "Label without name: the entry's label is empty"},
              {'D', 4, "Label with an empty name: the entry's label is empty"},
              {'D', 4, "number +1 is in the entry of line 3 with the same name too"}},
             1},
        Case{"WithoutMessageAndNumber",
             "",
             "  <Label name=\"Fire\"/>\n",
             {{'D', 3, "Label without message"}, {'D', 3, "Label without a number"}},
             1},
        Case{"NameCut",
             "",
             "  <Label name=\"" + kLong40 + "\"><message value=\"x\"/><number value=\"+1\"/></Label>\n",
             {{'D', 3, "name of 40 characters cut to 31"},
              {'D', 3, "entry \"" + kLong40.substr(0, 31) + "\" is carried by no GSM action"}},
             1},
        Case{
            "MessageCutAndReplaced",
            "",
            "  <Label name=\"Fire\">\n    <message value=\"first\"/>\n    <message value=\"" + std::string(200, 'm') +
                "\"/>\n    <number value=\"+1\"/></Label>\n",
            {{'D', 5, "a second message replaces the one of line 4"}, {'D', 5, "message of 200 characters cut to 159"}},
            1},
        Case{"NumbersBeyondTheTenth",
             "",
             "  <Label name=\"Fire\"><message value=\"x\"/>\n" + numbers(12) + "  </Label>\n",
             {{'D', 3, "number +15550100001 is in the entry of line 2 with the same name too: it gets one alarm SMS"},
              {'D', 14, "number beyond the 10th ignored"},
              {'D', 15, "number beyond the 10th ignored"}},
             1},
        // Duplicates: each number gets each alarm and reply once.
        Case{"NumberListedTwice",
             "",
             "  <Label name=\"Pump\"><message value=\"P\"/><number value=\"+1\"/>\n"
             "    <number value=\"+1\"/></Label>\n",
             {{'D', 3, "is carried by no GSM action and no trigger"},
              {'D', 4, "number \"+1\" listed again in this entry: it gets one SMS, once"}},
             1},
        Case{"EntryRepeated",
             "",
             "  <Label name=\"Fire\"><message value=\"Fire alarm\"/><number value=\"+15550100001\"/>\n"
             "    <number value=\"+2\"/></Label>\n",
             {{'D', 3, "entry \"Fire\" repeats the entry of line 2 (same name and message): merged into it, 1 number "
                      "added"}},
             1},
        Case{"SameMessageAndNumberInTwoEntries",
             "",
             "  <Label name=\"Door1\"><message value=\"Fire alarm\"/><number value=\"+15550100001\"/></Label>\n",
             {{'D', 3, "number +15550100001 is in the entry of line 2 with the same message too: one SMS from it is a "
                      "command for both entries"}},
             1},
        Case{"NumberRefused",
             "",
             "  <Label name=\"Fire\"><message value=\"x\"/>\n    <number value=\"+12345678901234567\"/>\n"
             "    <number value=\"\"/>\n    <number>+1555</number><number value=\"+1\"/></Label>\n",
             {{'D', 4, "number \"+12345678901234567\" refused"},
              {'D', 5, "number \"\" refused"},
              {'D', 6, "number without value ignored"}},
             1},
        Case{"StrayElements",
             "",
             "  <label name=\"Fire\"/>\n  <Label name=\"Fire\" id=\"2\"><Message value=\"x\"/><message value=\"y\"/>"
             "<number value=\"+1\"/></Label>\n",
             {{'D', 3, "element <label> inside <gsm_connections> ignored"},
              {'D', 4, "attribute id on <Label> ignored"},
              {'D', 4, "element <Message> inside <Label> ignored"}},
             1},
        Case{"EntryUsedByNoRule",
             "",
             "  <Label name=\"Door1\"><message value=\"d\"/><number value=\"+1\"/></Label>\n"
             "  <Label name=\"Pump\"><message value=\"p\"/><number value=\"+1\"/></Label>\n",
             {{'D', 4,
               "entry \"Pump\" is carried by no GSM action and no trigger: no alarm is sent for it and its "
               "ON/OFF commands switch nothing"}},
             1},
        Case{"GsmActionWithoutEntry",
             "  <connection><trigger><detail io_label=\"B\"/></trigger>\n"
             "    <action><detail dev_type=\"GSM\" io_label=\"Flood\"/></action></connection>\n",
             "",
             {{'R', 4, "GSM action \"Flood\" names no directory entry: its alarm goes to no one"}},
             1},
        Case{"WrongRoot",
             "",
             "",
             {{'R', 2, "GSM action \"Fire\" names no directory entry"},
              {'D', 1, "root element <gsm_connection> is not <gsm_connections>: no entry read"}},
             1,
             "",
             "<gsm_connection>\n" + std::string(kBaseEntry) + "</gsm_connection>\n"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Checks what a faultless run prints besides reports: the settings, the rules, the directory and
// the summary.
TEST(Checker, ShowsSettingsRulesAndDirectory) {
  // The PIN differs from the digits elsewhere in the fixture, so finding 9876 anywhere in the
  // output can only mean that the PIN was printed.
  Case c{"", "host=10.0.0.1\nsimPin=9876\n", "", "", {}, 0};
  Fixture f(c);
  CheckRun r = runChecker({f.conf()});
  EXPECT_EQ(r.status, 0);
  std::string out = joined(r.out);
  EXPECT_NE(out.find("\thost=10.0.0.1\n"), std::string::npos) << out;
  // A setting that the configuration does not give is shown with its built-in value and marked
  // "(default)"; host, which is given, has no such mark.
  EXPECT_NE(out.find("\tserialPortName=/dev/ttyS3 (default)\n"), std::string::npos) << out;
  // The PIN is a secret: it is never shown.
  EXPECT_EQ(out.find("9876"), std::string::npos) << out;
  // The rule as the daemon dumps it, and the entry.
  EXPECT_NE(out.find("<CONNECTION>\n<TRIG>\n<TRIGGER>\n\tTrigger operation: OR\n\tLabel: \n\tType: 255\n<TRIGGER>\n"
                     "\tTrigger operation: OR\n\tLabel: Door1\n\tType: 255\n</TRIGGER>\n</TRIGGER>\n</TRIG>\n<ACTION>\n"
                     "<TRIGGER>\n\tTrigger operation: OR\n\tLabel: Fire\n\tType: 9\n</TRIGGER>\n</ACTION>\n"
                     "</CONNECTION>\n"),
            std::string::npos)
      << out;
  // The searched text runs from tag to tag, so an extra number or a second message in the entry
  // would break the match.
  EXPECT_NE(out.find("<ENTRY>\n\tLabel: Fire\n\tMessage: Fire alarm\n\tNumber: +15550100001\n</ENTRY>\n"),
            std::string::npos)
      << out;
  // The summary must be the very last line, and it is compared whole. The single rule and the
  // single entry are the base ones.
  EXPECT_EQ(r.out.back(), "pelvad-check: 0 dropped or changed, 0 files unreadable; 1 rules, 1 directory entries");
}

// Text from a file reaches the checker's output, and a terminal would act on a raw escape byte in
// it. The key here holds an escape byte and a tab, and both must come out as visible backslash
// sequences.
TEST(Checker, ControlCharactersAreEscaped) {
  Case c{"", "\x1b[2Jcolour\t=red\n", "", "", {}, 1};
  Fixture f(c);
  CheckRun r = runChecker({f.conf()});
  ASSERT_EQ(r.reports.size(), 1u) << joined(r.out);
  EXPECT_NE(r.reports[0].find("unknown key \"\\x1b[2Jcolour\\t\" ignored"), std::string::npos) << r.reports[0];
  // Looks through the whole output and not just the report, so a raw byte in any other line fails
  // too.
  EXPECT_EQ(joined(r.out).find('\x1b'), std::string::npos);
}

// Three ways to write a number: with 00 in front, with a single 0, and with neither + nor 0. The
// first can be turned into international form by itself (0049... becomes +49...), so it gets a
// note but no report. The other two depend on the SIM's country and are reported.
TEST(Checker, NumbersShowHowTheyMeetSendersAndWarnWhereTheirCountryIsNeeded) {
  Case c{"", "",
         "<Label name=\"Pump1\"><message value=\"Pump 1\"/><number value=\"004915112345678\"/>"
         "<number value=\"015112345678\"/><number value=\"4711\"/></Label>\n",
         {}, 1};
  // The entry "Pump1" belongs to no rule and is reported for that as well. The test therefore
  // searches the reports for its texts and does not count them.
  Fixture f(c);
  CheckRun r = runChecker({f.conf()});
  EXPECT_EQ(r.status, 1);
  const std::string out = joined(r.out);
  EXPECT_NE(out.find("\tNumber: 004915112345678 (international form +4915112345678)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tNumber: 015112345678 (national form: its international form is that of the SIM's home "
                     "country)\n"),
            std::string::npos)
      << out;
  const std::string reports = joined(r.reports);
  EXPECT_NE(reports.find("number 015112345678 is in national form"), std::string::npos) << reports;
  EXPECT_NE(reports.find("number 4711 has no + or trunk prefix"), std::string::npos) << reports;
  // Searches the reports alone: the directory dump does show this number, and rightly so.
  EXPECT_EQ(reports.find("number 004915112345678"), std::string::npos) << reports;
}

// Runs the checker on the sample files of the source tree, so a sample that the checker finds
// fault with fails the test.
TEST(Checker, ShippedSamplesAreClean) {
  TempDir dir;
  // Reads a whole file in one go through its stream buffer. A file that cannot be opened gives an
  // empty string.
  auto read = [](const char* name) {
    std::ifstream in(std::string(PELVAD_SOURCE_DIR "/etc/") + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // The samples with their paths moved here (under short names: a path
  // holds at most 31 characters).
  std::string conf = read("pelvadriver.conf");
  // The sample's path is replaced by that of the copy, wherever it occurs in the text. If a sample
  // changed its path, this pattern would no longer match and the checker would go to the path in
  // the sample instead of the copy.
  conf = std::regex_replace(conf, std::regex("/etc/nax/pelvadriver.xml"), dir.write("r.xml", read("pelvadriver.xml")));
  conf = std::regex_replace(conf, std::regex("/etc/nax/gsmconnections.xml"),
                            dir.write("d.xml", read("gsmconnections.xml")));
  CheckRun r = runChecker({dir.write("p.conf", conf)});
  EXPECT_EQ(r.status, 0) << joined(r.out);
  EXPECT_TRUE(r.reports.empty()) << joined(r.reports);
}

// Each row makes one of the three files unreadable, first by leaving it out and then by putting a
// FIFO in its place. The rows share one directory: d.xml and r.xml, written while the table is
// built, also serve the two last FIFO rows, which name them without writing them.
TEST(Checker, ExitStatusTwoWhenAFileCannotBeRead) {
  TempDir dir;
  struct {
    const char* name;
    std::string conf;  // written to p.conf unless empty
    // The path that the report must name.
    std::string missing;
    bool defaults;  // reads the built-in paths, which this machine may hold
    bool fifo;      // `missing` is there, as a FIFO that nobody writes
  } cases[] = {
      {"configuration", "", dir.file("p.conf"), true, false},
      {"rule file",
       "ioPairFile=" + dir.file("none.xml") + "\ngsmconfigFile=" + dir.write("d.xml", "<gsm_connections/>"),
       dir.file("none.xml"), false, false},
      {"directory",
       "ioPairFile=" + dir.write("r.xml", "<io_connections>" + std::string(kBaseRule) + "</io_connections>") +
           "\ngsmconfigFile=" + dir.file("none.xml"),
       dir.file("none.xml"), false, false},
      // A FIFO would hold the reader for good: refused at once.
      {"configuration FIFO", "", dir.file("p.conf"), true, true},
      {"rule file FIFO", "ioPairFile=" + dir.file("f.xml") + "\ngsmconfigFile=" + dir.file("d.xml"), dir.file("f.xml"),
       false, true},
      {"directory FIFO", "ioPairFile=" + dir.file("r.xml") + "\ngsmconfigFile=" + dir.file("f.xml"), dir.file("f.xml"),
       false, true},
  };
  // The rows run in order in the same directory, so each pass first clears away what the one
  // before it may have left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // mkfifo fails when the name is taken, and p.conf is still there from the row before. The
    // result is not looked at, since on the first pass there is nothing to remove.
    std::remove(dir.file("p.conf").c_str());
    std::remove(dir.file("f.xml").c_str());
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(c.missing.c_str(), 0600), 0);
    }
    // An empty `conf` means that p.conf is not written: its path is passed on while nothing, or a
    // FIFO, is there.
    std::string conf = c.conf.empty() ? dir.file("p.conf") : dir.write("p.conf", c.conf);
    CheckRun r = runChecker({conf});
    EXPECT_EQ(r.status, 2) << joined(r.out);
    bool found = false;
    // For a missing file the reason stays empty, so the report is compared up to "cannot be read:
    // " and the system's own wording is left open. For a FIFO the reason is part of the
    // comparison.
    const std::string why = c.fifo ? "not a regular file (a FIFO)" : "";
    for (const auto& l : r.reports) found = found || l.rfind(c.missing + ":0: cannot be read: " + why, 0) == 0;
    EXPECT_TRUE(found) << joined(r.reports);
    // Without a readable configuration the built-in paths apply, and what they hold on this
    // machine could give any report. The checks below would then say nothing about the checker.
    if (c.defaults) continue;
    // An unreadable side gives no "names no entry" / "used by no rule" noise.
    EXPECT_EQ(joined(r.reports).find("carried by no"), std::string::npos);
    EXPECT_EQ(joined(r.reports).find("names no directory entry"), std::string::npos);
  }
}

// A rule file with more rules than the daemon keeps is not clean: the
// checker says how many are dropped and from which line, as the daemon does.
TEST(Checker, RulesBeyondWhatTheDaemonKeepsAreReported) {
  std::string rules = "<io_connections>\n";
  for (int i = 0; i < 65536; ++i)
    rules += "<connection><trigger><detail io_label=\"Door1\"/></trigger>"
             "<action><detail dev_type=\"GSM\" io_label=\"Fire\"/></action></connection>\n";
  rules += "</io_connections>\n";
  // The sixth argument is rulesFile, so the base rule is not added and the count stays at exactly
  // 65536.
  Case c{"Many", "", "", {}, 1, rules};
  Fixture f(c);
  CheckRun r = runChecker({f.conf()});
  EXPECT_EQ(r.status, 1) << joined(r.reports);
  // A single report also shows that the equal rules are not reported one by one.
  ASSERT_EQ(r.reports.size(), 1u) << joined(r.reports);
  EXPECT_EQ(r.reports[0], f.path('R') + ":1: 1 rules more than the 65535 the daemon keeps: dropped, from the rule of "
                                        "line 65537 on");
}

// A file that is all faults costs the checker what it shows, not its size:
// the first findings of each file are shown, the rest counted in one line,
// and the summary and the verdict count them all.
TEST(Checker, FindingsBeyondWhatIsShownOfAFileAreCounted) {
  // The same 3000 unknown elements go into the rule file and the directory, after the base line of
  // each. Both base lines stay valid, so the summary still counts one rule and one entry.
  std::string junk;
  for (int i = 0; i < 3000; ++i) junk += "<x/>\n";
  Case c{"Junk", junk, junk, {}, 1};
  Fixture f(c);
  CheckRun r = runChecker({f.conf()});
  EXPECT_EQ(r.status, 1);
  // Per file 1000 findings are shown, and one line counts the other 2000. That makes 1001 reports
  // for each of two files.
  ASSERT_EQ(r.reports.size(), 2002u);
  for (char tag : {'R', 'D'}) {
    // std::count compares whole lines, so the text must match in full and occur once per file.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(),
                         f.path(tag) + ":0: 2000 more things dropped or changed, not shown: only the first 1000 of a "
                                       "file are"),
              1)
        << joined(r.reports);
  }
  // The total is 3000 findings for each of two files, shown or not.
  EXPECT_EQ(r.out.back(), "pelvad-check: 6000 dropped or changed, 0 files unreadable; 1 rules, 1 directory entries");
}

// The daemon reads a long path as given: so does the checker.
TEST(Checker, LongConfigurationPathIsCheckedAsGiven) {
  TempDir dir;
  // The two directory names alone make 191 characters with the slash between them. The length is
  // split in two because common file systems limit a single name to 255 bytes.
  std::string sub = dir.file(std::string(120, 'd') + "/" + std::string(70, 'e'));
  std::filesystem::create_directories(sub);
  std::string conf = sub + "/p.conf";
  // The files it names are the test's: the built-in ones are the machine's.
  { std::ofstream(conf) << "host=10.1.2.3\nioPairFile=" << dir.write("r.xml", "<io_connections/>")
                        << "\ngsmconfigFile=" << dir.write("d.xml", "<gsm_connections/>") << "\n"; }
  // The stream that wrote the configuration was a temporary, closed at the end of its statement,
  // so the whole text is on disk before the checker starts.
  CheckRun r = runChecker({conf});
  // Reports on the nearly empty rule file are allowed, so neither their number nor the exit status
  // is checked. No report may start with the configuration's path.
  for (const std::string& l : r.reports) EXPECT_NE(l.rfind(conf, 0), 0u) << l;
  // The host value proves that this very file was read: with a shortened path the default host
  // would show.
  EXPECT_NE(std::find(r.out.begin(), r.out.end(), "\thost=10.1.2.3"), r.out.end()) << joined(r.out);
}

// Too many arguments and an unknown option both end with status 2 and the usage text on standard
// error. A request for help gives the same text on standard output, with status 0.
TEST(Checker, CommandLine) {
  EXPECT_EQ(runChecker({"a", "b"}, true).status, 2);
  EXPECT_EQ(runChecker({"--bogus"}, true).status, 2);
  CheckRun help = runChecker({"--help"});
  EXPECT_EQ(help.status, 0);
  // Must be an ASSERT, as the next line reads the first element.
  ASSERT_FALSE(help.out.empty());
  EXPECT_EQ(help.out[0].rfind("usage: pelvad-check [CONFIG]", 0), 0u);
}

// A report must change nothing of what the daemon reads.
class Silent : public ReadReport {
 public:
  // Both kinds of finding go into the same counter and their texts are ignored: the test needs to
  // know that the readers called the report, not what they said.
  void dropped(const char*, int, const char*) override { ++count; }
  void unreadable(const char*, int, const char*) override { ++count; }
  int count = 0;
};

// Takes over the list: it prints the rules into a string, then deletes them and the list, so the
// caller must not use the pointer afterwards. A null list gives an empty string.
std::string dumpRules(KList* rules) {
  testing::internal::CaptureStdout();
  // show() writes to standard output, so the loop runs while GoogleTest captures it. GoogleTest
  // allows one capture at a time, so calls of this function must not overlap.
  for (KListNode* n = rules != nullptr ? rules->mStart : nullptr; n != nullptr; n = n->mNext) {
    static_cast<naxConnection*>(n->mData)->show();
  }
  std::string s = testing::internal::GetCapturedStdout();
  // The connections are deleted here one by one, before the list. The nodes are still needed to
  // reach the next one, so the list itself goes last.
  for (KListNode* n = rules != nullptr ? rules->mStart : nullptr; n != nullptr; n = n->mNext) {
    delete static_cast<naxConnection*>(n->mData);
  }
  delete rules;
  return s;
}

// Gives one line per entry, in list order: label, message and numbers with "|" between them, for
// example "Fire|Fire alarm|+15550100001". It takes over the list and frees it at the end. Unlike
// dumpRules() it does not accept null.
std::string dumpDirectory(cEnumeratedList<cgsmMessageInfo>* dir) {
  std::string s;
  for (cListNode<cgsmMessageInfo>* n = dir->mHead; n != nullptr; n = n->mNext) {
    s += std::string(n->mObject->get_label()) + "|" + n->mObject->get_message();
    for (int i = 0; i < n->mObject->get_numCount(); ++i) s += std::string("|") + n->mObject->get_numList(i);
    s += "\n";
  }
  deleteGsmInfoList(dir);
  return s;
}

// Reads the same faulty files twice, with and without a report, and compares the dumps. The files
// hold many kinds of fault at once, so that the places where a reader calls its report are run
// through.
TEST(Checker, ReportChangesNothingThatIsRead) {
  TempDir dir;
  std::string rules = dir.write(
      "r.xml",
      "<io_connections>\n<connection><trigger operation=\"AND\"><detail io_label=\"A\" io_invert=\"TRUE\"/>"
      "<detail/><trigger><detail io_label=\"B\" io_invert=\"true\" dev_type=\"AC\"/></trigger><trigger/></trigger>"
      "<action operation=\"INV\"><detail dev_type=\"GSM\" io_label=\"X\" io_invert=\"true\"/>"
      "<detail io_label=\"" +
          kLong40 +
          "\"/></action></connection>\n<connection><trigger/></connection>\n"
          "</io_connections>\n");
  // Holds a name to be cut, a second message, eleven numbers, one number too long to be accepted
  // and an entry with nothing in it.
  std::string directory = dir.write(
      "d.xml", "<gsm_connections><Label name=\"" + kLong40 + "\"><message value=\"a\"/><message value=\"b\"/>" +
                   numbers(11) + "<number value=\"+123456789012345678\"/></Label><Label/></gsm_connections>\n");
  // Declared before the readers that get its address, so it is destroyed after them.
  Silent report;
  cIOpairs plain(rules.c_str());
  cIOpairs reported(rules.c_str());
  // Set before the list is fetched, so that the findings of the reading reach the report.
  reported.setReport(&report);
  std::string a = dumpRules(plain.getConnectionLst());
  EXPECT_EQ(a, dumpRules(reported.getConnectionLst()));
  // Guards against two empty dumps that would be equal for nothing. The GSM action has type 9 and
  // details without dev_type have 255, so a type that starts with 1 can come only from the nested
  // AC trigger.
  EXPECT_NE(a.find("Type: 1"), std::string::npos) << a;
  cgsmIOpairs plainDir;
  cgsmIOpairs reportedDir;
  // The report object is the one used for the rules, so its count runs on over both files.
  reportedDir.setReport(&report);
  EXPECT_EQ(dumpDirectory(plainDir.getGsmInfoList(directory.c_str())),
            dumpDirectory(reportedDir.getGsmInfoList(directory.c_str())));
  // Without this the comparisons would also pass if setReport() had no effect at all. The bound is
  // kept loose, so a change in the exact number of findings does not break the test.
  EXPECT_GT(report.count, 10);
}

}  // namespace
