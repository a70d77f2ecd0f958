// SMS commands and alarm messages: the command word, the state text, the
// entry test, the switch command, QUERY, the message-list action stage and
// the send-request pass.  The object server and the modem are fakes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeGsmLink.h"
#include "IOpairs.h"
#include "LogCapture.h"
#include "SmsCommands.h"
#include "SmsOutbox.h"
#include "ManagerHarness.h"
#include "gsmIOpairs.h"
#include "gsmLink.h"
#include "gsmMessageInfo.h"

namespace {

using Sent = FakeGsmLink::Sent;

// The match is on the end of the text once trailing spaces, tabs and line breaks are gone, not on
// a whole word: "xQUERYON" ends in ON, and 156 x's followed by OFF still count as OFF. Whatever
// ends in neither OFF nor QUERY reads as ON, and that takes in lower case, a final full stop, the
// empty text and null.
TEST(GsmCommandWord, LastWordOfTheText) {
  // 156 + 3 makes 159 characters; the two below come to 997 + 3 and 995 + 5, so 1000 each. The
  // table keeps bare c_str() pointers into these strings, so they must be declared before it and
  // outlive the loop.
  const std::string long159 = std::string(156, 'x') + "OFF";
  // The whole text counts, however long: a cut one would obey a word that
  // the sender never ended on.
  const std::string long1000off = std::string(997, 'x') + "OFF";
  const std::string long1000query = std::string(995, 'x') + "QUERY";
  struct Case {
    const char* text;
    key want;
  } cases[] = {
      {"Pump 1 ON", ON},
      {"Pump 1 OFF", OFF},
      {"Pump 1 QUERY", Query},
      // What phones add after the word is not part of it.
      {"Pump 1 OFF ", OFF},
      {"Pump 1 QUERY \r\n", Query},
      {"Pump 1 OFF\n\n\t", OFF},
      {"Pump 1 off", ON},
      {"Pump 1 OFF.", ON},
      {"Pump 1", ON},
      {"", ON},
      {" \n", ON},
      {"N", ON},
      {"OFF", OFF},
      {"QUERY", Query},
      {"xQUERYON", ON},
      {long159.c_str(), OFF},
      {long1000off.c_str(), OFF},
      {long1000query.c_str(), Query},
      {nullptr, ON},
  };
  for (auto& c : cases) EXPECT_EQ(GSMIOmanager::get_onoff(c.text), c.want) << (c.text ? c.text : "(null)");
}

// States 1 and 0 have texts of their own, and other values fall back to "Default". The log word
// differs from the returned one there: state 2 returns "Default" but logs "state:UNKNOWN".
TEST(GsmStateText, ThreeTexts) {
  struct Case {
    uint8_t state;
    const char* text;
    // Null means that the call must log nothing at all, as for state 0.
    const char* logged;
  } cases[] = {{1, "HIGH", "state:HIGH"}, {0, "LOW", nullptr}, {2, "Default", "state:UNKNOWN"},
               {255, "Default", "state:UNKNOWN"}};
  cKlog logger("test");
  for (auto& c : cases) {
    // A fresh capture for each case, so that a line logged for state 1 cannot make the silent
    // state 0 fail.
    LogCapture log;
    EXPECT_STREQ(GSMIOmanager::get_state_string(c.state, &logger), c.text);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.contains(c.logged)) << int(c.state);
    } else {
      EXPECT_TRUE(log.messages().empty()) << int(c.state);
    }
  }
}

// A directory built in code, in list order.
struct EntrySpec {
  const char* label;
  const char* message;
  std::vector<std::string> numbers;
  uint8_t state = cgsmMessageInfo::kInitialState;
};

