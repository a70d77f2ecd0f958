/*
 * Runs modem requests one at a time and reduces their outcome to a result code. A request builds
 * its command object on the stack, passes it through run() to the command handler and copies the
 * answer out when the result is OK. init() has to succeed first, since it creates the handler that
 * run() needs. Messages that were read wait in sms_list until qTakeList() collects them, while
 * events go the other way, to the Gsm object.
 */
#include "Modem.h"

#include <cstring>

#include "CmdHandler.h"
#include "Command.h"
#include "GSM.h"
#include "ModemEvent.h"
#include "serialDriver.h"

Modem::Modem(Gsm* gsm) : cKlog("Modem"), m_gsm(gsm) {}

Modem::~Modem() {
  delete cmdHandler;  // joins the receiver before what it uses goes
  delete mNoticeCmd;
  delete mSerial;
  deleteSmsList(sms_list);
  std::memset(pin, 0, sizeof pin);
}

// Takes over the port whatever the result: on failure it is deleted here, on success it is kept in
// mSerial. The caller must not use or delete it after a false return.
bool Modem::init(serialDriver* serial) {
  if (serial == nullptr || !serial->getPortOpen()) {
    debug("Failed to open serial connection\n");
    delete serial;
    return false;
  }
  debug("Opened serial connection\n");
  mSerial = serial;
  debug("Creating modem command handler\n");
  mNoticeCmd = new Command(this);
  cmdHandler = new CmdHandler(serial);
  cmdHandler->setNoticeHandler(mNoticeCmd);
  cmdHandler->init(cmdHandler);
  debug("Handler created\n");
  return true;
}

// A refused PIN, null or too long for the buffer with its terminator, leaves the former one in
// place.
void Modem::setPin(const char* newPin) {
  if (newPin == nullptr || std::strlen(newPin) > sizeof pin - 1) {
    info("SIM PIN longer than 7 characters refused\n");
    return;
  }
  std::strcpy(pin, newPin);
}

// Ownership moves to the caller; a second call returns null until another read has stored a list.
cEnumeratedList<Sms>* Modem::qTakeList() {
  cEnumeratedList<Sms>* list = sms_list;
  sms_list = nullptr;
  return list;
}

// The event belongs to this call from here on: it is passed to the Gsm object, or deleted when
// there is none.
void Modem::iSendEvent(ModemEvent* ev) {
  if (m_gsm != nullptr) {
    m_gsm->iInsertEvent(ev);
  } else {
    delete ev;
  }
}

// A refused command returns WRONG before anything is sent. mTimeouts counts timeouts in a row: an
// OK or a modem error resets it, as both prove that the modem answered, while other results leave
// it alone.
ErrStat::eErrStat Modem::run(Command* cmd) {
  if (cmd->isRefused()) return ErrStat::WRONG;
  if (cmdHandler == nullptr) {
    debug("No command handler: modem not initialised\n");
    return ErrStat::UNKNOWN;
  }
  currCmd = cmd;
  cmdHandler->execute(cmd);
  currCmd = nullptr;
  switch (cmd->getErrStat()) {
    case ErrStat::OK:
      mTimeouts = 0;
      return ErrStat::OK;
    case ErrStat::TIMEOUT:
      ++mTimeouts;
      return ErrStat::TIMEOUT;
    case ErrStat::MDMERR:
      mTimeouts = 0;
      return ErrStat::MDMERR;
    default:
      return ErrStat::UNKNOWN;
  }
}

ErrStat::eErrStat Modem::qMdmID(char* id) {
  CmdMdmID cmd(this);
  ErrStat::eErrStat e = run(&cmd);
  if (e == ErrStat::OK) std::strcpy(id, cmd.getID());
  return e;
}

ErrStat::eErrStat Modem::qSIMin(bool* isIn) {
  CmdSIMin cmd(this);
  ErrStat::eErrStat e = run(&cmd);
  if (e == ErrStat::OK) *isIn = cmd.getIsIn();
  return e;
}

ErrStat::eErrStat Modem::qPinStat(Pinstat::ePinStat* st) {
  CmdPinStat cmd(this);
  ErrStat::eErrStat e = run(&cmd);
  if (e == ErrStat::OK) *st = cmd.getPinStat();
  return e;
}

ErrStat::eErrStat Modem::qSignalStr(float* rssi, float* ber) {
  CmdSignalStr cmd(this);
  ErrStat::eErrStat e = run(&cmd);
  if (e == ErrStat::OK) {
    *rssi = cmd.getRSSI();
    *ber = cmd.getBER();
  }
  return e;
}

ErrStat::eErrStat Modem::qNetOperator(char* op) {
  CmdNetOperator cmd(this);
  ErrStat::eErrStat e = run(&cmd);
  if (e == ErrStat::OK) std::strcpy(op, cmd.getNetOperator());
  return e;
}

ErrStat::eErrStat Modem::iEnterPin() {
  CmdEnterPin cmd(this, pin);
  return run(&cmd);
}

ErrStat::eErrStat Modem::iEnterPuk(int puk, int newPin) {
  CmdEnterPuk cmd(this, puk, newPin);
  return run(&cmd);
}

// Text keeps leading zeros, which the int overload cannot carry: 0012 as a number is just 12.
ErrStat::eErrStat Modem::iEnterPuk(const char* puk, const char* newPin) {
  CmdEnterPuk cmd(this, puk, newPin);
  return run(&cmd);
}

ErrStat::eErrStat Modem::qSMSPduMode() {
  CmdSMSPduMode cmd(this);
  return run(&cmd);
}

ErrStat::eErrStat Modem::qEchoOff() {
  CmdEchoOff cmd(this);
  return run(&cmd);
}

ErrStat::eErrStat Modem::qSetBaudRate() {
  CmdSetBaudRate cmd(this);
  return run(&cmd);
}

ErrStat::eErrStat Modem::qCharacterSet(const char* set) {
  CmdCharacterSet cmd(this, set);
  return run(&cmd);
}

// Both commands are built before either is run, so a refused PDU is noticed before the modem has
// been told to expect one.
ErrStat::eErrStat Modem::iSendSMS(int tpduLength, const char* hexPdu) {
  CmdSMSSubmit num(this, tpduLength);
  CmdArbCmd body(this, hexPdu);
  if (num.isRefused() || body.isRefused()) return ErrStat::WRONG;
  // Without the prompt the PDU is still sent (a prompt not recognised must
  // not lose the message); after an error result the modem is not waiting
  // for a PDU, and it would only reach it as a command.
  if (run(&num) == ErrStat::MDMERR) return ErrStat::MDMERR;
  return run(&body);
}

// The stored list is replaced only after a good read; an error or the wrong mode leaves the
// earlier list for qTakeList().
ErrStat::eErrStat Modem::qReadSMS() {
  CmdReadSms cmd(this);
  ErrStat::eErrStat e = run(&cmd);
  if (e == ErrStat::OK && cmd.wrongMode()) return ErrStat::WRONG;
  if (e == ErrStat::OK) {
    deleteSmsList(sms_list);  // a list nobody took
    sms_list = cmd.takeSmsList();
  }
  return e;
}

ErrStat::eErrStat Modem::iDeleteSms(int index) {
  CmdDeleteSms cmd(this, index);
  return run(&cmd);
}

ErrStat::eErrStat Modem::iSendUsd(const char* code, char* /*response*/) {
  CmdUsdCmd cmd(this, code);
  return run(&cmd);
}
