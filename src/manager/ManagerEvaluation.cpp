// The evaluator's passes and its two action stages: the queue variant of
// every pass, and the message-list variant of the GSM handler, which sends
// the alarm texts itself.
#include "Evaluator.h"

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "IOpairs.h"
#include "KList.h"
#include "LogEscape.h"
#include "PortRegistry.h"
#include "SmsOutbox.h"
#include "cGsmQManager.h"
#include "cKlog.h"
#include "cObjectClient.h"
#include "gsmMessageInfo.h"
#include "naxConnection.h"
#include "naxTrigger.h"
#include "smsSendRequestEvent.h"

namespace {

// A string of the object server as a log line may show it.
std::string shown(const char* s) { return s != nullptr ? logEscape(s) : "(null)"; }

}  // namespace

cEvaluator::cEvaluator(cKlog& log, cPortRegistry& registry)
    : mLog(log), mRegistry(registry), mConnLst(new KList()) {}

cEvaluator::~cEvaluator() {
  PassLock pass(*this);
  deleteConnectionList(mConnLst);
  mConnLst = nullptr;
}

void cEvaluator::onPassLocked() { mPassDebug = mLog.isEnabled(cKlog::DEBUG); }

KList* cEvaluator::replaceRules(KList* rules) {
  KList* old = mConnLst;
  mConnLst = rules;
  mRuleIndex.invalidate();
  return old;
}

void cEvaluator::pass(cGsmQManager* queue) {
  KList* rules = mConnLst;
  rules->reset();
  for (int i = 0; i < rules->size(); ++i) {
    auto* conn = static_cast<naxConnection*>(rules->get());
    if (conn != nullptr) {
      handleConnection(conn, queue);
      rules->step();
    }
  }
}

void cEvaluator::passOnInputs(const std::vector<const char*>& labels, cGsmQManager* queue) {
  // The rules that read a changed input, with every rule of their actions'
  // groups: a full pass would change nothing else, since no other rule's
  // inputs or outputs moved.
  for (naxConnection* conn : mRuleIndex.rulesReading(mConnLst, labels)) handleConnection(conn, queue);
}

cObjectPort* cEvaluator::input(const char* label) { return mRegistry.input(label, mPassMutex); }

cObjectDOutput* cEvaluator::output(const char* label) {
  cObjectDOutput* out = mRegistry.output(label, mPassMutex);
  if (out != nullptr && mPassDebug)
    mLog.debug("Checking Output %p,%p,%p", static_cast<void*>(out), static_cast<const void*>(out->getPortLabel()),
               static_cast<const void*>(label));
  return out;
}

void cEvaluator::handleConnection(naxConnection* conn, cGsmQManager* queue) {
  if (conn == nullptr || conn->getTrigger() == nullptr) return;
  eTrigState state = getTriggerState(conn->getTrigger());
  if (state == OFFLINE) return;
  if (conn->getAction() == nullptr) return;
  setActionState(state, conn->getAction(), queue);
}

cEvaluator::eTrigState cEvaluator::getTriggerState(naxTrigger* term) {
  if (term == nullptr) return OFFLINE;
  if (term->getTriggerLst() == nullptr) return handleTrigger(term);
  switch (term->getOperation()) {
    case naxTrigger::OR:
      return handleORtrigger(term->getTriggerLst());
    case naxTrigger::AND:
      return handleANDtrigger(term->getTriggerLst());
    default:
      return OFFLINE;
  }
}

cEvaluator::eTrigState cEvaluator::handleTrigger(naxTrigger* leaf) {
  const char* label = leaf->getLabel();
  if (label[0] == '\0') {
    if (mPassDebug) mLog.debug("Trigger Label is NULL");
    return OFFLINE;
  }
  cObjectPort* port = input(label);
  if (port == nullptr) {
    if (mPassDebug) mLog.debug("Could not find input %s", label);
    return OFFLINE;
  }
  bool alarm = port->getPortStatus() == cObject::OBJ_STATUS_ALARM_SET;
  if (mPassDebug) mLog.debug("Found trigger %s alarm_state %s", label, alarm ? "SET" : "CLEAR");
  if (leaf->getInvert()) alarm = !alarm;
  return alarm ? SET : RESET;
}

cEvaluator::eTrigState cEvaluator::handleORtrigger(KList* lst) { return combineTerms(lst, SET); }

cEvaluator::eTrigState cEvaluator::handleANDtrigger(KList* lst) { return combineTerms(lst, RESET); }

cEvaluator::eTrigState cEvaluator::combineTerms(KList* lst, eTrigState decisive) {
  lst->reset();
  if (lst->size() == 0) return OFFLINE;
  eTrigState result = OFFLINE;
  for (int i = 0; i < lst->size(); ++i) {
    auto* t = static_cast<naxTrigger*>(lst->get());
    if (t != nullptr) {
      result = getTriggerState(t);
      if (result == decisive) return decisive;
    }
    lst->step();
  }
  return result;
}

