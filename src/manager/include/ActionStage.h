// What a caller that switches rules' actions itself (the SMS commands)
// needs of the evaluation: the pass lock for a scope, and the message-list
// action stage that runs under it.  The evaluator is the one
// implementation; the caller sees nothing else of it or of the manager.
#pragma once

#include "ThreadSafety.h"
#include "enum_list.h"

class cSmsOutbox;
class cgsmMessageInfo;
class naxTrigger;

class cActionStage {
 public:
  // The state of a trigger; evaluation yields the first three.
  enum eTrigState { RESET = 0, SET = 1, OFFLINE = 2, INVERSE = 3 };

  // Holds the pass lock for a scope.  Whoever drives actions or holds
  // ports of the registry outside a pass of the evaluator's own holds one.
  class SCOPED_CAPABILITY PassLock {
   public:
    explicit PassLock(cActionStage& stage) ACQUIRE(stage.mPassMutex) : mStage(stage) { mStage.lockPass(); }
    ~PassLock() RELEASE() { mStage.unlockPass(); }
    PassLock(const PassLock&) = delete;
    PassLock& operator=(const PassLock&) = delete;

   private:
    cActionStage& mStage;
  };

  // The message-list variant of the action stage.  An output is driven as
  // by a pass.  A GSM action queues, in `outbox`, the alarm text "MESSAGE
  // LOW" of every entry of `dir` with the action's label whose switch state
  // is not 0, to each of its numbers, and sets that state to 0; with
  // `alarmOnReset` false a wanted state of RESET (after INVERSE) queues
  // nothing.  NULL `dir` or `outbox`: a GSM action does nothing.
  virtual void setActionState(eTrigState state, naxTrigger* action, cEnumeratedList<cgsmMessageInfo>* dir,
                              cSmsOutbox* outbox, bool alarmOnReset = true) REQUIRES(mPassMutex) = 0;

  // The pass lock itself, for annotations and for callers that take it
  // without a PassLock.
  Mutex& passMutex() const RETURN_CAPABILITY(mPassMutex) { return mPassMutex; }
  void lockPass() ACQUIRE(mPassMutex) {
    mPassMutex.lock();
    onPassLocked();
  }
  void unlockPass() RELEASE(mPassMutex) { mPassMutex.unlock(); }

 protected:
  cActionStage() = default;
  ~cActionStage() = default;
  cActionStage(const cActionStage&) = delete;
  cActionStage& operator=(const cActionStage&) = delete;

  // Called each time the pass lock is taken.
  virtual void onPassLocked() REQUIRES(mPassMutex) {}

  // Held for a whole pass, and by everything that drives actions or keeps
  // port objects of the registry: a refresh frees the ports of the one
  // before it under this lock.  The registry declares its own locks' order
  // against it.
  friend class cPortRegistry;
  mutable Mutex mPassMutex;
};
