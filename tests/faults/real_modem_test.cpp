// The daemon against modem-sim as a modem comes out of the box and as real
// ones behave in the field: echo on, replies that come after their
// command's time-out, calls and power-up notices in the middle of replies,
// no new-message notices until asked, another message storage, resets and
// a replaced line, no network for a while, a wrong PIN in the
// configuration.  What a user sees is checked: every command obeyed
// exactly once, nothing deleted that was not obeyed, alarms sent once per
// number, the SIM never pushed to its PUK.
#include "Scene.h"

namespace faults {
namespace {

using namespace testsupport;

const std::string kFire1 = "+15550100001";
const std::string kFire2 = "+15550100002";
const std::string kPump = "+15550100003";
const std::string kCaller = "+15550100009";

// "Pump 1 ON" from kPump, as a modem lists it in PDU mode (35 octets after
// the service centre).
const char* const kPduOn = "07919471020000F0040B915155100000F300004210200100004009D07A1B0E8A819E4E";

class RealModem : public Scene {
 protected:
  void sms(const std::string& number, const std::string& text) { modem->send("sms " + number + " " + text); }
  // Lines for modem-sim in one write, so that it takes them all before it
  // reads the line again.
  void together(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += (all.empty() ? "" : "\n") + l;
    modem->send(all);
  }
  // Both storages as modem-sim lists them, ending with the receive
  // storage's "slots USED/N".
  std::string storage() {
    modem->send("show");
    return modem->waitForLine("slots ", 10s);
  }
  // A quiet period of `d`, scaled, after the event the scene waited for
  // last (a deletion, a reply): what a wrong daemon would do twice has had
  // its chance to show.  Fails at once when the daemon dies meanwhile.
  void settle(std::chrono::milliseconds d = 2s) { EXPECT_TRUE(modem->quiet(d)) << "the daemon died"; }
  // While modem-sim is silent: "OK" by hand to every command until
  // `command`, which is left for the scene to answer.
  void answerUntil(const std::string& command) {
    for (;;) {
      const std::string line = modem->waitForLine("at ", 30s);
      ASSERT_FALSE(line.empty()) << "no " << command;
      if (line == "at " + command) return;
      modem->send("raw OK");
    }
  }
  void fireAlarm() {
    sim->send("input Smoke1 set");
    sim->send("input Smoke2 set");
  }
};

// The alarm text of the Fire entry begins with a final result code.
const char* const kOkFireDirectory = R"(<?xml version="1.0" encoding="UTF-8"?>
<gsm_connections>
  <Label name="Fire"><message value="OK fire in hall"/><number value="+15550100001"/><number value="+15550100002"/></Label>
  <Label name="Pump1"><message value="Pump 1"/><number value="+15550100003"/></Label>
</gsm_connections>
)";

// Echo on as at power-up; and a modem that refuses to turn it off, so that
// every command and PDU comes back before its reply.
class EchoOn : public RealModem, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(EchoOn, AlarmTextLikeAResultIsSentOncePerNumber) {
  dir.write("dir.xml", kOkFireDirectory);
  ASSERT_NO_FATAL_FAILURE(startServing(GetParam()));
  fireAlarm();
  const std::string text = "OK fire in hall LOW";
  EXPECT_FALSE(modem->waitForLine("sent " + kFire1 + " " + text, 30s).empty());
  EXPECT_FALSE(modem->waitForLine("sent " + kFire2 + " " + text, 30s).empty());
  // A query's reply, and its deletion, with the same echo.
  sms(kPump, "Pump 1 QUERY");
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:", 30s).empty());
  EXPECT_TRUE(modem->waitCount("deleted ", 1, 30s));
  settle();
  EXPECT_EQ(modem->countOut("sent " + kFire1), 1u);
  EXPECT_EQ(modem->countOut("sent " + kFire2), 1u);
  EXPECT_EQ(modem->countOut("sent "), 3u);
  // Failed, whether the modem refused it or the network's report says so;
  // a report of delivery may come at any time meanwhile.
  EXPECT_EQ(daemon->countErr("could not be sent"), 0u) << "an alarm was reported failed";
  EXPECT_EQ(daemon->countErr("not delivered"), 0u) << "an alarm was reported undelivered";
  EXPECT_EQ(modem->countOut("rejected "), 0u);
}

INSTANTIATE_TEST_SUITE_P(RealModem, EchoOn,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--fail", "ATE0"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& i) {
                           return std::string(i.param.empty() ? "SwitchedOff" : "StaysOn");
                         });