// Entries are built in the order of the specs and hung into a real list, so tests can pass list()
// wherever the code under test expects a directory. The object owns that list and frees it at the
// end of the scope; pointers from operator[] are good for no longer than that.
class Directory {
 public:
  explicit Directory(const std::vector<EntrySpec>& specs) {
    for (auto& s : specs) {
      auto* e = new cgsmMessageInfo();
      e->set_label(s.label);
      e->set_message(s.message);
      for (auto& n : s.numbers) e->add_number(n.c_str());
      e->set_state(s.state);
      // The list takes the raw pointer; the destructor's deleteGsmInfoList is the one place here
      // that gives the entries back.
      mList->insertBack(e);
    }
  }
  ~Directory() { deleteGsmInfoList(mList); }
  cEnumeratedList<cgsmMessageInfo>* list() { return mList; }
  // Labels may repeat, and the first entry in list order is returned. An unknown label gives null,
  // which the tests dereference unchecked, so they must ask for labels they have put in.
  cgsmMessageInfo* operator[](const std::string& label) {
    for (auto* n = mList->mHead; n != nullptr; n = n->mNext)
      if (label == n->mObject->get_label()) return n->mObject;
    return nullptr;
  }

 private:
  // The initialiser runs before the constructor's body, which already inserts into the list.
  cEnumeratedList<cgsmMessageInfo>* mList = new cEnumeratedList<cgsmMessageInfo>();
};

const char* kFire1 = "+15550100001";
const char* kFire2 = "+15550100002";
// The quotes are part of the value: listed numbers are bare, and the comparison wraps them in
// quotes, so a sender without its closing quote matches nothing.
const char* kPump = "\"+15550100003\"";  // as the modem reports the sender
const char* kValve = "\"+15550100004\"";

// Four rules, each for a different path: two smoke inputs joined by AND send the Fire alarm, Pump1
// drives a relay, Pump2 stands only in a nested trigger, and Valve is named twice in one rule.
// Changing a rule here affects several tests. The string is static because a reference to it is
// returned.
const std::string& commandRules() {
  static const std::string r = rulesDoc(R"(
  <connection>
    <trigger operation="AND">
      <detail dev_type="IO" io_label="Smoke1"/>
      <detail dev_type="IO" io_label="Smoke2"/>
    </trigger>
    <action><detail dev_type="GSM" io_label="Fire"/></action>
  </connection>
  <connection>
    <trigger operation="OR"><detail dev_type="IO" io_label="Pump1"/></trigger>
    <action><detail dev_type="IO" io_label="PumpRelay"/></action>
  </connection>
  <connection>
    <trigger operation="OR">
      <detail dev_type="IO" io_label="Door1"/>
      <trigger operation="AND"><detail dev_type="IO" io_label="Pump2"/><detail dev_type="IO" io_label="Door1"/></trigger>
    </trigger>
    <action><detail dev_type="IO" io_label="Siren"/></action>
  </connection>
  <connection>
    <trigger operation="OR">
      <detail dev_type="IO" io_label="Valve"/>
      <detail dev_type="IO" io_label="Valve"/>
    </trigger>
    <action><detail dev_type="GSM" io_label="Fire"/></action>
  </connection>
)");
  return r;
}

