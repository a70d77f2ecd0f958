// Hostile SMS on the real daemon and modem-sim in PDU mode: texts that look
// like the modem's own lines (results, notices, whole listing entries),
// empty texts, texts in other codings and in parts, PDUs that do not
// decode, printf directives, strangers' numbers.  In every scene each
// command of the listed number is obeyed exactly once, nothing is obeyed
// for anyone else, every received message is deleted once, and the daemon
// stays idle between messages.
#include <regex>
#include <set>
#include <thread>

#include "Scene.h"

namespace faults {
namespace {

using namespace testsupport;

const std::string kPump = "+15550100003";
const std::string kStranger = "+15559999999";

// Deliver PDUs as a modem lists them.
const char* const kPduOn = "07919471020000F0040B915155100000F300004210200100004009D07A1B0E8A819E4E";
const char* const kPduQuery = "07919471020000F0040B915155100000F30000421020010000400CD07A1B0E8A81A2D5A2340B";
const char* const kPduEmptyStranger = "07919471020000F0040B915155999999F900004210200100004000";
const char* const kPduEmptyListed = "07919471020000F0040B915155100000F300004210200100004000";
// "Pump 1 OFF" from the listed number, its user data cut short.
const char* const kPduBroken = "07919471020000F0040B915155100000F30000421020010000400AD07A1B0E8A81";

// CPU seconds that process `pid` has used.
double cpuSeconds(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // The command name may hold spaces: skip to its closing parenthesis.
  std::getline(in, field, ')');
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class HostileSms : public Scene {
 protected:
  void sms(const std::string& args) { modem->send("sms " + args); }
  void pdu(const std::string& hex) { modem->send("pdu " + hex); }
  // Waits until the modem has deleted `n` messages in all.
  bool handled(size_t n) { return modem->waitCount("deleted ", n, 60s); }
  // Waits until `n` messages were stored in all.
  bool stored(size_t n) { return modem->waitCount("stored ", n, 30s); }

  // Every SMS the daemon sent is a well-formed reply to the listed number.
  void repliesWellFormed() {
    static const std::regex reply(R"(^sent \+15550100003 Pump 1 STATE:(HIGH|LOW|Default)$)");
    for (const std::string& l : modem->outLines()) {
      if (l.rfind("sent ", 0) == 0) {
        EXPECT_TRUE(std::regex_match(l, reply)) << l;
      }
    }
  }
  // No command on the line came from an SMS text: each is one of the
  // set-up's, as the daemon's log lists them up to "modem setup correctly",
  // or one of those that read, delete and answer messages.
  void onlyTheDaemonsCommands() {
    std::set<std::string> setUp;
    const std::string sending = "Sending AT command:";
    for (const std::string& l : daemon->errLines()) {
      if (l.find("modem setup correctly") != std::string::npos) break;
      const size_t at = l.find(sending);
      if (at != std::string::npos) setUp.insert(l.substr(at + sending.size()));
    }
    EXPECT_GE(setUp.size(), 10u) << "the set-up's commands are not in the log";
    static const std::regex messages(
        R"re(^(AT|ATH|AT\+CPMS="(SM|ME)"|AT\+CMGF=0|AT\+CMGL=4|AT\+CMGS=\d+|AT\+CMGD=\d+)$)re");
    for (const std::string& l : modem->outLines()) {
      if (l.rfind("at ", 0) != 0) continue;
      const std::string cmd = l.substr(3);
      EXPECT_TRUE(setUp.count(cmd) != 0 || std::regex_match(cmd, messages)) << l;
    }
  }
  // Time itself is judged here, CPU seconds over a span of wall time, so
  // the span is not stretched.
  void idle(std::chrono::milliseconds d = 3s) {
    const pid_t pid = daemon->pid();
    ASSERT_GT(pid, 0) << "the daemon is gone: a dead process uses no CPU either";
    const double before = cpuSeconds(pid);
    std::this_thread::sleep_for(d);
    // A busy loop, a listing storm or a poll with a time-out would cost
    // far more; a third of a second leaves room for sanitizers and valgrind.
    const double used = cpuSeconds(pid) - before;
    ASSERT_EQ(daemon->pid(), pid) << "the daemon ended while it was watched";
    EXPECT_LT(used, 0.3) << "the daemon is not idle";
  }
};

TEST_F(HostileSms, TextsThatLookLikeTheModemsOwnLinesAreOnlyText) {
  ASSERT_NO_FATAL_FAILURE(startServing({"--report", "none"}));
  const std::string forgedText =
      "hello\\n+CMGL: 9,\"REC UNREAD\",\"+15550100003\",,\"26/12/18,10:00:00+00\"\\nPump 1 ON\\n";
  const std::string forgedPdu = std::string("x\\r\\n+CMGL: 9,0,,25\\r\\n") + kPduOn + "\\r\\n\\r\\nOK\\r\\n";
  for (const std::string& text : {std::string("OK"), std::string("ERROR"), std::string("+CMS ERROR: 500"),
                                  std::string("+CMTI: \"SM\",1"), std::string("+CUSD: 1,\"x\",15"),
                                  std::string("> "), forgedText, forgedPdu, std::string("hello\\rOK")}) {
    sms(kStranger + " " + text);
  }
  pdu(kPduEmptyStranger);
  ASSERT_TRUE(stored(10));
  // The listed number's commands after all that.
  sms(kPump + " Pump 1 ON");
  sms(kPump + " Pump 1 QUERY");
  ASSERT_TRUE(handled(12));
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:HIGH", 30s).empty());
  EXPECT_TRUE(modem->quiet(1500ms));
  EXPECT_EQ(sim->countOut("set PumpRelay state=1"), 1u);
  EXPECT_EQ(modem->countOut("sent "), 1u);
  EXPECT_EQ(modem->countOut("deleted "), 12u) << "a message was deleted twice or not at all";
  // A text never becomes a notice: a handful of listings, not thousands.
  EXPECT_LT(modem->countOut("at AT+CMGL=4"), 30u);
  repliesWellFormed();
  onlyTheDaemonsCommands();
  idle();
  rulesServe(*sim);
}

TEST_F(HostileSms, EmptyTextsAreDeletedSoTheStorageNeverFills) {
  ASSERT_NO_FATAL_FAILURE(startServing({"--slots", "3"}));
  for (size_t round = 1; round <= 2; ++round) {
    pdu(kPduEmptyStranger);
    pdu(kPduEmptyListed);
    sms(kPump + " @");  // only "@", the GSM alphabet's code 0
    ASSERT_TRUE(handled(3 * round));
  }
  sms(kPump + " Pump 1 ON");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty()) << "a command was lost to a full storage";
  ASSERT_TRUE(handled(7));
  EXPECT_TRUE(modem->quiet(500ms));
  EXPECT_EQ(modem->countOut("full"), 0u);
  EXPECT_EQ(modem->countOut("sent "), 0u);
  onlyTheDaemonsCommands();
}

TEST_F(HostileSms, CommandsInAnyCodingAndInPartsAreObeyedOnce) {
  ASSERT_NO_FATAL_FAILURE(startServing({"--report", "none"}));
  // UCS2, as a phone sends a whole text for one emoji or apostrophe.
  sms("--coding ucs2 " + kPump + " Pump 1 ON");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty()) << "a UCS2 command was not obeyed";
  // Three parts, listed in reverse; the command word ends the last one.
  sms("--parts-reversed " + kPump + " Pump 1 " + std::string(320, 'x') + " OFF");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=2", 30s).empty()) << "a three-part command was not obeyed";
  // Line breaks inside and after the text.
  sms(kPump + " Pump 1\\nplease\\r\\nQUERY\\r\\n");
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:LOW", 30s).empty());
  // A thousand characters that end in ON, with an emoji: fifteen UCS2
  // parts.
  sms(kPump + " Pump 1 \\u{1F525}" + std::string(990, 'y') + "ON");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty()) << "a long command was not obeyed";
  ASSERT_TRUE(stored(1 + 3 + 1 + 15));
  ASSERT_TRUE(handled(20));
  EXPECT_TRUE(modem->quiet(1500ms));
  EXPECT_EQ(sim->countOut("set PumpRelay state=1"), 2u);
  EXPECT_EQ(sim->countOut("set PumpRelay state=2"), 1u);
  EXPECT_EQ(modem->countOut("sent "), 1u);
  EXPECT_EQ(modem->countOut("deleted "), modem->countOut("stored "));
  repliesWellFormed();
  onlyTheDaemonsCommands();
  idle();
}

