// The daemon as a service, under a notification socket of the test's own
// (the service manager's side of the protocol): readiness once the rules are
// read, whatever its peers do, a status line that follows the modem and the SMS, watchdog
// pings that stop when a thread hangs, reload by SIGHUP, and a clean stop
// by SIGTERM.
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "FakeServer.h"
#include "NotifyListener.h"
#include "Scene.h"

namespace faults {
namespace {

using namespace testsupport;

const std::string kPump = "+15550100003";

// The example rules with Door1 driving the pump relay instead of the siren.
std::string doorToPumpRules() { return rulesDoc(doorOrWindowRule("PumpRelay") + fireRule() + pumpRule()); }

class Service : public Scene {
 protected:
  void up(std::vector<std::string> modemArgs = {}, const std::string& watchdogUsec = "1500000") {
    ASSERT_TRUE(manager.ok());
    daemonEnv.push_back("NOTIFY_SOCKET=" + manager.path());
    daemonEnv.push_back("WATCHDOG_USEC=" + watchdogUsec);
    startSim();
    startModem(std::move(modemArgs));
    startDaemon();
  }
  // The next notification that holds `text`.
  std::string note(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return manager.waitFor(text, scaled(timeout));
  }
  // A notification that holds `text`, among those handed out already or
  // the next ones: for a status line that may come before or after the
  // notification a scene waited for first.
  bool noted(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    for (const std::string& m : manager.all()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return !note(text, timeout).empty();
  }
  // Waits for `n` pings; true when they came.
  bool pings(size_t n, std::chrono::milliseconds timeout) { return pingsWithin(scaled(timeout), n) >= n; }
  // Pings that come within `d` (a span of the watchdog's own clock, not
  // stretched), counted up to `most`.
  size_t pingsWithin(std::chrono::milliseconds d, size_t most = SIZE_MAX) {
    size_t n = 0;
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (n < most) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      n += !manager.waitFor("WATCHDOG=1", left).empty();
    }
    return n;
  }

  void TearDown() override {
    if (HasFailure()) {
      std::printf("---- notifications\n");
      for (const std::string& m : manager.all()) {
        if (m != "WATCHDOG=1") std::printf("%s\n", m.c_str());
      }
    }
    Scene::TearDown();
  }

