#include "GSM.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "LogEscape.h"
#include "Modem.h"
#include "ModemEvent.h"
#include "SmsPdu.h"
#include "ThreadWatch.h"
#include "serialDriver.h"

Gsm::Gsm() : cKlog("Gsm") {
  if (::pipe2(mAbortPipe, O_CLOEXEC | O_NONBLOCK) != 0) mAbortPipe[0] = mAbortPipe[1] = -1;
}

Gsm::~Gsm() {
  Modem* m;
  {
    MutexLock l(mAbortLock);  // no abort() in the middle
    m = mdm.exchange(nullptr);
  }
  delete m;  // stops the receiver: no event comes after
  if (mEventSideUp) {
    mStop = true;
    sem_post(&binary_sem);
    pthread_join(mEventThread, nullptr);
    sem_destroy(&binary_sem);
  }
  {
    MutexLock l(mEventLock);  // no other thread is left; for the analysis
    if (m_EventList != nullptr) {
      for (ModemEvent* ev = m_EventList->first(); ev != nullptr; ev = m_EventList->getNext()) delete ev;
    }
    delete m_EventList;
    delete m_Listeners;
    delete mFoldedSms;
  }
  deleteSmsList(sms_list);
  for (int& fd : mAbortPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool Gsm::initialiseGsm(const char* port, const char* pin) {
  if (mdm != nullptr) {
    info("GSM already initialised\n");
    return true;
  }
  // A device that did not open (a USB modem not enumerated yet) is tried
  // again by a later call: the lists and the event side are made once.
  if (sms_list == nullptr) {
    sms_list = new cEnumeratedList<Sms>();
    MutexLock l(mEventLock);
    m_Listeners = new cEnumeratedList<EventNotifier>();
    m_EventList = new cEnumeratedList<ModemEvent>();
  }
  Modem* m = new Modem(this);
  m->setPin(pin);
  mdm = m;

  serialDriver* serial = new serialDriver(port != nullptr ? port : "");
  mOpenError = serial->openError();

  // The event side runs before the receiver can produce an event.
  if (!mEventSideUp) {
    sem_init(&binary_sem, 0, 1);
    if (pthread_create(&mEventThread, nullptr, &Gsm::event_thread, this) == 0) {
      mEventSideUp = true;
    } else {
      error("Could not start the event delivery thread\n");
      sem_destroy(&binary_sem);
    }
  }

  if (m->init(serial)) {
    info("Modem initialized\n");
    return true;
  }
  // Said once by the caller, which tries again.
  debug("Modem could not be initialized\n");
  {
    MutexLock l(mAbortLock);
    mdm = nullptr;
  }
  delete m;
  return false;
}

ErrStat::eErrStat Gsm::errorHandle(ErrStat::eErrStat e) {
  switch (e) {
    case ErrStat::OK:
      debug("Command successful\n");
      return ErrStat::OK;
    case ErrStat::TIMEOUT:
      debug("Command timed out\n");
      return ErrStat::TIMEOUT;
    case ErrStat::MDMERR:
      debug("Modem returned error\n");
      return ErrStat::MDMERR;
    default:
      debug("Unknown error\n");
      return ErrStat::UNKNOWN;
  }
}

bool Gsm::pause(std::chrono::steady_clock::duration d) {
  MutexLock l(mAbortLock);
  return mAbortCv.wait_for(mAbortLock, d, [this]() REQUIRES(mAbortLock) { return mAborted; });
}

void Gsm::abort() {
  MutexLock l(mAbortLock);
  mAborted = true;
  mAbortCv.notify_all();
  // Under the lock: the modem cannot be deleted meanwhile.
  Modem* m = mdm;
  if (m != nullptr) m->abort();
  if (mAbortPipe[1] >= 0) {
    const char c = 1;
    (void)!::write(mAbortPipe[1], &c, 1);
  }
}

bool Gsm::serviceNotices() {
  Modem* m = mdm;
  if (m == nullptr) return false;
  if (m->takeCall()) {
    // An answered or ringing call holds the line for SMS on many modems.
    info("Incoming call refused\n");
    errorHandle(m->iHangUp());
  }
  if (m->takeStorageFull()) warn("Message storage full: it is read and emptied now");
  return m->takeReset();
}

std::vector<LineReport> Gsm::takeLineReports() {
  Modem* m = mdm;
  return m != nullptr ? m->takeLineReports() : std::vector<LineReport>();
}

bool Gsm::reportsRouted() const {
  Modem* m = mdm;
  return m == nullptr || m->reportRouting() != 0;
}

bool Gsm::sendSMS(const char* number, const char* text) {
  int ref = -1;
  std::vector<bool> accepted;
  return sendSMS(number, text, &ref, &accepted);
}

bool Gsm::sendSMS(const char* number, const char* text, int* ref, std::vector<bool>* accepted) {
  std::vector<int> messageRefs;
  return sendSMS(number, text, ref, accepted, &messageRefs);
}

bool Gsm::sendSMS(const char* number, const char* text, int* ref, std::vector<bool>* accepted,
                  std::vector<int>* messageRefs) {
  Modem* m = mdm;
  if (m == nullptr || number == nullptr || text == nullptr || ref == nullptr || accepted == nullptr ||
      messageRefs == nullptr)
    return false;
  // GSM 7-bit when every character has a code there, UCS2 otherwise; in
  // parts when the text is longer than one message.
  const uint8_t useRef = *ref >= 0 ? static_cast<uint8_t>(*ref) : mConcatRef;
  // Everything this daemon sends is an alarm or a reply its sender waits
  // for: each asks for a report, so that delivery is known, not assumed.
  const std::vector<smspdu::OutPdu> parts = smspdu::encodeSubmit(number, text, useRef, true);
  if (parts.empty()) {
    info("SMS to %s refused: the number is not digits with an optional leading +, or the text is not UTF-8\n",
         logEscape(number).c_str());
    return false;
  }
  if (*ref < 0) {
    *ref = useRef;
    if (parts.size() > 1) ++mConcatRef;
  }
  accepted->resize(parts.size(), false);
  messageRefs->resize(parts.size(), -1);
  // Set again before every message: a modem that was reset is back in
  // its power-up mode.
  if (errorHandle(m->qSMSPduMode()) != ErrStat::OK) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if ((*accepted)[i]) continue;
    if (errorHandle(m->iSendSMS(parts[i].tpduLength, parts[i].hex.c_str(), &(*messageRefs)[i])) != ErrStat::OK) {
      if (parts.size() > 1) debug("Part %zu of %zu to %s not accepted\n", i + 1, parts.size(), number);
      return false;
    }
    (*accepted)[i] = true;
  }
  debug("SENDING MESSAGE\n--------------\n");
  debug("number:%s\n", logEscape(number).c_str());
  debug("text message: %s\n", logEscape(text).c_str());
  return true;
}

cEnumeratedList<Sms>* Gsm::readOneStorage(Modem* m) {
  ErrStat::eErrStat e = m->qReadSMS();
  if (e == ErrStat::WRONG) {
    // A listing in text mode: the modem was reset to its power-up mode.
    // Nothing of it is trusted; PDU mode again and one more read, and a
    // whole set-up before the next operation.
    info("The modem listed its messages in text mode: PDU mode set again\n");
    m->noteReset();
    if (errorHandle(m->qSMSPduMode()) != ErrStat::OK) return nullptr;
    e = m->qReadSMS();
  }
  if (errorHandle(e) != ErrStat::OK) return nullptr;
  return m->qTakeList();
}

bool Gsm::selectStorage(Modem* m, const std::string& memory) {
  if (memory.empty() || memory == mReadMemory) return true;
  // Unknown until the modem confirms: a choice that timed out may still be
  // made, late, and a listing taken for the wrong storage's would obey its
  // messages again under the other storage's name.
  mReadMemory.clear();
  if (errorHandle(m->iReadStorage(memory.c_str())) != ErrStat::OK) return false;
  mReadMemory = memory;
  return true;
}

cEnumeratedList<Sms>* Gsm::readSms() {
  Modem* m = mdm;
  if (m == nullptr) return nullptr;
  // Any other storage that a new-message notice named (or that the set-up
  // found), then the set-up's own last, so that the modem is left on it and
  // the next read needs no switch; a modem whose storage could not be
  // chosen is read where it stands.
  std::vector<std::string> storages;
  for (const std::string& s : m->takeNotifiedStorages()) {
    if (!mStorage.empty() && s != mStorage && std::find(storages.begin(), storages.end(), s) == storages.end())
      storages.push_back(s);
  }
  storages.push_back(mStorage);
  auto* all = new cEnumeratedList<Sms>();
  std::vector<Sms*> listed;
  std::vector<std::string> failed;
  for (const std::string& memory : storages) {
    cEnumeratedList<Sms>* part = selectStorage(m, memory) ? readOneStorage(m) : nullptr;
    if (part == nullptr && m->resetPending()) {
      // The modem powered up meanwhile: nothing it lists now is trusted
      // before its set-up, and what it stores is read after it.
      for (const std::string& s : storages) m->iNoteStorage(s.c_str());
      for (Sms* s : listed) delete s;
      delete all;
      return nullptr;
    }
    if (part == nullptr) {
      // One storage that cannot be read keeps none of the others from
      // being read, obeyed and emptied; it is tried again next time.
      failed.push_back(memory);
      continue;
    }
    auto was = std::find(mFailingStorages.begin(), mFailingStorages.end(), memory);
    if (was != mFailingStorages.end()) {
      info("Message storage %s can be read again\n", memory.empty() ? "in use" : memory.c_str());
      mFailingStorages.erase(was);
    }
    std::vector<Sms*> newestFirst;
    for (Sms* s = part->first(); s != nullptr; s = part->getNext()) newestFirst.push_back(s);
    delete part;
    for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
      (*it)->setMemory(memory);
      listed.push_back(*it);
    }
  }
  mLastReadPartial = false;
  if (failed.size() == storages.size()) {
    // Read none of it: what is stored has not been handled.
    for (size_t i = 0; i + 1 < storages.size(); ++i) m->iNoteStorage(storages[i].c_str());
    delete all;
    return nullptr;
  }
  for (const std::string& memory : failed) {
    if (std::find(mFailingStorages.begin(), mFailingStorages.end(), memory) == mFailingStorages.end()) {
      error("Message storage %s cannot be selected or listed: the others are read meanwhile, it is tried again "
            "later\n",
            memory.empty() ? "in use" : memory.c_str());
      mFailingStorages.push_back(memory);
    }
    if (!memory.empty() && memory != mStorage) m->iNoteStorage(memory.c_str());
    mLastReadPartial = true;
  }
  // Newest listed first, as one listing would give them.
  for (Sms* s : listed) all->insert(s);
  return all;
}