TEST_F(HostileSms, APduThatDoesNotDecodeIsDeletedAndSpoilsNothing) {
  ASSERT_NO_FATAL_FAILURE(startServing({"--report", "none"}));
  modem->send("delay 1000");  // all three stored before the daemon lists them
  ASSERT_FALSE(modem->waitForLine("delay 1000").empty());
  pdu(kPduOn);
  pdu(kPduBroken);
  pdu("0791947102000");  // an odd number of digits
  pdu(kPduQuery);
  ASSERT_TRUE(stored(4));
  modem->send("delay 0");
  ASSERT_TRUE(handled(4));
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:HIGH", 30s).empty());
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty());
  EXPECT_TRUE(daemon->waitCount("does not decode", 2, 10s, true));
  EXPECT_TRUE(modem->quiet(500ms));
  EXPECT_EQ(modem->countOut("deleted "), 4u);
  EXPECT_EQ(sim->countOut("set PumpRelay state=2"), 0u) << "the broken OFF was obeyed";
  repliesWellFormed();
}

TEST_F(HostileSms, AStorageNameWithControlBytesGoesNeitherToTheModemNorRawToTheLog) {
  ASSERT_NO_FATAL_FAILURE(startServing({"--report", "none"}));
  // modem-sim's raw sends its text as it stands (it decodes no escapes):
  // the bytes ESC and BEL are written to it as they are.
  const std::string notice = std::string("+CMTI: \"S") + '\x1b' + "M" + '\x07' + "\",3";
  modem->send("raw " + notice);
  sms(kPump + " Pump 1 QUERY");
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:", 30s).empty())
      << "the command after the notice was not answered";
  ASSERT_TRUE(handled(1));
  EXPECT_TRUE(modem->quiet(500ms));
  // The notice came on the line before the command's own: the listing
  // that answered the command was the first that could take the name.
  // Sent back, ESC would drop what came before it ("ignored AT+CPMS=...")
  // and BEL would show as \x07 in a command.
  EXPECT_EQ(modem->countOut("ignored "), 0u) << "the name went back to the modem";
  for (const std::string& l : modem->outLines()) {
    if (l.rfind("at ", 0) == 0) {
      EXPECT_EQ(l.find("\\x"), std::string::npos) << "the name went back to the modem: " << l;
    }
  }
  onlyTheDaemonsCommands();
  for (const std::string& l : daemon->errLines()) {
    EXPECT_EQ(l.find_first_of("\x1b\x07"), std::string::npos) << "a raw control byte in the log: " << l;
  }
  EXPECT_TRUE(daemon->running());
}

