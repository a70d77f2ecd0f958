#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "ManagerHarness.h"

namespace {

constexpr auto kAlarm = cObject::OBJ_STATUS_ALARM_SET;
constexpr auto kClear = cObject::OBJ_STATUS_ALARM_CLEAR;

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    h.addExamplePorts();
    h.make(exampleRules());
    h.registerAndRefresh();
    h.m->check_trigger_values();  // everything at rest: nothing to send
    ASSERT_TRUE(h.fake.sent().empty());
  }
  ManagerHarness h;
};

TEST_F(Events, MessageTypes) {
  struct Row {
    uint8_t type;
    const char* line;  // besides "Received Message from naxd"; NULL: none
  };
  const Row rows[] = {{0, nullptr}, {1, nullptr}, {2, "Unknown Message Type 2"}, {9, "Unknown Message Type 9"},
                      {3, "Got MSG_EVT"}};
  for (const Row& r : rows) {
    LogCapture log;
    h.deliver(new cObjectList(r.type));
    // The send requests of earlier passes may be delivered meanwhile.
    std::vector<std::string> msgs;
    for (auto& m : log.messages())
      if (m.find("Sms send request") == std::string::npos) msgs.push_back(m);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0], "Received Message from naxd");
    if (r.line == nullptr) {
      EXPECT_EQ(msgs.size(), 1u) << int(r.type);
    } else {
      EXPECT_TRUE(log.contains(r.line)) << int(r.type);
    }
  }
}

TEST_F(Events, PortEventSetsInputAndRunsAPass) {
  LogCapture log;
  h.deliver(ManagerHarness::portEvent(1, 1, 2, kAlarm));
  EXPECT_TRUE(log.contains("Got MSG_EVT:EVENT_PORT Serial=0x00000001,port=1,port_type=2,almstat=SET"));
  EXPECT_TRUE(log.contains("Updating Trigger: Serial=0x00000001,port=1,port_type=2,almstat=SET"));
  auto sent = h.fake.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].label, "Siren");
  EXPECT_EQ(sent[0].state, cObject::OBJ_IO_STATE_SET);
  EXPECT_EQ(sent[0].toggled, cObjectPort::PORT_TOGGLED_IODRIVER);

  // The next refresh replaces the event's status with the server's report.
  h.fake.clearSent();
  h.m->update_lists();
  h.m->check_trigger_values();
  sent = h.fake.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].state, cObject::OBJ_IO_STATE_CLEAR);
}

// An event of a port the registry does not hold (its type, or its device,
// differs) changes no input, so no rule is evaluated for it.
TEST_F(Events, EventOfAnUnknownPortChangesAndEvaluatesNothing) {
  LogCapture log;
  h.deliver(ManagerHarness::portEvent(1, 1, 3, kAlarm));  // serial and port match, type does not
  h.deliver(ManagerHarness::portEvent(2, 1, 2, kAlarm));  // no such device
  EXPECT_EQ(log.count("Got MSG_EVT:EVENT_PORT"), 2u);
  EXPECT_FALSE(log.contains("Updating Trigger"));
  EXPECT_FALSE(log.contains("Found trigger"));
  EXPECT_TRUE(h.fake.sent().empty());
}

