// The GSM handler thread against a fake modem: the SMS pass (order,
// deletion by index, a read that fails, a notice during the pass), set-up
// retries with their back-off, the watchdog, and alarm retries.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DaemonStatus.h"
#include "FakeGsmLink.h"
#include "LogCapture.h"
#include "ManagerHarness.h"
#include "Process.h"
#include "gsmHandler.h"

namespace {

// Alarm SMS kept for another try at most.
constexpr size_t kRetriesKept = 64;

using namespace std::chrono_literals;
using Sent = FakeGsmLink::Sent;
using testsupport::scaled;

const char* kPump = "\"+15550100003\"";
const char* kFire1 = "+15550100001";
const char* kFire2 = "+15550100002";

const char* kDirectory = R"(<?xml version="1.0"?>
<gsm_connections>
  <Label name="Fire"><message value="Fire alarm"/><number value="+15550100001"/><number value="+15550100002"/></Label>
  <Label name="Pump1"><message value="Pump 1"/><number value="+15550100003"/></Label>
</gsm_connections>
)";

const std::string& handlerRules() {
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
)");
  return r;
}

class Handler : public ::testing::Test {
 protected:
  void SetUp() override {
    h.fake.addInput("Smoke1", 1, 3, 2, cObject::OBJ_STATUS_ALARM_CLEAR);
    h.fake.addInput("Smoke2", 1, 4, 2, cObject::OBJ_STATUS_ALARM_CLEAR);
    h.fake.addOutput("PumpRelay", 1, 11, 3, cObject::OBJ_IO_STATE_CLEAR, cObject::OBJ_IO_STATE_CLEAR);
    std::string gsm = h.dir.write("gsm.xml", kDirectory);
    h.make(handlerRules(), "gsmconfigFile=" + gsm + "\nserialPortName=/dev/fakeTTY\nsimPin=2468\nstateDirectory=" +
                               h.dir.path() + "/state\n");
    h.registerAndRefresh();
    h.fake.clearSent();
    timing.setupRetry = 20ms;
    timing.alarmRetry = 30ms;
    timing.readRetryFirst = 20ms;
  }
  void TearDown() override { stop(); }

  void start() {
    handler = std::make_unique<cGsmHandler>(
        h.m.get(), &link, [this](cKlog*) { ++powerCycles; }, timing);
    thread = std::thread([this] { handler->run(); });
  }
  void stop() {
    h.m->stopGsm();
    if (thread.joinable()) thread.join();
  }
  void smokeAlarm() {
    h.fake.setInputStatus("Smoke1", cObject::OBJ_STATUS_ALARM_SET);
    h.fake.setInputStatus("Smoke2", cObject::OBJ_STATUS_ALARM_SET);
    h.m->update_lists();
  }
  std::vector<int> relayStates() {
    std::vector<int> r;
    for (auto& s : h.fake.sent())
      if (s.label == "PumpRelay") r.push_back(s.state);
    return r;
  }
  LogCapture log;
  ManagerHarness h;
  FakeGsmLink link;
  cGsmHandler::Timing timing;
  std::atomic<int> powerCycles{0};
  std::unique_ptr<cGsmHandler> handler;
  std::thread thread;
};

