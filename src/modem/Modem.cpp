#include "Modem.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AtReply.h"
#include "BoundedCopy.h"
#include "CmdHandler.h"
#include "Command.h"
#include "GSM.h"
#include "LogEscape.h"
#include "ModemEvent.h"
#include "SmsPdu.h"
#include "serialDriver.h"

Modem::Modem(Gsm* gsm) : cKlog("Modem"), m_gsm(gsm) {}

Modem::~Modem() {
  mAbortable = nullptr;
  delete cmdHandler;  // joins the receiver before what it uses goes
  delete mNoticeCmd;
  delete mSerial;
  deleteSmsList(sms_list);
  std::memset(pin, 0, sizeof pin);
}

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
  mAbortable = cmdHandler;
  debug("Handler created\n");
  return true;
}

void Modem::setPin(const char* newPin) {
  if (newPin == nullptr || std::strlen(newPin) > sizeof pin - 1) {
    info("SIM PIN longer than 7 characters refused\n");
    return;
  }
  copyBounded(pin, newPin);
}

cEnumeratedList<Sms>* Modem::qTakeList() {
  cEnumeratedList<Sms>* list = sms_list;
  sms_list = nullptr;
  return list;
}

void Modem::abort() {
  CmdHandler* h = mAbortable;
  if (h != nullptr) h->abort();
}

void Modem::iSendEvent(ModemEvent* ev) {
  if (m_gsm != nullptr) {
    m_gsm->iInsertEvent(ev);
  } else {
    delete ev;
  }
}

