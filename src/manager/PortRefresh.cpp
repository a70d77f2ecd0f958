// The port registry's refresh: both port lists fetched from the object
// server without the pass lock, then swapped in under it.
#include "PortRegistry.h"

#include <string_view>
#include <unordered_map>
#include <new>
#include <vector>

#include "KList.h"
#include "LogEscape.h"
#include "cKlog.h"

namespace {

// Appends the answer to a query (NULL: none came) to `ports` and `index`
// (first port per label), up to the first object that is not a T: that one
// and all after it are dropped.  The answer is used up.
template <class T, class LogPort>
void takePorts(cKlog& log, cObjectList* answer, KList* ports, std::unordered_map<std::string_view, T*>& index,
               const char* kind, LogPort logPort) {
  if (answer == nullptr) return;
  bool taking = true;
  size_t beyond = 0;
  cObject* o = answer->first();
  bool owned = false;  // `o` is in `ports` already
  try {
    for (; o != nullptr; o = answer->next()) {
      owned = false;
      T* p = taking ? dynamic_cast<T*>(o) : nullptr;
      if (p == nullptr) {
        if (taking)
          log.debug("Answer object of type %d is not %s: the rest of the answer is ignored", o->getType(), kind);
        taking = false;
        delete o;
        continue;
      }
      logPort(p);
      if (ports->size() >= KList::kMaxNodes) {
        ++beyond;
        delete p;
        continue;
      }
      ports->add(p);
      owned = true;
      if (p->getPortLabel() != nullptr) index.emplace(p->getPortLabel(), p);  // first one wins
    }
  } catch (...) {
    // Out of memory: what `ports` took is the caller's to free, the rest of
    // the answer goes now.
    if (o != nullptr && !owned) delete o;
    if (o != nullptr)
      for (cObject* r = answer->next(); r != nullptr; r = answer->next()) delete r;
    delete answer;
    throw;
  }
  delete answer;
  if (beyond > 0)
    log.error("The object server's answer holds %zu ports more than the %u the registry keeps: they are ignored",
              beyond, static_cast<unsigned>(KList::kMaxNodes));
}

// Log words of a port's alarm status or an output's state: SET for the
// value both enumerations give SET, CLEARED otherwise.
const char* statusText(int v) {
  static_assert(int{cObject::OBJ_STATUS_ALARM_SET} == int{cObject::OBJ_IO_STATE_SET}, "one word for both");
  return v == cObject::OBJ_STATUS_ALARM_SET ? "SET" : "CLEARED";
}

// A string of the object server as a log line may show it.
std::string shown(const char* s) { return s != nullptr ? logEscape(s) : "(null)"; }

void copyLabels(KList* labels, cObjectList& query) {
  for (KListNode* n = labels->mStart; n != nullptr; n = n->mNext) query.add(static_cast<cObject*>(n->mData)->copy());
}

}  // namespace

bool cPortRegistry::swapInPorts(KList* inputs, KList* outputs,
                                std::unordered_map<std::string_view, cObjectPort*> inputIndex,
                                std::unordered_map<std::string_view, cObjectDOutput*> outputIndex, KList** oldInputs,
                                KList** oldOutputs, Mutex& /*pass*/) {
  PosixMutexLock lock(mPortListMutex);
  *oldInputs = mTriggerPorts;
  *oldOutputs = mOutputPorts;
  mTriggerPorts = inputs;
  mOutputPorts = outputs;
  mTriggerIndex = std::move(inputIndex);
  mOutputIndex = std::move(outputIndex);
  mTriggerByPort.clear();
  for (KListNode* n = mTriggerPorts->mStart; n != nullptr; n = n->mNext) {
    auto* p = static_cast<cObjectPort*>(n->mData);
    mTriggerByPort.emplace(PortKey{p->getDeviceSerial(), p->getPortId(), p->getPortType()}, p);  // first wins
  }
  // An event or a set that came while the server was asked is at least
  // as new as its answer: it stands.
  for (const auto& e : mEventsDuringRefresh) {
    auto it = mTriggerByPort.find(e.first);
    if (it != mTriggerByPort.end()) it->second->setPortStatus(e.second);
  }
  for (const auto& o : mOutputsDuringRefresh) {
    auto it = mOutputIndex.find(o.first);
    if (it != mOutputIndex.end()) it->second->setOutputState(o.second);
  }
  mRefreshing = false;
  const bool notesLost = mRefreshNotesLost;
  mEventsDuringRefresh.clear();
  mOutputsDuringRefresh.clear();
  return notesLost;
}

