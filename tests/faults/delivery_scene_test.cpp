// What the network says of each alarm it took: delivered, failed for good,
// delayed and then delivered, or nothing at all.  The daemon logs each
// outcome, deletes the stored reports, and never sends an alarm twice on
// account of its report.
#include <signal.h>

#include <thread>

#include "NotifyListener.h"
#include "Scene.h"

namespace faults {
namespace {

using namespace testsupport;

const std::string kFire1 = "+15550100001";
const std::string kFire2 = "+15550100002";

class Delivery : public Scene {
 protected:
  void fireAlarm() {
    sim->send("input Smoke1 set");
    sim->send("input Smoke2 set");
  }
  std::string storage() {
    modem->send("show");
    return modem->waitForLine("slots ", 10s);
  }
};

struct ReportCase {
  const char* name;
  const char* mode;     // modem-sim's --report
  const char* outcome;  // the daemon's line for each number, after "Alarm SMS to NUMBER"
  const char* level;    // its level
  size_t reports;       // status reports the network sends for each number
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class Reports : public Delivery, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(Reports, EachOutcomeIsLoggedOnceAndNoAlarmIsSentAgain) {
  const ReportCase& c = GetParam();
  // A report that never comes is given up after 8 s, not 30 min.
  daemonEnv.push_back("PELVAD_TEST_REPORT_WAIT_S=8");
  ASSERT_NO_FATAL_FAILURE(startServing({"--report", c.mode, "--report-delay", "500"}));
  // Stored with a notice naming the slot, not handed over on the line.
  ASSERT_TRUE(modem->waitCount("at AT+CNMI=2,1,0,2,0", 1, 30s));
  fireAlarm();
  for (const std::string& n : {kFire1, kFire2}) {
    const std::string line = daemon->waitForLine("Alarm SMS to " + n + c.outcome, 30s, true);
    ASSERT_FALSE(line.empty()) << n;
    EXPECT_NE(line.find(c.level), std::string::npos) << line;
  }
  ASSERT_TRUE(modem->waitCount("report ", 2 * c.reports, 30s));
  // Every stored report is deleted: the storage is empty again.
  ASSERT_TRUE(modem->waitCount("deleted ", 2 * c.reports, 30s));
  EXPECT_NE(storage().find("slots 0/"), std::string::npos);
  EXPECT_TRUE(modem->quiet(2s));
  EXPECT_EQ(modem->countOut("sent " + kFire1), 1u);
  EXPECT_EQ(modem->countOut("sent " + kFire2), 1u);
  EXPECT_EQ(daemon->countErr("matches no message sent"), 0u);
  EXPECT_EQ(daemon->countErr("Alarm SMS to " + kFire1 + c.outcome), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Network, Reports,
    ::testing::Values(ReportCase{"Delivered", "delivered", " delivered 12:00:00", "INFO", 1},
                      ReportCase{"Failed", "fail", " not delivered: number not obtainable", "ERROR", 1},
                      ReportCase{"BusyThenDelivered", "temporary", " delivered 12:00:00", "INFO", 2},
                      ReportCase{"NeverComing", "none", ": no report within 8 s", "WARN", 0}),
    [](const ::testing::TestParamInfo<ReportCase>& i) { return std::string(i.param.name); });

// Reports the network gives by hand (modem-sim's "status"), to messages
// whose references modem-sim hands out from 1, one a message.
class HandReports : public Delivery {
 protected:
  void SetUp() override {
    Delivery::SetUp();
    // The status line as the service manager sees it, every 200 ms.
    ASSERT_TRUE(manager.ok());
    daemonEnv.push_back("NOTIFY_SOCKET=" + manager.path());
    daemonEnv.push_back("WATCHDOG_USEC=600000");
  }
  // The network's report of message `ref` to `number` with status `st`,
  // stored with its notice; the daemon's line for it (from `expect` on).
  std::string report(const std::string& number, int ref, int st, const std::string& expect) {
    modem->send("status " + number + " " + std::to_string(ref) + " " + std::to_string(st));
    return daemon->waitForLine(expect, 30s, true);
  }
  // The status line of the service manager's next few ticks has caught up
  // with what the daemon logged before this call: three fresh pings, since
  // each tick pings before it reads the line.
  void statusCaughtUp() {
    while (!manager.next(std::chrono::milliseconds(0)).empty()) {
    }
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(manager.waitFor("WATCHDOG=1", scaled(10s)).empty());
  }
  std::vector<std::string> alarmStatuses() {
    std::vector<std::string> v;
    for (const std::string& m : manager.all()) {
      if (m.find("last alarm: ") != std::string::npos) v.push_back(m.substr(m.find("last alarm: ")));
    }
    return v;
  }
  void TearDown() override {
    if (HasFailure()) {
      std::printf("---- status lines of the alarms\n");
      for (const std::string& m : alarmStatuses()) std::printf("%s\n", m.c_str());
    }
    Delivery::TearDown();
  }
  NotifyListener manager;
};

// A second alarm (Gas, to the owner) comes while the first (Fire, to the
// brigade and the owner) is still being sent: the first one's message to
// the owner goes out after the second began.  Its failure is the first
// alarm's: the status line's last alarm never shows it.
TEST_F(HandReports, TheLastAlarmShowsOnlyTheReportsOfItsOwnMessages) {
  const std::string kBrigade = kFire1, kOwner = kFire2;
  dir.write("rules.xml", rulesDoc(doorOrWindowRule() + fireRule() + rule("Door1", "Gas", "GSM")));
  dir.write("dir.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gsm_connections>\n"
                       "<Label name=\"Fire\"><message value=\"Fire alarm\"/><number value=\"" + kBrigade +
                       "\"/><number value=\"" + kOwner + "\"/></Label>\n"
                       "<Label name=\"Gas\"><message value=\"Gas alarm\"/><number value=\"" + kOwner +
                       "\"/></Label>\n</gsm_connections>\n");
  // 3 s a send: the second alarm comes while the first one's first
  // message is on its way.
  ASSERT_NO_FATAL_FAILURE(startServing({"--report", "none", "--network-delay", "3000"}));
  fireAlarm();
  ASSERT_FALSE(modem->waitForLine("sent " + kBrigade + " Fire alarm LOW", 30s).empty());
  sim->send("input Door1 set");
  ASSERT_TRUE(daemon->waitCount("Sms send request event occured", 2, 10s, true));
  ASSERT_EQ(modem->countOut("sent "), 1u) << "the second alarm came too late to show anything";
  ASSERT_FALSE(modem->waitForLine("sent " + kOwner + " Fire alarm LOW", 30s).empty());
  ASSERT_FALSE(modem->waitForLine("sent " + kOwner + " Gas alarm LOW", 30s).empty());
  ASSERT_TRUE(daemon->waitCount("SENDING MESSAGE", 3, 30s, true));
  // Message 2 is the first alarm's to the owner: it fails for good.
  ASSERT_FALSE(report(kOwner, 2, 0x43, "Alarm SMS to " + kOwner + " not delivered: number not obtainable").empty());
  ASSERT_NO_FATAL_FAILURE(statusCaughtUp());
  // Message 3, the second alarm's, is delivered.
  ASSERT_FALSE(report(kOwner, 3, 0x00, "Alarm SMS to " + kOwner + " delivered").empty());
  ASSERT_FALSE(manager.waitFor("last alarm: 1 sent, 1 delivered, 0 failed", scaled(10s)).empty());
  for (const std::string& s : alarmStatuses()) EXPECT_NE(s.find(" 0 failed"), std::string::npos) << s;
  ASSERT_TRUE(modem->waitCount("deleted ", 2, 30s));
  EXPECT_EQ(daemon->countErr("matches no message sent"), 0u);
}

// An SMS command whose rule sends alarm texts makes an alarm of its own: the
// status line's last alarm is that one alone, never added to the alarm
// before it.
TEST_F(HandReports, AnAlarmThatACommandSendsIsTheLastAlarmAlone) {
  dir.write("rules.xml", rulesDoc(doorOrWindowRule() + fireRule() + rule("Fire", "Fire", "GSM")));
  ASSERT_NO_FATAL_FAILURE(startServing({"--report", "none"}));
  fireAlarm();
  ASSERT_TRUE(daemon->waitCount("SENDING MESSAGE", 2, 30s, true));
  ASSERT_FALSE(report(kFire1, 1, 0x00, "Alarm SMS to " + kFire1 + " delivered").empty());
  ASSERT_FALSE(report(kFire2, 2, 0x00, "Alarm SMS to " + kFire2 + " delivered").empty());
  ASSERT_FALSE(manager.waitFor("last alarm: 2 sent, 2 delivered, 0 failed", scaled(10s)).empty());
  modem->send("sms " + kFire1 + " Fire alarm ON");
  ASSERT_TRUE(daemon->waitCount("SENDING MESSAGE", 4, 30s, true));
  EXPECT_FALSE(manager.waitFor("last alarm: 2 sent, 0 delivered, 0 failed", scaled(10s)).empty());
  ASSERT_NO_FATAL_FAILURE(statusCaughtUp());
  for (const std::string& st : alarmStatuses()) EXPECT_EQ(st.find("4 sent"), std::string::npos) << st;
}

// One phone written twice in an entry, in its "+" and "00" forms, gets the
// alarm once.
TEST_F(Delivery, APhoneListedInTwoFormsGetsTheAlarmOnce) {
  const std::string twice = "00" + kFire2.substr(1);
  dir.write("dir.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gsm_connections>\n"
                       "<Label name=\"Fire\"><message value=\"Fire alarm\"/><number value=\"" + kFire1 +
                       "\"/><number value=\"" + kFire2 + "\"/><number value=\"" + twice +
                       "\"/></Label>\n</gsm_connections>\n");
  ASSERT_NO_FATAL_FAILURE(startServing({"--report", "none"}));
  fireAlarm();
  ASSERT_FALSE(daemon->waitForLine("Alarm SMS to " + twice + " dropped: " + kFire2 + " is the same phone", 30s, true)
                   .empty());
  ASSERT_TRUE(modem->waitCount("sent ", 2, 30s));
  EXPECT_TRUE(modem->quiet(2s));
  EXPECT_EQ(modem->countOut("sent " + kFire2 + " "), 1u);
  EXPECT_EQ(modem->countOut("sent " + twice + " "), 0u);
  EXPECT_EQ(modem->countOut("sent "), 2u);
}

// Completed transactions that say nothing of the phone (forwarded to a
// network that does not confirm, replaced by the service centre) are told
// as what they are, never as delivered; a report the network repeats is
// known as the repeat of one already taken, and deleted like it.
TEST_F(HandReports, ForwardedAndReplacedAreNotDeliveredAndARepeatIsKnown) {
  ASSERT_NO_FATAL_FAILURE(startServing({"--report", "none"}));
  fireAlarm();
  ASSERT_TRUE(daemon->waitCount("SENDING MESSAGE", 2, 30s, true));
  const std::string fwd =
      report(kFire1, 1, 0x01, "Alarm SMS to " + kFire1 + " forwarded, delivery not confirmed (status 0x01)");
  EXPECT_NE(fwd.find("WARN"), std::string::npos) << fwd;
  const std::string rep =
      report(kFire2, 2, 0x02, "Alarm SMS to " + kFire2 + " replaced by the service centre (status 0x02)");
  EXPECT_NE(rep.find("WARN"), std::string::npos) << rep;
  ASSERT_FALSE(manager.waitFor("last alarm: 2 sent, 0 delivered, 0 failed, 2 unconfirmed", scaled(10s)).empty());
  // The network says the first again.
  ASSERT_FALSE(report(kFire1, 1, 0x01, "repeats the delivery report for " + kFire1 + " (reference 1)").empty());
  ASSERT_TRUE(modem->waitCount("deleted ", 3, 30s));
  EXPECT_NE(storage().find("slots 0/"), std::string::npos);
  EXPECT_EQ(daemon->countErr(kFire1 + " delivered"), 0u);
  EXPECT_EQ(daemon->countErr(kFire2 + " delivered"), 0u);
  EXPECT_EQ(daemon->countErr("matches no message sent"), 0u);
  EXPECT_EQ(daemon->countErr("forwarded, delivery not confirmed"), 1u);
  EXPECT_EQ(daemon->countErr("repeats the delivery report"), 1u);
}

// A modem that offers to store the reports (ds 2) and then refuses to:
// the daemon has them handed over on the line (ds 1), and matches them as
// well.
TEST_F(HandReports, AModemThatRefusesToStoreReportsHandsThemOver) {
  ASSERT_NO_FATAL_FAILURE(startServing({"--fail", "AT+CNMI=2,1,0,2", "--report-delay", "500"}));
  EXPECT_EQ(modem->countOut("at AT+CNMI=2,1,0,1,0"), 1u);
  EXPECT_EQ(daemon->countErr("The modem refused to store delivery reports"), 1u);
  fireAlarm();
  for (const std::string& n : {kFire1, kFire2}) {
    EXPECT_FALSE(daemon->waitForLine("Alarm SMS to " + n + " delivered 12:00:00", 30s, true).empty()) << n;
  }
  ASSERT_FALSE(manager.waitFor("last alarm: 2 sent, 2 delivered, 0 failed", scaled(10s)).empty());
  EXPECT_EQ(modem->countOut("routed +CDS"), 2u);
  EXPECT_EQ(daemon->countErr("Delivery reports will not be seen"), 0u);
  EXPECT_EQ(daemon->countErr("matches no message sent"), 0u);
}

// A modem that routes no report at all: one warning at set-up, the status
// line says so, and the alarms go out all the same, unconfirmed, without
// a warning each that their report never came.
TEST_F(HandReports, AModemThatRoutesNoReportSaysSoOnceAndAlarmsStillGoOut) {
  daemonEnv.push_back("PELVAD_TEST_REPORT_WAIT_S=2");
  ASSERT_NO_FATAL_FAILURE(startServing({"--fail", "AT+CNMI=2,1,0,2", "--fail", "AT+CNMI=2,1,0,1"}));
  const std::string warning = daemon->waitForLine("Delivery reports will not be seen: the modem routes none", 10s, true);
  EXPECT_NE(warning.find("WARN"), std::string::npos) << warning;
  EXPECT_FALSE(manager.waitFor("DELIVERY REPORTS NOT SEEN", scaled(10s)).empty());
  fireAlarm();
  ASSERT_FALSE(manager.waitFor("last alarm: 2 sent, 0 delivered, 0 failed, 2 unconfirmed", scaled(30s)).empty());
  EXPECT_EQ(modem->countOut("sent " + kFire1 + " Fire alarm LOW"), 1u);
  EXPECT_EQ(modem->countOut("sent " + kFire2 + " Fire alarm LOW"), 1u);
  // Past the report wait (2 s): nothing waited for a report.
  EXPECT_TRUE(daemon->staysAt("no report within", 0, 3s, true));
  EXPECT_EQ(daemon->countErr("Delivery reports will not be seen"), 1u);
}

// Two directory entries share the label Fire: the brigade's and the
// owner's.  The owner switches his own alarm off; a reload with the
// directory unchanged must keep that on the owner's entry alone, in
// either order of the entries.
class SharedLabel : public Delivery, public ::testing::WithParamInterface<bool> {};

TEST_P(SharedLabel, ReloadKeepsTheOwnersOffAndTheBrigadesAlarm) {
  const std::string kOwner = "+15550100007";
  const std::string brigade = "<Label name=\"Fire\"><message value=\"Fire alarm\"/><number value=\"" + kFire1 +
                              "\"/></Label>\n";
  const std::string owner = "<Label name=\"Fire\"><message value=\"Feuer\"/><number value=\"" + kOwner +
                            "\"/></Label>\n";
  const bool ownerFirst = GetParam();
  // An SMS command for Fire switches a rule whose trigger names it.
  std::string site = readFile(rules);
  site.insert(site.rfind("</io_connections>"),
              "<connection><trigger operation=\"OR\"><detail dev_type=\"IO\" io_label=\"Fire\"/></trigger>"
              "<action><detail dev_type=\"IO\" io_label=\"Siren\"/></action></connection>\n");
  dir.write("rules.xml", site);
  dir.write("dir.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gsm_connections>\n" +
                           (ownerFirst ? owner + brigade : brigade + owner) + "</gsm_connections>\n");
  ASSERT_NO_FATAL_FAILURE(startServing());
  modem->send("sms " + kOwner + " Feuer OFF");
  ASSERT_FALSE(daemon->waitForLine("Message said turn OFF", 30s, true).empty());
  ASSERT_TRUE(modem->waitCount("deleted ", 1, 30s));
  daemon->kill(SIGHUP);
  ASSERT_FALSE(daemon->waitForLine("Reload: 2 directory entries in force", 30s, true).empty());
  fireAlarm();
  EXPECT_FALSE(modem->waitForLine("sent " + kFire1 + " Fire alarm LOW", 30s).empty()) << "the brigade was disarmed";
  EXPECT_TRUE(modem->quiet(3s));
  EXPECT_EQ(modem->countOut("sent " + kOwner), 0u) << "the owner's OFF was undone";
  EXPECT_EQ(modem->countOut("sent " + kFire1), 1u);
}

INSTANTIATE_TEST_SUITE_P(Reload, SharedLabel, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& i) {
  return std::string(i.param ? "OwnerListedFirst" : "BrigadeListedFirst");
});

// The modem falls silent for 20 s just as a command is announced: the
// daemon's read times out, and once the modem answers again the command
// is obeyed within 5 s.
TEST_F(Delivery, CommandDuringASilenceIsObeyedSoonAfterTheModemReturns) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  // Announced, then nothing answers: the listing it asks for goes unheard.
  modem->send("sms +15550100003 Pump 1 ON\nsilent on");
  ASSERT_FALSE(modem->waitForLine("silent on", 10s).empty());
  ASSERT_FALSE(modem->waitForLine("at AT+CMGL", 30s).empty());
  // The silence itself is what is judged here: it lasts 20 s.
  std::this_thread::sleep_for(20s);
  modem->send("silent off");
  ASSERT_FALSE(modem->waitForLine("silent off", 10s).empty());
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 5s).empty()) << "not obeyed within 5 s of the return";
  EXPECT_TRUE(modem->waitCount("deleted ", 1, 30s));
  EXPECT_TRUE(sim->quiet(2s));
  EXPECT_EQ(sim->countOut("set PumpRelay state=1"), 1u);
}

