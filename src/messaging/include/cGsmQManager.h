// The SMS request queue: carries send requests from whichever thread runs an
// evaluation pass to the queue's own delivery thread, which hands each
// request to every subscribed listener.
//
// Threads: iInsertEvent() and subscribe() may be called from any thread.
// The delivery thread waits on binary_sem (one post per queued request) and
// calls the listeners' EventOccured(smsSendRequestEvent&) without holding
// the queue's lock, so a listener may queue again from its handler.
//
// A request is delivered once, to the listeners subscribed at the pass that
// takes it, and then released; requests queued while nobody listens wait
// for the first listener.  So the queue holds only what is still to be
// delivered.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>


#include "EventNotifier.h"
#include "ThreadSafety.h"
#include "enum_list.h"
#include "smsSendRequestEvent.h"

class cGsmQManager {
 public:
  // The delivery thread hands one batch of requests to the listeners,
  // which only raise flags, within this.
  static constexpr std::chrono::seconds kDeliveryBound{25};
  // Makes the empty lists and starts the delivery thread; its first pass
  // runs at once, over empty lists.
  cGsmQManager();
  // Stops and joins the delivery thread and releases the requests still
  // queued.  The daemon never destroys its queue; tests do.
  virtual ~cGsmQManager();

  cGsmQManager(const cGsmQManager&) = delete;
  cGsmQManager& operator=(const cGsmQManager&) = delete;

  // Adds a listener (newest first); it stays the caller's and must outlive
  // the queue.  Always 0.
  int subscribe(EventNotifier* listener) EXCLUDES(mListMutex);

  // Queues `request` (the queue takes it over) and wakes the delivery
  // thread.  NULL is ignored.
  void iInsertEvent(smsSendRequestEvent* request) EXCLUDES(mListMutex);

  // Waits once on binary_sem.
  void makeWait();

  // The lists themselves; walk them only while holding listMutex().
  cEnumeratedList<EventNotifier>* getListeners() { return m_Listeners; }
  cEnumeratedList<smsSendRequestEvent>* getEvents() { return m_SmsRequestQ; }
  Mutex& listMutex() RETURN_CAPABILITY(mListMutex) { return mListMutex; }

  bool get_hasQMemebers() const { return m_hasQMemebers; }
  void set_hasQMemebers(bool v) { m_hasQMemebers = v; }

 private:
  static void* event2_thread(void* arg);
  void deliverPass() EXCLUDES(mListMutex);

  sem_t binary_sem;
  std::atomic<bool> m_hasQMemebers{false};
  Mutex mListMutex;
  // The list pointers are set once, at construction; what they point to is
  // guarded.
  cEnumeratedList<EventNotifier>* const m_Listeners PT_GUARDED_BY(mListMutex);
  cEnumeratedList<smsSendRequestEvent>* const m_SmsRequestQ PT_GUARDED_BY(mListMutex);

  std::atomic<bool> mStopping{false};
  pthread_t mThread{};
  bool mThreadStarted = false;
};
