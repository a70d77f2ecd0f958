// The executor and its receiver against a scripted modem on the master side
// of a real pseudo-terminal.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CmdHandler.h"
#include "Command.h"
#include "GSM.h"
#include "LogCapture.h"
#include "Modem.h"
#include "SmsPdu.h"
#include "Process.h"
#include "TempDir.h"
#include "modem_test_support.h"
#include "serialDriver.h"

namespace {

using namespace std::chrono_literals;
using testsupport::scaled;
using modemtest::EventRecorder;
using modemtest::PtyPeer;

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A command with a one-second silence time-out, to keep time-out tests short.
class QuickCmd : public Command {
 public:
  QuickCmd() : Command(nullptr) { tout = 1; }
};

class Executor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The facade's event side alone: its port does not exist.
    ASSERT_FALSE(gsm.initialiseGsm("/nonexistent/modem", ""));
    gsm.subscribe(&events);
    link = dir.file("modem");
    ASSERT_EQ(symlink(peer.device().c_str(), link.c_str()), 0);
    serial = new serialDriver(link.c_str());
    ASSERT_TRUE(serial->getPortOpen());
    handler = new CmdHandler(serial);
    notices = new Command(&modem);
    handler->setNoticeHandler(notices);
    handler->init(handler);
  }
  void TearDown() override {
    delete handler;
    delete notices;
    delete serial;
  }

  std::future<void> start(Command& cmd) {
    return std::async(std::launch::async, [this, &cmd] { handler->execute(&cmd); });
  }

  EventRecorder events;
  Gsm gsm;
  Modem modem{&gsm};
  PtyPeer peer;
  TempDir dir;
  std::string link;
  serialDriver* serial = nullptr;
  CmdHandler* handler = nullptr;
  Command* notices = nullptr;
};

TEST_F(Executor, CompletesOnTheFinalResultOnly) {
  struct Case {
    const char* name;
    bool echo;
    std::vector<std::string> chunks;  // written 200 ms apart
    int errStat;
    Pinstat::ePinStat state;
  } cases[] = {
      {"ok", false, {"\r\n+CPIN: READY\r\n\r\nOK\r\n"}, ErrStat::OK, Pinstat::READY},
      {"late ok", false, {"\r\n+CPIN: SIM PIN\r\n", "\r\nOK\r\n"}, ErrStat::OK, Pinstat::SIM_PIN},
      {"echo", true, {"\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n"}, ErrStat::OK, Pinstat::SIM_PUK},
      {"cme error", false, {"\r\n+CME ERROR: 10\r\n"}, ErrStat::MDMERR, Pinstat::UNKNOWN},
      {"error", true, {"\r\nERROR\r\n"}, ErrStat::MDMERR, Pinstat::UNKNOWN},
  };
  for (Case& c : cases) {
    CmdPinStat cmd(&modem);
    auto done = start(cmd);
    std::string sent = peer.readCommand();
    EXPECT_EQ(sent, "AT+CPIN?\r") << c.name;
    if (c.echo) peer.write(sent);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      if (i > 0) {
        // Still waiting for its final result.
        EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << c.name;
      }
      peer.write(c.chunks[i]);
    }
    ASSERT_EQ(done.wait_for(scaled(5s)), std::future_status::ready) << c.name;
    EXPECT_EQ(cmd.getErrStat(), c.errStat) << c.name;
    EXPECT_EQ(cmd.getPinStat(), c.state) << c.name;
    EXPECT_EQ(handler->getCurrCmd(), nullptr);
  }
}