void Gsm::noteStorage(const std::string& memory) {
  Modem* m = mdm;
  if (m != nullptr && !memory.empty() && memory != mStorage) m->iNoteStorage(memory.c_str());
}

bool Gsm::deleteSms(int index, const std::string& memory) {
  Modem* m = mdm;
  if (m != nullptr && !selectStorage(m, memory)) {
    debug("Message %d deleting error\n", index);
    return false;
  }
  return deleteSms(index);
}

bool Gsm::deleteSms(int index) {
  Modem* m = mdm;
  if (m != nullptr && errorHandle(m->iDeleteSms(index)) == ErrStat::OK) {
    debug("Message %d deleted\n", index);
    return true;
  }
  debug("Message %d deleting error\n", index);
  return false;
}

char* Gsm::sendUsd(const char* code) {
  Modem* m = mdm;
  char response[256] = {};
  if (m != nullptr) errorHandle(m->iSendUsd(code, response));
  return nullptr;
}

bool Gsm::probe() {
  Modem* m = mdm;
  return m != nullptr && errorHandle(m->qAlive()) == ErrStat::OK;
}

unsigned Gsm::consecutiveTimeouts() const {
  Modem* m = mdm;
  return m != nullptr ? m->consecutiveTimeouts() : 0;
}

// ---------------------------------------------------------------- event side