// An alarm text of 150 characters in Cyrillic (270 bytes) reaches the phone
// whole, in three UCS2 parts, " LOW" included.
TEST_F(RealModem, LongCyrillicAlarmArrivesWhole) {
  std::string text;
  for (int i = 0; i < 15; ++i) text += "\u041f\u043e\u0436\u0430\u0440 \u0437\u0430\u043b ";  // "Пожар зал "
  ASSERT_EQ(text.size(), 270u);
  dir.write("dir.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gsm_connections>\n<Label name=\"Fire\"><message value=\"" +
                           text + "\"/><number value=\"" + kFire1 + "\"/></Label>\n</gsm_connections>\n");
  ASSERT_NO_FATAL_FAILURE(startServing());
  fireAlarm();
  EXPECT_FALSE(modem->waitForLine("sent-whole " + kFire1 + " " + text + " LOW", 30s).empty());
  settle();
  EXPECT_EQ(modem->countOut("sent-whole "), 1u);
  EXPECT_EQ(modem->countOut("sent " + kFire1 + " "), 3u);
}

TEST_F(RealModem, ListingAnsweredAfterItsTimeOutIsReadAgainAndObeyedOnce) {
  ASSERT_NO_FATAL_FAILURE(startServing({"--report", "none"}));
  // The listing comes two seconds after its time-out; the modem has marked
  // the query read.  A second command comes meanwhile, so the line is in
  // use when the late listing arrives.
  modem->send("late 8000");
  ASSERT_FALSE(modem->waitForLine("late 8000").empty());
  sms(kPump, "Pump 1 QUERY");
  ASSERT_FALSE(modem->waitForLine("at AT+CMGL", 30s).empty());
  ASSERT_FALSE(daemon->waitForLine("Command timed out", 30s, true).empty());
  sms(kPump, "Pump 1 ON");
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:", 60s).empty()) << "the query was lost";
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 60s).empty()) << "the command was lost";
  EXPECT_TRUE(modem->waitCount("deleted ", 2, 60s));
  settle(3s);
  EXPECT_EQ(modem->countOut("sent "), 1u) << "the query was answered twice";
  EXPECT_EQ(modem->countOut("deleted "), 2u);
  EXPECT_EQ(sim->countOut("set PumpRelay state=1"), 1u);
  EXPECT_EQ(storage(), "slots 0/20");
}

TEST_F(RealModem, SlowModemsLateDeletionLeavesTheNextListingItsOwnAnswer) {
  // No delivery report: the deletions counted are the commands' alone.
  ASSERT_NO_FATAL_FAILURE(startServing({"--report", "none"}));
  // Every answer 0.8 s after its command; the deletion after a query's
  // reply answered 1.6 s after its time-out, which is after the first
  // probe's time-out too.
  modem->send("delay 800");
  ASSERT_FALSE(modem->waitForLine("delay 800").empty());
  sms(kPump, "Pump 1 QUERY");
  ASSERT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:", 30s).empty());
  // The reply's own answer is still on its way: the next command is the
  // deletion.
  modem->send("late 2800");
  ASSERT_FALSE(modem->waitForLine("at AT+CMGD=", 10s).empty());
  // A switch command is announced while the deletion waits: its listing
  // comes right after the line is brought back in step.
  sms(kPump, "Pump 1 ON");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty()) << "the listing got another command's answer";
  EXPECT_TRUE(modem->waitCount("deleted ", 2, 30s));
  settle(3s);
  EXPECT_EQ(modem->countOut("sent "), 1u);
  EXPECT_EQ(modem->countOut("deleted "), 2u);
  EXPECT_EQ(sim->countOut("set PumpRelay state=1"), 1u);
  EXPECT_EQ(storage(), "slots 0/20");
  rulesServe(*sim);
}

