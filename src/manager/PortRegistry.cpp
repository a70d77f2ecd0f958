// The port registry's label registration, look-ups and event updates; its
// refresh is in PortRefresh.cpp.
#include "PortRegistry.h"

#include <exception>
#include <memory>
#include <new>

#include "cKlog.h"
#include "naxConnection.h"
#include "naxTrigger.h"

namespace {

// Log words of a port's alarm status: SET for the value both enumerations
// give SET, CLEARED otherwise.
const char* statusText(int v) { return v == cObject::OBJ_STATUS_ALARM_SET ? "SET" : "CLEARED"; }

}  // namespace

cPortRegistry::~cPortRegistry() {
  PosixMutexLock lock(mPortListMutex);
  clearPorts(mTriggerPorts);
  clearPorts(mOutputPorts);
  clearPorts(mTriggerPortLabels);
  clearPorts(mOutputPortLabels);
}

void cPortRegistry::clearPorts(KList* lst) {
  if (lst == nullptr) return;
  for (KListNode* n = lst->mStart; n != nullptr; n = n->mNext) delete static_cast<cObjectPort*>(n->mData);
  delete lst;
}

// ---------------------------------------------------------- registration

void cPortRegistry::LabelLists::release() noexcept {
  clearPorts(inputs);
  clearPorts(outputs);
  inputs = outputs = nullptr;
  for (auto& k : known) k.clear();
  beyond.clear();
}

bool cPortRegistry::buildLabels(KList* rules, LabelLists& into) {
  // Built apart from the lists in force, which stay whole until the swap:
  // a board short of memory keeps asking for what it asked before.
  const bool debugLines = mLog.isEnabled(cKlog::DEBUG);
  size_t rulesSeen = 0;
  try {
    into.inputs = new KList();
    into.outputs = new KList();
    // A site names about one input and one output a rule.
    const size_t expected = rules != nullptr ? rules->size() : 0;
    into.known[0].reserve(expected);
    into.known[1].reserve(expected);
    for (KListNode* n = rules != nullptr ? rules->mStart : nullptr; n != nullptr; n = n->mNext, ++rulesSeen) {
      auto* conn = static_cast<naxConnection*>(n->mData);
      if (conn == nullptr) continue;
      collectLabels(conn->getTrigger(), true, into, debugLines);
      collectLabels(conn->getAction(), false, into, debugLines);
    }
  } catch (const std::bad_alloc&) {
    const size_t inputs = into.inputs != nullptr ? into.inputs->size() : 0;
    const size_t outputs = into.outputs != nullptr ? into.outputs->size() : 0;
    into.release();
    mLog.error("Label registration: out of memory after %zu of %d rules (%zu input and %zu output labels): the labels "
               "in force are kept and registered again before the next refresh",
               rulesSeen, rules != nullptr ? rules->size() : 0, inputs, outputs);
    return false;
  }
  return true;
}

void cPortRegistry::installLabels(LabelLists& fresh) {
  size_t beyond;
  std::string firstBeyond;
  {
    // Swaps of containers move no element and allocate nothing.
    PosixMutexLock lock(mPortListMutex);
    std::swap(mTriggerPortLabels, fresh.inputs);
    std::swap(mOutputPortLabels, fresh.outputs);
    mOutputLabelSet.swap(fresh.known[0]);
    mTriggerLabelSet.swap(fresh.known[1]);
    mLabelsBeyond.swap(fresh.beyond);
    beyond = mLabelsBeyond.size();
    if (beyond != 0) firstBeyond = mLabelsBeyond.front();
  }
  if (beyond != 0)
    mLog.error("The rules name %zu labels more than the %u of each kind the registry holds: their ports are never "
               "fetched (the first is %s)",
               beyond, static_cast<unsigned>(KList::kMaxNodes), firstBeyond.c_str());
}

