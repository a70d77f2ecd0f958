/*
 * Checks how the manager turns triggers into states and states into output commands or SMS
 * requests. Small trigger trees are handed to getTriggerState and their result compared with truth
 * tables, while the captured log shows which terms were looked at. setActionState is then driven
 * directly with each wanted state, and the fake server's list of sent commands is compared with
 * the expected one. Whole passes over a rule document join both halves. Labels must be registered
 * and the lists refreshed before a lookup can succeed, and the calls that evaluate or act directly
 * are made under a PassLock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "ManagerHarness.h"
#include "cGsmQManager.h"
#include "gsmIOpairs.h"
#include "FakeGsmLink.h"
#include "SmsOutbox.h"
#include "gsmMessageInfo.h"

namespace {

using S = GSMIOmanager::eTrigState;
constexpr S R = GSMIOmanager::RESET;
constexpr S T = GSMIOmanager::SET;
constexpr S O = GSMIOmanager::OFFLINE;

// Inputs whose leaves evaluate to a given state: "S" in alarm, "R" clear,
// "X" unknown to the object server.  Suffix 1 for the first sub-term, 2 for
// the second, so the log shows which one was looked at.
class Evaluation : public ::testing::Test {
 protected:
  void SetUp() override {
    h.fake.addInput("S1", 1, 1, 2, cObject::OBJ_STATUS_ALARM_SET);
    h.fake.addInput("S2", 1, 2, 2, cObject::OBJ_STATUS_ALARM_SET);
    h.fake.addInput("R1", 1, 3, 2, cObject::OBJ_STATUS_ALARM_CLEAR);
    h.fake.addInput("R2", 1, 4, 2, cObject::OBJ_STATUS_ALARM_WARN);  // not SET counts as clear
    h.make(rulesDoc(""));
    // The rule document is empty, so this temporary tree is what gives the manager its input
    // labels, and it must do so before update_lists refreshes them. X1 and X2 are registered here
    // but were not added to the fake, which is what makes them unknown. The tree is freed when
    // SetUp returns.
    std::unique_ptr<naxTrigger> all(composite(
        naxTrigger::OR, {leaf("S1"), leaf("S2"), leaf("R1"), leaf("R2"), leaf("X1"), leaf("X2")}));
    {
      GSMIOmanager::PassLock pass(*h.m);
      h.m->update_lable_list(all.get(), true);
    }
    h.m->update_lists();
  }

  // Builds the label of an input that evaluates to s: (T, 1) gives "S1", (R, 2) gives "R2" and (O,
  // 1) gives "X1".
  static std::string label(S s, int n) { return std::string(s == T ? "S" : s == R ? "R" : "X") + std::to_string(n); }

  // Takes ownership of t, so each tree serves one evaluation. The owner is declared before the
  // lock and is therefore destroyed after it: the tree is freed once the lock is released.
  S eval(naxTrigger* t) {
    std::unique_ptr<naxTrigger> owned(t);
    GSMIOmanager::PassLock pass(*h.m);
    return h.m->getTriggerState(t);
  }

  ManagerHarness h;
};

struct Pair {
  S a, b, expected;
  // Whether the second term is looked at, or the first already decides.
  bool bEvaluated;
};

// OR stops at a first term in alarm; otherwise the second term alone gives the result. An unknown
// first term is thus forgotten, as in O OR R = R, while R OR O is O.
TEST_F(Evaluation, OrTable) {
  const Pair table[] = {
      {R, R, R, true}, {R, T, T, true}, {R, O, O, true},  {T, R, T, false}, {T, T, T, false},
      {T, O, T, false}, {O, R, R, true}, {O, T, T, true}, {O, O, O, true},
  };
  for (const Pair& p : table) {
    LogCapture log;
    std::string a = label(p.a, 1), b = label(p.b, 2);
    EXPECT_EQ(eval(composite(naxTrigger::OR, {leaf(a.c_str()), leaf(b.c_str())})), p.expected) << a << " OR " << b;
    // Labels of second terms end in 2 and those of first terms in 1, so a hit can only come from
    // b. The log is captured anew for each row, which keeps earlier rows out of the answer.
    EXPECT_EQ(log.contains(" " + b), p.bEvaluated) << a << " OR " << b;
  }
}

// The mirror of OR: a clear first term ends the evaluation with R, and after T or O the result is
// that of the second term. So O AND T is T, not O.
TEST_F(Evaluation, AndTable) {
  const Pair table[] = {
      {R, R, R, false}, {R, T, R, false}, {R, O, R, false}, {T, R, R, true}, {T, T, T, true},
      {T, O, O, true},  {O, R, R, true},  {O, T, T, true},  {O, O, O, true},
  };
  for (const Pair& p : table) {
    LogCapture log;
    std::string a = label(p.a, 1), b = label(p.b, 2);
    EXPECT_EQ(eval(composite(naxTrigger::AND, {leaf(a.c_str()), leaf(b.c_str())})), p.expected) << a << " AND " << b;
    EXPECT_EQ(log.contains(" " + b), p.bEvaluated) << a << " AND " << b;
  }
}

TEST_F(Evaluation, LeavesAndComposites) {
  LogCapture log;
  EXPECT_EQ(eval(leaf("S1", true)), R);   // inverted alarm
  EXPECT_EQ(eval(leaf("R1", true)), T);
  EXPECT_EQ(eval(leaf("X1", true)), O);   // inversion does not apply to the unknown
  EXPECT_TRUE(log.contains("Could not find input X1"));
  EXPECT_TRUE(log.contains("Found trigger S1 alarm_state SET"));
  EXPECT_TRUE(log.contains("Found trigger R1 alarm_state CLEAR"));
  EXPECT_EQ(eval(leaf("")), O);
  EXPECT_TRUE(log.contains("Trigger Label is NULL"));
  // INVERSE is no way to combine trigger terms: the result is offline even though S1 is in alarm.
  // On an action the same operation does have a meaning, see the Inverse rows of ActionTargets.
  EXPECT_EQ(eval(composite(naxTrigger::INVERSE, {leaf("S1")})), O);
  EXPECT_EQ(eval(composite(naxTrigger::OR, {})), O);
  EXPECT_EQ(eval(composite(naxTrigger::AND, {})), O);
  EXPECT_EQ(eval(composite(naxTrigger::OR, {leaf("S1")})), T);
  // The inner OR would give T, so the R comes from R1 in first place.
  EXPECT_EQ(eval(composite(naxTrigger::AND, {leaf("R1"), composite(naxTrigger::OR, {leaf("X1"), leaf("S2")})})), R);
  // X1 is unknown, so the OR goes on to S2 and yields T; the AND then takes the state of S1, also
  // T.
  EXPECT_EQ(eval(composite(naxTrigger::AND, {composite(naxTrigger::OR, {leaf("X1"), leaf("S2")}), leaf("S1")})), T);
}

// The target state of an output from the wanted state and its resting
// state, and whether it is sent.
struct Target {
  // Becomes part of the test's name, so it must be unique among the rows and hold only characters
  // that googletest accepts there.
  const char* name;
  S wanted;
  naxTrigger::eOperation op;
  cObject::eObjectIOState def, cur;
  int sentState;  // -1: nothing sent
  const char* logLine;
};

class ActionTargets : public ::testing::TestWithParam<Target> {};

// Each row gets its own harness. The output's label is registered with false, where the inputs
// above used true, and the refresh brings in its resting and current state before the action runs.
// The log is captured only from there on, so set-up lines cannot satisfy logLine.
TEST_P(ActionTargets, DrivesOutput) {
  const Target& t = GetParam();
  ManagerHarness h;
  h.fake.addOutput("Out", 1, 10, 3, t.def, t.cur);
  h.make(rulesDoc(""));
  std::unique_ptr<naxTrigger> action(leaf("Out"));
  action->setOperation(t.op);
  {
    GSMIOmanager::PassLock pass(*h.m);
    h.m->update_lable_list(action.get(), false);
  }
  h.m->update_lists();

  LogCapture log;
  {
    GSMIOmanager::PassLock pass(*h.m);
    h.m->setActionState(t.wanted, action.get(), h.m->getSmsQueue());
  }
  auto sent = h.fake.sent();
  if (t.sentState < 0) {
    EXPECT_TRUE(sent.empty());
  } else {
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].label, "Out");
    EXPECT_EQ(sent[0].state, t.sentState);
    EXPECT_EQ(sent[0].toggled, cObjectPort::PORT_TOGGLED_IODRIVER);
  }
  if (t.logLine != nullptr) {
    EXPECT_TRUE(log.contains(t.logLine)) << t.logLine;
  }

  // A driven output stands at its target in the registry: the same wish
  // again sends nothing, unless the target is no state at all.
  if (t.sentState >= 0 && t.def != cObject::OBJ_IO_STATE_UNKNOWN) {
    h.fake.clearSent();
    GSMIOmanager::PassLock pass(*h.m);
    h.m->setActionState(t.wanted, action.get(), h.m->getSmsQueue());
    EXPECT_TRUE(h.fake.sent().empty());
  }
}

constexpr auto kSet = cObject::OBJ_IO_STATE_SET;
constexpr auto kClear = cObject::OBJ_IO_STATE_CLEAR;
constexpr auto kUnknown = cObject::OBJ_IO_STATE_UNKNOWN;

// A wanted SET drives the output away from its resting state and a RESET drives it back; INVERSE
// swaps the two. Sent state 1 is SET and 2 is CLEAR. SetRest1 rests at SET, so the target is CLEAR
// and 2 is sent; with the output already at CLEAR, as in SetRest1AlreadyThere, nothing goes out.
// OFFLINE leaves the output as it stands, even away from its rest.
INSTANTIATE_TEST_SUITE_P(
    SetActionState, ActionTargets,
    ::testing::Values(
        Target{"SetRest1", T, naxTrigger::OR, kSet, kSet, 2, "Setting Out, state: CLEAR"},
        Target{"SetRest1AlreadyThere", T, naxTrigger::OR, kSet, kClear, -1, "Port Out Already Good"},
        Target{"SetRest2", T, naxTrigger::OR, kClear, kClear, 1, "Setting Out, state: SET"},
        Target{"ResetRest1", R, naxTrigger::OR, kSet, kClear, 1, "Setting Out, state: SET"},
        Target{"ResetRest2", R, naxTrigger::OR, kClear, kSet, 2, "Setting Out, state: CLEAR"},
        Target{"ResetRest2AlreadyThere", R, naxTrigger::OR, kClear, kClear, -1, "Port Out Already Good"},
        Target{"OtherRestSentUnchanged", T, naxTrigger::OR, kUnknown, kSet, 1, "Setting Out, state: CLEAR"},
        Target{"OtherRestAtZero", R, naxTrigger::OR, kUnknown, kUnknown, -1, "Port Out Already Good"},
        Target{"InverseSetGoesToRest", T, naxTrigger::INVERSE, kClear, kSet, 2, "This is an inverse SET"},
        Target{"InverseResetLeavesRest", R, naxTrigger::INVERSE, kClear, kClear, 1, "This is an inverse reset"},
        Target{"OfflineDoesNothing", O, naxTrigger::OR, kClear, kSet, -1, "inside set acion state"}),
    [](const ::testing::TestParamInfo<Target>& i) { return std::string(i.param.name); });

TEST(Actions, UnknownOutputIsVoid) {
  ManagerHarness h;
  h.make(rulesDoc(""));
  std::unique_ptr<naxTrigger> action(leaf("Nowhere"));
  LogCapture log;
  GSMIOmanager::PassLock pass(*h.m);
  h.m->setActionState(T, action.get(), h.m->getSmsQueue());
  EXPECT_TRUE(h.fake.sent().empty());
  EXPECT_FALSE(log.contains("Got Output"));
}

TEST(Actions, GsmActionQueuesOneRequestForSetAndReset) {
  ManagerHarness h;
  h.make(rulesDoc(""));
  // A queue nobody listens to keeps what it is given.
  cGsmQManager queue;
  std::unique_ptr<naxTrigger> gsm(leaf("Fire", false, naxTrigger::kTypeGSM));
  LogCapture log;
  {
    GSMIOmanager::PassLock pass(*h.m);
    h.m->setActionState(T, gsm.get(), &queue);
    h.m->setActionState(R, gsm.get(), &queue);
    h.m->setActionState(O, gsm.get(), &queue);
    h.m->setActionState(T, gsm.get(), nullptr);  // no queue: nothing, and no crash
  }
  int n = 0;
  {
    // The walk keeps its position in the list itself, as getNext takes no argument, so the mutex
    // is held from first() to the last element.
    MutexLock l(queue.listMutex());
    for (auto* r = queue.getEvents()->first(); r != nullptr; r = queue.getEvents()->getNext()) ++n;
  }
  EXPECT_EQ(n, 2);
  // Three of the four calls write this line though only two requests are queued, so the line alone
  // does not prove that a request was stored.
  EXPECT_EQ(log.count("ADD TO SMS REQUEST"), 3u);
  EXPECT_TRUE(h.fake.sent().empty());
}

// O1 is added to the fake before O2, but the rule for O2 stands first in the document; sending O2
// and then O1 therefore shows that the rules set the order. Both rules for O3 evaluate to offline,
// one for its missing input and one for its INV trigger, so O3 is never driven.
TEST(Pass, RulesInFileOrderAndOfflineRuleIdle) {
  ManagerHarness h;
  h.fake.addInput("A", 1, 1, 2, cObject::OBJ_STATUS_ALARM_SET);
  h.fake.addOutput("O1", 1, 10, 3, kClear, kClear);
  h.fake.addOutput("O2", 1, 11, 3, kClear, kClear);
  h.fake.addOutput("O3", 1, 12, 3, kClear, kClear);
  h.make(rulesDoc(R"(
    <connection><trigger><detail io_label="A"/></trigger><action><detail io_label="O2"/></action></connection>
    <connection><trigger><detail io_label="Missing"/></trigger><action><detail io_label="O3"/></action></connection>
    <connection><trigger operation="INV"><detail io_label="A"/></trigger><action><detail io_label="O3"/></action>
    </connection>
    <connection><trigger><detail io_label="A"/></trigger><action><detail io_label="O1"/></action></connection>
  )"));
  h.registerAndRefresh();
  h.m->check_trigger_values();
  auto sent = h.fake.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].label, "O2");
  EXPECT_EQ(sent[1].label, "O1");
  h.fake.clearSent();
  h.m->check_trigger_values();  // outputs already at their targets
  EXPECT_TRUE(h.fake.sent().empty());
}

TEST(Pass, EmptyRuleSetDoesNothing) {
  ManagerHarness h;
  h.make(rulesDoc(""));
  LogCapture log;
  h.m->check_trigger_values();
  // setActionState writes this line even for an offline state, so its absence shows that no action
  // was reached at all.
  EXPECT_FALSE(log.contains("inside set acion state"));
  GSMIOmanager::PassLock pass(*h.m);
  EXPECT_EQ(h.m->getConnections()->size(), 0);
}

}  // namespace

namespace {

// One alarm goes to each number once, however many entries of the label
// list it; each entry that had its alarm is then quiet.
TEST(Actions, AlarmReachesEachNumberOnce) {
  ManagerHarness h;
  h.make(rulesDoc(""));
  auto* dir = new cEnumeratedList<cgsmMessageInfo>();
  // The list holds the entry itself, not a copy, so the returned pointer can be used to read the
  // state later, until deleteGsmInfoList frees the list.
  auto entry = [&](const char* label, const char* message, std::initializer_list<const char*> numbers) {
    auto* e = new cgsmMessageInfo();
    e->set_label(label);
    e->set_message(message);
    for (const char* n : numbers) e->add_number(n);
    dir->insert(e);
    return e;
  };
  cgsmMessageInfo* a = entry("Fire", "Fire alarm", {"+1", "+2", "+1"});  // +1 twice: held once
  cgsmMessageInfo* b = entry("Fire", "Fire in hall", {"+2", "+3"});
  cgsmMessageInfo* other = entry("Pump", "Pump", {"+1"});
  EXPECT_EQ(a->get_numCount(), 2);
  std::unique_ptr<naxTrigger> gsm(leaf("Fire", false, naxTrigger::kTypeGSM));
  cSmsOutbox outbox;
  {
    GSMIOmanager::PassLock pass(*h.m);
    h.m->setActionState(GSMIOmanager::SET, gsm.get(), dir, &outbox);
  }
  RecordingSender sender;
  // The messages collected in the outbox reach the sender here, after the block above has released
  // the pass lock.
  outbox.flush(&sender);
  std::vector<std::string> to;
  for (const auto& s : sender.sent) to.push_back(s.number);
  std::sort(to.begin(), to.end());
  // Sorting takes the sending order out of the comparison but keeps duplicates: +2 stands in both
  // Fire entries, and a second message to it would make four elements.
  EXPECT_EQ(to, (std::vector<std::string>{"+1", "+2", "+3"}));
  EXPECT_EQ(a->get_state(), 0);
  EXPECT_EQ(b->get_state(), 0);
  // Pump shares +1 with the first entry, but its label differs from the action's, so its alarm is
  // still due.
  EXPECT_NE(other->get_state(), 0);
  // Comes last because a, b and other point into the list. The checks above are EXPECT, not
  // ASSERT, so a failing one still gets here and the list is freed.
  deleteGsmInfoList(dir);
}

}  // namespace