TEST_F(RealModem, CallsAndNoticesInsideRepliesAreNoData) {
  startSim();
  // No delivery report: the deletions counted are the commands' alone.
  startModem({"--report", "none"});
  // "Call Ready" after the identity and before its OK: modem-sim keeps
  // silent and the set-up is answered by hand up to the identity.
  modem->send("silent on");
  ASSERT_FALSE(modem->waitForLine("silent on").empty());
  startDaemon();
  ASSERT_NO_FATAL_FAILURE(answerUntil("ATI"));
  together({"raw ", "raw modem-sim GSM modem simulator", "raw MSIM800 R01.00", "raw Call Ready", "raw ", "raw OK",
            "silent off"});
  ASSERT_TRUE(modemUp());
  ASSERT_TRUE(firstPass());
  ASSERT_TRUE(firstReadAnswered());
  const std::string id = daemon->waitForLine("Modem ID: ", 1s, true);
  EXPECT_NE(id.find("MSIM800"), std::string::npos) << id;

  // A call rings while a listing is held back (within every command's
  // time-out): refused, and the command is still obeyed.
  modem->send("delay 1500");
  ASSERT_FALSE(modem->waitForLine("delay 1500").empty());
  sms(kPump, "Pump 1 QUERY");
  ASSERT_FALSE(modem->waitForLine("at AT+CMGL", 30s).empty());
  modem->send("call " + kCaller);
  modem->send("delay 0");
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:", 30s).empty());
  EXPECT_TRUE(modem->waitCount("hung up", 1, 30s)) << "the call was not refused";
  EXPECT_TRUE(modem->waitCount("deleted ", 1, 30s));

  // Notices between a listing entry's header and its PDU: modem-sim stays
  // silent and the listing is played by hand.
  modem->send("silent on");
  ASSERT_FALSE(modem->waitForLine("silent on").empty());
  modem->send(std::string("pdu ") + kPduOn);
  ASSERT_FALSE(modem->waitForLine("stored ").empty());
  modem->send("raw +CMTI: \"SM\",1");
  ASSERT_NO_FATAL_FAILURE(answerUntil("AT+CMGL=4"));
  together({"raw +CMGL: 1,0,,35", "raw RING", "raw +CLIP: \"" + kCaller + "\",145,\"\",0,\"\",0", "raw Call Ready",
            "raw +CREG: 1", "raw SMS Ready", std::string("raw ") + kPduOn, "raw ", "raw OK", "silent off"});
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty()) << "the command in the listing was lost";
  EXPECT_TRUE(modem->waitCount("deleted ", 2, 30s));
  settle();
  EXPECT_EQ(sim->countOut("set PumpRelay state=1"), 1u);
  EXPECT_EQ(modem->countOut("sent "), 1u);
  EXPECT_EQ(modem->countOut("deleted "), 2u);
  EXPECT_GE(daemon->countErr("Incoming call refused"), 1u);
  EXPECT_EQ(storage(), "slots 0/20");
}

TEST_F(RealModem, ModemThatAnnouncesNothingUntilAskedStillDeliversAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startServing({"--no-cnmi"}));
  sms(kPump, "Pump 1 ON");
  // Well before the storage's periodic read.
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 20s).empty()) << "the command waited for the periodic read";
  EXPECT_TRUE(modem->waitCount("deleted ", 1, 20s));
}

