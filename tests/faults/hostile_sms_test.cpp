// Hostile SMS: printf directives, texts and numbers longer than any field,
// a listed number written another way, control characters inside a text.
// Nothing in a text is executed or used as a format, only a listed sender
// commands, and every reply is the directory's text with a state.
#include <regex>

#include "FaultScene.h"

namespace faults {
namespace {

const std::string kPump = "+15550100003";

class HostileSms : public Scene {
 protected:
  void SetUp() override {
    Scene::SetUp();
    startSim();
    startModem();
    startDaemon();
    ASSERT_TRUE(modemUp());
    ASSERT_TRUE(firstPass());
  }
  void sms(const std::string& number, const std::string& text) { modem->send("sms " + number + " " + text); }
  // Waits until the modem has deleted `n` messages in all.
  bool handled(size_t n) { return waitCount(*modem, "deleted ", n, 60s); }
  // Every SMS the daemon sent is a well-formed reply to the listed number.
  void repliesWellFormed() {
    static const std::regex reply(R"(^sent \+15550100003 Pump 1 STATE:(HIGH|LOW|Default)$)");
    for (const std::string& l : modem->outLines()) {
      if (l.rfind("sent ", 0) == 0) {
        EXPECT_TRUE(std::regex_match(l, reply)) << l;
      }
    }
  }
  // No command on the line came from an SMS text.
  void onlyTheDaemonsCommands() {
    static const std::regex own(
        R"(^at (AT\+IPR=115200|ATI|AT\+CSMINS\?|AT\+CPIN\?|AT\+CSQ|AT\+COPS\?|AT\+CMGF=1|AT\+CMGL="ALL"|)"
        R"(AT\+CSCS="GSM"|AT\+CMGS="\+15550100003"|AT\+CMGD=\d+)$)");
    for (const std::string& l : modem->outLines()) {
      if (l.rfind("at ", 0) == 0) {
        EXPECT_TRUE(std::regex_match(l, own)) << l;
      }
    }
  }
};

TEST_F(HostileSms, DirectivesAndOverlongTextsAreOnlyText) {
  sms(kPump, "Pump 1 %s%n%x%s%s%s%n%p QUERY");
  sms(kPump, "%s%n%x%n%n%n%s%s%s");
  sms("%s%n%x%n", "Pump 1 ON");
  sms(kPump, "Pump 1 " + std::string(600, '%') + "n QUERY");  // cut on the line: its end is lost
  sms(kPump, std::string(3000, 'Z'));
  ASSERT_TRUE(handled(5));
  sms(kPump, "Pump 1 QUERY");
  ASSERT_TRUE(handled(6));
  EXPECT_TRUE(waitCount(*modem, "sent ", 2, 30s));
  EXPECT_GE(daemon->countErr("Reply line longer than 255 bytes"), 1u);
  repliesWellFormed();
  onlyTheDaemonsCommands();
  rulesServe(*sim);
  EXPECT_TRUE(daemon->running());
}

TEST_F(HostileSms, OnlyTheListedNumberAsTheModemReportsItCommands) {
  for (const std::string& number :
       {std::string("0015550100003"), std::string("15550100003"), std::string("+015550100003"),
        std::string("+155501000030"), std::string("+1555010000"), std::string("+15550100003,"),
        std::string("+15550100003\\"), "+" + std::string(300, '5'), std::string("%s%n")}) {
    sms(number, "Pump 1 ON");
    sms(number, "Pump 1 QUERY");
  }
  ASSERT_TRUE(handled(18));
  sim->drain(1s);
  EXPECT_EQ(sim->countOut("set PumpRelay"), 0u) << "a stranger switched the pump";
  EXPECT_EQ(modem->countOut("sent "), 0u) << "a stranger got an answer";
  // The listed number itself, as the modem reports it.
  sms(kPump, "Pump 1 ON");
  EXPECT_FALSE(waitLine(*sim, "set PumpRelay state=1", 30s).empty());
  ASSERT_TRUE(handled(19));
  repliesWellFormed();
  onlyTheDaemonsCommands();
}

TEST_F(HostileSms, ControlCharactersInsideATextStayInIt) {
  // The simulator stores printable texts only, so these come as a listing
  // of its own, sent while the real one is held back.
  modem->send("delay 2000");
  ASSERT_FALSE(waitLine(*modem, "delay 2000").empty());
  modem->send("raw +CMTI: \"SM\",1");
  ASSERT_FALSE(waitLine(*modem, "at AT+CMGL", 30s).empty());
  const std::string header = "raw +CMGL: %d,\"REC UNREAD\",\"" + kPump + "\",\"\",\"26/12/18,10:00:00+00\"";
  auto entry = [&](int slot, const std::string& text) {
    std::string h = header;
    h.replace(h.find("%d"), 2, std::to_string(slot));
    modem->send(h);
    modem->send("raw " + text);
  };
  entry(1, "Pump 1 \x1b\x1aQUERY");               // ESC and Ctrl-Z: still a query
  entry(2, "Pump 1 ON\rAT+CMGD=1,4\rATD112;");  // CR: the rest is no command
  entry(3, "Pump 1 \x1a%n\x1b ON");
  modem->send("delay 0");
  EXPECT_FALSE(waitLine(*modem, "sent " + kPump + " Pump 1 STATE:", 60s).empty());
  EXPECT_FALSE(waitLine(*sim, "set PumpRelay state=1", 30s).empty());
  EXPECT_TRUE(waitCount(*modem, "at AT+CMGD=3", 1, 30s));
  modem->drain(1s);
  EXPECT_EQ(modem->countOut("cancelled"), 0u) << "an ESC reached the line";
  EXPECT_EQ(modem->countOut("sent "), 1u);
  repliesWellFormed();
  onlyTheDaemonsCommands();
  EXPECT_TRUE(daemon->running());
}

TEST_F(HostileSms, TextWithAFinalResultInsideLosesNoCommand) {
  // A stranger's text whose line break puts an "OK" on a line of its own
  // ends the daemon's listing early; the rest of the listing, marked read
  // by the modem, comes too late.  The command in it is obeyed later.
  modem->send("silent on");
  sms(kPump, "Pump 1 ON");  // stored, its notice lost
  modem->send("silent off");
  modem->send("delay 2000");
  ASSERT_FALSE(waitLine(*modem, "delay 2000").empty());
  modem->send("raw +CMTI: \"SM\",7");
  ASSERT_FALSE(waitLine(*modem, "at AT+CMGL", 30s).empty());
  modem->send("raw +CMGL: 7,\"REC UNREAD\",\"+15559999999\",\"\",\"26/12/18,10:00:00+00\"");
  modem->send("raw hello\rOK");  // CR: the line breaks there
  ASSERT_TRUE(waitCount(*modem, "at AT+CMGD=7", 1, 30s));
  modem->send("delay 0");
  sms(kPump, "Pump 1 QUERY");
  EXPECT_FALSE(waitLine(*sim, "set PumpRelay state=1", 60s).empty()) << "the listed command was lost";
  EXPECT_FALSE(waitLine(*modem, "sent " + kPump + " Pump 1 STATE:HIGH", 60s).empty());
  EXPECT_TRUE(waitCount(*modem, "deleted ", 2, 30s));
  modem->drain(1s);
  EXPECT_EQ(sim->countOut("set PumpRelay"), 1u);
  EXPECT_EQ(modem->countOut("sent "), 1u);
  repliesWellFormed();
}

}  // namespace
}  // namespace faults
