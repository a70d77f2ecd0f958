// Broken files: a rule file, a message directory and a configuration that
// are empty, cut short, not XML, nested beyond reason, full of values too
// long for their fields, or not files at all (FIFOs).  The daemon says what it made of each in its
// log, falls back to what the readers give for a missing file, and runs on:
// it connects to the object server and makes its passes.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Scene.h"

namespace faults {
namespace {

using namespace testsupport;

struct FileCase {
  const char* name;
  std::string content;
  const char* logged;  // a line of the daemon's log that tells of it
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

std::string nested(int depth, const std::string& core) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<trigger operation=\"AND\">";
  s += core;
  for (int i = 0; i < depth; ++i) s += "</trigger>";
  return s;
}

std::string rulesWith(const std::string& trigger, const std::string& action = "Siren") {
  return rulesDoc(connection(trigger, action));
}

std::string sampleDirectory() { return readFile(sample("gsmconnections.xml")); }

// ---------------------------------------------------------------- rule file

class BadRules : public Scene, public ::testing::WithParamInterface<FileCase> {};

TEST_P(BadRules, ClearLogLineNoRulesAndTheDaemonRunsOn) {
  orvix(false);
  dir.write("rules.xml", GetParam().content);
  startSim();
  startDaemon();
  EXPECT_FALSE(daemon->waitForLine(GetParam().logged, 30s, true).empty()) << "no log line tells of it";
  EXPECT_TRUE(daemon->waitCount("Connected to the object server", 1, 30s, true));
  EXPECT_TRUE(daemon->waitCount("Polling Triggers", 1, 30s, true));
  // Without rules an event switches nothing, and nothing breaks.
  sim->send("input Door1 set");
  EXPECT_TRUE(daemon->waitCount("Got MSG_EVT:EVENT_PORT", 1, 30s, true));
  sim->send("show");
  EXPECT_FALSE(sim->waitForLine("output Siren", 10s).empty());
  EXPECT_EQ(sim->countOut("set Siren"), 0u);
  EXPECT_TRUE(daemon->running());
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadRules,
    ::testing::Values(FileCase{"Empty", "", "Fail open"},
                      FileCase{"Truncated", siteRules().substr(0, siteRules().size() / 2), "Fail open"},
                      FileCase{"NotXml", readFile(sample("ports.json")), "Fail open"},
                      FileCase{"Binary", std::string("\x00\xff\xfe<\x01io_connections", 20), "Fail open"},
                      FileCase{"OtherRoot", "<gsm_connections/>", "No Connections Returning NULL"},
                      FileCase{"Nested10000", rulesWith(nested(10000, "<detail dev_type=\"IO\" io_label=\"Door1\"/>")),
                               "Fail open"},
                      FileCase{"OverlongLabelsOnly",
                               rulesWith("<trigger operation=\"OR\"><detail dev_type=\"IO\" io_label=\"" +
                                             std::string(5000, 'D') + "\"/></trigger>",
                                         std::string(5000, 'S')),
                               "io_label of 5000 characters cut to 31"}),
    [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

TEST_F(Scene, DeepButReadableRuleStillDecides) {
  // Nesting that the parser takes: the rule is evaluated through every level.
  orvix(false);
  dir.write("rules.xml", rulesWith(nested(200, "<detail dev_type=\"IO\" io_label=\"Door1\"/>")));
  startSim();
  startDaemon();
  ASSERT_TRUE(firstPass());
  sim->send("input Door1 set");
  EXPECT_FALSE(sim->waitForLine("set Siren state=1", 10s).empty());
  sim->send("input Door1 clear");
  EXPECT_FALSE(sim->waitForLine("set Siren state=2", 10s).empty());
}

// ---------------------------------------------------------------- directory

struct DirectoryCase {
  const char* name;
  std::string content;
  const char* logged;  // a line of the daemon's log that tells of it
  bool obeyed;         // the sample's Pump 1 entry survived, so its command is obeyed
};
void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

class BadDirectory : public Scene, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(BadDirectory, ClearLogLineAndTheDaemonRunsOn) {
  dir.write("dir.xml", GetParam().content);
  startSim();
  startModem();
  startDaemon();
  EXPECT_FALSE(daemon->waitForLine(GetParam().logged, 30s, true).empty()) << "no log line tells of it";
  ASSERT_TRUE(firstPass());
  ASSERT_TRUE(modemUp());
  rulesServe(*sim);
  // A command from the sample's number is obeyed only if its entry survived;
  // the deletion comes after whatever the daemon does with it.
  modem->send("sms +15550100003 Pump 1 ON");
  EXPECT_TRUE(modem->waitCount("deleted ", 1, 30s));
  EXPECT_TRUE(sim->staysAt("set PumpRelay state=1", GetParam().obeyed ? 1 : 0, 1s))
      << (GetParam().obeyed ? "the surviving entry's command was not obeyed once"
                            : "a lost entry's command was obeyed");
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadDirectory,
    ::testing::Values(
        DirectoryCase{"Empty", "", "holds no entry", false},
        DirectoryCase{"Truncated", sampleDirectory().substr(0, sampleDirectory().size() / 2), "holds no entry",
                      false},
        DirectoryCase{"NotXml", "Fire alarm,+15550100001\n", "holds no entry", false},
        DirectoryCase{"Nested10000",
                      "<gsm_connections>" +
                          [] {
                            std::string s;
                            for (int i = 0; i < 10000; ++i) s += "<Label name=\"L\">";
                            for (int i = 0; i < 10000; ++i) s += "</Label>";
                            return s;
                          }() +
                          "</gsm_connections>",
                      "holds no entry", false},
        DirectoryCase{"OverlongValues",
                      "<gsm_connections><Label name=\"" + std::string(300, 'N') + "\"><message value=\"" +
                          std::string(2000, 'M') + "\"/><number value=\"+" + std::string(400, '5') +
                          "\"/></Label></gsm_connections>",
                      "refused: longer than", false},
        DirectoryCase{"OverlongEntryBesideGoodOnes",
                      [] {
                        std::string s = sampleDirectory();
                        s.insert(s.rfind("</gsm_connections>"),
                                 "<Label name=\"Long\"><message value=\"" + std::string(2000, 'M') +
                                     "\"/><number value=\"+" + std::string(400, '5') + "\"/></Label>\n");
                        return s;
                      }(),
                      "refused: longer than", true}),
    [](const ::testing::TestParamInfo<DirectoryCase>& i) { return std::string(i.param.name); });

// ------------------------------------------------------------ configuration

class BadConfiguration : public Scene {
 protected:
  void SetUp() override {
    Scene::SetUp();
    orvix(false);
  }
  // The scene's configuration lines without the log lines (which stay the
  // same and go last, where a broken line above cannot hide them).
  std::string keys() {
    return "host=" + listen + "\nioPairFile=" + rules + "\nserialPortName=" + tty + "\ngsmconfigFile=" + directory +
           "\nstateDirectory=" + dir.file("state") + "\n";
  }
  std::string logKeys() {
    return "log4cpp.rootCategory=DEBUG, c\nlog4cpp.appender.c=ConsoleAppender\n"
           "log4cpp.appender.c.target=stderr\nlog4cpp.appender.c.layout=BasicLayout\n";
  }
};

TEST_F(BadConfiguration, CarriageReturnLineEnds) {
  // Nothing is trimmed: each value keeps its CR, so neither the server's
  // address nor the rule file's path can be used, and the log says so.
  std::string text = logKeys() + keys(), crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  conf = dir.write("p.conf", crlf);
  startSim();
  startDaemon();
  EXPECT_TRUE(daemon->waitCount("Object server address refused: port", 1, 20s, true));
  EXPECT_TRUE(daemon->waitCount("Fail open", 1, 20s, true));
  EXPECT_TRUE(daemon->waitCount("Polling Triggers", 1, 20s, true));
  EXPECT_TRUE(daemon->quiet(1s)) << "the daemon died after its first pass";
}

TEST_F(BadConfiguration, OverlongValuesAreRefusedWithTheDefault) {
  // Each line within the reader's 255 characters.
  conf = dir.write("p.conf", logKeys() + "host=" + listen + "\nioPairFile=/tmp/" + std::string(100, 'r') +
                                 ".xml\nserialPortName=" + std::string(200, 's') + "\ngsmconfigFile=" +
                                 std::string(240, 'g') + "\nsimPin=123456789012\n");
  startSim();
  startDaemon();
  for (const char* key : {"ioPairFile", "serialPortName", "gsmconfigFile", "simPin"}) {
    EXPECT_TRUE(daemon->waitCount(std::string("Configuration value of \"") + key + "\" is longer than", 1, 20s, true))
        << key;
  }
  // The default rule file (the scene's, not the machine's) is not there:
  // no rules, but the server is served.
  EXPECT_TRUE(daemon->waitCount("Try open " + dir.file("def-rules.xml"), 1, 20s, true));
  EXPECT_TRUE(daemon->waitCount("Polling Triggers", 1, 30s, true));
  EXPECT_TRUE(daemon->waitCount("Connected to the object server", 1, 30s, true));
  EXPECT_TRUE(daemon->running());
}

TEST_F(BadConfiguration, LineOf300CharactersIsToldOf) {
  // The reader ends the file at a line over its buffer: what follows takes
  // its default, and the log must say so.
  conf = dir.write("p.conf", logKeys() + "host=" + listen + "\n#" + std::string(299, '-') + "\n" + keys());
  startSim();
  startDaemon();
  EXPECT_TRUE(daemon->waitCount("longer than 255 characters", 1, 20s, true)) << "the cut is not logged";
  EXPECT_TRUE(daemon->waitCount("Connected to the object server", 1, 30s, true));
  EXPECT_TRUE(daemon->running());
}

TEST_F(BadConfiguration, CarriageReturnAloneLineEndsAreReadAsLines) {
  // An old Mac file: every key applies (the PIN too), not the defaults.
  std::string text = logKeys() + keys(), cr;
  for (char c : text) cr += c == '\n' ? '\r' : c;
  conf = dir.write("p.conf", cr);
  startSim();
  startDaemon();
  EXPECT_TRUE(firstPass()) << "the server's address or the rule file was not taken";
  rulesServe(*sim);
}

TEST_F(BadConfiguration, PathOf200CharactersIsUsed) {
  std::string deep = dir.file(std::string(90, 'p') + "/" + std::string(90, 'q'));
  std::filesystem::create_directories(deep);
  conf = deep + "/p.conf";
  std::ofstream(conf) << logKeys() + keys();
  ASSERT_GE(conf.size(), 200u);
  startSim();
  startDaemon();
  EXPECT_TRUE(firstPass()) << "the daemon did not read the configuration it was given";
  rulesServe(*sim);
}

// A FIFO in place of a file would hold its reader in open() for good (and
// the daemon before its main loop): each is refused at once.
TEST_F(BadConfiguration, FifosAreRefusedAtStart) {
  std::remove(rules.c_str());
  ASSERT_EQ(::mkfifo(rules.c_str(), 0600), 0);
  startSim();
  startDaemon();
  EXPECT_FALSE(daemon->waitForLine("cannot be read: not a regular file (a FIFO)", 30s, true).empty());
  EXPECT_TRUE(daemon->waitCount("Polling Triggers", 1, 30s, true));

  // The configuration itself: defaults, with the reason in the log.
  daemon->kill(SIGTERM);
  ASSERT_TRUE(daemon->wait(30s));
  std::remove(conf.c_str());
  ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0);
  startDaemon();
  EXPECT_FALSE(daemon->waitForLine("Configuration file " + conf + " cannot be read (not a regular file (a FIFO))", 30s,
                        true)
                   .empty());
  // The default address, which the scene points at its own server.
  EXPECT_TRUE(daemon->waitCount("Connected to the object server", 1, 30s, true));
  EXPECT_TRUE(daemon->running());
}

TEST_F(Scene, RuleFileReplacedByAFifoLeavesTheGsmSideServing) {
  startSim();
  startModem();
  startDaemon();
  ASSERT_TRUE(firstPass());
  ASSERT_TRUE(modemUp());
  std::remove(rules.c_str());
  ASSERT_EQ(::mkfifo(rules.c_str(), 0600), 0);
  // The switch command reads the rule file anew: refused, nothing switched.
  modem->send("sms +15550100003 Pump 1 ON");
  EXPECT_FALSE(daemon->waitForLine("cannot be read: not a regular file (a FIFO)", 60s, true).empty());
  // The GSM side still answers, and the outputs still follow their inputs.
  modem->send("sms +15550100003 Pump 1 QUERY");
  EXPECT_FALSE(modem->waitForLine("sent +15550100003 Pump 1 STATE:", 60s).empty()) << "the GSM thread is held";
  rulesServe(*sim);
}

// Puts `content` in place of the file at `path` in one step.
void replaceFile(const std::string& path, const std::string& content) {
  { std::ofstream(path + ".new", std::ios::binary) << content; }
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

// A rule file over maxXmlFileSize at start and at a reload: refused with
// one line before it is parsed, the daemon serves on (at a reload with the
// rules in force), and the checker gives its verdict.  A 2 MiB file over a
// 1 MiB limit shows what a 200 MB file over the default does, without the
// disk and the time; the programs run with their address space bounded to
// 1.5 GB, as on a board, where no sanitizer's own reservations forbid it.
TEST_F(Scene, RuleFileOverTheSizeLimitIsRefusedInOneLineAtStartAndReload) {
  orvix(false);
  writeConf("maxXmlFileSize=1M\n");
  const std::string tooLarge = siteRules() + "<!--" + std::string(2 << 20, 'x') + "-->\n";
  const std::string good = readFile(rules);
  dir.write("rules.xml", tooLarge);
  std::vector<std::string> bounded;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (wrapperWords().empty() && !emulated()) bounded = {"/bin/sh", "-c", "ulimit -v 1572864 && exec \"$@\"", "sh"};
#endif
  startSim();
  if (bounded.empty()) {
    startDaemon();
  } else {
    std::vector<std::string> argv = bounded;
    argv.push_back(PELVAD);
    argv.push_back(conf);
    daemon = std::make_unique<Process>(argv, daemonEnvironment());
    sim->endWaitsIfExits(*daemon);
  }
  const std::string refused = "bytes, over the limit of 1048576 bytes (maxXmlFileSize): refused";
  // Replaced whole, as an editor saves it: a signal may bring a second
  // reload of the file before it is replaced again.
  ASSERT_TRUE(daemon->waitCount(refused, 1, 30s, true));
  ASSERT_TRUE(daemon->waitCount("Serving: configuration and rules read", 1, 30s, true));

  replaceFile(rules, good);
  daemon->kill(SIGHUP);
  ASSERT_TRUE(daemon->waitCount("Reload: 3 rules in force", 1, 30s, true));
  ASSERT_TRUE(firstPass());
  rulesServe(*sim);

  replaceFile(rules, tooLarge);
  daemon->kill(SIGHUP);
  ASSERT_TRUE(daemon->waitCount("Reload: the 3 rules in force are kept", 1, 30s, true));
  // One line for each refused read: the one at start and each reload's.
  EXPECT_EQ(daemon->countErr(refused), 1 + daemon->countErr("Reload: the 3 rules in force are kept"));
  EXPECT_EQ(daemon->countErr("Fail open"), 0u);
  EXPECT_EQ(daemon->countErr("No Connections Returning NULL"), 0u);
  rulesServe(*sim);
  EXPECT_TRUE(daemon->running());

  std::vector<std::string> check = bounded;
  check.push_back(PELVAD_CHECK);
  check.push_back(conf);
  Process checker(check);
  EXPECT_FALSE(checker.waitForLine("pelvad-check: ", 60s).empty()) << "no verdict";
  ASSERT_TRUE(checker.wait(60s));
  EXPECT_TRUE(WIFEXITED(checker.exitStatus()));
  EXPECT_EQ(WEXITSTATUS(checker.exitStatus()), 1);
  EXPECT_EQ(count(checker.outLines(), refused), 1u);
}

}  // namespace
}  // namespace faults