  // The daemon ended by SIGTERM, sent now: exit 0 within `bound`, and
  // STOPPING=1 the last word it said to the service manager.
  void stopsInOrder(std::chrono::milliseconds bound) {
    const auto t0 = std::chrono::steady_clock::now();
    daemon->kill(SIGTERM);
    ASSERT_TRUE(daemon->wait(scaled(bound) + 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(bound));
    EXPECT_TRUE(WIFEXITED(daemon->exitStatus()) && WEXITSTATUS(daemon->exitStatus()) == 0)
        << "exit status " << daemon->exitStatus();
    EXPECT_FALSE(note("STOPPING=1", 2s).empty());
    EXPECT_EQ(manager.next(scaled(300ms)), "") << "a notification after STOPPING=1";
    EXPECT_EQ(daemon->countErr("did not stop within"), 0u);
    // Nothing after the stop says the daemon serves.
    const auto lines = daemon->errLines();
    bool stopped = false;
    for (const std::string& l : lines) {
      stopped = stopped || l.find("SIGTERM: stopping") != std::string::npos;
      if (stopped) {
        EXPECT_EQ(l.find("Serving"), std::string::npos) << l;
      }
    }
  }

  testsupport::NotifyListener manager;
};

// The object server's replies, as a dribbling server sends them.
std::string replyLine(long long id, bool more, const std::string& objects) {
  return "{\"msg\":1,\"id\":" + std::to_string(id) + (more ? ",\"more\":true" : "") + ",\"objects\":[" + objects +
         "]}\n";
}
const char* kDoor = "{\"type\":2,\"label\":\"Door1\",\"serial\":1,\"port\":1,\"port_type\":2,\"status\":2}";

TEST_F(Service, ReadyWithoutTheObjectServerAndTheStatusSaysWhatItWaitsFor) {
  ASSERT_TRUE(manager.ok());
  daemonEnv.push_back("NOTIFY_SOCKET=" + manager.path());
  daemonEnv.push_back("WATCHDOG_USEC=1500000");
  startModem();
  const auto t0 = std::chrono::steady_clock::now();
  startDaemon();  // no object server on its port
  ASSERT_FALSE(note("READY=1", 2s).empty()) << "no readiness without the object server";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(2s));
  EXPECT_FALSE(note("STATUS=waiting for naxd at " + listen + " since ").empty());
  ASSERT_TRUE(modemUp());
  // A reload while the server is away is announced and ended; the pings
  // go on through it.
  daemon->kill(SIGHUP);
  EXPECT_FALSE(note("RELOADING=1").empty());
  EXPECT_FALSE(note("READY=1").empty());
  EXPECT_GE(pingsWithin(3s), 4u) << "a daemon that waits for its peer stopped pinging";
  startSim();
  EXPECT_FALSE(note("STATUS=naxd connected").empty());
  EXPECT_TRUE(firstPass());
  // The modem was set up once: nothing restarted.
  EXPECT_EQ(daemon->countErr("modem setup correctly"), 1u);
  EXPECT_EQ(daemon->countErr("Serving"), 1u);
  ASSERT_NO_FATAL_FAILURE(stopsInOrder(5s));
}

// A server that sends its answer one line at a time, each well within what
// a line may take: the answer as a whole has a deadline, and the main loop
// never stops the pings while it waits.  The deadline (2 s) and the bounds
// are a tenth of the product's, so are the 250 ms between lines.
class DribblingServer : public Service {
 protected:
  void SetUp() override {
    Service::SetUp();
    orvix(false);  // the modem plays no part here
    ASSERT_TRUE(manager.ok());
    daemonEnv.push_back("NOTIFY_SOCKET=" + manager.path());
    daemonEnv.push_back("WATCHDOG_USEC=1500000");
    daemonEnv.push_back("PELVAD_TEST_REPLY_DEADLINE_MS=2000");
    daemonEnv.push_back("PELVAD_TEST_BOUND_PERCENT=10");
    fake = std::make_unique<FakeServer>(port);
    ASSERT_TRUE(fake->ok());
    startDaemon();
    ASSERT_TRUE(fake->accept(30s));
    get = fake->readLine();
    ASSERT_FALSE(get.empty());
  }
  // Lines of one part of the answer, "more" on each, `n` of them.
  void dribble(int n) {
    const long long id = FakeServer::field(get, "id");
    for (int i = 0; i < n && daemon->running(); ++i) {
      if (!fake->send(replyLine(id, true, kDoor))) return;
      std::this_thread::sleep_for(250ms);  // the server's pace is what is judged
    }
  }
  std::unique_ptr<FakeServer> fake;  // on the scene's port, known once set up
  std::string get;
};

TEST_F(DribblingServer, TheAnswerIsRefusedAtItsDeadlineAndThePingsGoOn) {
  std::thread server([this] { dribble(20); });  // 5 s of lines: past the deadline
  const size_t pings = pingsWithin(4s);
  server.join();
  EXPECT_GE(pings, 6u) << "the main loop held the pings while the answer dribbled";
  EXPECT_TRUE(daemon->waitCount("No reply from the object server within 2000 ms", 1, 10s, true));
  EXPECT_EQ(daemon->countErr("makes no progress"), 0u);
  EXPECT_TRUE(daemon->running());
}

TEST_F(DribblingServer, SigtermInTheMiddleOfTheAnswerStopsInOrder) {
  dribble(2);  // two lines of the answer are in, at the server's pace
  std::thread server([this] { dribble(2); });
  ASSERT_NO_FATAL_FAILURE(stopsInOrder(1500ms));
  server.join();
}

TEST_F(Service, SigtermDuringThePukPromptStopsInOrder) {
  // The daemon run by hand: its standard input open (the scene's pipe,
  // never written), a SIM that wants its PUK.
  ASSERT_NO_FATAL_FAILURE(up({"--puk", "12345678"}));
  ASSERT_FALSE(note("READY=1").empty());
  ASSERT_FALSE(daemon->waitForLine("Puk required", 60s).empty());
  ASSERT_NO_FATAL_FAILURE(stopsInOrder(5s));
  EXPECT_EQ(modem->countOut("puk "), 0u) << "a PUK was sent";
}

TEST_F(Service, SigtermDuringTheReloadOfALargeRuleFileStopsInOrder) {
  // A limit above the file's size: the parse itself is what the stop ends.
  writeConf("maxXmlFileSize=300M\n");
  ASSERT_NO_FATAL_FAILURE(up());
  ASSERT_FALSE(note("READY=1").empty());
  ASSERT_TRUE(firstPass());
  {
    // 200 MB of rules, written once and removed with the scene's folder.
    std::ofstream big(dir.file("rules.xml"), std::ios::trunc);
    big << "<io_connections>\n";
    const std::string rule =
        "<connection><trigger operation=\"OR\"><detail dev_type=\"IO\" io_label=\"Door1\"/></trigger>"
        "<action><detail dev_type=\"IO\" io_label=\"Siren\"/></action></connection>\n";
    for (size_t written = 0; written < (200u << 20); written += rule.size()) big << rule;
    big << "</io_connections>\n";
    ASSERT_TRUE(big.good());
  }
  daemon->kill(SIGHUP);
  ASSERT_FALSE(daemon->waitForLine("Reload: reading the rule file", 30s, true).empty());
  ASSERT_NO_FATAL_FAILURE(stopsInOrder(5s));
  EXPECT_EQ(daemon->countErr("rules in force are kept"), 0u) << "the stop was taken for a broken file";
}

TEST_F(Service, SigtermDuringTheFirstRefreshStopsInOrder) {
  ASSERT_TRUE(manager.ok());
  orvix(false);
  daemonEnv.push_back("NOTIFY_SOCKET=" + manager.path());
  daemonEnv.push_back("WATCHDOG_USEC=1500000");
  FakeServer fake(port);  // takes the gets, never answers
  ASSERT_TRUE(fake.ok());
  startDaemon();
  ASSERT_TRUE(fake.accept(30s));
  ASSERT_FALSE(fake.readLine().empty());
  ASSERT_NO_FATAL_FAILURE(stopsInOrder(1500ms));
}

TEST_F(Service, ReadyOnceTheRulesAreReadWithAStatusThatFollowsTheModemAndTheSms) {
  ASSERT_NO_FATAL_FAILURE(up());
  ASSERT_FALSE(note("READY=1").empty()) << "no readiness";
  ASSERT_TRUE(firstPass());
  const std::string up = note("modem up (signal");
  EXPECT_FALSE(up.empty()) << "the status never showed the modem up";
  EXPECT_EQ(up.rfind("STATUS=naxd connected; 3 rules;", 0), 0u) << up;
  modem->send("sms " + kPump + " Pump 1 QUERY");
  ASSERT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:", 30s).empty());
  const std::string status = note("SMS in ");
  EXPECT_EQ(status.find("SMS in -"), std::string::npos) << status;
  EXPECT_EQ(status.find("out -"), std::string::npos) << status;
  EXPECT_GE(pingsWithin(2s), 2u) << "a healthy daemon stopped pinging";
}

TEST_F(Service, PingsStopWhenAThreadHangsAndTheLogNamesIt) {
  // Bounds at a hundredth: the GSM handler's five minutes become three
  // seconds, which a modem that stops answering overruns (a time-out, then
  // the probes of the line); so does the set-up's wait for the network,
  // which this scene lets pass.
  daemonEnv.push_back("PELVAD_TEST_BOUND_PERCENT=1");
  ASSERT_NO_FATAL_FAILURE(up());
  ASSERT_FALSE(note("READY=1").empty());
  ASSERT_TRUE(modemUp());
  // Silence that began during the first read would hang the read's storage
  // switch instead of the listing this scene waits for.
  ASSERT_TRUE(firstReadAnswered());
  EXPECT_TRUE(pings(2, 20s)) << "no pings once the modem was up";
  const size_t before = daemon->countErr("makes no progress");
  modem->send("sms " + kPump + " Pump 1 QUERY");
  modem->send("silent on");  // stored and announced, then nothing answers
  ASSERT_TRUE(modem->waitCount("at AT+CMGL=4", 3, 30s));
  ASSERT_TRUE(daemon->waitCount("Thread \"GSM handler\" makes no progress: watchdog pings stop", before + 1, 30s,
                        true));
  // The pings are gone for longer than the watchdog's period (1.5 s), so
  // the service manager would restart the daemon now.
  while (!manager.next(1ms).empty()) {
  }
  EXPECT_EQ(pingsWithin(1600ms), 0u);
}

// An alarm to 64 numbers on a network that takes 3 s a send, over three
// minutes, under the real watchdog period (30 s, pings every 10 s, the GSM
// thread's bound 10 s): the pings never stop, and a command sent meanwhile
// is obeyed within 10 s.  An entry holds ten numbers (and entries of one
// label and message are merged): seven entries share the label, each
// with a text of its own.
TEST_F(Service, ALongAlarmKeepsThePingsAndLetsACommandThrough) {
  constexpr int kRecipients = 64;
  auto number = [](int i) { return "+1555020" + std::to_string(10 + i); };
  auto text = [](int i) { return "Fire alarm " + std::to_string(i / 10 + 1); };
  std::string doc = "<?xml version=\"1.0\"?>\n<gsm_connections>\n";
  for (int i = 0; i < kRecipients; ++i) {
    if (i % 10 == 0) {
      doc += (i > 0 ? "</Label>\n" : "") + std::string("<Label name=\"Fire\"><message value=\"") + text(i) + "\"/>";
    }
    doc += "<number value=\"" + number(i) + "\"/>";
  }
  doc += "</Label>\n<Label name=\"Pump1\"><message value=\"Pump 1\"/><number value=\"" + kPump +
         "\"/></Label>\n</gsm_connections>\n";
  dir.write("dir.xml", doc);
  ASSERT_NO_FATAL_FAILURE(up({"--network-delay", "2500-3500"}, "30000000"));
  ASSERT_TRUE(modemUp());
  ASSERT_TRUE(firstPass());
  sim->send("input Smoke1 set");
  sim->send("input Smoke2 set");
  // The entries go in whatever order the directory keeps them.
  ASSERT_FALSE(modem->waitForLine("sent +1555020", 30s).empty());
  const auto asked = std::chrono::steady_clock::now();
  modem->send("sms " + kPump + " Pump 1 QUERY");
  ASSERT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:", 30s).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, scaled(10s)) << "the command waited behind the alarm";
  // Until the last recipient's send is confirmed (3.5 s a send at most),
  // a ping every period.
  const auto end = std::chrono::steady_clock::now() + scaled(kRecipients * 4s + 30s);
  while (daemon->countErr("SENDING MESSAGE") < kRecipients + 1 && std::chrono::steady_clock::now() < end) {
    EXPECT_GE(pingsWithin(15s, 1), 1u) << "the pings stopped during the alarm";
    if (HasFailure()) break;
  }
  EXPECT_EQ(daemon->countErr("SENDING MESSAGE"), kRecipients + 1u);
  EXPECT_EQ(daemon->countErr("makes no progress"), 0u);
  for (int i = 0; i < kRecipients; ++i) EXPECT_EQ(modem->countOut("sent " + number(i) + " "), 1u) << i;
}

TEST_F(Service, ReloadAppliesANewRuleFileAndKeepsTheOldForABrokenOne) {
  ASSERT_NO_FATAL_FAILURE(up());
  ASSERT_FALSE(note("READY=1").empty());
  ASSERT_TRUE(firstPass());
  ASSERT_TRUE(modemUp());
  modem->send("sms " + kPump + " Pump 1 ON");  // the entry's state: HIGH
  ASSERT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty());
  sim->send("input Door1 set");
  ASSERT_FALSE(sim->waitForLine("set Siren state=1", 10s).empty());
  sim->send("input Door1 clear");
  ASSERT_FALSE(sim->waitForLine("set Siren state=2", 10s).empty());

