// The modem misbehaves: silent during its set-up and in the middle of an
// SMS pass, talking garbage, answering late, its line replaced, its storage
// full.  Whatever it does, the daemon logs it, its rules keep serving, and
// every SMS command that the modem delivers once it answers again is
// obeyed exactly once.
#include "Scene.h"

namespace faults {
namespace {

using namespace testsupport;

// The sample directory's Pump1 entry: message "Pump 1", one number.
const std::string kPump = "+15550100003";

class ModemFault : public Scene {
 protected:
  void startAll(std::vector<std::string> modemArgs = {}) {
    startSim();
    startModem(std::move(modemArgs));
    startDaemon();
  }
  void sms(const std::string& number, const std::string& text) { modem->send("sms " + number + " " + text); }
  // The storage as modem-sim lists it: "slots USED/N".
  std::string storage() {
    modem->send("show");
    return modem->waitForLine("slots ", 10s);
  }
};

// The modem stops answering during its set-up: from its first command, or
// from the signal query on, after the first steps went well.
class SilentDuringSetUp : public ModemFault, public ::testing::WithParamInterface<bool> {};

TEST_P(SilentDuringSetUp, IsRetriedWhileTheRulesServe) {
  const bool fromTheStart = GetParam();
  startSim();
  startModem();
  // Armed before the daemon starts: a silence sent once the signal query
  // shows would race the rest of a set-up that takes milliseconds.
  modem->send(fromTheStart ? "silent on" : "silent from AT+CSQ");
  ASSERT_FALSE(modem->waitForLine(fromTheStart ? "silent on" : "silent from AT+CSQ").empty());
  startDaemon();
  if (!fromTheStart) {
    ASSERT_FALSE(modem->waitForLine("silent on", 30s).empty());
  }
  // The set-up takes half a minute of time-outs: events are served all
  // the same, before it has given up.
  ASSERT_TRUE(firstPass());
  rulesServe(*sim);
  EXPECT_EQ(daemon->countErr("modem setup incorrectly"), 0u) << "the set-up ended before the rules were served";
  // Every command times out, and the line is probed before the next one.
  ASSERT_FALSE(daemon->waitForLine("modem setup incorrectly---may be power issue toggling power 0", 150s, true).empty());
  EXPECT_GE(daemon->countErr("no GSM power pulse"), 1u);
  // The probe is a bare "AT": one or more between any two commands the
  // silent modem was given.
  size_t commands = 0;
  bool silent = false, probed = true;
  for (const std::string& l : modem->outLines()) {
    silent = silent || l == "silent on";
    if (!silent || l.rfind("at ", 0) != 0) continue;
    if (l == "at AT") {
      probed = true;
      continue;
    }
    EXPECT_TRUE(probed) << "no probe before " << l;
    probed = false;
    ++commands;
  }
  EXPECT_GE(commands, 5u) << "the set-up gave up after few commands";
  rulesServe(*sim);
  modem->send("silent off");
  ASSERT_TRUE(modemUp(90s));

  sms(kPump, "Pump 1 ON");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty());
  EXPECT_FALSE(modem->waitForLine("deleted 1", 30s).empty());
  EXPECT_TRUE(daemon->running());
}
INSTANTIATE_TEST_SUITE_P(ModemFault, SilentDuringSetUp, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "FromTheFirstCommand" : "FromTheSignalQuery");
                         });

TEST_F(ModemFault, ListingLostOnTheLineIsReadAgain) {
  startAll();
  ASSERT_TRUE(modemUp());
  ASSERT_TRUE(firstPass());
  ASSERT_TRUE(firstReadAnswered());
  // The listing is held back and then swallowed: the modem has marked the
  // message read, but the daemon never saw it.
  modem->send("delay 3000");
  ASSERT_FALSE(modem->waitForLine("delay 3000").empty());
  sms(kPump, "Pump 1 ON");
  ASSERT_FALSE(modem->waitForLine("at AT+CMGL", 30s).empty());
  modem->send("silent on");
  ASSERT_FALSE(daemon->waitForLine("Reading the stored messages failed", 30s, true).empty());
  modem->send("silent off");
  modem->send("delay 0");

  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 60s).empty()) << "the SMS command was lost";
  EXPECT_FALSE(modem->waitForLine("deleted 1", 30s).empty());
  // The deletion comes last: after it the command must not be obeyed again.
  EXPECT_TRUE(sim->staysAt("set PumpRelay state=1", 1, 2s));
  EXPECT_TRUE(daemon->running());
}

