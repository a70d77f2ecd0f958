// The GSM facade against the modem simulator on a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Command.h"
#include "GSM.h"
#include "LogCapture.h"
#include "ModemEvent.h"
#include "Process.h"
#include "modem_test_support.h"

namespace {

using namespace std::chrono_literals;
using modemtest::EventRecorder;
using testsupport::Process;

// Standard input from /dev/null for the life of the object.
class NoStdin {
 public:
  NoStdin() : mSaved(dup(0)) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    close(null);
    clearerr(stdin);
  }
  ~NoStdin() {
    dup2(mSaved, 0);
    close(mSaved);
    clearerr(stdin);
  }

 private:
  int mSaved;
};

class Facade : public ::testing::Test {
 protected:
  // Starts modem-sim with `args` and brings the facade up on its device.
  void start(std::vector<std::string> args, const char* pin = "1234", bool listen = true) {
    args.insert(args.begin(), MODEM_SIM);
    sim = std::make_unique<Process>(args);
    std::string pty = sim->waitForLine("pty ");
    ASSERT_EQ(pty.rfind("pty ", 0), 0u) << "modem-sim did not start";
    ASSERT_FALSE(sim->waitForLine("ready").empty());
    ASSERT_TRUE(gsm.initialiseGsm(pty.substr(4).c_str(), pin));
    if (listen) gsm.subscribe(&events);
  }

  EventRecorder events;
  LogCapture log;
  std::unique_ptr<Process> sim;
  Gsm gsm;  // stopped before the simulator goes
};

// Full set-ups take over 3 s each (a fixed wait for the network), so each
// run checks several things at once.
TEST_F(Facade, SetupOfAModemAsItComesOutOfTheBox) {
  // Echo on, plain ERROR, no +CMTI until asked, a bit-error rate of 99,
  // and a numeric operator name.
  ASSERT_NO_FATAL_FAILURE(start({"--no-cnmi", "--cops", "0,2,02620"}));
  EXPECT_TRUE(gsm.setupModem());
  sim->drain(200ms);
  // Echo off comes first, so no later reply has an echo in it.
  std::vector<std::string> cmds;
  for (const std::string& l : sim->outLines()) {
    if (l.rfind("at ", 0) == 0) cmds.push_back(l.substr(3));
  }
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds.front(), "ATE0");
  for (const char* c : {"AT+CMEE=1", "AT+CNMI=2,1,0,0,0", "AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CMGF=0", "AT+CREG?"}) {
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), c), cmds.end()) << c;
  }
  EXPECT_FALSE(log.contains("Attempt"));
  EXPECT_TRUE(log.contains("SIM card status is READY"));
  EXPECT_TRUE(log.contains("Signal strength:"));
  EXPECT_EQ(log.count("No registered operator is detected"), 2u);
  EXPECT_TRUE(log.contains("Sms PDU mode enabled"));
  EXPECT_TRUE(log.contains("*****************Initialization summary*******************"));
  EXPECT_FALSE(log.contains("Error with modem setup"));
  // Notices are on now: a message stored is announced.
  sim->send("sms +4917011 Pump 1 ON");
  auto got = events.waitFor(1);
  ASSERT_FALSE(got.empty());
}

// A USB modem not enumerated yet: the failed open says why, and a later
// initialisation opens the device once it is there.
TEST_F(Facade, ADeviceThatDidNotOpenIsOpenedByALaterInitialisation) {
  EXPECT_FALSE(gsm.initialiseGsm("/nonexistent/ttyUSB2", "1234"));
  EXPECT_EQ(gsm.openError(), ENOENT);
  ASSERT_NO_FATAL_FAILURE(start({}));
  sim->send("sms +4917011 Pump 1 ON");
  EXPECT_FALSE(events.waitFor(1).empty());
}

TEST_F(Facade, SetupWaitsForTheNetworkAndFailsWithoutIt) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  sim->send("creg 2");
  ASSERT_FALSE(sim->waitForLine("creg").empty());
  gsm.setRegistrationWait(1s);
  EXPECT_FALSE(gsm.setupModem());
  EXPECT_TRUE(log.contains("Modem not registered on a network"));
  EXPECT_TRUE(log.contains("Error with modem setup"));
  // Registered while set-up waits: it succeeds.
  gsm.setRegistrationWait(20s);
  auto setup = std::async(std::launch::async, [this] { return gsm.setupModem(); });
  ASSERT_FALSE(sim->waitForLine("at AT+CREG?").empty());
  sim->send("creg 5");
  EXPECT_TRUE(setup.get());
}