// Each test gets a manager on a fake object server, the same rules read a second time for the SMS
// commands, a directory of four entries, and separate recorders for alarms and replies.
class GsmCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    h.fake.addInput("Smoke1", 1, 3, 2, cObject::OBJ_STATUS_ALARM_CLEAR);
    h.fake.addInput("Smoke2", 1, 4, 2, cObject::OBJ_STATUS_ALARM_CLEAR);
    h.fake.addInput("Door1", 1, 1, 2, cObject::OBJ_STATUS_ALARM_CLEAR);
    h.fake.addOutput("Siren", 1, 10, 3, cObject::OBJ_IO_STATE_CLEAR, cObject::OBJ_IO_STATE_CLEAR);
    h.fake.addOutput("PumpRelay", 1, 11, 3, cObject::OBJ_IO_STATE_CLEAR, cObject::OBJ_IO_STATE_CLEAR);
    h.make(commandRules());
    h.registerAndRefresh();
    // Whatever starting up sent to the outputs is dropped, so that sets() shows just what the test
    // itself caused.
    h.fake.clearSent();
    // Read from the manager's own rule file, so the commands and the passes work on equal rules.
    // It has to follow make(), which is given those rules.
    rules = std::make_unique<cIOpairs>(h.m->getConfig().ioPairFile);
  }

  // The result is the number of directory entries that matched the sender and the text, not the
  // number of actions driven: an entry that no rule names still counts as 1.
  int sms(const char* sender, const char* text) {
    return commands().handle(sender, text, dir.list());
  }
  // The commands as the GSM handler holds them, on this test's rules and
  // senders (`with`: other rules).
  cSmsCommands commands(cIOpairs* with = nullptr) {
    // A new object on every call. What carries over from one SMS to the next in a test is the
    // entries' states, the fake's outputs and the two recorders.
    return cSmsCommands(h.m->actionStage(), with != nullptr ? with : rules.get(), &alarms, &replies, logger);
  }
  // The record is cumulative and in sending order, so a second command adds to the first one's
  // pair instead of replacing it.
  std::vector<std::pair<std::string, int>> sets() {
    std::vector<std::pair<std::string, int>> r;
    for (auto& s : h.fake.sent()) r.push_back({s.label, s.state});
    return r;
  }

  ManagerHarness h;
  std::unique_ptr<cIOpairs> rules;
  // Pump1 lists the pump's number second, behind one that does not match, so a comparison that
  // stopped at the first number would fail.
  Directory dir{{{"Fire", "Fire alarm", {kFire1, kFire2}},
                 {"Pump1", "Pump 1", {"+15550100009", "+15550100003"}},
                 {"Pump2", "Pump 2", {"+15550100003"}},
                 {"Valve", "Valve", {"+15550100004"}}}};
  // Two recorders on purpose: a reply sent down the alarm path, or the reverse, shows up in the
  // wrong one.
  RecordingSender alarms, replies;
  cKlog logger{"gsm_handler_tread"};
};

TEST_F(GsmCommands, OnAndOffDriveTheRulesThatNameTheEntry) {
  LogCapture log;
  EXPECT_EQ(sms(kPump, "Pump 1 ON"), 1);
  EXPECT_EQ(dir["Pump1"]->get_state(), 1);
  EXPECT_TRUE(log.contains("Labels match"));
  EXPECT_TRUE(log.contains("tempnum:|\"+15550100009\"| \t smsNum:|\"+15550100003\"|"));  // every number is compared
  EXPECT_TRUE(log.contains("Message said turn ON"));
  // The relay rests at 2 in this fixture, so ON drives it to 1, and OFF below drives it back to 2.
  EXPECT_EQ(sets(), (std::vector<std::pair<std::string, int>>{{"PumpRelay", 1}}));

  EXPECT_EQ(sms(kPump, "Pump 1 OFF"), 1);
  EXPECT_EQ(dir["Pump1"]->get_state(), 0);
  EXPECT_TRUE(log.contains("Message said turn OFF"));
  EXPECT_EQ(sets(), (std::vector<std::pair<std::string, int>>{{"PumpRelay", 1}, {"PumpRelay", 2}}));
  EXPECT_TRUE(alarms.sent.empty());
  EXPECT_TRUE(replies.sent.empty());
}