  // New rules, a directory whose entry got another text, and a key that
  // needs a restart.
  dir.write("rules.xml", doorToPumpRules());
  std::string gsm = readFile(directory);
  gsm.replace(gsm.find("\"Pump 1\""), 8, "\"Pompe 1\"");
  dir.write("dir.xml", gsm);
  writeConf("simPin=1111\n");
  // The main loop and the GSM handler reload each on its own thread: their
  // lines come in either order, so each is counted, not sought in turn.
  const size_t rulesBefore = daemon->countErr("Reload: 3 rules in force");
  const size_t dirBefore = daemon->countErr("Reload: 2 directory entries in force");
  daemon->kill(SIGHUP);
  EXPECT_FALSE(note("RELOADING=1").empty());
  EXPECT_FALSE(note("READY=1").empty());
  ASSERT_TRUE(daemon->waitCount("Reload: 3 rules in force", rulesBefore + 1, 30s, true));
  EXPECT_TRUE(daemon->waitCount("Reload: 2 directory entries in force", dirBefore + 1, 10s, true))
      << "the GSM handler did not read the directory anew at once";
  EXPECT_TRUE(daemon->waitCount("configuration key simPin changed; it takes effect when pelvad restarts", 1, 10s,
                        true));
  // As a word: the log's time stamps may hold the same digits.
  const std::regex pin("(^|[^0-9])1111([^0-9]|$)");
  for (const std::string& line : daemon->errLines())
    EXPECT_FALSE(std::regex_search(line, pin)) << "the PIN reached the log: " << line;
  // Door1 drives the pump relay now: the pass after the reload put it at
  // rest (Door1 is clear), and Door1 in alarm switches it.
  EXPECT_TRUE(sim->waitCount("set PumpRelay state=2", 1, 10s)) << "the new rules do not serve";
  sim->send("input Door1 set");
  EXPECT_TRUE(sim->waitCount("set PumpRelay state=1", 2, 10s)) << "the new rules do not serve";
  // An entry whose text changed is another entry: it starts as at start-up.
  modem->send("sms " + kPump + " Pompe 1 QUERY");
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pompe 1 STATE:Default", 30s).empty())
      << "the new directory does not serve, or a changed entry took the old one's state";

