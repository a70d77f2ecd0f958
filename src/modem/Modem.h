// Modem operations: one operation per AT command, for the GSM facade.
//
// Each operation builds its command, runs it through the executor, maps
// the outcome to a result and, only on OK, writes the answer through its
// pointer arguments.  A command whose argument was refused is not sent and
// the operation returns WRONG.  Operations are called from one thread at a
// time (the GSM handler's); iSendEvent() runs on the receiver thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "LineReport.h"
#include "ThreadSafety.h"
#include "cKlog.h"
#include "e_numsHeader.h"
#include "enum_list.h"
#include "sms.h"

class CmdHandler;
class Command;
class Gsm;
class ModemEvent;
class serialDriver;

class Modem : public cKlog {
 public:
  // `gsm` receives the modem's events; not owned (may be null: events are
  // then dropped).
  explicit Modem(Gsm* gsm);
  // Stops the receiver and releases the executor, the port and any message
  // list not taken (the daemon keeps its modem for ever).
  ~Modem() override;

  Modem(const Modem&) = delete;
  Modem& operator=(const Modem&) = delete;

  // Takes ownership of `serial`.  False (and the driver destroyed) when the
  // port is not open; otherwise starts the executor and its receiver.
  bool init(serialDriver* serial);

  // Stores the SIM PIN; one over 7 characters is refused with a log line
  // and the PIN stays as it was.
  void setPin(const char* pin);

  // The list of the last successful qReadSMS() not yet taken, or null.
  cEnumeratedList<Sms>* qGetList() { return sms_list; }
  // Hands that list and its records to the caller; the modem keeps none.
  cEnumeratedList<Sms>* qTakeList();

  // Ends the command in progress and refuses the later ones (any thread).
  void abort();

  // Hands an event to the facade, with its ownership.
  void iSendEvent(ModemEvent* ev);

  // What the modem reports unasked, noted on the receiver thread: an
  // incoming call, a power-up or a SIM asking for its PIN again, the
  // registration, the storage a new message went to, a full storage.
  // Each that needs the GSM handler wakes it with an event.
  void iNoteUnsolicited(const char* line);
  void iNoteStorage(const char* memory) EXCLUDES(mStorageLock);
  void iNoteError(int code);
  // The serial line was reopened: set up again at once, whether or not the
  // modem says anything on the new line.
  void iNoteLineReplaced();
  // A status report the modem handed over on the line ("+CDS: LENGTH"
  // and this PDU, AT+CNMI ds 1), on the receiver thread: kept for the GSM
  // handler, which it wakes.
  void iNoteStatusReport(const char* hexPdu) EXCLUDES(mReportLock);

  // Such reports kept since the last call, oldest first.
  std::vector<LineReport> takeLineReports() EXCLUDES(mReportLock);
  // How the last set-up has the modem route status reports: 2 stored
  // with "+CDSI", 1 on the line with "+CDS", 0 not at all.
  int reportRouting() const { return mReportRouting; }
  // Reports kept for the handler at most; beyond, the oldest go.
  static constexpr size_t kMaxLineReports = 64;

  // Taken by the thread that runs the operations.
  bool takeCall() { return mCall.exchange(false); }
  // True once since the modem was reset or replaced: a power-up notice, a
  // PIN asked again, the line reopened, or a listing in the wrong mode.
  bool takeReset();
  // The same without taking it: true while a reset waits to be set up.
  bool resetPending() const;
  void noteReset() { mReset = true; }
  bool takeStorageFull() { return mStorageFull.exchange(false); }
  // Storages ("ME", ...) that new-message notices named since the last call.
  std::vector<std::string> takeNotifiedStorages() EXCLUDES(mStorageLock);
  // The last registration state the modem reported (+CREG), or -1.
  int registration() const { return mRegistration; }
  void setRegistration(int stat) { mRegistration = stat; }