cObjectClient::eGetOutcome cPortRegistry::refresh(cObjectClient& client, cActionStage& stage,
                                                  const std::function<void()>& underSwap, bool* notesLost) {
  MutexLock one(mRefreshMutex);
  *notesLost = false;
  // What a refresh builds before the swap is freed here when memory runs
  // out on the way: the refresh fails as an unanswered one does, the
  // registry stays, and the main loop tries again.
  cObjectList inputQuery, outputQuery;
  std::vector<cObjectList*> answers;
  KList* inputs = nullptr;
  KList* outputs = nullptr;
  try {
    return refreshWith(client, stage, underSwap, notesLost, inputQuery, outputQuery, answers, inputs, outputs);
  } catch (const std::bad_alloc&) {
    inputQuery.deleteObjects();
    outputQuery.deleteObjects();
    for (cObjectList* a : answers) {
      if (a == nullptr) continue;
      a->deleteObjects();
      delete a;
    }
    clearPorts(inputs);
    clearPorts(outputs);
    mLog.error("Refresh: out of memory while asking for the ports or taking in the answer: refused");
    keepPorts(stage, cObjectClient::GET_ANSWERED, cObjectClient::GET_ANSWERED, 0, 0);
    return cObjectClient::GET_REFUSED;
  }
}

cObjectClient::eGetOutcome cPortRegistry::refreshWith(cObjectClient& client, cActionStage& stage,
                                                      const std::function<void()>& underSwap, bool* notesLost,
                                                      cObjectList& inputQuery, cObjectList& outputQuery,
                                                      std::vector<cObjectList*>& answers, KList*& inputs,
                                                      KList*& outputs) {
  {
    // From here on, what events and actions change is kept for the new
    // ports: the answer may be older than they are.  Under the pass lock,
    // so that no pass is half-way through its sets.
    cActionStage::PassLock pass(stage);
    PosixMutexLock lock(mPortListMutex);
    mRefreshing = true;
    mEventsDuringRefresh.clear();
    mOutputsDuringRefresh.clear();
    mRefreshNotesLost = false;
    copyLabels(mTriggerPortLabels, inputQuery);
    copyLabels(mOutputPortLabels, outputQuery);
  }

  // The exchanges hold no lock: events and passes go on, on the old ports,
  // however long the server takes.  Both queries go out before either
  // answer is waited for.
  std::vector<cObjectClient::eGetOutcome> outcomes;
  answers = client.getMany({&inputQuery, &outputQuery}, &outcomes);
  const size_t inputLabels = inputQuery.size();
  const size_t outputLabels = outputQuery.size();
  inputQuery.deleteObjects();
  outputQuery.deleteObjects();
  const cObjectClient::eGetOutcome inputOutcome = answers[0] != nullptr ? outcomes[0] : failedOutcome(outcomes[0]);
  const cObjectClient::eGetOutcome outputOutcome = answers[1] != nullptr ? outcomes[1] : failedOutcome(outcomes[1]);
  if (inputOutcome != cObjectClient::GET_ANSWERED || outputOutcome != cObjectClient::GET_ANSWERED) {
    // Half a registry is worse than an old one: the ports of the last
    // complete answer stay, and events go on switching outputs with them.
    for (cObjectList* a : answers) {
      if (a == nullptr) continue;
      a->deleteObjects();
      delete a;
    }
    answers.clear();
    keepPorts(stage, inputOutcome, outputOutcome, inputLabels, outputLabels);
    return worse(inputOutcome, outputOutcome);
  }
  const bool debugPorts = mLog.isEnabled(cKlog::DEBUG);
  inputs = new KList();
  outputs = new KList();
  std::unordered_map<std::string_view, cObjectPort*> inputIndex;
  // Each answer is takePorts()'s from its call on.
  cObjectList* inputAnswer = answers[0];
  answers[0] = nullptr;
  takePorts<cObjectPort>(mLog, inputAnswer, inputs, inputIndex, "a port", [&](cObjectPort* p) {
    if (debugPorts)
      mLog.debug("Got TriggerPort: 0x%08X,%d,%d,%s,%s", p->getDeviceSerial(), p->getPortId(), p->getPortType(),
                 shown(p->getPortLabel()).c_str(), statusText(p->getPortStatus()));
  });
  std::unordered_map<std::string_view, cObjectDOutput*> outputIndex;
  cObjectList* outputAnswer = answers[1];
  answers[1] = nullptr;
  takePorts<cObjectDOutput>(mLog, outputAnswer, outputs, outputIndex, "an output", [&](cObjectDOutput* p) {
    if (debugPorts)
      mLog.debug("Got OutputPort: 0x%08X,%d,%d,%s,%s,%s,%s", p->getDeviceSerial(), p->getPortId(), p->getPortType(),
                 shown(p->getPortLabel()).c_str(), statusText(p->getPortStatus()), statusText(p->getDefaultState()),
                 statusText(p->getOutputState()));
  });

  KList* oldInputs;
  KList* oldOutputs;
  {
    cActionStage::PassLock pass(stage);
    KList* newInputs = inputs;
    KList* newOutputs = outputs;
    inputs = outputs = nullptr;  // the registry's from the swap on
    *notesLost = swapInPorts(newInputs, newOutputs, std::move(inputIndex), std::move(outputIndex), &oldInputs,
                             &oldOutputs, stage.mPassMutex);
    if (underSwap) underSwap();
    // No pass runs now: nothing can hold a pointer into the old ports.
    clearPorts(oldInputs);
    clearPorts(oldOutputs);
  }
  return cObjectClient::GET_ANSWERED;
}

