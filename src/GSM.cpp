#include "GSM.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "Command.h"
#include "Modem.h"
#include "ModemEvent.h"
#include "SmsPdu.h"
#include "ThreadWatch.h"
#include "serialDriver.h"

namespace {

bool allDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Reads one whitespace-delimited word of at most 16 digits from standard
// input into `out` (17 bytes); false when there is none.
bool readDigits(char* out) {
  char word[64] = {};
  if (std::scanf("%63s", word) != 1) return false;
  bool ok = std::strlen(word) <= 16 && allDigits(word);
  if (ok) std::strcpy(out, word);
  std::memset(word, 0, sizeof word);
  return ok;
}

}  // namespace

Gsm::Gsm() : cKlog("Gsm") {}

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
}

bool Gsm::initialiseGsm(const char* port, const char* pin) {
  if (mEventSideUp) {
    info("GSM already initialised\n");
    return mdm != nullptr;
  }
  Modem* m = new Modem(this);
  m->setPin(pin);
  mdm = m;

  sms_list = new cEnumeratedList<Sms>();
  {
    MutexLock l(mEventLock);
    m_Listeners = new cEnumeratedList<EventNotifier>();
    m_EventList = new cEnumeratedList<ModemEvent>();
  }

  serialDriver* serial = new serialDriver(port != nullptr ? port : "");

  // The event side runs before the receiver can produce an event.
  sem_init(&binary_sem, 0, 1);
  if (pthread_create(&mEventThread, nullptr, &Gsm::event_thread, this) == 0) {
    mEventSideUp = true;
  } else {
    error("Could not start the event delivery thread\n");
    sem_destroy(&binary_sem);
  }

  if (m->init(serial)) {
    info("Modem initialized\n");
    return true;
  }
  info("Modem could not be initialized\nQuitting\n");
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

void Gsm::logOperator(const char* op) {
  if (op[0] == '0' || op[0] == '\0') {
    debug("No registered operator is detected\n\n");
  } else {
    debug("Net operator:%s \n\n", op);
  }
}

struct Gsm::SetupState {
  char id[32] = {};
  bool idOk = false;
  bool inserted = false;
  ErrStat::eErrStat simQuery = ErrStat::UNKNOWN;
  Pinstat::ePinStat state = Pinstat::UNKNOWN;
  float rssi = 99.0f;
  float ber = 99.0f;
  char op[32] = {};
  bool opOk = false;
  bool registered = false;
  bool pduOk = false;
};

bool Gsm::setupModem() {
  Modem* m = mdm;
  if (m == nullptr) {
    info("Error with modem setup\n");
    return false;
  }
  SetupState st;
  prepareLine(m);

  st.idOk = errorHandle(m->qMdmID(st.id)) == ErrStat::OK;
  if (st.idOk) debug("Modem ID: %s\n", st.id);

  unlockSim(m, st);
  if (st.state == Pinstat::READY) chooseStorage(m);

  if (errorHandle(m->qSignalStr(&st.rssi, &st.ber)) == ErrStat::OK) {
    debug("RSSI:%fdBm\tBER:%f\n\n", static_cast<double>(st.rssi), static_cast<double>(st.ber));
  }

  if (!waitForNetwork(m, st)) return false;

  // Messages are listed and sent in PDU mode only: a modem that refuses it
  // cannot serve SMS commands.
  st.pduOk = errorHandle(m->qSMSPduMode()) == ErrStat::OK;
  if (st.pduOk) {
    debug("Sms PDU mode enabled\n");
  } else {
    debug("Sms PDU mode error\n");
  }

  logSummary(st);
  // A bit-error rate of 99 means "not known", which many idle modems
  // report; only a signal strength of 99 means no signal.
  const bool signalOk = st.rssi != 99.0f;
  const bool ok = st.idOk && st.inserted && signalOk && st.state == Pinstat::READY && st.registered && st.pduOk;
  mDescription = signalOk ? "signal " + std::to_string(static_cast<int>(st.rssi)) + " dBm" : "no signal";
  if (st.opOk && st.op[0] != '\0') mDescription += std::string(", operator ") + st.op;
  if (!st.registered) mDescription += ", not registered";
  if (!ok) info("Error with modem setup\n");
  return ok;
}

void Gsm::prepareLine(Modem* m) {
  // This set-up covers whatever reset the modem reported before it.
  m->takeReset();

  // Modems power up echoing every command; an echo is no reply.
  if (errorHandle(m->qEchoOff()) == ErrStat::OK) debug("Echo off\n");
  m->takeReset();
  // Errors by number, so that the log can say what went wrong.
  if (errorHandle(m->qNumericErrors()) == ErrStat::OK) debug("Numeric errors on\n");
  if (errorHandle(m->qSetBaudRate()) == ErrStat::OK) debug("Baud Rate set\n");
}

void Gsm::unlockSim(Modem* m, SetupState& st) {
  st.simQuery = errorHandle(m->qSIMin(&st.inserted));
  if (st.simQuery == ErrStat::OK) {
    debug("%s", st.inserted ? "SIM card is inserted\n\n" : "SIM card is NOT inserted\n\n");
  }

  Pinstat::ePinStat& state = st.state;
  errorHandle(m->qPinStat(&state));

  // At most two attempts; an entered PIN is never retried, since every
  // wrong try brings the SIM nearer to asking for its PUK.  Once the SIM
  // has refused the PIN it is never entered again by this process.
  int attempt = 1;
  while (state != Pinstat::READY && attempt != 3) {
    debug("Attempt %d \n", attempt);
    ErrStat::eErrStat e = errorHandle(m->qPinStat(&state));
    ++attempt;
    if (e != ErrStat::OK) continue;
    if (state == Pinstat::SIM_PIN) {
      if (mPinRefused) break;
      const ErrStat::eErrStat entered = enterPin();
      const bool queried = errorHandle(m->qPinStat(&state)) == ErrStat::OK;
      const bool wrongPin = m->lastErrorCode() == Command::kCmeBase + 16;
      if (wrongPin || (entered == ErrStat::MDMERR && queried && state != Pinstat::READY) ||
          (entered == ErrStat::OK && queried && (state == Pinstat::SIM_PIN || state == Pinstat::SIM_PUK))) {
        mPinRefused = true;
        error("The SIM refused the configured PIN: it is not entered again until pelvad restarts; correct simPin "
              "in the configuration (the SIM asks for its PUK after a few wrong PINs)");
      }
      if (queried) break;
      continue;
    }
    if (state == Pinstat::SIM_PUK) enterPuk();
    if (errorHandle(m->qPinStat(&state)) == ErrStat::OK) break;
  }
  if (state == Pinstat::READY) debug("SIM card is ready\n\n");
  // Not every modem knows the SIM-inserted query; one that rejects it
  // still proves its SIM by answering READY to the PIN state query.
  if (st.simQuery == ErrStat::MDMERR && state == Pinstat::READY) {
    st.inserted = true;
    debug("SIM-inserted query not supported: the SIM answered READY\n");
  }
}

void Gsm::chooseStorage(Modem* m) {
  // "+CMTI" for every message, whatever the modem's default; one storage
  // for reading, writing and receiving, so a notice names where to read.
  if (errorHandle(m->iNewMessageNotices()) == ErrStat::OK) debug("New-message notices on\n");
  char memory[8] = {};
  int used = 0;
  int total = 0;
  if (errorHandle(m->iChooseStorage(memory, &used, &total)) == ErrStat::OK) {
    mStorage = memory;
    mReadMemory = memory;
    debug("Message storage %s: %d of %d used\n", memory, used, total);
    if (total > 0 && used >= total) warn("Message storage %s is full: it is read and emptied now", memory);
  }
}

bool Gsm::waitForNetwork(Modem* m, SetupState& st) {
  // The network needs a moment before the operator query means anything.
  if (pause(std::chrono::seconds(3))) return false;

  st.opOk = errorHandle(m->qNetOperator(st.op)) == ErrStat::OK;
  if (st.opOk) logOperator(st.op);
  // Registered means able to send: the network says so, or an operator is
  // named.  A modem still searching gets a while to find its network.
  st.registered = isRegistered(m, st.opOk, st.op);
  // Without a ready SIM no network takes the modem: no use waiting.
  const bool ready = st.state == Pinstat::READY;
  const auto waitUntil = std::chrono::steady_clock::now() + (ready ? mRegistrationWait : std::chrono::milliseconds(0));
  if (!st.registered && ready) {
    info("Modem not registered on a network: waiting up to %lld s\n",
         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(mRegistrationWait).count()));
  }
  while (!st.registered && std::chrono::steady_clock::now() < waitUntil) {
    if (pause(std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(2),
                                                            waitUntil - std::chrono::steady_clock::now())))
      return false;
    st.opOk = errorHandle(m->qNetOperator(st.op)) == ErrStat::OK;
    st.registered = isRegistered(m, st.opOk, st.op);
  }
  if (!st.registered) info("Modem not registered on a network\n");
  return true;
}