TEST_F(RealModem, CommandsInTheModemsOwnStorageAreReadAndDeletedThere) {
  startSim();
  startModem({"--storage", "ME", "--report", "none"});
  // Stored in the phone's storage while the daemon is down; their notices
  // are lost with the line.
  sms(kPump, "Pump 1 ON");
  sms(kPump, "Pump 1 QUERY");
  ASSERT_TRUE(modem->waitCount("stored ", 2, 10s));
  modem->send("reopen");
  ASSERT_FALSE(modem->waitForLine("pty ").empty());
  ASSERT_FALSE(modem->waitForLine("power-up").empty());
  startDaemon();
  ASSERT_TRUE(modemUp());
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty()) << "a command in ME was not read";
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:HIGH", 30s).empty());
  EXPECT_TRUE(modem->waitCount("deleted ", 2, 30s));

  // A modem reset goes back to receiving in ME; what it announces there
  // is read there.
  modem->send("reset");
  ASSERT_FALSE(modem->waitForLine("power-up").empty());
  sms(kPump, "Pump 1 OFF");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=2", 30s).empty()) << "a command announced in ME was not read";
  EXPECT_TRUE(modem->waitCount("deleted ", 3, 30s));
  settle();
  modem->send("show");
  EXPECT_FALSE(modem->waitForLine("slots ", 10s).empty());
  EXPECT_EQ(modem->countOut("slot ME"), 0u) << "a message was left in ME";
  EXPECT_EQ(modem->countOut("deleted "), 3u);
  EXPECT_EQ(sim->countOut("set PumpRelay state=1"), 1u);
  EXPECT_EQ(modem->countOut("sent "), 1u);
}

TEST_F(RealModem, ResetsAndAReplacedLineLoseNoCommandAndObeyNoneTwice) {
  writeConf("simPin=1234\n");
  ASSERT_NO_FATAL_FAILURE(startServing({"--pin", "1234", "--report", "none"}));
  EXPECT_TRUE(modem->waitCount("pin ok", 1, 10s));

  // Between commands: a command stored while the modem is not heard (its
  // notice lost), then a reset; the daemon sets the modem up again, PIN
  // and all, and reads at once.
  modem->send("silent on");
  ASSERT_FALSE(modem->waitForLine("silent on").empty());
  sms(kPump, "Pump 1 ON");
  ASSERT_FALSE(modem->waitForLine("stored ").empty());
  together({"silent off", "reset"});
  EXPECT_FALSE(daemon->waitForLine("setting it up again", 30s, true).empty());
  EXPECT_TRUE(modem->waitCount("pin ok", 2, 30s)) << "the PIN was not entered after the reset";
  EXPECT_TRUE(daemon->waitCount("modem setup correctly", 2, 60s, true));
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty()) << "the command waited for the periodic read";
  EXPECT_TRUE(modem->waitCount("deleted ", 1, 30s));

  // In the middle of a listing: the answer dies with the power, the modem
  // has marked the message read.
  modem->send("delay 1500");
  ASSERT_FALSE(modem->waitForLine("delay 1500").empty());
  sms(kPump, "Pump 1 QUERY");
  ASSERT_FALSE(modem->waitForLine("at AT+CMGL", 30s).empty());
  together({"reset", "delay 0"});
  EXPECT_TRUE(modem->waitCount("pin ok", 3, 60s));
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:HIGH", 60s).empty()) << "the query was lost";
  EXPECT_TRUE(modem->waitCount("deleted ", 2, 30s));

  // The line replaced, a command waiting on the new one.
  modem->send("reopen");
  sms(kPump, "Pump 1 OFF");
  ASSERT_FALSE(daemon->waitForLine("Serial line reopened", 30s, true).empty());
  EXPECT_TRUE(modem->waitCount("pin ok", 4, 60s));
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=2", 60s).empty());
  EXPECT_TRUE(modem->waitCount("deleted ", 3, 30s));

  settle(3s);
  EXPECT_EQ(sim->countOut("set PumpRelay state=1"), 1u);
  EXPECT_EQ(sim->countOut("set PumpRelay state=2"), 1u);
  EXPECT_EQ(modem->countOut("sent "), 1u);
  EXPECT_EQ(modem->countOut("deleted "), 3u);
  EXPECT_EQ(modem->countOut("pin wrong"), 0u);
  EXPECT_EQ(modem->countOut("pin ok"), 4u);
  EXPECT_EQ(storage(), "slots 0/20");
  rulesServe(*sim);
}

