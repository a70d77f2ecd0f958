// The GSM facade: the GSM handler's one way to the modem.
//
// Builds the modem stack on a serial device, runs the set-up sequence with
// its PIN handling and summary, logs the outcome of every modem operation
// and offers sending, reading and deleting SMS.  Its event side stores the
// modem's unsolicited events (a new SMS, a USSD answer) and hands each, once,
// to every listener on a delivery thread of its own, then deletes it.
//
// Threads: the SMS operations and setupModem() are called from one thread
// (the GSM handler's).  iInsertEvent() runs on the serial receiver thread,
// subscribe() on any; listeners are called on the delivery thread, without
// any facade lock held, so a listener may call back into the facade.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EventNotifier.h"
#include "LineReport.h"
#include "PhoneNumber.h"
#include "SimPinMemory.h"
#include "ThreadSafety.h"
#include "cKlog.h"
#include "e_numsHeader.h"
#include "enum_list.h"
#include "sms.h"

class Modem;
class ModemEvent;
class cObjectListener;

class Gsm : public cKlog {
 public:
  // The delivery thread hands one batch of events to the listeners, which
  // only raise flags, within this.
  static constexpr std::chrono::seconds kDeliveryBound{25};
  // How long the PUK prompt waits for both numbers on standard input.
  static constexpr std::chrono::seconds kPukPromptBound{120};
  Gsm();
  // Stops the modem and the delivery thread and deletes what the facade
  // holds (the daemon keeps its facade for ever; tests do not).
  ~Gsm() override;

  Gsm(const Gsm&) = delete;
  Gsm& operator=(const Gsm&) = delete;

  // Builds the modem stack on the device `port` with the SIM PIN `pin` and
  // starts the event side.  False when the port cannot be opened; the
  // facade is then not to be used for modem operations.  Call once.
  bool initialiseGsm(const char* port, const char* pin);
  // errno of the serial device's open when initialiseGsm() failed there.
  int openError() const { return mOpenError; }

  // The set-up sequence and its logged summary; true when the modem is
  // ready for SMS (identity, SIM inserted and READY, signal, operator).
  // Takes a little over 3 s (a wait for the network) unless the modem is
  // registered already.
  bool setupModem();

  // Logs a result and maps it: OK, TIMEOUT, MDMERR kept, all else UNKNOWN.
  ErrStat::eErrStat errorHandle(ErrStat::eErrStat e);

  // Sends the configured PIN; the modem's result.
  ErrStat::eErrStat enterPin();
  // Asks on standard output for the PUK and a new PIN and reads them from
  // standard input as digit strings; with nothing to read, sends nothing.
  void enterPuk();

  // PDU mode, then the SMS in as many parts as its text needs; false at the
  // first step that fails (also for a number that is not digits with an
  // optional leading "+", or a text that is not UTF-8).
  bool sendSMS(const char* number, const char* text);
  // The same, resumable: `ref` (-1: not chosen yet) is the reference of the
  // parts, `accepted` which of them the network took; parts taken before
  // are not sent again.
  bool sendSMS(const char* number, const char* text, int* ref, std::vector<bool>* accepted);
  // The same, with the network's message reference of each part in
  // `messageRefs` (-1 for a part not accepted, or accepted without one).
  // Every part asks for a status report.
  bool sendSMS(const char* number, const char* text, int* ref, std::vector<bool>* accepted,
               std::vector<int>* messageRefs);
  // The stored messages, newest listed first; the list and its records are
  // the caller's (release with deleteSmsList()).  Null on failure.
  cEnumeratedList<Sms>* readSms();
  // Deletes storage slot `index`; false when the modem did not confirm.
  bool deleteSms(int index);
  // The same in storage `memory` ("" for the one in use).
  bool deleteSms(int index, const std::string& memory);
  // Deals with what the modem reported unasked (an incoming call is
  // refused); true once the modem was reset or replaced and must be set
  // up again before its next SMS operation.
  bool serviceNotices();
  // Signal and operator of the last set-up, for a status line.  The
  // operations' thread only.
  std::string describe() const { return mDescription; }
  // The SIM's home country, from its IMSI at the last set-up (unknown when
  // the SIM did not tell).  The operations' thread only.
  phone::Country homeCountry() const { return mHome; }
  // Slots of the storage set-up chose, 0 when the modem did not say.
  int storageSlots() const { return mStorageSlots; }
  // The last readSms() listed some storages but not all: those are read
  // again at the next one.
  bool lastReadPartial() const { return mLastReadPartial; }
  // Storage `memory` is listed at the next readSms() too.
  void noteStorage(const std::string& memory);
  // Status reports the modem handed over on the line since the last call.
  std::vector<LineReport> takeLineReports();
  // False when the last set-up found no way to have status reports routed.
  bool reportsRouted() const;