TEST_F(Facade, SetupEntersThePinAndFailsWithoutSignal) {
  ASSERT_NO_FATAL_FAILURE(start({"--pin", "4817", "--csq", "99,99"}, "4817"));
  EXPECT_FALSE(gsm.setupModem());
  EXPECT_TRUE(log.contains("Attempt 1 "));
  EXPECT_TRUE(log.contains("Pin entered successfully"));
  EXPECT_TRUE(log.contains("SIM card status is READY"));
  EXPECT_TRUE(log.contains("Could not obtain signal strength"));
  EXPECT_TRUE(log.contains("Net operator:\"SimNet\" "));
  EXPECT_TRUE(log.contains("Error with modem setup"));
  EXPECT_FALSE(log.contains("4817"));
}

TEST_F(Facade, AWrongPinIsEnteredOnceWhateverTheSetUpsThatFollow) {
  ASSERT_NO_FATAL_FAILURE(start({"--pin", "4817"}, "9999"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(gsm.setupModem());
  sim->drain(200ms);
  EXPECT_EQ(sim->countOut("at AT+CPIN=\"9999\""), 1u);
  EXPECT_EQ(sim->countOut("pin wrong 2 left"), 1u);
  EXPECT_EQ(sim->countOut("pin wrong 1 left"), 0u);  // the SIM never nears its PUK
  EXPECT_EQ(log.count("The SIM refused the configured PIN"), 1u);
  EXPECT_TRUE(log.contains("(incorrect password)"));
  EXPECT_FALSE(log.contains("Pin entered successfully"));
  EXPECT_FALSE(log.contains("SIM card status is READY"));
  EXPECT_FALSE(log.contains("9999"));
}

TEST_F(Facade, SetupNeedingThePukWithNothingOnStandardInputSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(start({"--puk", "12345678"}));
  NoStdin noStdin;
  EXPECT_FALSE(gsm.setupModem());
  EXPECT_TRUE(log.contains("SIM card needs its PUK"));
  sim->drain(200ms);
  EXPECT_EQ(sim->countOut("at AT+CPIN=\""), 0u);
  EXPECT_FALSE(log.contains("Puk and new pin entered successfully"));
}

TEST_F(Facade, SetupWithAModemWithoutTheSimInsertedQuery) {
  ASSERT_NO_FATAL_FAILURE(start({"--no-csmins"}));
  EXPECT_TRUE(gsm.setupModem());
  EXPECT_FALSE(log.contains("SIM card is NOT inserted"));
  EXPECT_TRUE(log.contains("SIM card is inserted"));
}

TEST_F(Facade, SendsAnSmsInTheCodingItsTextNeedsAndInParts) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  const std::string text(100, 'x');
  EXPECT_TRUE(gsm.sendSMS("+4917012345", text.c_str()));
  EXPECT_FALSE(sim->waitForLine("sent +4917012345 " + text).empty());
  EXPECT_TRUE(gsm.sendSMS("017012345", "St\u00f6rung W\u00e4rmepumpe @ 5\u20ac LOW"));
  EXPECT_FALSE(sim->waitForLine("sent 017012345 St\u00f6rung W\u00e4rmepumpe @ 5\u20ac LOW").empty());
  EXPECT_TRUE(gsm.sendSMS("+4917012345", "\u041f\u043e\u0436\u0430\u0440 \u706b\u8b66 LOW"));
  EXPECT_FALSE(sim->waitForLine("sent +4917012345 \u041f\u043e\u0436\u0430\u0440 \u706b\u8b66 LOW").empty());
  std::string longText;
  for (int i = 0; i < 40; ++i) longText += "Pump " + std::to_string(i) + " ";
  EXPECT_TRUE(gsm.sendSMS("+4917012345", longText.c_str()));
  EXPECT_FALSE(sim->waitForLine("sent-whole +4917012345 " + longText).empty());
  sim->drain(200ms);
  EXPECT_EQ(sim->countOut("at AT+CSCS"), 0u);  // no character set in PDU mode
  EXPECT_EQ(sim->countOut("rejected"), 0u);
  EXPECT_TRUE(log.contains("SENDING MESSAGE"));
}

TEST_F(Facade, SendSmsStopsAtTheFirstFailingStep) {
  ASSERT_NO_FATAL_FAILURE(start({"--fail", "AT+CMGF"}));
  EXPECT_FALSE(gsm.sendSMS("+4917012345", "Pump 1 LOW"));
  EXPECT_FALSE(gsm.sendSMS("+49 170 12345", "Pump 1 LOW"));
  EXPECT_TRUE(log.contains("SMS to +49 170 12345 refused"));
  EXPECT_FALSE(gsm.sendSMS(std::string(21, '1').c_str(), "Pump 1 LOW"));
  sim->drain(200ms);
  EXPECT_EQ(sim->countOut("at AT+CMGS"), 0u);
}

TEST_F(Facade, ReadsAndDeletesMessagesAnnouncedWhileIdle) {
  ASSERT_NO_FATAL_FAILURE(start({}, "1234", /*listen=*/false));
  sim->send("sms +4917011 Pump 1 ON");
  sim->send("sms --coding ucs2 +4917022 Pump 2 QUERY");
  ASSERT_FALSE(sim->waitForLine("stored 2").empty());
  gsm.subscribe(&events);  // events that came first wait for the listener
  ASSERT_TRUE(events.waitForId("2"));

  cEnumeratedList<Sms>* list = gsm.readSms();
  ASSERT_NE(list, nullptr);
  Sms* s = list->first();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->getId(), "2");
  EXPECT_STREQ(s->getNumber(), "\"+4917022\"");
  EXPECT_STREQ(s->getMessage(), "Pump 2 QUERY");
  EXPECT_FALSE(s->getRead());
  s = list->getNext();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->getMessage(), "Pump 1 ON");
  EXPECT_EQ(list->getNext(), nullptr);
  deleteSmsList(list);  // the caller's alone

  list = gsm.readSms();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->first()->getRead());
  deleteSmsList(list);

  EXPECT_TRUE(gsm.deleteSms(1));
  EXPECT_FALSE(sim->waitForLine("deleted 1").empty());
  EXPECT_TRUE(log.contains("Message 1 deleted"));
  EXPECT_FALSE(gsm.deleteSms(7));
  EXPECT_TRUE(log.contains("Message 7 deleting error"));
  EXPECT_EQ(events.countId("1"), 1u);  // each event delivered once
  EXPECT_EQ(events.countId("2"), 1u);
}