void Gsm::logSummary(const SetupState& st) {
  debug("*****************Initialization summary*******************\n");
  if (st.idOk) {
    debug("Modem ID: %s deleted\n", st.id);
  } else {
    debug("Could not obtain modem ID\n");
  }
  debug("%s", st.inserted ? "SIM card is inserted\n" : "SIM card is NOT inserted\n");
  if (st.state == Pinstat::READY) debug("SIM card status is READY\n");
  if (st.rssi == 99.0f) {
    debug("Could not obtain signal strength\n");
  } else {
    debug("Signal strength:\nRSSI:%fdBm\tBER:%f\n", static_cast<double>(st.rssi), static_cast<double>(st.ber));
  }
  if (st.opOk) {
    logOperator(st.op);
  } else {
    debug("Could not obtain Net operator\n");
  }
}

bool Gsm::isRegistered(Modem* m, bool opOk, const char* op) {
  int stat = -1;
  if (m->qRegistration(&stat) == ErrStat::OK && (stat == 1 || stat == 5)) return true;
  // An operator answer without a name ("+COPS: 0") is no registration.
  return opOk && op[0] != '\0' && std::strcmp(op, "\"\"") != 0;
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

ErrStat::eErrStat Gsm::enterPin() {
  Modem* m = mdm;
  if (m == nullptr) return ErrStat::UNKNOWN;
  ErrStat::eErrStat e = errorHandle(m->iEnterPin());
  if (e == ErrStat::OK) debug("Pin entered successfully\n");
  return e;
}

void Gsm::enterPuk() {
  Modem* m = mdm;
  if (m == nullptr) return;
  // A guessed PUK uses up one of the SIM's few PUK attempts, so without
  // both numbers from the console nothing is sent.
  char puk[17] = {};
  char newPin[17] = {};
  std::printf("Puk required\nEnter Puk:");
  std::fflush(stdout);
  bool got = readDigits(puk);
  if (got) {
    std::printf("Enter new pin:");
    std::fflush(stdout);
    got = readDigits(newPin);
  }
  if (!got) {
    info("SIM card needs its PUK: none read from standard input, nothing sent\n");
  } else if (errorHandle(m->iEnterPuk(puk, newPin)) == ErrStat::OK) {
    debug("Puk and new pin entered successfully\n");
  }
  std::memset(puk, 0, sizeof puk);
  std::memset(newPin, 0, sizeof newPin);
}

bool Gsm::sendSMS(const char* number, const char* text) {
  Modem* m = mdm;
  if (m == nullptr || number == nullptr || text == nullptr) return false;
  // GSM 7-bit when every character has a code there, UCS2 otherwise; in
  // parts when the text is longer than one message.
  const std::vector<smspdu::OutPdu> parts = smspdu::encodeSubmit(number, text, mConcatRef);
  if (parts.empty()) {
    info("SMS to %s refused: the number is not digits with an optional leading +, or the text is not UTF-8\n",
         number);
    return false;
  }
  if (parts.size() > 1) ++mConcatRef;
  // Set again before every message: a modem that was reset is back in
  // its power-up mode.
  if (errorHandle(m->qSMSPduMode()) != ErrStat::OK) return false;
  for (const smspdu::OutPdu& part : parts) {
    if (errorHandle(m->iSendSMS(part.tpduLength, part.hex.c_str())) != ErrStat::OK) return false;
  }
  debug("SENDING MESSAGE\n--------------\n");
  debug("number:%s\n", number);
  debug("text message: %s\n", text);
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
  for (const std::string& memory : storages) {
    cEnumeratedList<Sms>* part = selectStorage(m, memory) ? readOneStorage(m) : nullptr;
    if (part == nullptr) {
      // Read none of it: what is stored has not been handled.
      for (size_t i = 0; i + 1 < storages.size(); ++i) m->iNoteStorage(storages[i].c_str());
      for (Sms* s : listed) delete s;
      delete all;
      return nullptr;
    }
    std::vector<Sms*> newestFirst;
    for (Sms* s = part->first(); s != nullptr; s = part->getNext()) newestFirst.push_back(s);
    delete part;
    for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
      (*it)->setMemory(memory);
      listed.push_back(*it);
    }
  }
  // Newest listed first, as one listing would give them.
  for (Sms* s : listed) all->insert(s);
  return all;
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
    watch.busy(me, std::chrono::seconds(30));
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