TEST_F(RealModem, AlarmWithoutANetworkIsSentOnceRegistered) {
  startSim();
  startModem();
  // No network, and so no operator ("+COPS: 0").
  modem->send("creg 0");
  ASSERT_FALSE(storage().empty());
  startDaemon();
  // The set-up has reached the network queries.
  ASSERT_FALSE(modem->waitForLine("at AT+COPS?", 30s).empty());
  ASSERT_TRUE(firstPass());
  fireAlarm();
  settle(3s);
  EXPECT_EQ(modem->countOut("sent "), 0u);
  EXPECT_EQ(daemon->countErr("modem setup correctly"), 0u) << "a modem without a network counted as set up";
  modem->send("creg 1");
  ASSERT_TRUE(modemUp(60s));
  EXPECT_FALSE(modem->waitForLine("sent " + kFire1 + " Fire alarm LOW", 30s).empty());
  EXPECT_FALSE(modem->waitForLine("sent " + kFire2 + " Fire alarm LOW", 30s).empty());
  settle();
  EXPECT_EQ(modem->countOut("sent " + kFire1), 1u);
  EXPECT_EQ(modem->countOut("sent " + kFire2), 1u);
  EXPECT_EQ(modem->countOut("rejected "), 0u);
}

// A network that confirms each alarm after the text command's silence
// time-out (the product's 60 s of silence and 150 s bound shortened to
// 15 s and 30 s, and the network's 65 s to 20 s): each confirmation is
// still taken, and each recipient gets the alarm once.
TEST_F(RealModem, AlarmConfirmedAfterItsTimeOutIsSentOnce) {
  daemonEnv.push_back("PELVAD_TEST_NETWORK_BOUND_S=30");
  ASSERT_NO_FATAL_FAILURE(startServing({"--network-delay", "20000"}));
  fireAlarm();
  ASSERT_TRUE(daemon->waitCount("SENDING MESSAGE", 2, 90s, true));
  EXPECT_EQ(daemon->countErr("No result to the SMS sent within 15 s"), 2u);
  EXPECT_EQ(daemon->countErr("failed: trying again"), 0u);
  EXPECT_EQ(modem->countOut("sent " + kFire1 + " Fire alarm LOW"), 1u);
  EXPECT_EQ(modem->countOut("sent " + kFire2 + " Fire alarm LOW"), 1u);
}

TEST_F(RealModem, WrongPinIsEnteredOnceAndTheSimNeverAsksForItsPuk) {
  writeConf("simPin=9999\n");
  startSim();
  startModem({"--pin", "1234"});
  startDaemon();
  ASSERT_FALSE(modem->waitForLine("pin wrong ", 30s).empty());
  // Powered off and on, as a power cycle does: the SIM asks again.
  modem->send("reset");
  ASSERT_FALSE(modem->waitForLine("power-up").empty());
  // Every set-up attempt of the first series, each a power cycle apart:
  // each asks for the modem's identity.
  EXPECT_TRUE(modem->waitCount("at ATI", 6, 150s));
  settle(3s);
  EXPECT_EQ(modem->countOut("at AT+CPIN=\"9999\""), 1u);
  EXPECT_EQ(modem->countOut("pin wrong 2 left"), 1u);
  EXPECT_EQ(modem->countOut("pin wrong "), 1u) << "the SIM lost more than one attempt";
  EXPECT_EQ(modem->countOut("puk "), 0u);
  const std::string refused = daemon->waitForLine("refused the configured PIN", 1s, true);
  EXPECT_NE(refused.find(" ERROR "), std::string::npos) << refused;
  EXPECT_EQ(daemon->countErr("refused the configured PIN"), 1u);
  rulesServe(*sim);
}