  // For a daemon that stops: the command in progress and every later one
  // end at once, and set-up stops waiting.  Any thread.
  void abort() EXCLUDES(mAbortLock);

  // Where refusals of the configured PIN, and entries of it whose outcome
  // is not known yet, are remembered across restarts; without one (the
  // default) the PIN is never entered.  Before set-up.
  void setStateDirectory(const std::string& dir);
  // True once the SIM refused the configured PIN (now or before a restart):
  // it is not entered again until the PIN or the SIM changes.
  bool pinRefused() const { return mPinRefused; }
  // True while the PIN is held back because the state directory cannot
  // keep the record of its entry: it is entered only when its outcome will
  // be known.  Every set-up tries again.
  bool pinHeld() const { return mPinHeld; }

  // How long set-up waits for the modem to register (tests shorten it).
  void setRegistrationWait(std::chrono::milliseconds wait) { mRegistrationWait = wait; }
  // How long set-up waits for a busy or silent SIM before an entry (tests
  // shorten it; after an entry the SIM is asked until it tells).
  void setSimWait(std::chrono::milliseconds wait) { mSimWait = wait; }
  // Sends a USSD code; the answer arrives as a USDEvent.  Always null.
  char* sendUsd(const char* code);
  // An empty list that nothing fills (kept for its users).
  cEnumeratedList<Sms>* get_list() { return sms_list; }

  // Commands in a row that timed out, 0 after any answered one: a watchdog
  // can power-cycle a modem that stopped answering.  Any thread.
  unsigned consecutiveTimeouts() const;
  // "AT": whether the modem answers at all (its answer resets the count
  // above).
  bool probe();

  // Event side.
  // Adds a listener (newest first); returns 0.  The listener must outlive
  // the facade.  Events that came before the first listener are handed to
  // it at once.
  int subscribe(EventNotifier* listener) EXCLUDES(mEventLock);
  // Stores an event (ownership included) and wakes the delivery thread.
  void iInsertEvent(ModemEvent* ev) EXCLUDES(mEventLock);
  // Waits once on the delivery semaphore.
  void makeWait();
  // Plain reads, without the lock; not safe while the delivery thread runs.
  cEnumeratedList<EventNotifier>* getListeners() NO_THREAD_SAFETY_ANALYSIS { return m_Listeners; }
  cEnumeratedList<ModemEvent>* getEvents() NO_THREAD_SAFETY_ANALYSIS { return m_EventList; }
  static void* event_thread(void* arg);

  // Events kept undelivered (nobody listens, or the listeners are slow).
  // Beyond this the oldest is dropped; a new-message notice among the
  // dropped is kept as one new-message event without a storage index,
  // delivered after the kept ones: the messages are read all the same,
  // since every read lists the whole storage.  One log line per burst.
  static constexpr int kMaxPendingEvents = 64;

  // How long set-up waits for a SIM that is busy or not yet reachable
  // before it enters anything.
  static constexpr std::chrono::seconds kSimWait{30};

 private:
  // The set-up's findings, step by step, for its summary.
  struct SetupState;