// An SMS counts when the sender equals a listed number in full and the text begins with the
// message text of that same entry. kValve with "Pump 1 ON" meets each half in a different entry
// and so gets 0.
TEST_F(GsmCommands, TheSenderAndThePrefixMustMatch) {
  struct Case {
    const char* sender;
    const char* text;
  } cases[] = {
      {"\"+15550100005\"", "Pump 1 OFF"},  // a number of no entry
      {"\"+1555010000\"", "Pump 1 ON"},    // a prefix of a listed number
      {"\"+15550100003", "Pump 1 ON"},
      {"", "Pump 1 ON"},
      {nullptr, nullptr},
      {kPump, "pump 1 ON"},  // case-sensitive
      {kPump, "Pump ON"},
      {kValve, "Pump 1 ON"},  // listed, but for another entry
  };
  for (auto& c : cases) {
    EXPECT_EQ(sms(c.sender, c.text), 0) << (c.sender ? c.sender : "(null)") << " " << (c.text ? c.text : "");
  }
  // Checked once after the loop, since no case may leave a trace: one wrong match among the eight
  // would show here.
  EXPECT_TRUE(h.fake.sent().empty());
  EXPECT_EQ(dir["Pump1"]->get_state(), cgsmMessageInfo::kInitialState);
  EXPECT_TRUE(alarms.sent.empty());
  EXPECT_TRUE(replies.sent.empty());
}

TEST_F(GsmCommands, OnlyDirectSubTermsCount) {
  // Pump2 is named only inside a nested trigger: nothing changes.
  EXPECT_EQ(sms(kPump, "Pump 2 ON"), 1);
  // The SMS was accepted, yet the entry's state stays, because the state changes only when a rule
  // names the entry directly under its trigger.
  EXPECT_EQ(dir["Pump2"]->get_state(), cgsmMessageInfo::kInitialState);
  EXPECT_TRUE(h.fake.sent().empty());
}

TEST_F(GsmCommands, GsmActionOfACommandSendsArmedEntriesOnce) {
  LogCapture log;
  // Valve is named twice in its rule: the action is driven twice, but the
  // Fire entry's alarm goes out once, to each number, and disarms it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(sms(kValve, "Valve ON"), 1);
  testing::internal::GetCapturedStdout();
  // One log line for each place where the rule names Valve, which proves that the second pass over
  // the action did happen and was held back by the entry's state.
  EXPECT_EQ(log.count("Message said turn ON"), 2u);
  // The text is the message, a space and the state word. That word is LOW although Fire had stood
  // at its initial state, which agrees with the 0 it is left at.
  EXPECT_EQ(alarms.sent, (std::vector<Sent>{{kFire1, "Fire alarm LOW"}, {kFire2, "Fire alarm LOW"}}));
  EXPECT_EQ(dir["Fire"]->get_state(), 0);
  // Fire is at 0 by now, so driving the action again adds no alarm; the count of two is still that
  // of the first command.
  EXPECT_EQ(sms(kValve, "Valve OFF"), 1);
  EXPECT_EQ(alarms.sent.size(), 2u);
}

TEST_F(GsmCommands, UnreadableRuleFileChangesNothing) {
  cIOpairs missing("/nonexistent.xml");
  // The entry itself matches, hence 1, but there is no rule to drive, so neither the state nor an
  // output moves.
  EXPECT_EQ(commands(&missing).handle(kPump, "Pump 1 ON", dir.list()), 1);
  EXPECT_EQ(dir["Pump1"]->get_state(), cgsmMessageInfo::kInitialState);
  EXPECT_TRUE(h.fake.sent().empty());
}