// A SIM that takes 6 s to refuse the PIN (longer than the command's own
// time-out), then a reset of the modem and three restarts of the daemon:
// the wrong PIN reaches the SIM exactly once, and the SIM never nears its
// PUK; each restart says why the SIM is left alone.
TEST_F(RealModem, SlowSimRefusesTheWrongPinOnceOverAResetAndRestarts) {
  writeConf("simPin=9999\n");
  startSim();
  startModem({"--pin", "1234", "--pin-delay", "6000"});
  startDaemon();
  ASSERT_FALSE(modem->waitForLine("pin wrong ", 30s).empty());
  ASSERT_TRUE(daemon->waitCount("The SIM refused the configured PIN (incorrect password", 1, 30s, true));
  modem->send("reset");
  ASSERT_FALSE(modem->waitForLine("power-up").empty());
  ASSERT_TRUE(modem->waitCount("at AT+CCID", 2, 60s)) << "no set-up after the reset";
  for (int restart = 0; restart < 3; ++restart) {
    daemon->kill(SIGTERM);
    ASSERT_TRUE(daemon->wait(30s));
    startDaemon();
    ASSERT_TRUE(daemon->waitCount("The SIM refused the configured PIN before (ICCID", 1, 60s, true)) << restart;
  }
  settle(1s);
  EXPECT_EQ(modem->countOut("at AT+CPIN=\"9999\""), 1u);
  EXPECT_EQ(modem->countOut("pin wrong "), 1u) << "the SIM lost more than one attempt";
  EXPECT_EQ(modem->countOut("puk "), 0u);
  rulesServe(*sim);
}

// A SIM busy when the right PIN comes is waited out: the modem comes up.
TEST_F(RealModem, BusySimTakesTheRightPinOnceItIsFree) {
  writeConf("simPin=1234\n");
  startSim();
  startModem({"--pin", "1234"});
  modem->send("sim busy 3");
  ASSERT_FALSE(modem->waitForLine("sim busy 3").empty());
  startDaemon();
  ASSERT_TRUE(modemUp(90s));
  EXPECT_EQ(modem->countOut("pin ok"), 1u);
  EXPECT_EQ(modem->countOut("pin wrong"), 0u);
  EXPECT_EQ(daemon->countErr("refused the configured PIN"), 0u);
}

// A modem that powered up long before the daemon opened its line said its
// "RDY" to nobody: the daemon's start sets it up once and takes it for no
// reset.  The simulator keeps a modem's own boot times here.
TEST_F(RealModem, ModemPoweredUpBeforeTheDaemonIsNoReset) {
  startSim();
  startModem({"--boot", "800", "--ready-delay", "300"});
  ASSERT_FALSE(modem->waitForLine("creg 1", 10s).empty()) << "the modem did not register";
  // The time itself is what this scene judges: the modem has been up 5 s.
  std::this_thread::sleep_for(5s);
  startDaemon();
  ASSERT_TRUE(modemUp());
  ASSERT_TRUE(firstReadAnswered());
  EXPECT_EQ(daemon->countErr("was reset"), 0u) << daemon->waitForLine("was reset", 1s, true);
  EXPECT_EQ(daemon->countErr("setting it up again"), 0u);
  EXPECT_EQ(daemon->countErr("modem setup correctly"), 1u);
}

TEST_F(RealModem, InstantModemComesUpInAFewSeconds) {
  startSim();
  startModem();
  const auto start = std::chrono::steady_clock::now();
  startDaemon();
  ASSERT_TRUE(modemUp());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("bring-up on an instant modem: %.2f s\n", seconds);
  EXPECT_LT(seconds, 30.0 * timeFactor());
  // A bit-error rate of 99 (not known), as modem-sim reports by default,
  // fails nothing.
  EXPECT_GE(daemon->countErr("BER:99"), 1u);
}

}  // namespace
}  // namespace faults