TEST_F(ModemFault, HangInTheMiddleOfAPassIsRecoveredByTheWatchdog) {
  startAll();
  ASSERT_TRUE(modemUp());
  ASSERT_TRUE(firstPass());
  ASSERT_TRUE(firstReadAnswered());
  // Two queries and a switch command, listed in one pass.
  modem->send("silent on");
  sms(kPump, "Pump 1 QUERY");
  sms(kPump, "Pump 1 QUERY");
  modem->send("silent off");
  modem->send("delay 1500");
  ASSERT_FALSE(modem->waitForLine("delay 1500").empty());
  sms(kPump, "Pump 1 ON");
  ASSERT_FALSE(modem->waitForLine("at AT+CMGL", 30s).empty());
  // The modem stops answering at the first reply: the reply, the deletion
  // and the second reply time out, and the modem counts as hung.
  ASSERT_FALSE(modem->waitForLine("at AT+CMGF=0", 30s).empty());
  modem->send("silent on");
  ASSERT_FALSE(daemon->waitForLine("Modem does not answer", 60s, true).empty());
  rulesServe(*sim);
  modem->send("silent off");
  modem->send("delay 0");
  ASSERT_FALSE(daemon->waitForLine("modem setup correctly", 90s, true).empty());

  // The switch command in the same listing was obeyed, once; the listed
  // messages are not obeyed again after the recovery, only deleted.
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty());
  EXPECT_TRUE(modem->waitCount("deleted ", 3, 60s));
  sms(kPump, "Pump 1 QUERY");
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:HIGH", 60s).empty());
  EXPECT_TRUE(modem->waitCount("deleted ", 4, 30s));
  EXPECT_EQ(storage(), "slots 0/20");
  EXPECT_EQ(sim->countOut("set PumpRelay state=1"), 1u);
  EXPECT_EQ(modem->countOut("sent "), 1u);
  EXPECT_TRUE(daemon->running());
}

TEST_F(ModemFault, GarbageOnTheLineChangesNothing) {
  startAll();
  ASSERT_TRUE(modemUp());
  ASSERT_TRUE(firstPass());
  // Stray results reach an idle line: a final result that comes while a
  // command waits is that command's answer to any AT driver, so the ones
  // that look like replies come before the notices that start commands.
  ASSERT_TRUE(firstReadAnswered());
  modem->send("garbage 65536");
  for (const char* line : {"OK", "ERROR", "+CMS ERROR: 500", "> ", "+CMGL: 1,\"REC UNREAD\",\"+1555\"",
                           "+CMTI: \"SM\",%s%n%x", "+CMTI: \"SM\",99999999999999999999", "+CMTI: \"SM\",-1",
                           "+CMTI: ", "+CUSD: 0,\"%n%n%n\",15", "RING", "NO CARRIER"})
    modem->send(std::string("raw ") + line);
  modem->send("garbage 4096");
  rulesServe(*sim);

  sms(kPump, "Pump 1 ON");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 60s).empty());
  // Garbage in the middle of a listing, ahead of the reply.
  modem->send("delay 1000");
  ASSERT_FALSE(modem->waitForLine("delay 1000").empty());
  sms(kPump, "Pump 1 QUERY");
  ASSERT_FALSE(modem->waitForLine("at AT+CMGL", 30s).empty());
  modem->send("garbage 3000");
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:HIGH", 60s).empty());
  modem->send("delay 0");
  EXPECT_TRUE(modem->waitCount("deleted ", 2, 60s));
  EXPECT_EQ(sim->countOut("set PumpRelay state=1"), 1u);
  EXPECT_TRUE(daemon->running());
}