// The number has 16 characters, the most an entry accepts, and must come back complete and without
// the modem's quotes.
TEST_F(GsmCommands, QueryAnswersTheWholeSenderWithTheState) {
  Directory d{{{"Tank", "Tank level", {"+491511234567890"}}}};
  struct Case {
    uint8_t state;
    const char* reply;
  } cases[] = {{1, "Tank level STATE:HIGH"}, {0, "Tank level STATE:LOW"}, {2, "Tank level STATE:Default"}};
  for (auto& c : cases) {
    replies.sent.clear();
    d["Tank"]->set_state(c.state);
    EXPECT_EQ(commands().handle("\"+491511234567890\"", "Tank level QUERY", d.list()), 1);
    EXPECT_EQ(replies.sent, (std::vector<Sent>{{"+491511234567890", c.reply}}));
    // QUERY reads the state and must leave it as it was; ON and OFF are the words that write it.
    EXPECT_EQ(d["Tank"]->get_state(), c.state);
  }
  // The longest message texts the directory holds, in GSM 7-bit and in
  // Cyrillic (two bytes a character): the reply goes out whole, in parts.
  std::string cyrillic;
  for (int i = 0; i < 159; ++i) cyrillic += "\xd0\x96";  // "Ж", 318 bytes
  for (const std::string& message : {std::string(159, 'm'), cyrillic}) {
    d["Tank"]->set_message(message.c_str());
    replies.sent.clear();
    // Called directly, since handle() would want the long message repeated at the start of the
    // SMS. The state is still 2 from the last case above, hence "Default".
    commands().query(d["Tank"], "\"+491511234567890\"");
    ASSERT_EQ(replies.sent.size(), 1u);
    EXPECT_EQ(replies.sent[0].text, message + " STATE:Default");
  }
  EXPECT_TRUE(alarms.sent.empty());
}

// Both sides are brought to one form for the comparison, but the reply uses the number just as
// reported. With home country 262, whose prefix is 49, the national 015112345678 equals the listed
// +4915112345678, and the listed 0301234567 equals +49301234567.
TEST_F(GsmCommands, QueryAnswersTheSenderInTheFormItWasReported) {
  // The sender is never the entry's first number, nor written as listed.
  Directory d{{{"Tank", "Tank level", {"+4915111111111", "+4915112345678", "0301234567"}, 1}}};
  struct Case {
    const char* sender;
    phone::Reported type;
    const char* to;
  } cases[] = {
      {"\"+4915112345678\"", phone::Reported::International, "+4915112345678"},  // the second number
      {"\"015112345678\"", phone::Reported::National, "015112345678"},            // listed with "+"
      {"\"+49301234567\"", phone::Reported::International, "+49301234567"},       // listed nationally
  };
  // Kept in a variable because the home country is set on this object; another call of commands()
  // would return one without it.
  auto c = commands();
  c.setHomeCountry(phone::countryOfMcc(262));
  for (auto& k : cases) {
    replies.sent.clear();
    EXPECT_EQ(c.handle(k.sender, k.type, "Tank level QUERY", d.list()), 1) << k.sender;
    EXPECT_EQ(replies.sent, (std::vector<Sent>{{k.to, "Tank level STATE:HIGH"}})) << k.sender;
  }
}

TEST_F(GsmCommands, SeveralEntriesHandleOneSms) {
  // Replies follow list order. C has an empty message and its initial state, so its reply starts
  // with the space before "STATE".
  Directory d{{{"A", "Tank", {"+1555"}, 1}, {"B", "Tank", {"+1555"}, 0}, {"C", "", {"+1555"}}}};
  // The entry with the empty message text matches every SMS too.
  EXPECT_EQ(commands().handle("\"+1555\"", "Tank QUERY", d.list()), 3);
  EXPECT_EQ(replies.sent, (std::vector<Sent>{{"+1555", "Tank STATE:HIGH"}, {"+1555", "Tank STATE:LOW"},
                                             {"+1555", " STATE:Default"}}));
}

// ---- The message-list action stage