void cPortRegistry::collectLabels(naxTrigger* term, bool trigger, LabelLists& into, bool debugLines) {
  if (term == nullptr) return;
  if (KList* sub = term->getTriggerLst()) {
    for (KListNode* n = sub->mStart; n != nullptr; n = n->mNext)
      if (n->mData != nullptr) collectLabels(static_cast<naxTrigger*>(n->mData), trigger, into, debugLines);
    return;
  }

  const char* label = term->getLabel();
  if (trigger && debugLines) {
    uint8_t type = term->getType();
    mLog.debug("%d-%s Label: %s; Invert:%s", type, type == naxTrigger::kTypeIO ? "INPUT" : "OUTPUT", label,
               type == naxTrigger::kTypeIO ? (term->getInvert() ? "true" : "false") : "not an input");
  }
  std::unordered_set<std::string_view>& known = into.known[trigger ? 1 : 0];
  if (known.count(label) != 0) return;

  KList* list = trigger ? into.inputs : into.outputs;
  if (list->size() >= KList::kMaxNodes) {
    // Told once per registration, with the count; counted once, however
    // often named.
    into.beyond.emplace_back(label);
    known.insert(into.beyond.back());
    return;
  }
  std::unique_ptr<cObjectPort> port(trigger ? new cObjectPort() : new cObjectDOutput());
  port->setPortLabel(label);
  const std::string_view view = port->getPortLabel();
  known.insert(view);  // before the list owns the object: a failure here leaves nothing half-added
  try {
    list->add(port.get());
  } catch (...) {
    known.erase(view);
    throw;
  }
  port.release();
  if (debugLines) mLog.debug(trigger ? "Adding Trigger Port" : "Adding Output Port");
}

void cPortRegistry::update_lable_list(naxTrigger* term, bool trigger) {
  // Added to the lists in force, under the lock that guards them.  Labels
  // beyond the bound are told by a whole registration only.
  const bool debugLines = mLog.isEnabled(cKlog::DEBUG);
  PosixMutexLock lock(mPortListMutex);
  LabelLists in;
  in.inputs = mTriggerPortLabels;
  in.outputs = mOutputPortLabels;
  in.known[0].swap(mOutputLabelSet);
  in.known[1].swap(mTriggerLabelSet);
  in.beyond.swap(mLabelsBeyond);
  std::exception_ptr failure;
  try {
    collectLabels(term, trigger, in, debugLines);
  } catch (...) {
    failure = std::current_exception();  // what was added stays, whole
  }
  mOutputLabelSet.swap(in.known[0]);
  mTriggerLabelSet.swap(in.known[1]);
  mLabelsBeyond.swap(in.beyond);
  if (failure) std::rethrow_exception(failure);
}

// ------------------------------------------------------ look-ups, events

cObjectPort* cPortRegistry::input(const char* label, Mutex& /*pass*/) {
  if (label == nullptr) return nullptr;
  PosixMutexLock lock(mPortListMutex);
  auto it = mTriggerIndex.find(label);
  return it != mTriggerIndex.end() ? it->second : nullptr;
}

cObjectDOutput* cPortRegistry::output(const char* label, Mutex& /*pass*/) {
  if (label == nullptr) return nullptr;
  PosixMutexLock lock(mPortListMutex);
  auto it = mOutputIndex.find(label);
  return it != mOutputIndex.end() ? it->second : nullptr;
}

void cPortRegistry::applyEvents(const std::vector<cObjectEvent*>& events, std::vector<const char*>& changed,
                                Mutex& /*pass*/) {
  const bool debugLines = mLog.isEnabled(cKlog::DEBUG);
  PosixMutexLock lock(mPortListMutex);
  for (cObjectEvent* ev : events) {
    const PortKey key{ev->getDeviceSerial(), ev->getPortId(), ev->getObjectType()};
    auto it = mTriggerByPort.find(key);
    if (it != mTriggerByPort.end()) {
      cObjectPort* p = it->second;
      p->setPortStatus(ev->getStatus());
      if (p->getPortLabel() != nullptr) changed.push_back(p->getPortLabel());
      if (debugLines)
        mLog.debug("Updating Trigger: Serial=0x%08X,port=%d,port_type=%d,almstat=%s", p->getDeviceSerial(),
                   p->getPortId(), p->getPortType(), statusText(p->getPortStatus()));
    }
    if (mRefreshing) {
      // Kept for the ports the refresh brings, whose answer may be older.
      if (mEventsDuringRefresh.size() < kMaxRefreshNotes || mEventsDuringRefresh.count(key) != 0)
        mEventsDuringRefresh[key] = ev->getStatus();
      else
        mRefreshNotesLost = true;
    }
  }
}

void cPortRegistry::noteOutputSet(const char* label, cObject::eObjectIOState state, Mutex& /*pass*/) {
  if (label == nullptr) return;
  PosixMutexLock lock(mPortListMutex);
  if (!mRefreshing) return;
  if (mOutputsDuringRefresh.size() < kMaxRefreshNotes || mOutputsDuringRefresh.count(label) != 0)
    mOutputsDuringRefresh[label] = state;
}