  // id: room for CmdMdmID::kIdSize bytes.
  ErrStat::eErrStat qMdmID(char* id);
  ErrStat::eErrStat qSIMin(bool* isIn);
  ErrStat::eErrStat qPinStat(Pinstat::ePinStat* st);
  ErrStat::eErrStat qSignalStr(float* rssi, float* ber);
  // op: room for CmdNetOperator::kOperatorSize bytes.
  ErrStat::eErrStat qNetOperator(char* op);
  ErrStat::eErrStat iEnterPin();
  ErrStat::eErrStat iEnterPuk(int puk, int newPin);
  // Digit strings, so that leading zeros reach the SIM.
  ErrStat::eErrStat iEnterPuk(const char* puk, const char* newPin);
  ErrStat::eErrStat qSMSPduMode();
  ErrStat::eErrStat qEchoOff();
  // Numeric error results (AT+CMEE=1).
  ErrStat::eErrStat qNumericErrors();
  // "AT+CREG?": the registration state into `stat` (0..5).
  ErrStat::eErrStat qRegistration(int* stat);
  // New-message notices: "AT+CNMI=?" then the setting that gives "+CMTI".
  ErrStat::eErrStat iNewMessageNotices();
  // "AT+CPMS=?" then one storage for reading, writing and receiving, SIM
  // first; its name into `memory` (room for kStorageNameSize bytes), its
  // use and size.
  static constexpr size_t kStorageNameSize = 8;
  ErrStat::eErrStat iChooseStorage(char* memory, int* used, int* total);
  // "AT+CPMS=\"MEM\"": the storage that listing and deleting use.
  ErrStat::eErrStat iReadStorage(const char* memory);
  // "ATH": refuses an incoming call.
  ErrStat::eErrStat iHangUp();
  // "AT": the modem answers at all.
  ErrStat::eErrStat qAlive();
  // The SIM's IMSI into `imsi` (room for CmdImsi::kImsiSize bytes).
  ErrStat::eErrStat qImsi(char* imsi);
  ErrStat::eErrStat qSetBaudRate();
  ErrStat::eErrStat qCharacterSet(const char* set);
  // One SMS-SUBMIT in PDU mode: "AT+CMGS=" with its TPDU length, then the
  // hexadecimal PDU (SMSC prefix included).  A length the modem rejects (an
  // error result) ends the operation with MDMERR and the PDU is not sent.
  // `messageRef` (may be null) gets the network's reference, -1 if none.
  ErrStat::eErrStat iSendSMS(int tpduLength, const char* hexPdu, int* messageRef = nullptr);
  // WRONG when the modem listed in text mode (it left PDU mode).
  ErrStat::eErrStat qReadSMS();
  ErrStat::eErrStat iDeleteSms(int index);
  // `response` is not written: the answer comes as a USSD event.
  ErrStat::eErrStat iSendUsd(const char* code, char* response);

  // The SIM's identity: "ICCID DIGITS" from "AT+CCID", else "IMSI DIGITS"
  // from "AT+CIMI"; "" when the SIM told neither.
  std::string qSimIdentity();
  // The PIN that iEnterPin() sends, for what must be known of it without
  // keeping it (a salted digest).
  const char* configuredPin() const { return pin; }

  // The numeric error of the last command's result (see Command), or 0.
  int lastErrorCode() const { return mLastError; }

  // Commands in a row that ended by time-out; 0 after any answered one.
  // For a watchdog on any thread.
  unsigned consecutiveTimeouts() const { return mTimeouts; }

 private:
  // Executes `cmd` (which stays the caller's) and maps its outcome.
  ErrStat::eErrStat run(Command* cmd);

  // The command of the operation in progress, null between operations;
  // read by nothing (the executor keeps its own, under its lock).
  Command* currCmd = nullptr;
  Gsm* m_gsm;
  CmdHandler* cmdHandler = nullptr;
  cEnumeratedList<Sms>* sms_list = nullptr;
  char pin[8] = {};

  serialDriver* mSerial = nullptr;
  Command* mNoticeCmd = nullptr;  // takes lines while no command is current
  std::atomic<unsigned> mTimeouts{0};

  int mLastError = 0;
  std::atomic<CmdHandler*> mAbortable{nullptr};  // cmdHandler, for abort() on any thread
  std::atomic<bool> mCall{false};
  std::atomic<bool> mReset{false};
  std::atomic<bool> mStorageFull{false};
  std::atomic<int> mRegistration{-1};
  unsigned mReopensSeen = 0;  // the executor's reopen count, as last taken
  Mutex mStorageLock;
  std::vector<std::string> mNotifiedStorages GUARDED_BY(mStorageLock);
  std::atomic<int> mReportRouting{0};
  Mutex mReportLock;
  std::vector<LineReport> mLineReports GUARDED_BY(mReportLock);
  size_t mLineReportsDropped GUARDED_BY(mReportLock) = 0;
};