void cEvaluator::setActionState(eTrigState state, naxTrigger* action, cGsmQManager* queue) {
  if (action == nullptr) return;
  if (mPassDebug) mLog.debug("inside set acion state\n");
  if (mPassDebug) mLog.debug("Action Operation is: %d", action->getOperation());
  if (action->getOperation() == naxTrigger::INVERSE) {
    if (state == RESET) {
      if (mPassDebug) mLog.debug("This is an inverse reset");
      state = SET;
    } else if (state == SET) {
      if (mPassDebug) mLog.debug("This is an inverse SET");
      state = RESET;
    }
  }
  if (state != RESET && state != SET) return;

  if (action->getType() == naxTrigger::kTypeGSM) {
    if (mPassDebug) mLog.debug("ADD TO SMS REQUEST\n");
    if (queue == nullptr) {
      if (mPassDebug) mLog.debug("No GSM side: no send request for %s", action->getLabel());
      return;
    }
    queue->iInsertEvent(new smsSendRequestEvent());
    return;
  }

  driveOutput(state, action, "Port");
}

void cEvaluator::driveOutput(eTrigState state, naxTrigger* action, const char* noun) {
  cObjectDOutput* out = output(action->getLabel());
  if (out == nullptr) return;
  if (mPassDebug) mLog.debug("Got Output: %s state: %d\n", shown(out->getPortLabel()).c_str(), out->getOutputState());

  // SET moves the output away from its resting state, RESET back to it; an
  // output without a known resting state is sent as it stands.
  cObject::eObjectIOState target = cObject::OBJ_IO_STATE_UNKNOWN;
  switch (out->getDefaultState()) {
    case cObject::OBJ_IO_STATE_SET:
      target = state == SET ? cObject::OBJ_IO_STATE_CLEAR : cObject::OBJ_IO_STATE_SET;
      break;
    case cObject::OBJ_IO_STATE_CLEAR:
      target = state == SET ? cObject::OBJ_IO_STATE_SET : cObject::OBJ_IO_STATE_CLEAR;
      break;
    default:
      break;
  }
  if (out->getOutputState() == target) {
    if (mPassDebug) mLog.debug("%s %s Already Good", noun, shown(out->getPortLabel()).c_str());
    return;
  }
  if (target != cObject::OBJ_IO_STATE_UNKNOWN) {
    out->setOutputState(target);
    // What a refresh under way brings may not know of this set yet.
    mRegistry.noteOutputSet(out->getPortLabel(), target, mPassMutex);
  }
  out->setPortToggled(cObjectPort::PORT_TOGGLED_IODRIVER);
  mClient->set(out);
  mLog.info("Setting %s, state: %s", shown(out->getPortLabel()).c_str(),
            target == cObject::OBJ_IO_STATE_SET ? "SET" : "CLEAR");
}

// ---------------------------------------------- message-list action stage

void cEvaluator::setActionState(eTrigState state, naxTrigger* action, cEnumeratedList<cgsmMessageInfo>* dir,
                                cSmsOutbox* outbox, bool alarmOnReset) {
  if (action == nullptr) return;
  if (mPassDebug) mLog.debug("inside crazy GSM set action state\n");
  if (mPassDebug) mLog.debug("Action Operation is: %d", action->getOperation());
  if (action->getOperation() == naxTrigger::INVERSE && (state == RESET || state == SET)) {
    if (mPassDebug) mLog.debug("This is an inverse");
    state = state == RESET ? SET : RESET;
  }
  if (state != RESET && state != SET) return;

  if (action->getType() != naxTrigger::kTypeGSM) {
    driveOutput(state, action, "Output");
    return;
  }
  if (dir == nullptr || outbox == nullptr) return;
  if (state == RESET && !alarmOnReset) return;
  // The walk ends with the cursor at the head; a caller that walks the
  // directory itself saves and restores its cursor around this call.  A
  // number that several entries of the label list gets the alarm once.
  std::unordered_set<std::string> sentTo;
  for (cgsmMessageInfo* e = dir->first(); e != nullptr; e = dir->getNext()) {
    if (std::strcmp(e->get_label(), action->getLabel()) != 0 || e->get_state() == 0) continue;
    // Whole: a long text goes out in parts, and the directory bounds it.
    const std::string text = std::string(e->get_message()) + " LOW";
    e->set_state(0);
    outbox->print("matching output lables\n");
    outbox->print("sending sms to all numbers\n");
    for (int j = 0; j < e->get_numCount(); ++j) {
      if (!sentTo.insert(e->get_numList(j)).second) continue;
      outbox->print(std::string("number:|") + e->get_numList(j) + "| \t message:|" + text + "|\t j:|" +
                    std::to_string(j) + "|\n");
      outbox->send(e->get_numList(j), text.c_str());
    }
  }
}

void cEvaluator::handleConnection(naxConnection* conn, cEnumeratedList<cgsmMessageInfo>* dir, cSmsOutbox* outbox,
                                  bool alarmOnReset) {
  if (conn == nullptr || conn->getTrigger() == nullptr) return;
  eTrigState state = getTriggerState(conn->getTrigger());
  if (state == OFFLINE) return;
  if (conn->getAction() == nullptr) return;
  setActionState(state, conn->getAction(), dir, outbox, alarmOnReset);
}

void cEvaluator::alarmPass(cEnumeratedList<cgsmMessageInfo>* dir, cSmsSender* alarms) {
  cSmsOutbox outbox;
  {
    PassLock pass(*this);
    // RESET sends nothing here: a board whose inputs are clear sends no
    // alarm, and an entry that sent one stays quiet until ON arms it.
    for (KListNode* n = mConnLst->mStart; n != nullptr; n = n->mNext)
      handleConnection(static_cast<naxConnection*>(n->mData), dir, &outbox, false);
  }
  outbox.flush(alarms);
}