TEST_F(GsmCommands, AlarmGoesToEveryNumberOfArmedEntriesOnce) {
  // Three reasons to send or not: the first Fire entry is armed, the second has the right label
  // but state 0, and Other is armed under a label the action does not name.
  Directory d{{{"Fire", "Fire alarm", {kFire1, kFire2, "+15550100007"}, 1},
               {"Fire", "Second fire", {"+15550100008"}, 0},
               {"Other", "Other", {"+15550100009"}, 1}}};
  naxTrigger* action = leaf("Fire", false, naxTrigger::kTypeGSM);
  cSmsOutbox outbox;
  {
    GSMIOmanager::PassLock pass(*h.m);
    // This call just queues the messages in the outbox and disarms the entry; sending waits for
    // flush(), after the lock has been released.
    h.m->setActionState(GSMIOmanager::SET, action, d.list(), &outbox);
  }
  // Already 0 before anything is sent: queuing disarms, so a second pass ahead of the flush would
  // not queue the alarm again.
  EXPECT_EQ(d["Fire"]->get_state(), 0);
  testing::internal::CaptureStdout();
  RecordingSender to;
  outbox.flush(&to);
  std::string out = testing::internal::GetCapturedStdout();
  // Captured from the flush on, so these lines come from sending, not from the action stage. j
  // counts the entry's numbers from 0.
  EXPECT_EQ(out,
            "matching output lables\nsending sms to all numbers\n"
            "number:|+15550100001| \t message:|Fire alarm LOW|\t j:|0|\n"
            "number:|+15550100002| \t message:|Fire alarm LOW|\t j:|1|\n"
            "number:|+15550100007| \t message:|Fire alarm LOW|\t j:|2|\n");
  EXPECT_EQ(to.sent, (std::vector<Sent>{{kFire1, "Fire alarm LOW"},
                                        {kFire2, "Fire alarm LOW"},
                                        {"+15550100007", "Fire alarm LOW"}}));
  EXPECT_TRUE(outbox.empty());

  // Disarmed: nothing more, for SET or RESET, and nothing on standard output.
  {
    GSMIOmanager::PassLock pass(*h.m);
    h.m->setActionState(GSMIOmanager::SET, action, d.list(), &outbox);
    h.m->setActionState(GSMIOmanager::RESET, action, d.list(), &outbox);
  }
  EXPECT_TRUE(outbox.empty());
  delete action;
}

TEST_F(GsmCommands, AlarmTextGoesOutWholeHoweverLong) {
  // 150 Cyrillic characters are 300 bytes: the directory keeps them all
  // (it bounds characters, not bytes), and all go out with " LOW", in
  // three UCS2 parts, nothing cut before the split.
  std::string cyrillic;
  for (int i = 0; i < 150; ++i) cyrillic += "\xd0\x96";
  Directory d{{{"Fire", cyrillic.c_str(), {kFire1}, 1}}};
  const std::string kept = d["Fire"]->get_message();
  ASSERT_EQ(kept, cyrillic);
  naxTrigger* action = leaf("Fire", false, naxTrigger::kTypeGSM);
  cSmsOutbox outbox;
  {
    GSMIOmanager::PassLock pass(*h.m);
    h.m->setActionState(GSMIOmanager::SET, action, d.list(), &outbox);
  }
  RecordingSender to;
  testing::internal::CaptureStdout();
  outbox.flush(&to);
  testing::internal::GetCapturedStdout();
  // One record for the one number: the sender is given the unsplit text of 150 + 4 = 154
  // characters. At 67 characters in each linked UCS2 part, that makes the three parts.
  EXPECT_EQ(to.sent, (std::vector<Sent>{{kFire1, kept + " LOW"}}));
  delete action;
}