// A command stored before the daemon starts, while the object server is
// slow to answer the first refresh: judged at once it would find no output
// to switch and be deleted as done (the owner's pump never starts, and a
// QUERY then says HIGH).  It waits in the modem for the outputs instead.
TEST_F(Delivery, ACommandStoredBeforeTheFirstRefreshWaitsForItsAnswer) {
  startSim();
  sim->send("delay 8000");
  ASSERT_FALSE(sim->waitForLine("replies go 8000 ms late", 10s, true).empty());
  startModem({"--report", "none"});
  modem->send("sms +15550100003 Pump 1 ON");
  ASSERT_FALSE(modem->waitForLine("stored 1", 10s).empty());
  startDaemon();
  // The modem is set up long before the answer comes.
  ASSERT_FALSE(daemon->waitForLine("modem setup correctly", 60s, true).empty());
  ASSERT_FALSE(daemon->waitForLine("Stored SMS are read once the object server", 10s, true).empty());
  EXPECT_EQ(modem->countOut("at AT+CMGL"), 0u) << "the storage was read before the outputs were known";
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty()) << "the command was lost";
  EXPECT_TRUE(modem->waitCount("deleted ", 1, 30s));
  modem->send("sms +15550100003 Pump 1 QUERY");
  EXPECT_FALSE(modem->waitForLine("sent +15550100003 Pump 1 STATE:HIGH", 30s).empty());
  EXPECT_EQ(sim->countOut("set PumpRelay state=1"), 1u);
}

}  // namespace
}  // namespace faults