  void deliver() EXCLUDES(mEventLock);
  // Set-up steps, in the order setupModem() runs them.
  void prepareLine(Modem* m);
  void unlockSim(Modem* m, SetupState& st);
  // The SIM's lock state once the SIM tells it: a busy SIM (or one the
  // modem cannot reach yet) and a query without answer are waited out, up
  // to the SIM wait, or with `afterEntry` until the SIM tells (each ask is
  // progress); UNKNOWN when it never told or a stop came first.
  Pinstat::ePinStat awaitPinState(Modem* m, bool afterEntry = false);
  // An entry of the configured PIN whose outcome never came, by this
  // process or one before it, judged by the SIM's state now.
  void settleEarlierEntry(Modem* m, Pinstat::ePinStat state);
  // Enters the configured PIN into a SIM that asks for it, unless this SIM
  // refused it before; judges the outcome, late or never coming, and
  // remembers a refusal.  `state` becomes the SIM's state after it.
  void enterPinOnce(Modem* m, Pinstat::ePinStat& state);
  void noteRefusal(Modem* m, const std::string& identity, const char* how);
  void chooseStorage(Modem* m);
  void readHomeCountry(Modem* m);
  // False when abort() came first.
  bool waitForNetwork(Modem* m, SetupState& st);
  void logSummary(const SetupState& st);
  void logOperator(const char* op);
  bool isRegistered(Modem* m, bool opOk, const char* op);
  // Waits `d`; true when abort() came first.
  bool pause(std::chrono::steady_clock::duration d) EXCLUDES(mAbortLock);
  cEnumeratedList<Sms>* readOneStorage(Modem* m);
  // Makes `memory` the storage that listing and deleting use.
  bool selectStorage(Modem* m, const std::string& memory);

  std::atomic<Modem*> mdm{nullptr};
  // errno of the last failed open of the serial device; GSM thread only.
  int mOpenError = 0;
  uint8_t mConcatRef = 0;  // reference of the next message sent in parts
  // Used by the thread that runs the operations only.
  bool mPinRefused = false;       // the SIM refused the configured PIN
  bool mRefusalLogged = false;    // ... and the log said so
  bool mPinHeld = false;          // the PIN waits for a writable state directory
  bool mHeldLogged = false;       // ... and the log said so
  std::chrono::milliseconds mSimWait{kSimWait};
  std::unique_ptr<cSimPinMemory> mPinMemory;
  std::string mStorage;           // set-up's storage ("" where none was set)
  std::string mReadMemory;        // the storage listing and deleting use now
  std::chrono::milliseconds mRegistrationWait{std::chrono::seconds(60)};
  Mutex mAbortLock;
  CondVar mAbortCv;
  bool mAborted GUARDED_BY(mAbortLock) = false;
  // Readable once abort() was called: ends a wait on a descriptor (the PUK
  // prompt on standard input).
  int mAbortPipe[2] = {-1, -1};
  std::string mDescription;
  phone::Country mHome;
  int mStorageSlots = 0;
  bool mLastReadPartial = false;
  std::vector<std::string> mFailingStorages;  // logged once until they answer again
  cEnumeratedList<Sms>* sms_list = nullptr;
  Mutex mEventLock;
  cEnumeratedList<EventNotifier>* m_Listeners GUARDED_BY(mEventLock) PT_GUARDED_BY(mEventLock) = nullptr;
  cEnumeratedList<ModemEvent>* m_EventList GUARDED_BY(mEventLock) PT_GUARDED_BY(mEventLock) = nullptr;
  sem_t binary_sem{};
  [[maybe_unused]] cObjectListener* objListener = nullptr;  // nothing sets or reads it

  int mPendingEvents GUARDED_BY(mEventLock) = 0;  // in m_EventList
  // What the dropped new-message notices stand for, delivered after the
  // kept events; null when none was dropped.
  ModemEvent* mFoldedSms GUARDED_BY(mEventLock) = nullptr;
  bool mOverflowLogged GUARDED_BY(mEventLock) = false;  // this burst's drops are logged
  pthread_t mEventThread{};
  bool mEventSideUp = false;
  std::atomic<bool> mStop{false};
};