// An event evaluates the rules that read its input and, with them, every
// rule of the same action, in file order, so the last of them decides as
// in a full pass; rules of other inputs and actions are left alone.
TEST(EventsIncremental, AnEventEvaluatesItsRulesAndTheirActionsGroups) {
  ManagerHarness h;
  h.fake.addInput("A", 1, 1, 2, kClear);
  h.fake.addInput("B", 1, 2, 2, kAlarm);
  h.fake.addInput("C", 1, 3, 2, kClear);
  h.fake.addOutput("Out", 1, 10, 3, cObject::OBJ_IO_STATE_CLEAR, cObject::OBJ_IO_STATE_CLEAR);
  h.fake.addOutput("Other", 1, 11, 3, cObject::OBJ_IO_STATE_CLEAR, cObject::OBJ_IO_STATE_CLEAR);
  h.make(rulesDoc(R"(
  <connection><trigger><detail io_label="A"/></trigger><action><detail io_label="Out"/></action></connection>
  <connection><trigger><detail io_label="B"/></trigger><action><detail io_label="Out"/></action></connection>
  <connection><trigger><detail io_label="C"/></trigger><action><detail io_label="Other"/></action></connection>
)"));
  h.registerAndRefresh();
  h.m->check_trigger_values();  // B decides Out: SET
  ASSERT_EQ(h.fake.sent().size(), 1u);
  h.fake.clearSent();
  LogCapture log;
  // A's alarm: its rule says SET, B's rule after it too; Other's rule is not looked at.
  h.deliver(ManagerHarness::portEvent(1, 1, 2, kAlarm));
  EXPECT_TRUE(log.contains("Found trigger A"));
  EXPECT_TRUE(log.contains("Found trigger B"));
  EXPECT_FALSE(log.contains("Found trigger C"));
  EXPECT_TRUE(h.fake.sent().empty());
  // B clears: the group ends on B's rule, as a full pass would, and Out rests.
  h.deliver(ManagerHarness::portEvent(1, 2, 2, kClear));
  ASSERT_EQ(h.fake.sent().size(), 1u);
  EXPECT_EQ(h.fake.sent()[0].label, "Out");
  EXPECT_EQ(h.fake.sent()[0].state, cObject::OBJ_IO_STATE_CLEAR);
}

TEST_F(Events, AccessObjectThenPortEvent) {
  LogCapture log;
  auto* msg = new cObjectList(cObjectList::MSG_EVT);
  msg->add(new cObjectOther(cObject::OBJ_ACCESS));
  msg->add(new cObjectOther(cObject::OBJ_DEVICE));  // ignored
  auto* other = ManagerHarness::makeEvent(1, 2, 2, kClear);
  other->setEventType(cObjectEvent::EVENT_DEVICE);  // ignored: not a port event
  msg->add(other);
  msg->add(ManagerHarness::makeEvent(1, 2, 2, kClear));  // Window1 opened
  h.deliver(msg);
  auto msgs = log.messages();
  auto at = [&](const std::string& s) {
    for (size_t i = 0; i < msgs.size(); ++i)
      if (msgs[i].find(s) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  ASSERT_GE(at("Got MSG_EVT:ACCESS"), 0);
  EXPECT_LT(at("Got MSG_EVT:ACCESS"), at("Got MSG_EVT:EVENT_PORT"));
  EXPECT_EQ(log.count("Got MSG_EVT:EVENT_PORT"), 1u);
  EXPECT_TRUE(log.contains("Updating Trigger: Serial=0x00000001,port=2,port_type=2,almstat=CLEARED"));
  ASSERT_EQ(h.fake.sent().size(), 1u);
  EXPECT_EQ(h.fake.sent()[0].label, "Siren");
}

TEST(EventsEarly, EventBeforeFirstRefreshFindsNoPorts) {
  ManagerHarness h;
  h.addExamplePorts();
  h.make(exampleRules());
  LogCapture log;
  h.deliver(ManagerHarness::portEvent(1, 1, 2, kAlarm));
  EXPECT_FALSE(log.contains("Updating Trigger"));
  EXPECT_FALSE(log.contains("Found trigger"));
  EXPECT_TRUE(h.fake.sent().empty());
}

// A refresh that waits for its reply holds no lock: an event that comes
// meanwhile switches the output at once, and its status stands over the
// answer, which the server made before the event.
TEST_F(Events, EventDuringASlowRefreshActsAtOnceAndOutlivesTheOlderAnswer) {
  LogCapture log;
  size_t gets = h.fake.getCount();
  h.fake.hold();
  std::thread refresh([&] { h.m->update_lists(); });
  ASSERT_TRUE(h.fake.waitForGets(gets + 1));
  h.deliver(ManagerHarness::portEvent(1, 1, 2, kAlarm));
  ASSERT_EQ(h.fake.sent().size(), 1u);
  EXPECT_EQ(h.fake.sent()[0].state, cObject::OBJ_IO_STATE_SET);
  // The fake's table still says Door1 is clear: an answer older than the event.
  h.fake.release();
  refresh.join();
  {
    GSMIOmanager::PassLock pass(*h.m);
    cObjectPort* door = h.m->getInputs("Door1", 0);
    ASSERT_NE(door, nullptr);
    EXPECT_EQ(door->getPortStatus(), kAlarm);
    EXPECT_EQ(h.m->getOutputs("Siren", 0)->getOutputState(), cObject::OBJ_IO_STATE_SET);
  }
  h.m->check_trigger_values();
  EXPECT_EQ(h.fake.sent().size(), 1u);  // nothing sent back, nothing sent twice
}

// Passes from three threads at once, with refreshes in between: the pass
// lock keeps them apart (the sanitizer build checks the rest).
TEST_F(Events, PassesFromSeveralThreads) {
  // The server's table and the last event (i = 199) agree on Door1 in
  // alarm, so the end is known whatever order the threads ran in.
  h.fake.setInputStatus("Door1", kAlarm);
  std::atomic<bool> stop{false};
  std::thread events([&] {
    for (int i = 0; i < 200; ++i) h.deliver(ManagerHarness::portEvent(1, 1, 2, i % 2 ? kAlarm : kClear));
  });
  std::thread gsm([&] {
    while (!stop) {
      h.m->check_trigger_values();
      h.m->set_RequestSmsSend(false);
    }
  });
  for (int i = 0; i < 50; ++i) {
    h.m->update_lists();
    h.m->check_trigger_values();
  }
  events.join();
  stop = true;
  gsm.join();
  h.m->check_trigger_values();
  {
    GSMIOmanager::PassLock pass(*h.m);
    EXPECT_EQ(h.m->getInputs("Door1", 0)->getPortStatus(), kAlarm);
    EXPECT_EQ(h.m->getOutputs("Siren", 0)->getOutputState(), cObject::OBJ_IO_STATE_SET);
  }
  const auto sent = h.fake.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().label, "Siren");
  EXPECT_EQ(sent.back().state, cObject::OBJ_IO_STATE_SET) << "the last siren state sent is not the last pass's";
}

}  // namespace