int Gsm::subscribe(EventNotifier* listener) {
  {
    MutexLock l(mEventLock);
    if (m_Listeners == nullptr) {
      info("GSM not initialised: listener not added\n");
      return 0;
    }
    m_Listeners->insert(listener);
  }
  // Events that waited for a listener go out now.
  if (mEventSideUp) sem_post(&binary_sem);
  return 0;
}

void Gsm::iInsertEvent(ModemEvent* ev) {
  {
    MutexLock l(mEventLock);
    if (m_EventList == nullptr) {
      delete ev;
      return;
    }
    m_EventList->insert(ev);
    if (++mPendingEvents > kMaxPendingEvents) {
      // Undelivered for too long: keep the newest, so the list cannot grow.
      cListNode<ModemEvent>* tail = m_EventList->mHead;
      while (tail->mNext != nullptr) tail = tail->mNext;
      ModemEvent* oldest = tail->mObject;
      m_EventList->remove(oldest);
      --mPendingEvents;
      // A new-message notice (or the modem's own wake-up) is not lost: it
      // stays as one, which makes the handler list the whole storage.
      if (oldest->getEventType() == ModemEvent::SMS && mFoldedSms == nullptr) mFoldedSms = new SmsEvent();
      delete oldest;
      if (!mOverflowLogged) {
        info("Modem events not delivered: more than %d waiting, the oldest are dropped (a new-message notice among "
             "them stays as one read of the whole storage)\n",
             kMaxPendingEvents);
      }
      mOverflowLogged = true;
    }
  }
  sem_post(&binary_sem);
}

