// The evaluator: the rule set in force, the index of the rules each input
// can change, the passes over them and the two action stages (the queue
// variant of every pass, the message-list variant of the GSM side).
//
// Passes run on three threads (main loop, object-server dispatch, GSM
// handler) and walk the rules with their lists' own cursors: the pass lock
// (cActionStage) keeps them apart, and keeps the registry's ports alive
// while a pass reads them.  It is never held while the object server or
// the modem is waited for: alarm texts go to an outbox, sent once it is
// released.
#pragma once

#include <vector>

#include "ActionStage.h"
#include "RuleIndex.h"
#include "ThreadSafety.h"

class KList;
class cGsmQManager;
class cKlog;
class cObjectClient;
class cObjectDOutput;
class cObjectPort;
class cPortRegistry;
class cSmsSender;
class naxConnection;

class cEvaluator : public cActionStage {
 public:
  // Logs through `log` and looks ports up in `registry`; both must outlive
  // the evaluator.  Starts with no rule.
  cEvaluator(cKlog& log, cPortRegistry& registry);
  // Frees the rules.
  ~cEvaluator();
  // The client that outputs are sent through; set before any pass.
  void attach(cObjectClient* client) { mClient = client; }

  // The rule set, in file order; walk it only while holding the pass lock.
  KList* rules() const REQUIRES(mPassMutex) { return mConnLst; }
  // Puts `rules` in force and returns the rules that were, for the caller
  // to free once the pass lock is released.
  KList* replaceRules(KList* rules) REQUIRES(mPassMutex);

  // ---- Passes.  `queue` takes the send requests of GSM actions (NULL:
  // none are made).

  // One pass over every rule, in file order.
  void pass(cGsmQManager* queue) REQUIRES(mPassMutex);
  // The part of a pass that events of the inputs labelled `labels` can
  // change: the rules that read one of them, with every rule driving the
  // same action.
  void passOnInputs(const std::vector<const char*>& labels, cGsmQManager* queue) REQUIRES(mPassMutex);
  // Evaluates one rule and drives its action.
  void handleConnection(naxConnection* conn, cGsmQManager* queue) REQUIRES(mPassMutex);
  // Evaluates a term: a leaf, OR or AND; OFFLINE otherwise.
  eTrigState getTriggerState(naxTrigger* term) REQUIRES(mPassMutex);
  eTrigState handleTrigger(naxTrigger* leaf) REQUIRES(mPassMutex);
  eTrigState handleORtrigger(KList* lst) REQUIRES(mPassMutex);
  eTrigState handleANDtrigger(KList* lst) REQUIRES(mPassMutex);
  // Drives `action` to `state`: a GSM action queues one send request on
  // `queue`; an output is moved away from its resting state for SET and
  // back to it for RESET, and sent when it changes.
  void setActionState(eTrigState state, naxTrigger* action, cGsmQManager* queue) REQUIRES(mPassMutex);
  // The input and output ports with `label`, as a pass sees them.
  cObjectPort* input(const char* label) REQUIRES(mPassMutex);
  cObjectDOutput* output(const char* label) REQUIRES(mPassMutex);

  // ---- The message-list variant (cActionStage)

  void setActionState(eTrigState state, naxTrigger* action, cEnumeratedList<cgsmMessageInfo>* dir, cSmsOutbox* outbox,
                      bool alarmOnReset = true) override REQUIRES(mPassMutex);
  // Evaluates one rule and drives its action with the variant above.
  void handleConnection(naxConnection* conn, cEnumeratedList<cgsmMessageInfo>* dir, cSmsOutbox* outbox,
                        bool alarmOnReset = true) REQUIRES(mPassMutex);
  // The GSM handler's answer to a send request: a pass over every rule
  // through the message-list variant, where only SET sends alarms, so a
  // board at rest sends none and the pass queues no request.  Takes the
  // pass lock; the alarms go to `alarms` after it is released.
  void alarmPass(cEnumeratedList<cgsmMessageInfo>* dir, cSmsSender* alarms) EXCLUDES(mPassMutex);

 private:
  void onPassLocked() override REQUIRES(mPassMutex);
  // OR (decisive SET) and AND (decisive RESET): the terms in order until
  // one yields `decisive`, else the last one's state; OFFLINE for none.
  eTrigState combineTerms(KList* lst, eTrigState decisive) REQUIRES(mPassMutex);
  // Drives an output action.  The two action stages word the line of an
  // output already at its target differently: "<noun> %s Already Good".
  void driveOutput(eTrigState state, naxTrigger* action, const char* noun) REQUIRES(mPassMutex);

  // Set at construction, or before any pass; constant after.
  cKlog& mLog;
  cPortRegistry& mRegistry;
  cObjectClient* mClient = nullptr;

  // Guarded by the pass lock (cActionStage::mPassMutex).
  // The rule set; never NULL.
  KList* mConnLst GUARDED_BY(mPassMutex);
  // mConnLst as an event's pass looks it up; invalidated whenever mConnLst
  // is replaced.
  cRuleIndex mRuleIndex GUARDED_BY(mPassMutex);
  // Whether debug lines are written, read when the pass lock is taken: a
  // pass over thousands of rules then skips its debug calls outright.
  bool mPassDebug GUARDED_BY(mPassMutex) = false;
};
