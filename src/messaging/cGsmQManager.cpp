/*
 * Hands queued SMS requests to the subscribed listeners on a thread of its own. iInsertEvent()
 * takes ownership of a request, queues it under mListMutex and posts binary_sem. The thread then
 * wakes, empties the queue in one pass, calls the listeners without the lock and deletes the
 * requests.
 */
#include "cGsmQManager.h"

#include "ThreadWatch.h"

#include <cerrno>
#include <cstdio>
#include <vector>

cGsmQManager::cGsmQManager()
    : m_Listeners(new cEnumeratedList<EventNotifier>()), m_SmsRequestQ(new cEnumeratedList<smsSendRequestEvent>()) {
  // Starts at 1, so the thread makes one pass at once. Posts add up, so a later pass may find the
  // queue already emptied.
  sem_init(&binary_sem, 0, 1);
  mThreadStarted = pthread_create(&mThread, nullptr, &cGsmQManager::event2_thread, this) == 0;
  if (!mThreadStarted) std::fprintf(stderr, "cGsmQManager: cannot start the delivery thread\n");
}

cGsmQManager::~cGsmQManager() {
  // Set before the post, so that the woken thread sees it and leaves; the join then keeps it off
  // the lists deleted below.
  mStopping = true;
  sem_post(&binary_sem);
  if (mThreadStarted) pthread_join(mThread, nullptr);
  {
    MutexLock lock(mListMutex);
    for (smsSendRequestEvent* r = m_SmsRequestQ->first(); r != nullptr; r = m_SmsRequestQ->getNext()) delete r;
  }
  delete m_SmsRequestQ;
  delete m_Listeners;
  sem_destroy(&binary_sem);
}

int cGsmQManager::subscribe(EventNotifier* listener) {
  if (listener == nullptr) return 0;
  MutexLock lock(mListMutex);
  m_Listeners->insert(listener);
  return 0;
}

void cGsmQManager::iInsertEvent(smsSendRequestEvent* request) {
  if (request == nullptr) return;
  {
    MutexLock lock(mListMutex);
    m_SmsRequestQ->insert(request);
  }
  sem_post(&binary_sem);
}

void cGsmQManager::makeWait() {
  while (sem_wait(&binary_sem) != 0 && errno == EINTR) {
  }
}

void* cGsmQManager::event2_thread(void* arg) {
  auto* q = static_cast<cGsmQManager*>(arg);
  cThreadWatch& watch = cThreadWatch::instance();
  const int me = watch.add("queue delivery");
  for (;;) {
    watch.idle(me);
    q->makeWait();
    if (q->mStopping) break;
    // A listener only raises a flag: a pass that takes long is stuck.
    watch.busy(me, kDeliveryBound);
    q->deliverPass();
  }
  watch.remove(me);
  return nullptr;
}

void cGsmQManager::deliverPass() {
  // Take the pass's work out under the lock and deliver it outside, so that
  // a listener's handler can never deadlock against an insert.
  std::vector<EventNotifier*> listeners;
  std::vector<smsSendRequestEvent*> requests;
  {
    MutexLock lock(mListMutex);
    // first() and getNext() keep their position in the list itself, so the whole walk needs the
    // lock.
    for (EventNotifier* l = m_Listeners->first(); l != nullptr; l = m_Listeners->getNext()) listeners.push_back(l);
    if (listeners.empty()) return;  // kept for the first listener
    while (m_SmsRequestQ->mHead != nullptr) {
      smsSendRequestEvent* r = m_SmsRequestQ->mHead->mObject;
      requests.push_back(r);  // newest first
      m_SmsRequestQ->remove(r);
    }
  }
  for (EventNotifier* l : listeners) {
    for (smsSendRequestEvent* r : requests) l->EventOccured(*r);
  }
  // Every listener has seen the requests by now; one that needs a request later has to copy it.
  for (smsSendRequestEvent* r : requests) delete r;
}