TEST_F(Executor, SilenceEndsACommandAsTimeout) {
  CmdSMSPduMode cmd(&modem);
  auto t0 = std::chrono::steady_clock::now();
  auto done = start(cmd);
  EXPECT_EQ(peer.readCommand(), "AT+CMGF=0\r");
  ASSERT_EQ(done.wait_for(scaled(10s)), std::future_status::ready);
  EXPECT_EQ(cmd.getErrStat(), ErrStat::TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
}

// A reply that comes after its command timed out, of each kind: the next
// command goes out only once the line is back in step, and reads its own.
TEST_F(Executor, ALateReplyOfEachKindIsNeverCreditedToTheNextCommand) {
  struct Case {
    const char* kind;
    std::string late;
  } cases[] = {
      {"final result", "\r\nERROR\r\n"},
      {"data line", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
      {"prompt", "\r\n> "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    QuickCmd first;
    auto done = start(first);
    EXPECT_EQ(peer.readCommand(), "AT\r");
    ASSERT_EQ(done.wait_for(scaled(5s)), std::future_status::ready);
    EXPECT_EQ(first.getErrStat(), ErrStat::TIMEOUT);
    peer.write(c.late);

    CmdPinStat next(&modem);
    done = start(next);
    // ESC ends a prompt the late reply may have opened; then a probe.
    EXPECT_EQ(peer.readCommand(), "\x1b" "AT\r");
    peer.write("\r\nOK\r\n");
    EXPECT_EQ(peer.readCommand(), "AT+CPIN?\r");
    peer.write("\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
    ASSERT_EQ(done.wait_for(scaled(5s)), std::future_status::ready);
    EXPECT_EQ(next.getErrStat(), ErrStat::OK);
    EXPECT_EQ(next.getPinStat(), Pinstat::SIM_PIN);

    // In step again: the command after goes out at once.
    CmdPinStat third(&modem);
    done = start(third);
    EXPECT_EQ(peer.readCommand(), "AT+CPIN?\r");
    peer.write("\r\n+CME ERROR: 10\r\n");
    ASSERT_EQ(done.wait_for(scaled(5s)), std::future_status::ready);
    EXPECT_EQ(third.getErrStat(), ErrStat::MDMERR);
  }
}

TEST_F(Executor, EchoAndNoticesNeverBecomeAReply) {
  CmdMdmID id(&modem);
  auto done = start(id);
  std::string sent = peer.readCommand();
  EXPECT_EQ(sent, "ATI\r");
  peer.write(sent + "\r\nCall Ready\r\nRING\r\n\r\n+CLIP: \"+4917011\",145\r\nSIM800 R14.18\r\n\r\nOK\r\n");
  ASSERT_EQ(done.wait_for(scaled(5s)), std::future_status::ready);
  EXPECT_STREQ(id.getID(), "SIM800 R14.18");
  EXPECT_TRUE(modem.takeCall());
  EXPECT_FALSE(modem.takeCall());  // taken once
}

TEST_F(Executor, ChatterWithoutAFinalResultCannotHoldACommand) {
  QuickCmd cmd;
  auto done = start(cmd);
  EXPECT_EQ(peer.readCommand(), "AT\r");
  // A line every 300 ms for up to 30 s: the silence time-out never runs out.
  // The pace is judged (it must stay within the silence time-out), so it
  // is not stretched on a slow build.
  bool returned = false;
  for (int i = 0; i < 100 && !returned; ++i) {
    peer.write("+CSQ: 10,0\r\n");
    returned = done.wait_for(300ms) == std::future_status::ready;
  }
  EXPECT_TRUE(returned);
  EXPECT_EQ(cmd.getErrStat(), ErrStat::TIMEOUT);
}

TEST_F(Executor, SmsSubmitCompletesOnThePromptAndThePduOnItsFinalResult) {
  const char* pdu = "0001000B919471101010F000000AD07A1B0E8A819E4E";
  for (bool echo : {false, true}) {
    CmdSMSSubmit number(&modem, 22);
    auto done = start(number);
    std::string sent = peer.readCommand();
    EXPECT_EQ(sent, "AT+CMGS=22\r");
    if (echo) peer.write(sent);
    peer.write("\r\n> ");
    ASSERT_EQ(done.wait_for(scaled(5s)), std::future_status::ready);
    EXPECT_EQ(number.getErrStat(), ErrStat::OK) << echo;

    CmdArbCmd text(&modem, pdu);
    done = start(text);
    sent = peer.readCommand();
    EXPECT_EQ(sent, std::string(pdu) + "\x1a");
    if (echo) peer.write(std::string(pdu) + "\x1a");
    peer.write("\r\n+CMGS: 7\r\n");
    EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);  // "+CMGS" is no final result
    peer.write("\r\nOK\r\n");
    ASSERT_EQ(done.wait_for(scaled(5s)), std::future_status::ready);
    EXPECT_EQ(text.getErrStat(), ErrStat::OK) << echo;
  }
}

TEST_F(Executor, NoticesBecomeEventsWhicheverCommandIsCurrentAndWhenNoneIs) {
  CmdReadSms list(&modem);
  auto done = start(list);
  EXPECT_EQ(peer.readCommand(), "AT+CMGL=4\r");
  peer.write(
      "\r\n+CMGL: 1,0,,25\r\n"
      "+CMTI: \"SM\",4\r\n"
      "07919471020000F0040791947110F100004210200100004009D07A1B0E8A819E4E\r\n"
      "+CUSD: 0,\"Balance 5\",15\r\n"
      "+CMGL: 2,0,,25\r\n"
      "07919471020000F0040791947120F200004210200100004009CF25888E0EBBD773\r\n\r\nOK\r\n");
  ASSERT_EQ(done.wait_for(scaled(5s)), std::future_status::ready);
  EXPECT_EQ(list.getErrStat(), ErrStat::OK);
  cEnumeratedList<Sms>* sms = list.takeSmsList();
  ASSERT_NE(sms->first(), nullptr);
  EXPECT_STREQ(sms->first()->getMessage(), "OK thanks");
  EXPECT_STREQ(sms->getNext()->getMessage(), "Pump 1 ON");
  deleteSmsList(sms);

  // A command whose own handler reads no notice.
  CmdSMSPduMode mode(&modem);
  done = start(mode);
  EXPECT_EQ(peer.readCommand(), "AT+CMGF=0\r");
  peer.write("\r\n+CMTI: \"SM\",6\r\n\r\nOK\r\n");
  ASSERT_EQ(done.wait_for(scaled(5s)), std::future_status::ready);
  EXPECT_EQ(mode.getErrStat(), ErrStat::OK);

  // No command at all.
  peer.write("\r\n+CMTI: \"SM\",8\r\n");
  auto got = events.waitFor(4);
  // One delivery pass hands its events newest first; the order across
  // passes depends on timing, so compare as a set.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{ModemEvent::SMS, "4"},
                                                            {ModemEvent::SMS, "6"},
                                                            {ModemEvent::SMS, "8"},
                                                            {ModemEvent::USD, "\"Balance 5\""}}));
}