TEST_F(ModemFault, SlowModemStillServesCommands) {
  startSim();
  startModem();
  // Every answer comes later than half of the commands' 2 s time-out.
  modem->send("delay 1100");
  ASSERT_FALSE(modem->waitForLine("delay 1100").empty());
  startDaemon();
  ASSERT_TRUE(modemUp(120s));
  rulesServe(*sim);
  sms(kPump, "Pump 1 ON");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 60s).empty());
  sms(kPump, "Pump 1 QUERY");
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:HIGH", 90s).empty());
  EXPECT_TRUE(modem->waitCount("deleted ", 2, 60s));
  EXPECT_EQ(daemon->countErr("Modem does not answer"), 0u);
  EXPECT_TRUE(daemon->running());
}

TEST_F(ModemFault, LineClosedAndOpenedAgain) {
  startAll();
  ASSERT_TRUE(modemUp());
  ASSERT_TRUE(firstPass());
  ASSERT_TRUE(firstReadAnswered());
  // Idle: the daemon finds the new line through the configured path.
  modem->send("reopen");
  ASSERT_FALSE(daemon->waitForLine("Serial line lost", 30s, true).empty());
  ASSERT_FALSE(daemon->waitForLine("Serial line reopened", 30s, true).empty());
  rulesServe(*sim);
  sms(kPump, "Pump 1 ON");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 60s).empty());
  EXPECT_FALSE(modem->waitForLine("deleted 1", 30s).empty());

  // In the middle of a listing: the answer is lost with the old line.
  modem->send("delay 2000");
  ASSERT_FALSE(modem->waitForLine("delay 2000").empty());
  sms(kPump, "Pump 1 QUERY");
  ASSERT_FALSE(modem->waitForLine("at AT+CMGL", 30s).empty());
  modem->send("reopen");
  modem->send("delay 0");
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:HIGH", 90s).empty()) << "the query was lost";
  EXPECT_TRUE(modem->waitCount("deleted ", 2, 60s));
  EXPECT_TRUE(daemon->running());
}

TEST_F(ModemFault, FullStorageIsEmptiedAndEveryCommandObeyedInOrder) {
  startSim();
  startModem({"--slots", "12"});
  // Twelve messages wait when the daemon starts, the storage is full, and
  // the thirteenth is refused by the modem.
  sms(kPump, "Pump 1 ON");
  for (int i = 0; i < 10; ++i) sms(kPump, "Pump 1 QUERY");
  sms(kPump, "Pump 1 OFF");
  sms(kPump, "Pump 1 QUERY");
  ASSERT_FALSE(modem->waitForLine("full", 10s).empty());
  startDaemon();
  ASSERT_TRUE(modemUp());

  EXPECT_TRUE(modem->waitCount("sent " + kPump + " Pump 1 STATE:HIGH", 10, 120s));
  EXPECT_TRUE(modem->waitCount("deleted ", 12, 60s));
  EXPECT_FALSE(modem->waitForLine("deleted 12", 1s).empty()) << "slots above 10 must be emptied too";
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=2", 30s).empty());
  EXPECT_EQ(storage(), "slots 0/12");

  // Room again: the next command is stored and obeyed.
  sms(kPump, "Pump 1 ON");
  EXPECT_FALSE(modem->waitForLine("stored 1", 10s).empty());
  EXPECT_TRUE(sim->waitCount("set PumpRelay state=1", 2, 60s));
  EXPECT_TRUE(sim->staysAt("set PumpRelay state=1", 2, 1s));
  EXPECT_EQ(sim->countOut("set PumpRelay state=2"), 1u);
  EXPECT_EQ(modem->countOut("sent "), 10u);
  EXPECT_TRUE(daemon->running());
}

}  // namespace
}  // namespace faults