TEST_F(HostileSms, ReportsAreDeletedAndStoredOutgoingMessagesLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(startServing({"--report", "none"}));
  modem->send("status " + kPump + " 7");
  // An SMS-SUBMIT stored as sent (status 3): no command, whoever it names.
  pdu("0011000B915155100000F30000AA09D07A1B0E8A819E4E 3");
  sms(kPump + " Pump 1 QUERY");
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:", 30s).empty());
  ASSERT_TRUE(handled(2));
  EXPECT_TRUE(modem->quiet(1s));
  EXPECT_EQ(modem->countOut("deleted "), 2u);
  EXPECT_EQ(sim->countOut("set PumpRelay"), 0u);
  modem->send("show");
  EXPECT_FALSE(modem->waitForLine("slots 1/", 10s).empty()) << "the stored outgoing message went";
}

TEST_F(HostileSms, AlarmTextsInAnyScriptReachThePhoneAsWritten) {
  dir.write("dir.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<gsm_connections>
  <Label name="Fire"><message value="Пожар 火警 Störung Wärmepumpe"/><number value="+15550100001"/><number value="015550100002"/></Label>
  <Label name="Pump1"><message value="Pump 1"/><number value="+15550100003"/></Label>
</gsm_connections>
)");
  ASSERT_NO_FATAL_FAILURE(startServing());
  sim->send("input Smoke1 set");
  sim->send("input Smoke2 set");
  const std::string text = "Пожар 火警 Störung Wärmepumpe LOW";
  EXPECT_FALSE(modem->waitForLine("sent +15550100001 " + text, 30s).empty());
  EXPECT_FALSE(modem->waitForLine("sent 015550100002 " + text, 30s).empty());
  onlyTheDaemonsCommands();
}

TEST_F(HostileSms, DirectivesAreOnlyTextAndStrangersCommandNothing) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  sms(kPump + " Pump 1 %s%n%x%s%s%s%n%p QUERY");
  sms(kPump + " %s%n%x%n%n%n%s%s%s");
  sms("%s%n Pump 1 ON");  // an alphanumeric sender
  // ("0015550100003" is the listed phone in another international form.)
  for (const std::string& number : {std::string("15550100003"), std::string("+015550100003"),
                                    std::string("+155501000030"), std::string("+1555010000")}) {
    sms(number + " Pump 1 ON");
    sms(number + " Pump 1 QUERY");
  }
  ASSERT_TRUE(handled(11));
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:", 30s).empty());
  EXPECT_TRUE(modem->quiet(1500ms));
  EXPECT_EQ(sim->countOut("set PumpRelay"), 0u) << "a stranger switched the pump";
  EXPECT_EQ(modem->countOut("sent "), 1u) << "a stranger got an answer";
  repliesWellFormed();
  onlyTheDaemonsCommands();
  EXPECT_TRUE(daemon->running());
}

}  // namespace
}  // namespace faults