TEST_F(GsmCommands, WantedStateAndInversion) {
  struct Case {
    const char* what;
    GSMIOmanager::eTrigState state;
    // Inversion is applied first, and alarmOnReset is judged on the result. An inverted RESET
    // becomes SET and sends even with the flag false; an inverted SET becomes RESET and is then
    // held back by it. OFFLINE sends nothing even with the flag true.
    bool inverse, alarmOnReset;
    bool sends;
  } cases[] = {
      {"SET", GSMIOmanager::SET, false, true, true},
      {"RESET sends the same text", GSMIOmanager::RESET, false, true, true},
      {"RESET on the request path", GSMIOmanager::RESET, false, false, false},
      {"inverted RESET is SET", GSMIOmanager::RESET, true, false, true},
      {"inverted SET is RESET", GSMIOmanager::SET, true, false, false},
      {"OFFLINE", GSMIOmanager::OFFLINE, false, true, false},
  };
  for (auto& c : cases) {
    // Built anew for each case, since a case that sends leaves its entry at 0 and would silence
    // the ones after it.
    Directory d{{{"Fire", "Fire alarm", {kFire1}, 1}}};
    naxTrigger* action = leaf("Fire", false, naxTrigger::kTypeGSM);
    if (c.inverse) action->setOperation(naxTrigger::INVERSE);
    cSmsOutbox outbox;
    LogCapture log;
    {
      GSMIOmanager::PassLock pass(*h.m);
      h.m->setActionState(c.state, action, d.list(), &outbox, c.alarmOnReset);
    }
    RecordingSender to;
    testing::internal::CaptureStdout();
    outbox.flush(&to);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(to.sent.size(), c.sends ? 1u : 0u) << c.what;
    if (c.sends) {
      EXPECT_EQ(to.sent[0].text, "Fire alarm LOW") << c.what;
    }
    EXPECT_EQ(log.contains("This is an inverse"), c.inverse) << c.what;
    delete action;
  }
}

TEST_F(GsmCommands, OutputActionsAsInEveryPass) {
  h.fake.clearPorts();
  // Here the Siren rests at SET (1) instead of the fixture's CLEAR, and is currently at CLEAR (2).
  // The manager learns of it through update_lists() below.
  h.fake.addOutput("Siren", 1, 10, 3, cObject::OBJ_IO_STATE_SET, cObject::OBJ_IO_STATE_CLEAR);
  h.m->update_lists();
  cSmsOutbox outbox;
  naxTrigger* action = leaf("Siren");
  LogCapture log;
  {
    GSMIOmanager::PassLock pass(*h.m);
    // Resting state 1, current 2: SET wants 2, which it is.
    h.m->setActionState(GSMIOmanager::SET, action, dir.list(), &outbox);
    // An inverted action drives the other state.
    action->setOperation(naxTrigger::INVERSE);
    h.m->setActionState(GSMIOmanager::SET, action, dir.list(), &outbox);
  }
  EXPECT_TRUE(log.contains("Output Siren Already Good"));
  EXPECT_TRUE(log.contains("This is an inverse"));
  // One entry for two calls: the first found the output already at 2 and sent nothing, the
  // inverted one wanted 1.
  EXPECT_EQ(sets(), (std::vector<std::pair<std::string, int>>{{"Siren", 1}}));
  EXPECT_TRUE(outbox.empty());
  delete action;
}

// ---- The send-request pass

TEST_F(GsmCommands, RequestPassSendsWhileSetAndComesToRest) {
  h.m->set_sms(false);
  h.m->set_RequestSmsSend(false);
  // At rest: the Fire rule is RESET, nothing is sent.
  h.m->alarmPass(dir.list(), &alarms);
  // Fire is armed here, so the silence comes from the rule's RESET, which does not alarm on this
  // path.
  EXPECT_TRUE(alarms.sent.empty());
  EXPECT_EQ(dir["Fire"]->get_state(), cgsmMessageInfo::kInitialState);

  // The rule joins the two inputs with AND, so both must be in alarm; update_lists() then brings
  // the new states into the manager before the pass evaluates them.
  h.fake.setInputStatus("Smoke1", cObject::OBJ_STATUS_ALARM_SET);
  h.fake.setInputStatus("Smoke2", cObject::OBJ_STATUS_ALARM_SET);
  h.m->update_lists();
  testing::internal::CaptureStdout();
  h.m->alarmPass(dir.list(), &alarms);
  h.m->alarmPass(dir.list(), &alarms);  // still in alarm: nothing more
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(alarms.sent, (std::vector<Sent>{{kFire1, "Fire alarm LOW"}, {kFire2, "Fire alarm LOW"}}));
  // These passes queued no send request.
  EXPECT_FALSE(h.m->waitForWork(std::chrono::milliseconds(300)));
}

}  // namespace