// Events that wait longer than the facade keeps them: the newest are kept,
// and a new-message notice among the dropped ones still reaches the
// listener, as one event without an index (the listener's read lists the
// whole storage, so the message is read all the same).  One log line for
// the burst.
TEST_F(Facade, AnOverflowOfWaitingEventsStillLeadsToTheMessageBeingRead) {
  // A stored message whose notice the facade is handed below, oldest of all.
  ASSERT_NO_FATAL_FAILURE(start({"--no-cnmi"}, "1234", /*listen=*/false));
  sim->send("sms +4917011 Pump 1 ON");
  ASSERT_FALSE(sim->waitForLine("stored 1").empty());
  auto* notice = new SmsEvent();
  notice->setSmsId("1");
  gsm.iInsertEvent(notice);
  const int extra = 40;
  for (int i = 0; i < Gsm::kMaxPendingEvents + extra; ++i) {
    auto* usd = new USDEvent();
    usd->setUsdCode(("\"reply " + std::to_string(i) + "\"").c_str());
    gsm.iInsertEvent(usd);
  }
  EXPECT_EQ(log.count("Modem events not delivered"), 1u);

  gsm.subscribe(&events);
  const auto got = events.waitFor(Gsm::kMaxPendingEvents + 1);
  // The line may add a notice of its own at any moment, before, amid or
  // after the burst (modem-sim's "RDY" as it starts reads as a reset, an
  // index-less new-message event): the kept events are the newest, and an
  // index-less new-message event follows the last of them.
  ASSERT_GE(got.size(), static_cast<size_t>(Gsm::kMaxPendingEvents + 1));
  std::vector<std::string> usd;
  size_t lastUsd = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].first != ModemEvent::USD) continue;
    usd.push_back(got[i].second);
    lastUsd = i;
  }
  // The kept ones: the newest 64 events, of which the line's own notice
  // may be one.
  ASSERT_LE(usd.size(), static_cast<size_t>(Gsm::kMaxPendingEvents));
  ASSERT_GE(usd.size(), static_cast<size_t>(Gsm::kMaxPendingEvents - 1));
  EXPECT_EQ(usd.front(), "\"reply " + std::to_string(Gsm::kMaxPendingEvents + extra - 1) + "\"");
  const auto after = std::find(got.begin() + static_cast<long>(lastUsd) + 1, got.end(),
                               std::make_pair(static_cast<int>(ModemEvent::SMS), std::string()));
  EXPECT_NE(after, got.end()) << "no new-message event after the kept ones";
  EXPECT_EQ(events.countId("1"), 0u);  // the notice itself was dropped

  cEnumeratedList<Sms>* list = gsm.readSms();
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->first(), nullptr);
  EXPECT_STREQ(list->first()->getMessage(), "Pump 1 ON");
  deleteSmsList(list);

  // Delivered: the next event is counted afresh, neither dropped nor logged.
  auto* next = new SmsEvent();
  next->setSmsId("2");
  gsm.iInsertEvent(next);
  EXPECT_TRUE(events.waitForId("2"));
  EXPECT_EQ(log.count("Modem events not delivered"), 1u);
}