void Gsm::makeWait() {
  while (sem_wait(&binary_sem) != 0 && errno == EINTR) {
  }
}

void* Gsm::event_thread(void* arg) {
  static_cast<Gsm*>(arg)->deliver();
  return nullptr;
}

void Gsm::deliver() {
  std::vector<EventNotifier*> listeners;
  std::vector<ModemEvent*> events;
  cThreadWatch& watch = cThreadWatch::instance();
  const int me = watch.add("modem event delivery");
  for (;;) {
    watch.idle(me);
    makeWait();
    if (mStop) {
      watch.remove(me);
      return;
    }
    // Listeners only raise a flag: a pass that takes long is stuck.
    watch.busy(me, kDeliveryBound);
    listeners.clear();
    events.clear();
    {
      // Take the events out under the lock and call the listeners without
      // it: a listener may then call into the facade without deadlock.
      MutexLock l(mEventLock);
      for (EventNotifier* n = m_Listeners->first(); n != nullptr; n = m_Listeners->getNext()) listeners.push_back(n);
      if (!listeners.empty()) {
        for (ModemEvent* ev = m_EventList->first(); ev != nullptr; ev = m_EventList->getNext()) events.push_back(ev);
        for (ModemEvent* ev : events) m_EventList->remove(ev);
        // The dropped ones were older than all that were kept.
        if (mFoldedSms != nullptr) events.push_back(mFoldedSms);
        mFoldedSms = nullptr;
        mPendingEvents = 0;
        mOverflowLogged = false;
      }
    }
    for (EventNotifier* n : listeners) {
      for (ModemEvent* ev : events) n->EventOccured(*ev);
    }
    for (ModemEvent* ev : events) delete ev;
  }
}
