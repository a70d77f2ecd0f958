/*
 * Checks how the manager collects the labels of its rules, asks for the ports behind them and
 * finds a port by its label. A test puts ports or scripted answers into the harness's fake, builds
 * the manager from a rule document, refreshes, and then looks at the queries, the log and the
 * lookups. A refresh asks for the inputs first and the outputs second, so the queries come in
 * pairs and scripted answers are used up in that order. Lookups are made under a PassLock, which
 * is given back before the next refresh.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "ManagerHarness.h"

namespace {

using Labels = std::vector<std::string>;

// Labels are asked for in the order of their first appearance. Door1 stands in three trigger terms
// and is asked for once; Siren stands in a trigger and in actions and is asked for once on each
// side.
TEST(Registry, AsksForEachDistinctLeafLabelOncePerSide) {
  ManagerHarness h;
  h.make(rulesDoc(R"(
    <connection>
      <trigger operation="OR">
        <detail dev_type="IO" io_label="Door1"/>
        <trigger operation="AND"><detail io_label="Door1"/><detail dev_type="AC" io_label="Mains"/></trigger>
      </trigger>
      <action><detail dev_type="IO" io_label="Siren"/></action>
    </connection>
    <connection>
      <trigger><detail dev_type="IO" io_label="Door1" io_invert="true"/><detail io_label="Siren"/></trigger>
      <action><detail dev_type="IO" io_label="Door1"/></action>
    </connection>
    <connection>
      <trigger><detail io_label="Smoke"/></trigger>
      <action><detail dev_type="IO" io_label="Siren"/></action>
    </connection>
  )"));
  // The capture starts after make, so the counts below leave out what building the manager logged.
  LogCapture log;
  h.registerAndRefresh();
  auto q = h.fake.queries();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], (Labels{"Door1", "Mains", "Siren", "Smoke"}));  // composites carry no label to ask for
  EXPECT_EQ(q[1], (Labels{"Siren", "Door1"}));
  EXPECT_EQ(log.count("Adding Trigger Port"), 4u);
  EXPECT_EQ(log.count("Adding Output Port"), 2u);
  EXPECT_TRUE(log.contains("0-INPUT Label: Door1; Invert:false"));
  EXPECT_TRUE(log.contains("0-INPUT Label: Door1; Invert:true"));
  // Mains is a trigger term of dev_type AC: the log calls it an OUTPUT, yet it is asked for in the
  // input query q[0].
  EXPECT_TRUE(log.contains("1-OUTPUT Label: Mains; Invert:not an input"));

  // Every refresh asks for the same labels again.
  h.m->update_lists();
  // q is a copy from before the second refresh, so it has to be fetched again.
  q = h.fake.queries();
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[2], q[0]);
  EXPECT_EQ(q[3], q[1]);
}

TEST(Registry, CompositeLabelIsNeverRegistered) {
  ManagerHarness h;
  h.make(rulesDoc(""));
  // Built by hand, because the composite needs a label of its own. The unique_ptr keeps the tree
  // with the test while the manager reads its labels.
  std::unique_ptr<naxTrigger> t(composite(naxTrigger::OR, {leaf("A")}));
  t->setLabel("Composite");
  {
    // The block ends the lock before update_lists runs. With true, the leaf's label lands in the
    // first query, that of the inputs.
    GSMIOmanager::PassLock pass(*h.m);
    h.m->update_lable_list(t.get(), true);
  }
  h.m->update_lists();
  EXPECT_EQ(h.fake.queries()[0], (Labels{"A"}));
}

TEST(Registry, EmptyRuleSetStillSendsBothQueries) {
  ManagerHarness h;
  h.make(rulesDoc(""));
  h.registerAndRefresh();
  // Two empty label lists, not no query at all: the pair of queries is kept even without rules.
  EXPECT_EQ(h.fake.queries(), (std::vector<Labels>{{}, {}}));
}

TEST(Registry, FirstPortOfALabelWins) {
  ManagerHarness h;
  h.fake.addInput("Dup", 0x11, 1, 2, cObject::OBJ_STATUS_ALARM_SET);
  h.fake.addInput("Dup", 0x22, 2, 2, cObject::OBJ_STATUS_ALARM_CLEAR);
  h.fake.addOutput("Out", 0x33, 3, 3, cObject::OBJ_IO_STATE_CLEAR, cObject::OBJ_IO_STATE_CLEAR);
  h.fake.addOutput("Out", 0x44, 4, 3, cObject::OBJ_IO_STATE_CLEAR, cObject::OBJ_IO_STATE_CLEAR);
  h.make(rulesDoc(R"(<connection><trigger><detail io_label="Dup"/></trigger>
                     <action><detail io_label="Out"/></action></connection>)"));
  LogCapture log;
  h.registerAndRefresh();
  GSMIOmanager::PassLock pass(*h.m);
  // A fatal check, since the next line dereferences the pointer and a NULL would end the whole
  // test program.
  ASSERT_NE(h.m->getInputs("Dup", 0), nullptr);
  EXPECT_EQ(h.m->getInputs("Dup", 0)->getDeviceSerial(), 0x11u);
  ASSERT_NE(h.m->getOutputs("Out", 0), nullptr);
  EXPECT_EQ(h.m->getOutputs("Out", 0)->getDeviceSerial(), 0x33u);
  EXPECT_EQ(h.m->getInputs("dup", 0), nullptr);
  EXPECT_EQ(h.m->getOutputs("Dup", 0), nullptr);  // the sides are apart
  // Both ports of the label are logged as received, the second one included; it is the lookup that
  // settles for the first.
  EXPECT_TRUE(log.contains("Got TriggerPort: 0x00000011,1,2,Dup,SET"));
  EXPECT_TRUE(log.contains("Got TriggerPort: 0x00000022,2,2,Dup,CLEARED"));
  EXPECT_TRUE(log.contains("Got OutputPort: 0x00000033,3,3,Out,CLEARED,CLEARED,CLEARED"));
  EXPECT_TRUE(log.contains("Checking Output "));
}

TEST(Registry, AnswerEndsAtFirstObjectThatIsNotAPort) {
  ManagerHarness h;
  h.make(rulesDoc(R"(<connection><trigger><detail io_label="A"/><detail io_label="B"/></trigger>
                     <action><detail io_label="Out"/></action></connection>)"));
  // The answer is, in order, an unlabelled port, A, a device and B. Taking ports stops at the
  // device, so A is found and B is not. The test frees none of these objects once they are handed
  // over.
  auto* answer = new cObjectList(cObjectList::MSG_REPLY);
  auto* a = new cObjectPort();
  a->setPortLabel("A");
  auto* b = new cObjectPort();
  b->setPortLabel("B");
  auto* unlabelled = new cObjectPort();
  answer->add(unlabelled);  // a port without label never matches
  answer->add(a);
  answer->add(new cObjectOther(cObject::OBJ_DEVICE));
  answer->add(b);
  h.fake.script(answer);
  // The second script serves the output query; an empty answer is still an answer, unlike the
  // nullptr that stands for a failed query further down.
  h.fake.script(new cObjectList(cObjectList::MSG_REPLY));  // and no port on the output side
  h.registerAndRefresh();
  GSMIOmanager::PassLock pass(*h.m);
  // Comparing pointers shows that the registry keeps the very object of the answer and not a copy.
  EXPECT_EQ(h.m->getInputs("A", 0), a);
  EXPECT_EQ(h.m->getInputs("B", 0), nullptr);
  EXPECT_EQ(h.m->getInputs("", 0), nullptr);
  EXPECT_EQ(h.m->getOutputs("Out", 0), nullptr);
}

// An answer of more ports than the registry keeps: the rest are left out,
// told of in one line, not one line a port.
TEST(Registry, PortsBeyondTheListsCapacityAreToldOfOnce) {
  ManagerHarness h;
  // 65545 ports with the ids 0 to 65544 share one label; 65535 are kept, which leaves the 10 of
  // the log line.
  for (int i = 0; i < KList::kMaxNodes + 10; ++i) h.fake.addInput("Door1", 1, i, 2, cObject::OBJ_STATUS_ALARM_CLEAR);
  h.make(rulesDoc(R"(<connection><trigger><detail io_label="Door1"/></trigger>
                     <action><detail io_label="Siren"/></action></connection>)"));
  LogCapture log(log4cpp::Priority::INFO);
  h.registerAndRefresh();
  EXPECT_EQ(log.count("holds 10 ports more than the 65535 the registry keeps"), 1u);
  EXPECT_EQ(log.count("list full"), 0u);
  EXPECT_LE(log.messages().size(), 2u);
  GSMIOmanager::PassLock pass(*h.m);
  ASSERT_NE(h.m->getInputs("Door1", 0), nullptr);
  // Port 0 came first in the answer, so finding it shows that the end of the answer was cut and
  // not its start.
  EXPECT_EQ(h.m->getInputs("Door1", 0)->getPortId(), 0);
}

TEST(Registry, RefreshReplacesPortsAndLookupsBeforeTheFirstFindNothing) {
  ManagerHarness h;
  h.fake.addInput("A", 1, 1, 2, cObject::OBJ_STATUS_ALARM_CLEAR);
  h.make(rulesDoc(R"(<connection><trigger><detail io_label="A"/></trigger>
                     <action><detail io_label="Out"/></action></connection>)"));
  {
    GSMIOmanager::PassLock pass(*h.m);
    // Building the manager registers labels but fetches no ports, so a lookup has to cope with an
    // empty registry.
    EXPECT_EQ(h.m->getInputs("A", 0), nullptr);
  }
  h.registerAndRefresh();
  {
    GSMIOmanager::PassLock pass(*h.m);
    ASSERT_NE(h.m->getInputs("A", 0), nullptr);
    EXPECT_EQ(h.m->getInputs("A", 0)->getPortStatus(), cObject::OBJ_STATUS_ALARM_CLEAR);
  }
  // A change in the fake reaches the lookup with the next update_lists, not by itself.
  h.fake.setInputStatus("A", cObject::OBJ_STATUS_ALARM_SET);
  h.m->update_lists();
  GSMIOmanager::PassLock pass(*h.m);
  EXPECT_EQ(h.m->getInputs("A", 0)->getPortStatus(), cObject::OBJ_STATUS_ALARM_SET);
}

// A refresh that fails on either side keeps both port lists of the last
// complete answer, and events go on switching outputs with them.
TEST(Registry, AFailedRefreshKeepsTheRegistryAndEventsStillSwitchOutputs) {
  struct Case {
    const char* name;
    bool inputsAnswered;  // the input query answered (with A in alarm), the output one not
    const char* failedSide;
  } cases[] = {{"inputs unanswered", false, "input"}, {"outputs unanswered", true, "output"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ManagerHarness h;
    h.fake.addInput("A", 1, 1, 2, cObject::OBJ_STATUS_ALARM_CLEAR);
    h.fake.addOutput("Out", 1, 10, 3, cObject::OBJ_IO_STATE_CLEAR, cObject::OBJ_IO_STATE_CLEAR);
    h.make(rulesDoc(R"(<connection><trigger><detail io_label="A"/></trigger>
                       <action><detail io_label="Out"/></action></connection>)"));
    h.registerAndRefresh();
    // With an answer scripted first, the nullptr below falls to the output query; without one it
    // falls to the input query. The scripted port says SET while the fake's own A says CLEAR, so
    // the status found afterwards tells which answer is in force.
    if (c.inputsAnswered) {
      auto* answer = new cObjectList(cObjectList::MSG_REPLY);
      auto* p = new cObjectPort();
      p->setPortLabel("A");
      p->setDeviceSerial(1);
      p->setPortId(1);
      p->setPortType(2);
      p->setPortStatus(cObject::OBJ_STATUS_ALARM_SET);
      answer->add(p);
      h.fake.script(answer);
    }
    h.fake.script(nullptr);
    h.m->update_lists();
    EXPECT_EQ(log.count(std::string("Refresh: the query of the 1 ") + c.failedSide + " labels failed"), 1u);
    EXPECT_EQ(log.count("the registry keeps the 1 input and 1 output ports of the last complete answer"), 1u);
    {
      GSMIOmanager::PassLock pass(*h.m);
      ASSERT_NE(h.m->getInputs("A", 0), nullptr);
      ASSERT_NE(h.m->getOutputs("Out", 0), nullptr);
      // Half an answer is not taken in, not even its half.
      EXPECT_EQ(h.m->getInputs("A", 0)->getPortStatus(), cObject::OBJ_STATUS_ALARM_CLEAR);
    }
    // Forget earlier commands, so that the one counted below comes from the event.
    h.fake.clearSent();
    // Serial 1, port 1 and type 2 are those of input A, so its rule fires and sets Out, which
    // takes both kept lists.
    h.deliver(ManagerHarness::portEvent(1, 1, 2, cObject::OBJ_STATUS_ALARM_SET));
    ASSERT_EQ(h.fake.sent().size(), 1u);
    EXPECT_EQ(h.fake.sent()[0].label, "Out");
    EXPECT_EQ(h.fake.sent()[0].state, cObject::OBJ_IO_STATE_SET);
  }
}

}  // namespace

TEST(Registry, ARefreshThatRunsOutOfMemoryFailsAloneAndKeepsTheRegistry) {
  // Either query of the refresh finds no memory; the other one's answer,
  // if it came, is freed (the sanitizer build tells a leak).
  for (int answeredFirst : {0, 1}) {
    SCOPED_TRACE(answeredFirst == 0 ? "input query" : "output query");
    LogCapture log;
    ManagerHarness h;
    h.fake.addInput("A", 1, 1, 2, cObject::OBJ_STATUS_ALARM_CLEAR);
    h.fake.addOutput("Out", 1, 10, 3, cObject::OBJ_IO_STATE_CLEAR, cObject::OBJ_IO_STATE_CLEAR);
    h.make(rulesDoc(R"(<connection><trigger><detail io_label="A"/></trigger>
                       <action><detail io_label="Out"/></action></connection>)"));
    h.registerAndRefresh();
    h.fake.failForMemory(answeredFirst);
    h.m->update_lists();
    // Counted before the next refresh, which must be free to log lines of its own.
    EXPECT_EQ(log.count("Refresh: out of memory"), 1u);
    EXPECT_EQ(log.count("the registry keeps the 1 input and 1 output ports"), 1u);
    h.fake.clearSent();
    h.deliver(ManagerHarness::portEvent(1, 1, 2, cObject::OBJ_STATUS_ALARM_SET));
    ASSERT_EQ(h.fake.sent().size(), 1u);
    EXPECT_EQ(h.fake.sent()[0].label, "Out");
    // The next refresh is whole again.
    h.m->update_lists();
    GSMIOmanager::PassLock pass(*h.m);
    EXPECT_NE(h.m->getInputs("A", 0), nullptr);
  }
}