// A modem that hands status reports over on the line (AT+CNMI ds 1) may do
// so in the middle of a listing: the report's PDU is the report's, never
// a listed message, and the listing goes on whole.
TEST_F(Executor, AReportHandedOverOnTheLineIsNeverPartOfAListing) {
  const std::string report = smspdu::encodeStatusReport("+4917011", 42, 0x43, "");
  ASSERT_FALSE(report.empty());
  CmdReadSms list(&modem);
  auto done = start(list);
  EXPECT_EQ(peer.readCommand(), "AT+CMGL=4\r");
  peer.write(
      "\r\n+CMGL: 1,0,,25\r\n"
      "\r\n+CDS: 26\r\n" + report + "\r\n"
      "07919471020000F0040791947110F100004210200100004009D07A1B0E8A819E4E\r\n"
      "+CMGL: 2,0,,25\r\n"
      "07919471020000F0040791947120F200004210200100004009CF25888E0EBBD773\r\n\r\nOK\r\n");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(list.getErrStat(), ErrStat::OK);
  cEnumeratedList<Sms>* sms = list.takeSmsList();
  ASSERT_NE(sms->first(), nullptr);
  EXPECT_STREQ(sms->first()->getMessage(), "OK thanks");
  Sms* second = sms->getNext();
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->getMessage(), "Pump 1 ON");
  EXPECT_EQ(sms->getNext(), nullptr);
  deleteSmsList(sms);
  // And with no command at all; a text-mode report (the report itself on
  // the line) is no PDU announcement.
  peer.write("\r\n+CDS: 6,43,\"+4917011\",145,\"24/01/02,10:00:00+04\",\"24/01/02,10:00:05+04\",0\r\n"
             "\r\n+CDS: 26\r\n" + smspdu::encodeStatusReport("+4917022", 43, 0x00, "") + "\r\n");
  ASSERT_FALSE(events.waitFor(2).empty());
  const std::vector<LineReport> got = modem.takeLineReports();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].number, "+4917011");
  EXPECT_EQ(got[0].ref, 42);
  EXPECT_EQ(got[0].status, 0x43);
  EXPECT_EQ(got[1].number, "+4917022");
  EXPECT_EQ(got[1].ref, 43);
  EXPECT_EQ(got[1].status, 0x00);
}