ErrStat::eErrStat Modem::run(Command* cmd) {
  mLastError = 0;
  if (cmd->isRefused()) return ErrStat::WRONG;
  if (cmdHandler == nullptr) {
    debug("No command handler: modem not initialised\n");
    return ErrStat::UNKNOWN;
  }
  currCmd = cmd;
  cmdHandler->execute(cmd);
  currCmd = nullptr;
  mLastError = cmd->getErrorCode();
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
  if (e == ErrStat::OK) copyBounded(id, CmdMdmID::kIdSize, cmd.getID());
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
  if (e == ErrStat::OK) copyBounded(op, CmdNetOperator::kOperatorSize, cmd.getNetOperator());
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

ErrStat::eErrStat Modem::iSendSMS(int tpduLength, const char* hexPdu, int* messageRef) {
  CmdSMSSubmit num(this, tpduLength);
  CmdArbCmd body(this, hexPdu);
  if (num.isRefused() || body.isRefused()) return ErrStat::WRONG;
  // Without the prompt the PDU is still sent (a prompt not recognised must
  // not lose the message); after an error result the modem is not waiting
  // for a PDU, and it would only reach it as a command.
  if (run(&num) == ErrStat::MDMERR) return ErrStat::MDMERR;
  const ErrStat::eErrStat e = run(&body);
  if (messageRef != nullptr) *messageRef = body.messageRef();
  return e;
}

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

// ---------------------------------------------------------------- unsolicited

void Modem::iNoteUnsolicited(const char* line) {
  auto starts = [line](const char* p) { return std::strncmp(line, p, std::strlen(p)) == 0; };
  bool wake = false;
  if (std::strcmp(line, "RING") == 0 || starts("+CRING: ") || starts("+CLIP: ")) {
    // One wake-up per call, not per ring.
    wake = !mCall.exchange(true);
  } else if (std::strcmp(line, "RDY") == 0 || std::strcmp(line, "^SYSSTART") == 0 || std::strcmp(line, "+CFUN: 1") == 0 ||
             std::strcmp(line, "+CPIN: SIM PIN") == 0 || std::strcmp(line, "+CPIN: SIM PUK") == 0) {
    // A modem that powers up (or whose SIM asks for its PIN again) has
    // lost its settings: echo, PDU mode, notices, storage.
    info("Modem reports \"%s\": it was reset and is set up again\n", logEscape(line).c_str());
    wake = !mReset.exchange(true);
  } else if (starts("+CREG: ")) {
    // "+CREG: STAT[,LAC,CI]" unasked; "+CREG: N,STAT[,...]" as a reply.
    char params[4][256] = {};
    int count = 0;
    std::string rest(line + 7);
    findParameters(reinterpret_cast<unsigned char*>(&rest[0]), ',', &count, params, 4);
    const char* stat = (count == 2 || count >= 4) ? params[1] : params[0];
    if (*stat >= '0' && *stat <= '9') mRegistration = std::atoi(stat);
  }
  if (wake) iSendEvent(new SmsEvent());
}

void Modem::iNoteStorage(const char* memory) {
  if (memory == nullptr) return;
  std::string mem(memory);
  if (mem.size() >= 2 && mem.front() == '"' && mem.back() == '"') mem = mem.substr(1, mem.size() - 2);
  // A storage name goes back to the modem inside AT+CPMS and into the log:
  // only what 27.005 names a storage (two to four capital letters) is taken.
  if (mem.size() < 2 || mem.size() > 4) return;
  for (char c : mem)
    if (c < 'A' || c > 'Z') return;
  MutexLock l(mStorageLock);
  if (std::find(mNotifiedStorages.begin(), mNotifiedStorages.end(), mem) == mNotifiedStorages.end() &&
      mNotifiedStorages.size() < 8)
    mNotifiedStorages.push_back(mem);
}

void Modem::iNoteError(int code) {
  // SIM PIN or PUK required again: the modem or its SIM was reset.
  if (code == 311 || code == 316 || code == Command::kCmeBase + 11 || code == Command::kCmeBase + 12) {
    if (!mReset.exchange(true)) iSendEvent(new SmsEvent());
  } else if (code == 322 || code == Command::kCmeBase + 20) {
    if (!mStorageFull.exchange(true)) iSendEvent(new SmsEvent());
  }
}

void Modem::iNoteLineReplaced() {
  // takeReset() sees the reopen by the executor's count; this wakes the
  // handler to take it.
  iSendEvent(new SmsEvent());
}

bool Modem::takeReset() {
  bool reset = mReset.exchange(false);
  if (cmdHandler != nullptr && cmdHandler->reopens() != mReopensSeen) {
    mReopensSeen = cmdHandler->reopens();
    reset = true;
  }
  return reset;
}

bool Modem::resetPending() const {
  return mReset || (cmdHandler != nullptr && cmdHandler->reopens() != mReopensSeen);
}

std::vector<std::string> Modem::takeNotifiedStorages() {
  MutexLock l(mStorageLock);
  std::vector<std::string> out;
  out.swap(mNotifiedStorages);
  return out;
}

// ---------------------------------------------------------------- set-up commands

namespace {

// The parenthesised groups of a test command's answer, without their
// parentheses: ("SM","ME"),("SM") gives "\"SM\",\"ME\"" and "\"SM\"".
std::vector<std::string> groupsOf(const char* reply) {
  std::vector<std::string> out;
  const char* p = reply;
  while ((p = std::strchr(p, '(')) != nullptr) {
    const char* e = std::strchr(p, ')');
    if (e == nullptr) break;
    out.emplace_back(p + 1, e);
    p = e + 1;
  }
  return out;
}

// Whether a group such as "0-2", "0,2" or "0,1-3" offers `v`.
bool offers(const std::string& group, int v) {
  size_t i = 0;
  while (i < group.size()) {
    size_t j = group.find(',', i);
    if (j == std::string::npos) j = group.size();
    std::string item = group.substr(i, j - i);
    size_t dash = item.find('-');
    int lo = std::atoi(item.c_str());
    int hi = dash == std::string::npos ? lo : std::atoi(item.c_str() + dash + 1);
    if (!item.empty() && v >= lo && v <= hi) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

ErrStat::eErrStat Modem::qNumericErrors() {
  CmdQuery cmd(this, "AT+CMEE=1\r", "");
  return run(&cmd);
}

ErrStat::eErrStat Modem::qRegistration(int* stat) {
  CmdQuery cmd(this, "AT+CREG?\r", "+CREG: ");
  ErrStat::eErrStat e = run(&cmd);
  if (e != ErrStat::OK || !cmd.hasReply()) return e == ErrStat::OK ? ErrStat::UNKNOWN : e;
  char params[4][256] = {};
  int count = 0;
  std::string reply(cmd.getReply());
  findParameters(reinterpret_cast<unsigned char*>(&reply[0]), ',', &count, params, 4);
  const char* s = count >= 2 ? params[1] : params[0];
  if (*s < '0' || *s > '9') return ErrStat::UNKNOWN;
  *stat = std::atoi(s);
  mRegistration = *stat;
  return ErrStat::OK;
}

ErrStat::eErrStat Modem::iNewMessageNotices() {
  // "+CMTI" for every message stored (mt 1), buffered while the line is
  // busy where the modem offers it (mode 2), no broadcasts.  Status
  // reports stored with a "+CDSI" notice (ds 2) where the modem takes it:
  // a stored report waits in the storage while the daemon restarts, and
  // is read, matched and deleted as any stored message.  Next, reports
  // handed over on the line ("+CDS", ds 1), which the receiver takes
  // whenever they come; no acknowledgement is owed for them, since the
  // daemon leaves the message service at its phase 2 default (AT+CSMS=0).
  // A modem that takes neither routes none: the alarms still go out, and
  // the set-up says once that their delivery will not be known.
  int mode = 2;
  std::vector<int> routings{2, 1};
  std::string offered = "no answer";
  CmdQuery test(this, "AT+CNMI=?\r", "+CNMI: ");
  if (run(&test) == ErrStat::OK && test.hasReply()) {
    offered = test.getReply();
    std::vector<std::string> g = groupsOf(test.getReply());
    if (!g.empty() && !offers(g[0], 2)) mode = offers(g[0], 1) ? 1 : 3;
    if (g.size() >= 2 && !offers(g[1], 1)) {
      info("The modem offers no new-message notice that names the storage (AT+CNMI=?: %.120s)\n",
           logEscape(test.getReply()).c_str());
    }
    routings.clear();
    for (int ds : {2, 1}) {
      if (g.size() >= 4 && offers(g[3], ds)) routings.push_back(ds);
    }
  }
  mReportRouting = 0;
  char text[32];
  ErrStat::eErrStat e = ErrStat::MDMERR;
  std::string refused;
  for (int ds : routings) {
    std::snprintf(text, sizeof text, "AT+CNMI=%d,1,0,%d,0\r", mode, ds);
    CmdQuery set(this, text, "");
    e = run(&set);
    if (e == ErrStat::OK) {
      mReportRouting = ds;
      if (!refused.empty()) {
        info("The modem refused to store delivery reports (%s): they are taken as it hands them over\n",
             refused.c_str());
      }
      return e;
    }
    if (e != ErrStat::MDMERR) return e;
    refused += (refused.empty() ? "AT+CNMI ds " : ", ds ") + std::to_string(ds);
  }
  std::snprintf(text, sizeof text, "AT+CNMI=%d,1,0,0,0\r", mode);
  CmdQuery plain(this, text, "");
  e = run(&plain);
  if (e == ErrStat::MDMERR) {
    // Older modems take only the first two parameters.
    std::snprintf(text, sizeof text, "AT+CNMI=%d,1\r", mode);
    CmdQuery shortSet(this, text, "");
    e = run(&shortSet);
  }
  if (e == ErrStat::OK) {
    warn("Delivery reports will not be seen: the modem routes none (AT+CNMI=?: %s%s%s); alarms go out all the "
         "same, unconfirmed\n",
         logEscape(offered.c_str(), std::min<size_t>(offered.size(), 120)).c_str(), refused.empty() ? "" : "; refused ",
         refused.c_str());
  }
  return e;
}

void Modem::iNoteStatusReport(const char* hexPdu) {
  smspdu::Message m;
  std::string problem;
  if (!smspdu::decode(hexPdu, &m, &problem) || m.type != smspdu::Type::StatusReport) {
    info("A delivery report handed over by the modem does not decode (%s): dropped\n",
         logEscape(problem.empty() ? "not a status report" : problem).c_str());
    return;
  }
  {
    MutexLock l(mReportLock);
    if (mLineReports.size() >= kMaxLineReports) {
      mLineReports.erase(mLineReports.begin());
      ++mLineReportsDropped;
    }
    mLineReports.push_back({m.number, m.messageRef, m.status, m.dischargeTime});
  }
  // The GSM handler takes it with its next turn, and reads the storage on
  // the way, as for any notice.
  iSendEvent(new SmsEvent());
}

std::vector<LineReport> Modem::takeLineReports() {
  std::vector<LineReport> v;
  size_t dropped = 0;
  {
    MutexLock l(mReportLock);
    v.swap(mLineReports);
    std::swap(dropped, mLineReportsDropped);
  }
  if (dropped > 0) {
    warn("%zu delivery reports handed over by the modem were dropped unread: more came than were taken\n", dropped);
  }
  return v;
}

ErrStat::eErrStat Modem::iChooseStorage(char* memory, int* used, int* total) {
  std::string chosen = "SM";
  CmdQuery test(this, "AT+CPMS=?\r", "+CPMS: ");
  if (run(&test) == ErrStat::OK && test.hasReply()) {
    std::vector<std::string> g = groupsOf(test.getReply());
    auto inAll = [&g](const char* mem) {
      const std::string quoted = std::string("\"") + mem + "\"";
      for (const std::string& grp : g) {
        if (grp.find(quoted) == std::string::npos) return false;
      }
      return !g.empty();
    };
    // Whatever the modem stored before this set-up (while the daemon was
    // down, or before a reset) may stand in any of them: the first read
    // after the set-up lists each.
    if (!g.empty()) {
      for (const char* mem : {"SM", "ME"}) {
        if (g[0].find(std::string("\"") + mem + "\"") != std::string::npos) iNoteStorage(mem);
      }
    }
    if (inAll("SM")) {
      chosen = "SM";
    } else if (inAll("ME")) {
      chosen = "ME";
    } else if (inAll("MT")) {
      chosen = "MT";
    }
  }
  char text[48];
  std::snprintf(text, sizeof text, "AT+CPMS=\"%s\",\"%s\",\"%s\"\r", chosen.c_str(), chosen.c_str(), chosen.c_str());
  CmdQuery set(this, text, "+CPMS: ");
  ErrStat::eErrStat e = run(&set);
  std::string counts;
  if (e == ErrStat::MDMERR) {
    // A modem with fewer storages takes fewer parameters.
    std::snprintf(text, sizeof text, "AT+CPMS=\"%s\",\"%s\"\r", chosen.c_str(), chosen.c_str());
    CmdQuery shortSet(this, text, "+CPMS: ");
    e = run(&shortSet);
    counts = shortSet.getReply();
  } else {
    counts = set.getReply();
  }
  if (e != ErrStat::OK) return e;
  copyBounded(memory, kStorageNameSize, chosen.c_str());
  // "USED,TOTAL,..." (some modems put the storage's name first).
  char params[8][256] = {};
  int count = 0;
  findParameters(reinterpret_cast<unsigned char*>(&counts[0]), ',', &count, params, 8);
  int first = params[0][0] == '"' ? 1 : 0;
  *used = std::atoi(params[first]);
  *total = count > first + 1 ? std::atoi(params[first + 1]) : 0;
  return ErrStat::OK;
}

ErrStat::eErrStat Modem::iReadStorage(const char* memory) {
  if (memory == nullptr || std::strlen(memory) > 4 || std::strchr(memory, '"') != nullptr) return ErrStat::WRONG;
  char text[32];
  std::snprintf(text, sizeof text, "AT+CPMS=\"%s\"\r", memory);
  // Some modems count their storage before they answer: as long as a
  // listing may take.
  CmdQuery cmd(this, text, "+CPMS: ", 6);
  return run(&cmd);
}

ErrStat::eErrStat Modem::iHangUp() {
  CmdQuery cmd(this, "ATH\r", "");
  return run(&cmd);
}

ErrStat::eErrStat Modem::qImsi(char* imsi) {
  CmdImsi cmd(this);
  ErrStat::eErrStat e = run(&cmd);
  if (e == ErrStat::OK) copyBounded(imsi, CmdImsi::kImsiSize, cmd.getImsi());
  return e;
}

ErrStat::eErrStat Modem::qAlive() {
  CmdQuery cmd(this, "AT\r", "");
  return run(&cmd);
}

std::string Modem::qSimIdentity() {
  // Most modems tell the ICCID before the PIN; the IMSI needs an unlocked
  // SIM on many, so it is only the fall-back.
  {
    CmdSimIdentity cmd(this, "AT+CCID\r");
    if (run(&cmd) == ErrStat::OK && cmd.getIdentity()[0] != '\0') return std::string("ICCID ") + cmd.getIdentity();
  }
  CmdSimIdentity cmd(this, "AT+CIMI\r");
  if (run(&cmd) == ErrStat::OK && cmd.getIdentity()[0] != '\0') return std::string("IMSI ") + cmd.getIdentity();
  return "";
}