  dir.write("rules.xml", "<io_connections><connection><trigger");
  daemon->kill(SIGHUP);
  ASSERT_FALSE(daemon->waitForLine("gives no rule: the 3 rules in force are kept", 30s, true).empty());
  sim->send("input Door1 clear");
  EXPECT_TRUE(sim->waitCount("set PumpRelay state=2", 2, 10s)) << "the rules in force were lost";
  EXPECT_TRUE(sim->staysAt("set Siren", 2, 500ms)) << "the old rules came back";
  // The modem was kept: no second set-up.
  EXPECT_TRUE(daemon->staysAt("modem setup correctly", 1, 500ms, true));
  EXPECT_TRUE(daemon->running());
}

TEST_F(Service, SigtermDuringAnSmsSendExitsCleanlyWithTheModemAtItsPrompt) {
  ASSERT_NO_FATAL_FAILURE(up());
  ASSERT_FALSE(note("READY=1").empty());
  ASSERT_TRUE(modemUp());
  ASSERT_TRUE(firstPass());
  ASSERT_TRUE(firstReadAnswered());
  modem->send("delay 1500");  // every answer late, the prompt too
  ASSERT_FALSE(modem->waitForLine("delay 1500").empty());
  modem->send("sms " + kPump + " Pump 1 QUERY");
  ASSERT_FALSE(modem->waitForLine("at AT+CMGS=", 30s).empty());
  const auto t0 = std::chrono::steady_clock::now();
  daemon->kill(SIGTERM);
  ASSERT_TRUE(daemon->wait(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(5s));
  EXPECT_TRUE(WIFEXITED(daemon->exitStatus()) && WEXITSTATUS(daemon->exitStatus()) == 0)
      << "exit status " << daemon->exitStatus();
  EXPECT_FALSE(note("STOPPING=1", 1s).empty());
  // The prompt that came after the stop was closed, nothing sent.
  EXPECT_FALSE(modem->waitForLine("cancelled", 10s).empty());
  EXPECT_EQ(modem->countOut("sent "), 0u);
  // A daemon started again finds the modem at its command prompt.
  modem->send("delay 0");
  startDaemon();
  EXPECT_TRUE(modemUp());
}

TEST_F(Service, AModemDeviceThatAppearsLateIsOpenedAndServes) {
  // No modem at the configured path yet: a USB modem that enumerates late.
  ASSERT_TRUE(manager.ok());
  daemonEnv.push_back("NOTIFY_SOCKET=" + manager.path());
  daemonEnv.push_back("WATCHDOG_USEC=1500000");
  startSim();
  startDaemon();
  ASSERT_FALSE(note("READY=1").empty());
  const std::string why = "(No such file or directory)";
  ASSERT_FALSE(daemon->waitForLine("Modem on " + tty + " cannot be opened " + why + ": trying again every 5 s to 60 s",
                                   30s, true)
                   .empty());
  EXPECT_TRUE(noted("; modem " + tty + " cannot be opened " + why + " since "));
  // The rules serve meanwhile.
  ASSERT_TRUE(firstPass());
  rulesServe(*sim);
  // modem-sim makes the configured path a link to its device; the next
  // try (5 s after the first) opens it.
  startModem();
  EXPECT_FALSE(daemon->waitForLine("Modem on " + tty + " opened", 30s, true).empty());
  ASSERT_TRUE(modemUp());
  EXPECT_TRUE(noted("; modem up"));
  modem->send("sms " + kPump + " Pump 1 ON");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty()) << "the late modem's command was not obeyed";
  EXPECT_EQ(daemon->countErr("cannot be opened"), 1u) << "the failure was said more than once";
}

TEST_F(Service, AStatusOfARefusedPinStaysThroughTheSetUpRetries) {
  writeConf("simPin=4321\n");
  ASSERT_NO_FATAL_FAILURE(up({"--pin", "1234"}));
  ASSERT_FALSE(note("READY=1").empty());
  ASSERT_FALSE(modem->waitForLine("pin wrong ", 30s).empty());
  // Each set-up attempt begins with ATE0: once the third begins, the
  // second is over, tried without the PIN.
  ASSERT_TRUE(modem->waitCount("at ATE0", 3, 30s));
  // The status line is sent at a tick, after its ping, when it changed:
  // two fresh pings later, the last one sent is the line as it is now.
  while (!manager.next(1ms).empty()) {
  }
  EXPECT_TRUE(pings(2, 10s));
  const std::string held = "; modem SIM refused the PIN (needs attention)";
  std::string last;
  for (const std::string& m : manager.all()) {
    if (m.rfind("STATUS=", 0) != 0) continue;
    last = m;
    // Before the refusal the first attempt says "setting up"; after it no
    // retry may hide it.
    EXPECT_EQ(m.find("trying again"), std::string::npos) << m;
  }
  EXPECT_NE(last.find(held), std::string::npos) << last;
  EXPECT_EQ(modem->countOut("at AT+CPIN="), 1u) << "the SIM was sent the PIN again";
  EXPECT_EQ(modem->countOut("pin wrong "), 1u);
}

// Where the log goes when the configuration says so, as an operator reads
// it: the journal takes standard output and standard error from a pipe.
class LogOutput : public Scene {
 protected:
  void SetUp() override {
    Scene::SetUp();
    orvix(false);
  }
  void logTo(const std::string& appender) {
    conf = dir.write("p.conf", "host=" + listen + "\nioPairFile=" + rules + "\nlog4cpp.rootCategory=INFO, a\n" +
                                   appender + "log4cpp.appender.a.layout=BasicLayout\n");
  }
};

TEST_F(LogOutput, AFileThatCannotBeOpenedFallsBackToStandardErrorWithOneLine) {
  const std::string path = dir.write("not-a-folder", "") + "/pelvad.log";
  logTo("log4cpp.appender.a=FileAppender\nlog4cpp.appender.a.fileName=" + path + "\n");
  startSim();
  startDaemon();
  ASSERT_FALSE(daemon->waitForLine("Serving", 30s, true).empty()) << "the log is lost";
  EXPECT_EQ(daemon->countErr("The log file " + path + " cannot be opened (Not a directory): logging to standard "
                             "error instead"),
            1u);
}

TEST_F(LogOutput, StandardOutputGoesOutLineByLine) {
  logTo("log4cpp.appender.a=ConsoleAppender\n");
  startSim();
  startDaemon();
  // Far less than a buffer's worth: held back, it would never come.
  EXPECT_FALSE(daemon->waitForLine("Serving", 30s).empty());
}

// Asking for help must not start a daemon on a configuration file named
// "--help".
TEST(CommandLine, HelpPrintsTheUsageAndExits) {
  for (const char* ask : {"--help", "-h"}) {
    Process p({PELVAD, ask});
    ASSERT_TRUE(p.wait(10s)) << ask;
    EXPECT_TRUE(WIFEXITED(p.exitStatus()) && WEXITSTATUS(p.exitStatus()) == 0) << ask;
    ASSERT_FALSE(p.outLines().empty()) << ask;
    EXPECT_EQ(p.outLines().front().rfind("Usage: pelvad [CONFIG]", 0), 0u) << ask;
    EXPECT_TRUE(p.errLines().empty()) << ask;
  }
}

}  // namespace
}  // namespace faults