TEST_F(Executor, LinesAfterTheFinalResultDoNotReachTheCommand) {
  CmdMdmID id(&modem);
  auto done = start(id);
  EXPECT_EQ(peer.readCommand(), "ATI\r");
  peer.write("\r\nSIM800 R14.18\r\n\r\nOK\r\nlate line\r\n");
  ASSERT_EQ(done.wait_for(scaled(5s)), std::future_status::ready);
  EXPECT_STREQ(id.getID(), "SIM800 R14.18");
}

TEST_F(Executor, AnOverlongLineIsCutAndTheReplyGoesOn) {
  LogCapture log;
  CmdReadSms list(&modem);
  auto done = start(list);
  EXPECT_EQ(peer.readCommand(), "AT+CMGL=4\r");
  // A "PDU" too long for any SMS: cut, it no longer decodes, and the
  // listing still ends on its result.
  peer.write("\r\n+CMGL: 1,0,,25\r\n" + std::string(AtFramer::kMaxLine, 'A') + std::string(300, 'B') +
             "\r\n\r\nOK\r\n");
  ASSERT_EQ(done.wait_for(scaled(5s)), std::future_status::ready);
  EXPECT_EQ(list.getErrStat(), ErrStat::OK);
  Sms* s = list.getSmsList()->first();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->getKind(), Sms::BROKEN);
  EXPECT_EQ(log.count("Reply line longer than 511 bytes"), 1u);
}

TEST_F(Executor, ALostDeviceIsRetriedQuietlyAndReopenedByItsPath) {
  LogCapture log;
  peer.close();  // the modem's end hangs up
  double cpu0 = cpuSeconds();
  ASSERT_TRUE(log.waitFor("Serial line lost", 1, 2500ms));
  // A span of the driver's own retry clock, judged: several retries, each
  // quiet, none spinning.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(log.count("Serial line lost"), 1u);
  EXPECT_LT(cpuSeconds() - cpu0, 1.0);  // no busy loop on the dead descriptor

  // The device comes back at the same path.
  peer.open();
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(peer.device().c_str(), link.c_str()), 0);
  ASSERT_TRUE(log.waitFor("Serial line reopened", 1, 5s));
  CmdSetBaudRate cmd(&modem);
  auto done = start(cmd);
  EXPECT_EQ(peer.readCommand(), "AT+IPR=115200\r");
  peer.write("\r\nOK\r\n");
  ASSERT_EQ(done.wait_for(scaled(5s)), std::future_status::ready);
  EXPECT_EQ(cmd.getErrStat(), ErrStat::OK);
}

TEST_F(Executor, ThePinNeverReachesTheLog) {
  LogCapture log;
  CmdEnterPin pin(&modem, "4817");
  auto done = start(pin);
  EXPECT_EQ(peer.readCommand(), "AT+CPIN=\"4817\"\r");
  peer.write("\r\nOK\r\n");
  ASSERT_EQ(done.wait_for(scaled(5s)), std::future_status::ready);
  EXPECT_TRUE(log.contains("Sending AT command:AT+CPIN=\"****\""));
  EXPECT_FALSE(log.contains("4817"));
}

}  // namespace

namespace {
// A modem replaced on its bus may power up before the line is reopened and
// say nothing on the new line: the reopen itself wakes the handler, which
// then sets the modem up again.
TEST_F(Executor, AReopenedLineWakesTheHandlerThoughTheModemSaysNothing) {
  LogCapture log;
  const size_t before = events.count();
  peer.close();
  peer.open();
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(peer.device().c_str(), link.c_str()), 0);
  const auto got = events.waitFor(before + 1, std::chrono::seconds(10));
  ASSERT_GT(got.size(), before) << "no wake-up after the line came back";
  EXPECT_EQ(got.back().first, ModemEvent::SMS);
  EXPECT_TRUE(log.contains("Serial line reopened"));
}
}  // namespace