TEST_F(Facade, AMessageAnnouncedInAnotherStorageIsReadAndDeletedThere) {
  // A message stored in ME before set-up chose SM for everything.
  ASSERT_NO_FATAL_FAILURE(start({"--storage", "ME"}));
  sim->send("sms +4917011 Pump 1 ON");
  ASSERT_TRUE(events.waitForId("1"));
  ASSERT_TRUE(gsm.setupModem());
  cEnumeratedList<Sms>* list = gsm.readSms();
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->first(), nullptr);
  EXPECT_STREQ(list->first()->getMessage(), "Pump 1 ON");
  EXPECT_EQ(list->first()->getMemory(), "ME");
  deleteSmsList(list);
  EXPECT_TRUE(gsm.deleteSms(1, "ME"));
  EXPECT_FALSE(sim->waitForLine("deleted 1").empty());
}

TEST_F(Facade, ANoticeReachesTheListenerWhileACommandIsCurrent) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  sim->send("delay 3000");
  ASSERT_FALSE(sim->waitForLine("delay 3000").empty());  // in force before the listing is asked for
  auto read = std::async(std::launch::async, [this] { return gsm.readSms(); });
  ASSERT_FALSE(sim->waitForLine("at AT+CMGL").empty());
  sim->send("sms +4917033 Pump 3 OFF");
  ASSERT_TRUE(events.waitForId("1"));
  EXPECT_EQ(read.wait_for(0ms), std::future_status::timeout);  // the listing is still awaited
  cEnumeratedList<Sms>* list = read.get();
  EXPECT_NE(list, nullptr);
  deleteSmsList(list);
}

TEST_F(Facade, AbortEndsTheCommandInProgressAndRefusesTheRest) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  sim->send("delay 20000");
  ASSERT_FALSE(sim->waitForLine("delay 20000").empty());
  auto t0 = std::chrono::steady_clock::now();
  auto send = std::async(std::launch::async, [this] { return gsm.sendSMS("+4917012345", "Pump 1 LOW"); });
  ASSERT_FALSE(sim->waitForLine("at AT+CMGF=0").empty());
  gsm.abort();
  ASSERT_EQ(send.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(send.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(gsm.setupModem());  // at once: nothing is sent any more
  EXPECT_EQ(gsm.readSms(), nullptr);
  sim->drain(200ms);
  EXPECT_EQ(sim->countOut("at AT+CMGS"), 0u);
}

TEST_F(Facade, CountsConsecutiveTimeoutsForAWatchdog) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  sim->send("silent on");
  sim->drain(100ms);
  EXPECT_FALSE(gsm.deleteSms(1));
  EXPECT_FALSE(gsm.deleteSms(2));
  EXPECT_EQ(gsm.consecutiveTimeouts(), 2u);
  EXPECT_TRUE(log.contains("Command timed out"));
  sim->send("silent off");
  sim->drain(100ms);
  EXPECT_FALSE(gsm.deleteSms(1));  // an empty slot: answered with an error
  EXPECT_EQ(gsm.consecutiveTimeouts(), 0u);
}

}  // namespace