TEST_F(Handler, ObeysCommandsInListingOrderAndDeletesEachMessage) {
  link.store(kPump, "Pump 1 ON");
  link.store(kPump, "Pump 1 OFF");
  link.store("\"+15550100099\"", "Pump 1 ON");  // unlisted sender
  link.store(kPump, "Pump 1 QUERY", true);       // marked read, yet obeyed
  start();
  ASSERT_TRUE(link.waitForDeleted(4));
  ASSERT_TRUE(link.waitForSent(1));
  stop();
  EXPECT_EQ(link.port(), "/dev/fakeTTY");
  EXPECT_EQ(link.pin(), "2468");
  EXPECT_EQ(link.listener(), static_cast<EventNotifier*>(h.m.get()));
  // ON, then OFF: the later command counts.
  EXPECT_EQ(relayStates(), (std::vector<int>{1, 2}));
  // Each switch is carried out once: obeyed twice, the second would find
  // the relay already right and show nowhere else.
  EXPECT_EQ(log.count("Message said turn ON"), 1u);
  EXPECT_EQ(log.count("Message said turn OFF"), 1u);
  EXPECT_EQ(log.count("New message recieved"), 3u);
  EXPECT_EQ(link.deleted(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(link.stored(), 0u);
  // The start-up request pass with every input clear sends no alarm.
  EXPECT_EQ(link.sent(), (std::vector<Sent>{{"+15550100003", "Pump 1 STATE:LOW"}}));
  EXPECT_EQ(log.count("1 message from \"+15550100099\", in no directory entry: deleted unread"), 1u);
  EXPECT_TRUE(log.contains("modem setup correctly"));
  for (auto& m : log.messages()) EXPECT_EQ(m.find("2468"), std::string::npos) << m;
}

TEST_F(Handler, OnlyReceivedMessagesAreObeyedAndOnlyStoredOutgoingOnesStay) {
  link.storeKind(Sms::BROKEN, kPump, "Pump 1 ON");
  link.storeKind(Sms::STATUS_REPORT, kPump, "Delivered");
  link.storeKind(Sms::OUTGOING, kPump, "Pump 1 ON");
  link.store(kPump, "Pump 1 QUERY");
  start();
  ASSERT_TRUE(link.waitForDeleted(3));
  ASSERT_TRUE(link.waitForSent(1));
  stop();
  EXPECT_EQ(link.deleted(), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(link.stored(), 1u);  // the outgoing one
  EXPECT_TRUE(relayStates().empty());
  EXPECT_EQ(link.sent(), (std::vector<Sent>{{"+15550100003", "Pump 1 STATE:Default"}}));
  EXPECT_EQ(log.count("New message recieved"), 1u);
  EXPECT_TRUE(log.contains("Message 1 does not decode (user data shorter than its length says): deleted"));
}

TEST_F(Handler, PartsArePutTogetherBeforeTheCommandIsJudgedAndDeletedTogether) {
  // Listed out of order, with another sender's part of the same reference
  // and an unrelated command between them.
  link.storePart(kPump, "Pump", 9, 1, 3);
  link.storePart(kPump, " 1 QU", 9, 3, 3);  // a part 3 of 3 that ends... not in "QUERY" yet
  link.storePart("\"+15550100099\"", " 1 ON", 9, 2, 3);
  link.store(kPump, "Pump 1 ON");
  start();
  ASSERT_TRUE(link.waitForDeleted(2));
  ASSERT_TRUE(link.waitForReads(1));
  // The missing part arrives later; only then is the whole judged.
  link.storePart(kPump, " 1 OFF and", 9, 2, 3);
  ASSERT_TRUE(link.waitForDeleted(5));
  stop();
  // "Pump" + " 1 OFF and" + " 1 QU" ends in none of the words: ON.
  EXPECT_EQ(relayStates(), (std::vector<int>{1}));
  // The stranger's part goes at once; the late part took the freed slot 3.
  EXPECT_EQ(link.deleted(), (std::vector<int>{3, 4, 1, 3, 2}));
  EXPECT_EQ(log.count("New message recieved"), 2u);
  EXPECT_TRUE(log.contains("(reference 9): parts 1,3 of 3 here, waiting for the rest"));
}

TEST_F(Handler, IncompleteRepeatedAndSupersededPartsAreNeverObeyed) {
  timing.partsWait = 300ms;
  // A lost last part: "Pump 1" alone would read as ON.
  link.storePart(kPump, "Pump 1", 4, 1, 2);
  // A repeat of a part before its message is whole.
  link.storePart(kPump, "Pump 1 O", 5, 1, 2);
  link.storePart(kPump, "Pump 1 O", 5, 1, 2);
  link.storePart(kPump, "N", 5, 2, 2);
  start();
  ASSERT_TRUE(link.waitForDeleted(4));
  stop();
  EXPECT_EQ(relayStates(), (std::vector<int>{1}));
  EXPECT_EQ(log.count("New message recieved"), 1u);
  EXPECT_TRUE(log.contains("Concatenated message from \"+15550100003\" (reference 4, parts 1 of 2 present) stayed "
                           "incomplete for 0 s: deleted, not obeyed"));
}

TEST_F(Handler, AReusedReferenceStartsANewMessage) {
  // The old message's first part waits; the sender reuses its reference
  // for a whole new one.  Glued together they would answer a QUERY.
  link.storePart(kPump, "Pump 1 Q", 7, 1, 2);
  start();
  ASSERT_TRUE(link.waitForReads(1));
  link.storePart(kPump, "Pump 1 O", 7, 1, 2);
  link.storePart(kPump, "N", 7, 2, 2);
  ASSERT_TRUE(link.waitForDeleted(3));
  stop();
  EXPECT_EQ(relayStates(), (std::vector<int>{1}));
  EXPECT_TRUE(link.sent().empty());
  EXPECT_TRUE(log.contains("was followed by another message under the same reference: deleted, not obeyed"));
}

TEST_F(Handler, WaitingPartsTakeAtMostHalfTheStorage) {
  link.setSlots(6);
  for (int ref = 1; ref <= 4; ++ref) link.storePart(kPump, "Pump 1", ref, 1, 2);
  start();
  ASSERT_TRUE(link.waitForDeleted(1));
  link.store(kPump, "Pump 1 ON");
  ASSERT_TRUE(link.waitForDeleted(2));
  stop();
  // The oldest incomplete message (listed first) gave its slot.
  EXPECT_EQ(link.deleted(), (std::vector<int>{1, 1}));
  EXPECT_EQ(relayStates(), (std::vector<int>{1}));
  EXPECT_TRUE(log.contains("was the oldest incomplete one while waiting parts took more than half of the 6 slots"));
}

TEST_F(Handler, NamesAndDiscardedMessagesAreDeletedUnobeyed) {
  FakeGsmLink::Pdu name;
  name.type = phone::Reported::Alphanumeric;
  FakeGsmLink::Pdu type0;
  type0.pid = 0x40;
  FakeGsmLink::Pdu discard;
  discard.dcs = 0xC8;
  link.storeFull(kPump, "Pump 1 ON", name);
  link.storeFull(kPump, "Pump 1 ON", type0);
  link.storeFull(kPump, "Pump 1 QUERY", discard);
  // Part 0 of 2 of "Pump 1 … OFF": alone, it would read as ON.
  FakeGsmLink::Pdu fragment;
  fragment.fragment = true;
  link.storeFull(kPump, "Pump 1 ", fragment);
  start();
  ASSERT_TRUE(link.waitForDeleted(4));
  stop();
  EXPECT_TRUE(relayStates().empty());
  EXPECT_TRUE(link.sent().empty());
  EXPECT_TRUE(log.contains("1 message from the alphanumeric sender \"+15550100003\" (a name, not a phone number)"));
  EXPECT_EQ(log.count("is of a kind phones discard unshown: deleted, not obeyed"), 2u);
  EXPECT_EQ(log.count("is a part with a void part number: deleted, not obeyed"), 1u);
}

TEST_F(Handler, StorageIsReadAtOnceAfterEverySetUpAndAResetModemIsSetUpAgain) {
  // Stored while the daemon was down: no notice comes for it.
  link.store(kPump, "Pump 1 ON", false, false);
  start();
  ASSERT_TRUE(link.waitForDeleted(1));
  ASSERT_TRUE(link.waitForSetups(1));
  // The modem powers up anew; an OFF stored meanwhile is read after the
  // set-up without waiting for the periodic read.
  link.store(kPump, "Pump 1 OFF", false, false);
  link.resetModem();
  ASSERT_TRUE(link.waitForSetups(2));
  ASSERT_TRUE(link.waitForDeleted(2));
  stop();
  EXPECT_EQ(relayStates(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(log.contains("Modem was reset or replaced: setting it up again"));
}

TEST_F(Handler, MessagesThatComeDuringAPassAreHandledToo) {
  for (int i = 0; i < 30; ++i) link.store(kPump, "Pump 1 QUERY");
  bool once = true;
  link.duringRead([&] {
    if (once) link.store(kPump, "Pump 1 ON");  // slot 31, after the list was made
    once = false;
  });
  start();
  ASSERT_TRUE(link.waitForDeleted(31));
  stop();
  EXPECT_GE(link.reads(), 2);
  EXPECT_EQ(link.sent().size(), 30u);
  EXPECT_EQ(relayStates(), (std::vector<int>{1}));
  EXPECT_EQ(link.stored(), 0u);
}

// A reload asked for while the storage is being listed (SIGHUP, then at
// once an SMS from a number the new directory gives) is in force before
// the listing is judged: the sender is known, the QUERY answered.
TEST_F(Handler, AReloadAskedForBeforeAListingIsJudgedIsAppliedFirst) {
  const std::string moved = std::string(kDirectory).replace(std::string(kDirectory).find("+15550100003"), 12,
                                                            "+15550100009");
  link.store("\"+15550100009\"", "Pump 1 QUERY");
  bool once = true;
  link.duringRead([&] {
    if (!once) return;
    once = false;
    h.dir.write("gsm.xml", moved);
    h.m->requestReload();
  });
  start();
  ASSERT_TRUE(link.waitForDeleted(1));
  stop();
  ASSERT_EQ(link.sent().size(), 1u);
  EXPECT_EQ(link.sent()[0].number, "+15550100009");
  EXPECT_EQ(log.count("Reload: 2 directory entries in force"), 1u);
}

// The signal was sent before the SMS but the service thread has not taken
// it yet when the listing is in: the handler waits for that reload.
TEST_F(Handler, AReloadSignalStillPendingIsWaitedForBeforeAListingIsJudged) {
  const std::string moved = std::string(kDirectory).replace(std::string(kDirectory).find("+15550100003"), 12,
                                                            "+15550100009");
  link.store("\"+15550100009\"", "Pump 1 QUERY");
  std::promise<void> asked;
  std::atomic<bool> pending{true};
  h.m->setReloadPendingProbe([&] {
    if (!pending.exchange(false)) return false;
    asked.set_value();
    return true;
  });
  // The service thread, late: it takes the signal once the handler asked.
  std::thread service([&] {
    asked.get_future().wait_for(scaled(5s));
    h.dir.write("gsm.xml", moved);
    h.m->requestReload();
  });
  start();
  ASSERT_TRUE(link.waitForDeleted(1));
  stop();
  service.join();
  ASSERT_EQ(link.sent().size(), 1u);
  EXPECT_EQ(link.sent()[0].number, "+15550100009");
}

TEST_F(Handler, FailedReadDeletesNothingAndIsTriedAgain) {
  link.store(kPump, "Pump 1 ON");
  link.failReads(2);
  start();
  ASSERT_TRUE(link.waitForDeleted(1));
  stop();
  EXPECT_GE(link.reads(), 3);
  EXPECT_EQ(log.count("Reading the stored messages failed"), 2u);
  EXPECT_EQ(link.deleted(), (std::vector<int>{1}));
  EXPECT_EQ(relayStates(), (std::vector<int>{1}));
}

TEST_F(Handler, StorageIsReadWithoutANoticeToo) {
  timing.storageCheck = 50ms;
  start();
  ASSERT_TRUE(link.waitForReads(1));
  // Stored while the notice was lost on the line.
  link.store(kPump, "Pump 1 ON", false, false);
  ASSERT_TRUE(link.waitForDeleted(1));
  stop();
  EXPECT_EQ(relayStates(), (std::vector<int>{1}));
}

TEST_F(Handler, ReadMessagesOfALostListingAreObeyedOnce) {
  // The modem marked them read while the listing was lost: they were
  // never obeyed, and are obeyed once the storage can be read again.
  link.store(kPump, "Pump 1 ON", true);
  link.store(kPump, "Pump 1 QUERY", true);
  link.failReads(1);
  start();
  ASSERT_TRUE(link.waitForDeleted(2));
  stop();
  EXPECT_EQ(relayStates(), (std::vector<int>{1}));
  EXPECT_EQ(link.sent().size(), 1u);
  EXPECT_EQ(log.count("New message recieved"), 2u);
}

TEST_F(Handler, SetUpIsRetriedAfterSixFailuresWithABackOff) {
  link.setupResults({false, false, false, false, false, false, false, true});
  start();
  ASSERT_TRUE(link.waitForReads(1));
  stop();
  EXPECT_EQ(link.setups(), 8);
  EXPECT_EQ(powerCycles, 7);
  for (int i = 0; i <= 6; ++i)
    EXPECT_TRUE(log.contains("modem setup incorrectly---may be power issue toggling power " + std::to_string(i)));
  EXPECT_EQ(log.count("Modem set-up failed 6 times: trying again every 0 s"), 1u);
  EXPECT_TRUE(log.contains("Modem set-up attempt 7 failed"));
}

// A USB modem enumerated after the daemon started: its device is tried
// again until it opens, with one line for the failure and one for the
// success, and the status line says why meanwhile.
TEST_F(Handler, ModemDeviceThatAppearsLateIsOpenedAndSetUp) {
  timing.openRetryFirst = 5ms;
  timing.openRetryMax = 20ms;
  link.failInitialise(4);
  start();
  ASSERT_TRUE(link.waitForReads(1));
  stop();
  EXPECT_EQ(link.initialisations(), 5);
  EXPECT_EQ(link.setups(), 1);
  EXPECT_EQ(log.count("Modem on /dev/fakeTTY cannot be opened (No such file or directory)"), 1u);
  EXPECT_EQ(log.count("Modem on /dev/fakeTTY opened"), 1u);
}

TEST_F(Handler, ModemDeviceThatNeverOpensIsReportedAndAStopEndsTheWait) {
  // The next try would come in an hour: a stop ends that wait.
  timing.openRetryFirst = std::chrono::hours(1);
  link.failInitialise();
  start();
  ASSERT_TRUE(link.waitForInitialisations(1));
  const auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(5s));
  const std::string line = cDaemonStatus::instance().line(true, true);
  EXPECT_NE(line.find("modem /dev/fakeTTY cannot be opened (No such file or directory) since "), std::string::npos)
      << line;
  EXPECT_EQ(log.count("cannot be opened"), 1u);
  EXPECT_EQ(link.setups(), 0);
}

TEST_F(Handler, WatchdogPowerCyclesAHungModemAndSetsItUpAgain) {
  // The modem stops answering right after it listed the storage: the
  // message is obeyed, kept, and deleted after the new set-up.
  bool once = true;
  link.duringRead([&] {
    if (once) link.setTimeouts(3);
    once = false;
  });
  link.store(kPump, "Pump 1 ON");
  start();
  ASSERT_TRUE(link.waitForDeleted(1));
  stop();
  EXPECT_TRUE(log.contains("Modem does not answer (3 commands in a row timed out)"));
  EXPECT_EQ(link.setups(), 2);
  EXPECT_EQ(powerCycles, 1);
  EXPECT_EQ(log.count("New message recieved"), 1u);
  EXPECT_EQ(relayStates(), (std::vector<int>{1}));
  EXPECT_EQ(link.deleted(), (std::vector<int>{1}));
}

TEST_F(Handler, FailedAlarmIsTriedThreeTimesMore) {
  smokeAlarm();
  link.failSendsTo(kFire1);
  start();
  ASSERT_TRUE(link.waitForAttempts(kFire1, 4));
  stop();
  EXPECT_TRUE(log.contains("Alarm SMS \"Fire alarm LOW\" to +15550100001 could not be sent: given up"));
  EXPECT_EQ(link.attemptsTo(kFire1), 4u);
  EXPECT_EQ(link.sent(), (std::vector<Sent>{{kFire2, "Fire alarm LOW"}}));
  EXPECT_EQ(handler->pendingRetries(), 0u);
}

TEST_F(Handler, RetriedAlarmGoesOutOnceTheModemTakesIt) {
  smokeAlarm();
  link.failSendsTo(kFire1);
  start();
  ASSERT_TRUE(link.waitForAttempts(kFire1, 1));
  link.failSendsTo(kFire1, false);
  ASSERT_TRUE(link.waitForSent(2));
  stop();
  EXPECT_TRUE(log.contains("Alarm SMS to +15550100001 sent on a later try"));
  EXPECT_EQ(link.sent().size(), 2u);
  EXPECT_EQ(handler->pendingRetries(), 0u);
}

TEST_F(Handler, PendingRetriesDoNotHoldUpCommands) {
  timing.alarmRetry = std::chrono::hours(1);
  smokeAlarm();
  link.failSendsTo(kFire1);
  start();
  ASSERT_TRUE(link.waitForSent(1));
  link.store(kPump, "Pump 1 ON");
  ASSERT_TRUE(link.waitForDeleted(1));
  stop();
  EXPECT_EQ(relayStates(), (std::vector<int>{1}));
  EXPECT_EQ(handler->pendingRetries(), 1u);
}

// Alarms go out one a turn: a command that arrives during a long alarm is
// obeyed after one more send, not after all of them, and the alarm still
// reaches every number once.
TEST_F(Handler, ACommandDuringALongAlarmIsServedBetweenTwoSends) {
  std::string doc = "<?xml version=\"1.0\"?>\n<gsm_connections>\n<Label name=\"Fire\"><message value=\"Fire alarm\"/>";
  for (int i = 0; i < 10; ++i) doc += "<number value=\"+1555020" + std::to_string(10 + i) + "\"/>";
  doc += "</Label>\n<Label name=\"Pump1\"><message value=\"Pump 1\"/><number value=\"+15550100003\"/></Label>\n"
         "</gsm_connections>\n";
  h.dir.write("gsm.xml", doc);
  smokeAlarm();
  link.duringSend([this] { link.store(kPump, "Pump 1 QUERY"); });
  start();
  ASSERT_TRUE(link.waitForSent(11));
  stop();
  const std::vector<Sent> sent = link.sent();
  size_t reply = sent.size();
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].number == "+15550100003") reply = i;
  }
  EXPECT_LE(reply, 2u) << "the QUERY waited for the whole alarm";
  std::set<std::string> alarmed;
  for (const Sent& s : sent) {
    if (s.text == "Fire alarm LOW") {
      EXPECT_TRUE(alarmed.insert(s.number).second) << s.number;
    }
  }
  EXPECT_EQ(alarmed.size(), 10u);
}

// A modem silent for a while is probed; once it answers, its storage is
// read at once, whatever notice it lost meanwhile.
TEST_F(Handler, StorageIsReadAsSoonAsASilentModemAnswersAgain) {
  // Neither the read's own retry nor the periodic check comes in time.
  timing.storageCheck = std::chrono::hours(1);
  timing.readRetryFirst = std::chrono::hours(1);
  start();
  ASSERT_TRUE(link.waitForReads(1));
  link.setTimeouts(1);  // the modem went silent: the read of the notice fails
  link.failReads(1);
  link.store(kPump, "Pump 1 ON");
  ASSERT_TRUE(link.waitForReads(2));
  link.setTimeouts(0);  // and answers again
  EXPECT_TRUE(link.waitForReads(3));
  EXPECT_TRUE(link.waitForDeleted(1));
  stop();
  EXPECT_EQ(relayStates(), std::vector<int>{1});
  EXPECT_TRUE(log.contains("Modem answers again: reading its storage now"));
}

TEST_F(Handler, FailedQueryReplyIsNotRetried) {
  link.failSendsTo("+15550100003");
  link.store(kPump, "Pump 1 QUERY");
  start();
  ASSERT_TRUE(link.waitForDeleted(1));
  stop();
  EXPECT_EQ(link.attemptsTo("+15550100003"), 1u);
  EXPECT_EQ(handler->pendingRetries(), 0u);
  EXPECT_TRUE(log.contains("QUERY reply to +15550100003 could not be sent (not tried again)"));
}

// ---- The bounds that keep what the handler holds finite

TEST_F(Handler, AMessageWhoseDeletionFailedIsNeverObeyedAgain) {
  // The modem deletes nothing: every listing shows the ON and the QUERY
  // again, with the stamps that name them, and marked read or not.
  link.failDeletes();
  FakeGsmLink::Pdu at;
  at.timestamp = "2026-12-19T08:00:00+01:00";
  link.storeFull(kPump, "Pump 1 ON", at);
  link.storeFull(kPump, "Pump 1 QUERY", at);
  start();
  ASSERT_TRUE(link.waitForReads(1));
  h.m->set_sms(true);
  ASSERT_TRUE(link.waitForReads(2));
  stop();
  EXPECT_EQ(relayStates(), (std::vector<int>{1}));
  EXPECT_EQ(link.sent().size(), 1u);
  EXPECT_EQ(log.count("New message recieved"), 2u);
}

TEST_F(Handler, AlarmRetriesBeyondTheBoundDropTheOldestAndSendEveryOtherOnce) {
  // Seven entries of ten numbers each: 70 alarms, all refused at first.
  std::string doc = "<?xml version=\"1.0\"?>\n<gsm_connections>\n";
  std::vector<std::string> numbers;
  for (int e = 0; e < 7; ++e) {
    doc += "<Label name=\"Fire\"><message value=\"Fire " + std::to_string(e) + "\"/>";
    for (int n = 0; n < 10; ++n) {
      numbers.push_back("+1555020" + std::to_string(e) + std::to_string(n));
      doc += "<number value=\"" + numbers.back() + "\"/>";
    }
    doc += "</Label>\n";
  }
  h.dir.write("gsm.xml", doc + "</gsm_connections>\n");
  for (const std::string& n : numbers) link.failSendsTo(n);
  timing.alarmRetries = 1000;
  smokeAlarm();
  start();
  ASSERT_TRUE(link.waitForAllAttempts(numbers.size() + kRetriesKept));
  for (const std::string& n : numbers) link.failSendsTo(n, false);
  ASSERT_TRUE(link.waitForSent(kRetriesKept));
  stop();
  EXPECT_EQ(log.count("Too many alarm SMS to try again"), numbers.size() - kRetriesKept);
  std::set<std::string> to;
  for (const Sent& s : link.sent()) EXPECT_TRUE(to.insert(s.number).second) << s.number << " got its alarm twice";
  EXPECT_EQ(to.size(), kRetriesKept);
  EXPECT_EQ(handler->pendingRetries(), 0u);
  for (const std::string& m : log.messages()) {
    const std::string dropped = "the one to ";
    auto at = m.find(dropped);
    if (m.find("Too many alarm SMS") != std::string::npos && at != std::string::npos) {
      const size_t from = at + dropped.size();
      EXPECT_EQ(to.count(m.substr(from, m.find(' ', from) - from)), 0u) << m;
    }
  }
}

// run() starts the handler on the edition with the modem only.
// Two entries share the label Fire: the brigade's and the owner's.  The
// owner's OFF disarms only the owner's entry, and a reload of the same
// directory keeps it so, in either order of the two entries: the next fire
// reaches the brigade, not the owner.
TEST(HandlerReload, EntriesSharingALabelKeepTheirOwnState) {
  const char* brigade = R"(<Label name="Fire"><message value="Fire alarm"/><number value="+15550100001"/></Label>)";
  const char* owner = R"(<Label name="Fire"><message value="Feuer"/><number value="+15550100005"/></Label>)";
  for (bool ownerFirst : {false, true}) {
    SCOPED_TRACE(ownerFirst ? "owner listed first" : "brigade listed first");
    LogCapture log;
    ManagerHarness h;
    h.fake.addInput("Smoke1", 1, 3, 2, cObject::OBJ_STATUS_ALARM_CLEAR);
    h.fake.addInput("Smoke2", 1, 4, 2, cObject::OBJ_STATUS_ALARM_CLEAR);
    h.fake.addOutput("PumpRelay", 1, 11, 3, cObject::OBJ_IO_STATE_CLEAR, cObject::OBJ_IO_STATE_CLEAR);
    const std::string gsm =
        h.dir.write("gsm.xml", std::string("<?xml version=\"1.0\"?>\n<gsm_connections>") +
                                   (ownerFirst ? owner : brigade) + (ownerFirst ? brigade : owner) +
                                   "</gsm_connections>\n");
    // The label Fire names a trigger too, so that ON and OFF find a rule.
    const std::string rules = rulesDoc(R"(
  <connection>
    <trigger operation="AND">
      <detail dev_type="IO" io_label="Smoke1"/>
      <detail dev_type="IO" io_label="Smoke2"/>
    </trigger>
    <action><detail dev_type="GSM" io_label="Fire"/></action>
  </connection>
  <connection>
    <trigger operation="OR"><detail dev_type="IO" io_label="Fire"/></trigger>
    <action><detail dev_type="IO" io_label="PumpRelay"/></action>
  </connection>
)");
    h.make(rules, "gsmconfigFile=" + gsm + "\nserialPortName=/dev/fakeTTY\n");
    h.registerAndRefresh();
    FakeGsmLink link;
    cGsmHandler::Timing timing;
    cGsmHandler handler(h.m.get(), &link, [](cKlog*) {}, timing);
    std::thread thread([&] { handler.run(); });

    link.store("\"+15550100005\"", "Feuer OFF");
    EXPECT_TRUE(link.waitForDeleted(1));
    h.m->requestReload();
    // The reload is taken when the thread next wakes: the owner's QUERY
    // wakes it, and is answered after the reload.
    link.store("\"+15550100005\"", "Feuer QUERY");
    EXPECT_TRUE(link.waitForSent(1));
    EXPECT_TRUE(log.contains("Reload: 2 directory entries in force"));
    h.fake.setInputStatus("Smoke1", cObject::OBJ_STATUS_ALARM_SET);
    h.fake.setInputStatus("Smoke2", cObject::OBJ_STATUS_ALARM_SET);
    h.m->update_lists();
    h.m->set_RequestSmsSend(true);
    EXPECT_TRUE(link.waitForSent(2));
    // A last command is the sign that the alarm pass is over.
    link.store("\"+15550100005\"", "Feuer QUERY");
    EXPECT_TRUE(link.waitForSent(3));
    h.m->stopGsm();
    thread.join();
    EXPECT_EQ(link.sent(), (std::vector<Sent>{{"+15550100005", "Feuer STATE:LOW"},
                                          {kFire1, "Fire alarm LOW"},
                                          {"+15550100005", "Feuer STATE:LOW"}}));
  }
}

TEST(HandlerStart, OnlyTheModemEditionStartsTheGsmSide) {
  for (const char* hw : {"1\n", "0\n"}) {
    TempDir dir;
    setenv("NAX_HARDWARE_FILE", dir.write("hardware", hw).c_str(), 1);
    ManagerHarness h;
    h.make(rulesDoc(""));
    std::promise<FakeGsmLink*> made;
    auto link = made.get_future();
    h.m->setGsmLinkFactory([&]() -> std::unique_ptr<cGsmLink> {
      auto l = std::make_unique<FakeGsmLink>();
      made.set_value(l.get());
      return l;
    });
    LogCapture log;
    std::thread loop([&] { h.m->run(); });
    ASSERT_TRUE(h.fake.waitForGets(2));
    h.m->stop();
    loop.join();
    bool gsm = hw[0] == '1';
    EXPECT_EQ(h.m->gsmHandlerStarted(), gsm);
    // Off the modem edition no thread was started that could still make one.
    bool wasMade = link.wait_for(gsm ? scaled(10s) : 0s) == std::future_status::ready;
    EXPECT_EQ(wasMade, gsm);
    if (wasMade) {
      EXPECT_TRUE(link.get()->waitForInitialise());
    }
    h.m->stopGsm();
    EXPECT_EQ(log.contains("GSM HANDLER CREATED"), gsm);
    unsetenv("NAX_HARDWARE_FILE");
  }
}

// The retries' text must not hide a state that no retry changes: the SIM
// that refused the PIN stays on the status line until a set-up begins anew.
TEST(ModemStatus, AHeldStateOutlivesTheRetriesTextUntilTheNextSetUp) {
  cDaemonStatus& st = cDaemonStatus::instance();
  auto modem = [&] {
    const std::string line = st.line(true, true);
    const size_t at = line.find("; modem ") + 8;
    return line.substr(at, line.find(';', at) - at);
  };
  st.setModem("setting up");
  st.setModemHeld("SIM refused the PIN");
  st.setModemRetrying("set-up failed, trying again");
  EXPECT_EQ(modem(), "SIM refused the PIN (needs attention)");
  st.setModem("setting up");
  st.setModemRetrying("set-up failed, trying again");
  EXPECT_EQ(modem(), "set-up failed, trying again");
}

}  // namespace
