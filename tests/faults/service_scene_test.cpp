// The daemon as a service, under a notification socket of the test's own
// (the service manager's side of the protocol): readiness after the first
// refresh, a status line that follows the modem and the SMS, watchdog
// pings that stop when a thread hangs, reload by SIGHUP, and a clean stop
// by SIGTERM.
#include <signal.h>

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

  testsupport::NotifyListener manager;
};

TEST_F(Service, ReadyAfterTheFirstRefreshWithAStatusThatFollowsTheModemAndTheSms) {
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
  EXPECT_TRUE(pings(2, 20s)) << "no pings once the modem was up";
  const size_t before = daemon->countErr("makes no progress");
  modem->send("sms " + kPump + " Pump 1 QUERY");
  modem->send("silent on");  // stored and announced, then nothing answers
  ASSERT_FALSE(modem->waitForLine("at AT+CMGL=4", 30s).empty());
  ASSERT_TRUE(daemon->waitCount("Thread \"GSM handler\" makes no progress: watchdog pings stop", before + 1, 30s,
                        true));
  // The pings are gone for longer than the watchdog's period (1.5 s), so
  // the service manager would restart the daemon now.
  while (!manager.next(1ms).empty()) {
  }
  EXPECT_EQ(pingsWithin(1600ms), 0u);
}

// An alarm to ten numbers on a network that takes 3 s a send, under the
// real watchdog period (30 s, pings every 10 s, the GSM thread's bound 10
// s): the pings never stop, and a command sent meanwhile is obeyed within
// 10 s.  Each send marks progress and beats while it waits, so the gap
// between two marks does not grow with the number of recipients: ten show
// what sixty-four would, in a tenth of the time.
TEST_F(Service, ALongAlarmKeepsThePingsAndLetsACommandThrough) {
  std::string doc = "<?xml version=\"1.0\"?>\n<gsm_connections>\n<Label name=\"Fire\"><message value=\"Fire alarm\"/>";
  for (int i = 0; i < 10; ++i) doc += "<number value=\"+1555020" + std::to_string(10 + i) + "\"/>";
  doc += "</Label>\n<Label name=\"Pump1\"><message value=\"Pump 1\"/><number value=\"" + kPump +
         "\"/></Label>\n</gsm_connections>\n";
  dir.write("dir.xml", doc);
  ASSERT_NO_FATAL_FAILURE(up({"--network-delay", "2500-3500"}, "30000000"));
  ASSERT_TRUE(modemUp());
  ASSERT_TRUE(firstPass());
  sim->send("input Smoke1 set");
  sim->send("input Smoke2 set");
  ASSERT_FALSE(modem->waitForLine("sent +155502010 Fire alarm LOW", 30s).empty());
  const auto asked = std::chrono::steady_clock::now();
  modem->send("sms " + kPump + " Pump 1 QUERY");
  ASSERT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:", 30s).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, scaled(10s)) << "the command waited behind the alarm";
  // Until the last recipient's send is confirmed, a ping every period.
  while (daemon->countErr("SENDING MESSAGE") < 11) {
    EXPECT_GE(pingsWithin(15s, 1), 1u) << "the pings stopped during the alarm";
    if (HasFailure()) break;
  }
  EXPECT_EQ(daemon->countErr("makes no progress"), 0u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(modem->countOut("sent +1555020" + std::to_string(10 + i) + " "), 1u) << i;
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
  daemon->kill(SIGHUP);
  EXPECT_FALSE(note("RELOADING=1").empty());
  EXPECT_FALSE(note("READY=1").empty());
  ASSERT_FALSE(daemon->waitForLine("Reload: 3 rules in force", 30s, true).empty());
  EXPECT_FALSE(daemon->waitForLine("Reload: 2 directory entries in force", 30s, true).empty());
  EXPECT_TRUE(daemon->waitCount("configuration key simPin changed; it takes effect when pelvad restarts", 1, 10s,
                        true));
  EXPECT_EQ(daemon->countErr("1111"), 0u) << "the PIN reached the log";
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
  sim->drain(500ms);
  EXPECT_EQ(sim->countOut("set Siren"), 2u) << "the old rules came back";
  // The modem was kept: no second set-up.
  daemon->drain(500ms);
  EXPECT_EQ(daemon->countErr("modem setup correctly"), 1u);
  EXPECT_TRUE(daemon->running());
}

TEST_F(Service, SigtermDuringAnSmsSendExitsCleanlyWithTheModemAtItsPrompt) {
  ASSERT_NO_FATAL_FAILURE(up());
  ASSERT_FALSE(note("READY=1").empty());
  ASSERT_TRUE(modemUp());
  ASSERT_TRUE(firstPass());
  modem->send("delay 1500");  // every answer late, the prompt too
  ASSERT_FALSE(modem->waitForLine("delay 1500").empty());
  modem->send("sms " + kPump + " Pump 1 QUERY");
  ASSERT_FALSE(modem->waitForLine("at AT+CMGS=", 30s).empty());
  const auto t0 = std::chrono::steady_clock::now();
  daemon->kill(SIGTERM);
  ASSERT_TRUE(daemon->wait(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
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

}  // namespace
}  // namespace faults
