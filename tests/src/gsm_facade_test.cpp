// The GSM facade against the modem simulator on a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Command.h"
#include "GSM.h"
#include "LogCapture.h"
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
TEST_F(Facade, SetupWithAReadySimAnUnregisteredOperatorAndNoTextMode) {
  ASSERT_NO_FATAL_FAILURE(start({"--cops", "0,2,02620", "--fail", "AT+CMGF"}));
  EXPECT_TRUE(gsm.setupModem());
  EXPECT_FALSE(log.contains("Attempt"));
  EXPECT_TRUE(log.contains("Baud Rate set"));
  EXPECT_TRUE(log.contains("SIM card is ready"));
  EXPECT_TRUE(log.contains("SIM card status is READY"));
  EXPECT_EQ(log.count("No registered operator is detected"), 2u);
  EXPECT_TRUE(log.contains("Sms text mode error"));
  EXPECT_TRUE(log.contains("*****************Initialization summary*******************"));
  EXPECT_FALSE(log.contains("Error with modem setup"));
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

TEST_F(Facade, SetupWithAWrongPinTriesItOnce) {
  ASSERT_NO_FATAL_FAILURE(start({"--pin", "4817"}, "9999"));
  EXPECT_FALSE(gsm.setupModem());
  sim->drain(200ms);
  EXPECT_EQ(sim->countOut("at AT+CPIN=\"9999\""), 1u);
  EXPECT_TRUE(log.contains("Modem returned error"));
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

TEST_F(Facade, SendsAnSms) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  const std::string text(100, 'x');
  EXPECT_TRUE(gsm.sendSMS("+4917012345", text.c_str()));
  EXPECT_FALSE(sim->waitForLine("sent +4917012345 " + text).empty());
  EXPECT_EQ(sim->countOut("at AT+CSCS=\"GSM\""), 1u);
  EXPECT_TRUE(log.contains("SENDING MESSAGE"));
}

TEST_F(Facade, SendSmsStopsAtTheFirstFailingStep) {
  ASSERT_NO_FATAL_FAILURE(start({"--fail", "AT+CSCS"}));
  EXPECT_FALSE(gsm.sendSMS("+4917012345", "Pump 1 LOW"));
  EXPECT_FALSE(gsm.sendSMS(std::string(21, '1').c_str(), "Pump 1 LOW"));
  sim->drain(200ms);
  EXPECT_EQ(sim->countOut("at AT+CMGS"), 0u);
}

TEST_F(Facade, ReadsAndDeletesMessagesAnnouncedWhileIdle) {
  ASSERT_NO_FATAL_FAILURE(start({}, "1234", /*listen=*/false));
  sim->send("sms +4917011 Pump 1 ON");
  sim->send("sms +4917022 Pump 2 QUERY");
  ASSERT_FALSE(sim->waitForLine("stored 2").empty());
  gsm.subscribe(&events);  // events that came first wait for the listener
  auto got = events.waitFor(2);
  ASSERT_EQ(got.size(), 2u);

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
  EXPECT_EQ(events.count(), 2u);  // each event delivered once
}

TEST_F(Facade, ANoticeReachesTheListenerWhileACommandIsCurrent) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  sim->send("delay 3000");
  ASSERT_FALSE(sim->waitForLine("delay 3000").empty());  // in force before the listing is asked for
  auto read = std::async(std::launch::async, [this] { return gsm.readSms(); });
  ASSERT_FALSE(sim->waitForLine("at AT+CMGL").empty());
  sim->send("sms +4917033 Pump 3 OFF");
  auto got = events.waitFor(1);
  EXPECT_EQ(read.wait_for(0ms), std::future_status::timeout);  // the listing is still awaited
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(int(ModemEvent::SMS), std::string("1")));
  cEnumeratedList<Sms>* list = read.get();
  EXPECT_NE(list, nullptr);
  deleteSmsList(list);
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