void cPortRegistry::keepPorts(cActionStage& stage, cObjectClient::eGetOutcome inputs,
                              cObjectClient::eGetOutcome outputs, size_t inputLabels, size_t outputLabels) {
  size_t inputsKept = 0, outputsKept = 0;
  {
    cActionStage::PassLock pass(stage);
    PosixMutexLock lock(mPortListMutex);
    // Events and sets went to the ports in force already: nothing to lay
    // over anything.
    mRefreshing = false;
    mEventsDuringRefresh.clear();
    mOutputsDuringRefresh.clear();
    mRefreshNotesLost = false;
    inputsKept = mTriggerPorts != nullptr ? static_cast<size_t>(mTriggerPorts->size()) : 0;
    outputsKept = mOutputPorts != nullptr ? static_cast<size_t>(mOutputPorts->size()) : 0;
  }
  auto tell = [this](const char* side, size_t labels, cObjectClient::eGetOutcome o) {
    if (o != cObjectClient::GET_ANSWERED)
      mLog.error("Refresh: the query of the %zu %s labels failed: %s", labels, side, outcomeText(o));
  };
  tell("input", inputLabels, inputs);
  tell("output", outputLabels, outputs);
  mLog.warn("Refresh failed: the registry keeps the %zu input and %zu output ports of the last complete answer",
            inputsKept, outputsKept);
}

const char* cPortRegistry::outcomeText(cObjectClient::eGetOutcome o) {
  switch (o) {
    case cObjectClient::GET_ANSWERED:
      return "answered";
    case cObjectClient::GET_NOT_CONNECTED:
      return "not connected to the object server";
    case cObjectClient::GET_NOT_SENT:
      return "the query could not be sent";
    case cObjectClient::GET_REFUSED:
      return "the answer was refused (over its bounds)";
    case cObjectClient::GET_UNANSWERED:
    case cObjectClient::GET_UNKNOWN:
      break;
  }
  return "not answered in time, or answered in part";
}

cObjectClient::eGetOutcome cPortRegistry::failedOutcome(cObjectClient::eGetOutcome o) {
  return o == cObjectClient::GET_ANSWERED || o == cObjectClient::GET_UNKNOWN ? cObjectClient::GET_UNANSWERED : o;
}

cObjectClient::eGetOutcome cPortRegistry::worse(cObjectClient::eGetOutcome a, cObjectClient::eGetOutcome b) {
  // A query not sent counts above one not answered.
  if (a == cObjectClient::GET_ANSWERED) return b;
  if (b == cObjectClient::GET_NOT_SENT) return b;
  return a;
}

