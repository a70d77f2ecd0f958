/*
 * Each command object holds the text to send, a silence time-out and the fields its reply fills. A
 * constructor builds the text, or calls refuse() when an argument is unfit, and execute() then
 * does not send it. Reply lines enter through parseData(), which takes out notices and final
 * results and gives the rest to the handleData() of the current command. Overrides keep the lines
 * they know; most pass others on to Command::handleData(), which also turns notices into events
 * for the modem object. The receiver makes these calls under its own lock, so results are read
 * after execute() has returned.
 */
#include "Command.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AtReply.h"
#include "BoundedCopy.h"
#include "LogEscape.h"
#include "Modem.h"
#include "ModemEvent.h"
#include "SmsPdu.h"
#include "cKlog.h"

using namespace atreply;

namespace {

// A function-local static is built at first use, and thread-safely, so a command can log from its
// constructor whatever the order in which other static objects are set up.
cKlog& log() {
  static cKlog instance("Command");
  return instance;
}

}  // namespace

// ---------------------------------------------------------------- Command

Command::Command(Modem* mdm) : busy(false), tout(2), errStat(ErrStat::UNKNOWN), smsNum{}, m_mdm(mdm) {}

Command::~Command() = default;

// The cast is there because the interface returns char*; the text is a string literal, so callers
// must not write to it.
char* Command::getATstring() { return const_cast<char*>("AT\r"); }

int Command::getTout() { return tout; }

// By default the log shows what is sent. A command whose text holds a secret must override this,
// as CmdEnterPin and CmdEnterPuk do.
const char* Command::getLogString() { return getATstring(); }

// Marks the command and logs the reason, but does not leave the constructor: the caller must
// return right after it. The text buffer then stays as its initialiser left it, empty.
void Command::refuse(const char* why) {
  mRefused = true;
  log().info("%s", why);
}

// Tells whether text can stand between the quotes of an AT parameter. A quote would end the
// parameter early and a CR would end the command, leaving the rest to be read as another one.
// Bytes are compared unsigned, so those from 0x80 up pass instead of looking negative, and maxLen
// counts bytes, not characters. An empty text passes; a caller that cannot use one must test for
// it.
bool Command::quotable(const char* text, size_t maxLen) {
  if (text == nullptr) return false;
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p, ++n) {
    if (*p < 0x20 || *p == '"' || *p == 0x7f) return false;
  }
  return n <= maxLen;
}

// The empty line that CR LF yields is dropped first. Notices are tested before final results, and
// data lines come last, so an override of handleData() sees neither an OK nor a notice it does not
// own. errStat is set before setDone(), so a command that is done already has its result.
void Command::parseData(unsigned char* line) {
  if (line[0] == '\0') return;
  // Notices are no part of any reply: whichever command is current, they
  // go to the notice handler, and the current command goes on waiting.
  if (isUnsolicited(line) && !ownsLine(line)) {
    // The qualified call goes past the override on purpose: CmdEnterPin, for one, discards what
    // its handleData() gets, and a new-message notice would be lost there.
    Command::handleData(line);
    return;
  }
  if (isFinalOk(line)) {
    errStat = ErrStat::OK;
    setDone();
    return;
  }
  if (isFinalError(line)) {
    noteError(line);
    errStat = ErrStat::MDMERR;
    setDone();
    return;
  }
  handleData(line);
}

void Command::reportPdu(const unsigned char* line) {
  if (m_mdm != nullptr) m_mdm->iNoteStatusReport(text(line));
}

// Reduces "+CME ERROR: " and "+CMS ERROR: " lines to one number, in mErrorCode and for the modem
// object. A bare "ERROR" carries no code and leaves mErrorCode as it was.
void Command::noteError(const unsigned char* line) {
  const bool cme = startsWith(line, "+CME ERROR: ");
  const bool cms = startsWith(line, "+CMS ERROR: ");
  if (!cme && !cms) return;
  // Both prefixes are 12 characters long. Should trimming take the prefix's last blank as well,
  // the floor of 12 keeps length - 12 from wrapping round to a huge size_t; arg is then empty.
  const size_t length = std::max<size_t>(trimmedLength(line), 12);
  const std::string arg(text(line) + 12, length - 12);
  char* end = nullptr;
  long code = std::strtol(arg.c_str(), &end, 10);
  // The number must fill the whole argument: "10" is taken as a code, while "SIM PIN", "10x", an
  // empty argument and 70000 go on to the lookup by name.
  if (end == arg.c_str() || *end != '\0' || code < 0 || code > 65535) {
    // A modem in verbose mode (AT+CMEE=2, its default after a reset on
    // some) names the error instead: a name of a known code counts as that
    // code, so that a SIM that asks for its PIN again is noticed either way.
    const std::string shown = logEscape(text(line), std::min<size_t>(200, length));
    code = errorCodeOf(cms, arg.c_str());
    if (code < 0) {
      log().info("Modem error: %s\n", shown.c_str());
      return;
    }
    log().info("Modem error: %s (code %ld)\n", shown.c_str(), code);
  } else {
    log().info("Modem error: %s %ld (%s)\n", cms ? "+CMS ERROR" : "+CME ERROR", code,
               errorMeaning(cms, static_cast<int>(code)));
  }
  // Both families share one field, so CME codes are shifted: CMS error 10 is stored as 10, CME
  // error 10 as 10 + kCmeBase. Whoever compares mErrorCode must allow for the shift.
  mErrorCode = static_cast<int>(cms ? code : code + kCmeBase);
  if (m_mdm != nullptr) m_mdm->iNoteError(mErrorCode);
}

// For AT+CMGS the prompt is the successful end of the command. The message itself follows as a
// command of its own, CmdArbCmd.
void Command::promptReceived() {
  errStat = ErrStat::OK;
  setDone();
}

void Command::lineReplaced() {
  if (m_mdm != nullptr) m_mdm->iNoteLineReplaced();
}

// The common end for notices and for lines an override does not want. It must not rely on a
// command being in progress, nor on a modem object: m_mdm may be null, hence the tests before each
// use.
void Command::handleData(unsigned char* line) {
  char params[2][256] = {};
  int count = 0;
  // No command asked for it, and no modem sends it unasked: a line that
  // merely begins like a final result ("OKAY"), a reply too late for its
  // command, or noise on the line.  Said, and otherwise dropped.
  if (!isUnsolicited(line) && log().isEnabled(cKlog::DEBUG)) {
    const char* t = text(line);
    log().debug("Unexpected line from the modem: %s\n", logEscape(t, std::min<size_t>(200, std::strlen(t))).c_str());
  }
  // With a modem object, a line that isNotice() does not accept is passed on as text and ends
  // here; the prefix tests below then see accepted notices alone.
  if (m_mdm != nullptr && !isNotice(line)) {
    m_mdm->iNoteUnsolicited(text(line));
    return;
  }
  const bool report = startsWith(line, "+CDSI: ");
  if (startsWith(line, "+CMTI: ") || report) {
    // A stored status report is read and matched as a stored message is.
    findParameters(line + 7, ',', &count, params, 2);
    if (m_mdm != nullptr) m_mdm->iNoteStorage(params[0]);
    // An index that does not fit is dropped, not cut: a cut one would be the number of a different
    // message.
    if (std::strlen(params[1]) > sizeof smsNum - 1) {
      log().info("New-SMS notice with an over-long storage index dropped\n");
    } else {
      copyBounded(smsNum, params[1]);
      // The event is handed over with iSendEvent() and not touched here afterwards; with no modem
      // object to take it, it is deleted on the spot.
      SmsEvent* ev = new SmsEvent();
      ev->setSmsId(smsNum);
      if (m_mdm != nullptr) {
        m_mdm->iSendEvent(ev);
      } else {
        delete ev;
      }
    }
  }
  if (startsWith(line, "+CUSD: ")) {
    std::memset(params, 0, sizeof params);
    // In +CUSD: 0,"text",15 the second field is the network's text, and it is the one the event
    // carries.
    findParameters(line + 7, ',', &count, params, 2);
    USDEvent* ev = new USDEvent();
    ev->setUsdCode(params[1]);
    if (m_mdm != nullptr) {
      m_mdm->iSendEvent(ev);
    } else {
      delete ev;
    }
  }
}

// ---------------------------------------------------------------- CmdMdmID

CmdMdmID::CmdMdmID(Modem* mdm) : Command(mdm), id{} { tout = 2; }
char* CmdMdmID::getATstring() { return const_cast<char*>("ATI\r"); }
int CmdMdmID::getTout() { return tout; }
char* CmdMdmID::getID() { return id; }
// Each data line overwrites id, so of an identity that spans several lines the last one stays.
void CmdMdmID::handleData(unsigned char* line) {
  // The identity is only shown: a longer one is kept cut, and said so.
  if (copyBounded(id, text(line)) < std::strlen(text(line)))
    log().debug("Modem identity longer than %zu characters: cut\n", sizeof id - 1);
}

// ---------------------------------------------------------------- CmdSIMin

CmdSIMin::CmdSIMin(Modem* mdm) : Command(mdm) { tout = 4; }
char* CmdSIMin::getATstring() { return const_cast<char*>("AT+CSMINS?\r"); }
int CmdSIMin::getTout() { return tout; }
void CmdSIMin::handleData(unsigned char* line) {
  std::printf("SIMINREPLY:%s\n", text(line));
  if (startsWith(line, "+CSMINS: ")) {
    char params[2][256] = {};
    int count = 0;
    // "+CSMINS: 0,1" gives isIn true. A missing second field reads as 0 and so as no card.
    findParameters(line + 9, ',', &count, params, 2);
    isIn = std::atoi(params[1]) == 1;
  } else {
    Command::handleData(line);
  }
}

// ---------------------------------------------------------------- CmdPinStat

CmdPinStat::CmdPinStat(Modem* mdm) : Command(mdm) { tout = 4; }
char* CmdPinStat::getATstring() { return const_cast<char*>("AT+CPIN?\r"); }
int CmdPinStat::getTout() { return tout; }
// A line without the +CPIN prefix sets the state to UNKNOWN and is not passed to the base handler.
void CmdPinStat::handleData(unsigned char* line) {
  if (!startsWith(line, "+CPIN: ")) {
    pinStat = Pinstat::UNKNOWN;
    return;
  }
  static const struct {
    const char* word;
    Pinstat::ePinStat state;
  } kWords[] = {{"READY", Pinstat::READY},
                {"SIM PIN", Pinstat::SIM_PIN},
                {"SIM PUK", Pinstat::SIM_PUK},
                {"PH_SIM PIN", Pinstat::PH_SIM_PIN},
                {"PH_SIM PUK", Pinstat::PH_SIM_PUK}};
  const char* rest = text(line) + 7;
  // The whole rest of the line has to match, so "SIM PIN2" is not mistaken for "SIM PIN". A word
  // outside the table leaves pinStat unchanged.
  for (const auto& w : kWords) {
    if (std::strcmp(rest, w.word) == 0) pinStat = w.state;
  }
}

// The answer to AT+CPIN? has the same form as a line the modem may send unasked. Claiming it here
// makes parseData() deliver it to this command instead of treating it as a notice.
bool CmdPinStat::ownsLine(const unsigned char* line) const { return startsWith(line, "+CPIN: "); }

// ---------------------------------------------------------------- CmdQuery

CmdQuery::CmdQuery(Modem* mdm, const char* text, const char* prefix, int timeout)
    : Command(mdm), ATstring{}, mPrefix{}, mReply{} {
  tout = timeout;
  // Over-long input is refused and not cut, since a cut command would lose its closing CR.
  // Comparing with >= keeps one byte for the NUL.
  if (text == nullptr || std::strlen(text) >= sizeof ATstring || prefix == nullptr ||
      std::strlen(prefix) >= sizeof mPrefix) {
    refuse("Internal command refused: too long\n");
    return;
  }
  copyBounded(ATstring, text);
  copyBounded(mPrefix, prefix);
}

// An empty prefix is the start of any line, so without the first test a query that has none would
// claim every notice and data line.
bool CmdQuery::ownsLine(const unsigned char* line) const { return mPrefix[0] != '\0' && startsWith(line, mPrefix); }

// Keeps what follows the prefix; a later matching line replaces an earlier one. mHasReply tells an
// empty reply from no reply at all.
void CmdQuery::handleData(unsigned char* line) {
  if (ownsLine(line)) {
    copyBounded(mReply, sizeof mReply, text(line) + std::strlen(mPrefix));
    mHasReply = true;
    return;
  }
  Command::handleData(line);
}

// ---------------------------------------------------------------- CmdEnterPin

std::atomic<int> CmdEnterPin::sResultBound{CmdEnterPin::kResultBound};

// quotable() is asked first because it turns down null, which makes the read of pin[0] after it
// valid.
CmdEnterPin::CmdEnterPin(Modem* mdm, const char* pin) : Command(mdm), ATstring{} {
  tout = 4;
  // An empty PIN would still cost the SIM one of its few attempts.
  if (!quotable(pin, 20) || pin[0] == '\0') {
    refuse("PIN refused: empty, more than 20 characters or not plain text\n");
    return;
  }
  formatText(ATstring, sizeof ATstring, "AT+CPIN=\"%s\"\r", pin);
}
CmdEnterPin::~CmdEnterPin() { std::memset(ATstring, 0, sizeof ATstring); }
char* CmdEnterPin::getATstring() { return ATstring; }
int CmdEnterPin::getTout() { return tout; }
// The number of stars is fixed, so the log does not show the length of the PIN either.
const char* CmdEnterPin::getLogString() { return "AT+CPIN=\"****\"\r"; }
// Its data lines are not logged: an echo that is not the command's text to
// the byte would show the PIN.
void CmdEnterPin::handleData(unsigned char*) {}

// ---------------------------------------------------------------- CmdEnterPuk

CmdEnterPuk::CmdEnterPuk(Modem* mdm, const char* puk, const char* newPin) : Command(mdm), ATstring{} {
  build(puk, newPin);
}

// An int needs at most 11 characters and a NUL, so 16 bytes are enough. A negative number fails
// the digit test in build() through its minus sign.
CmdEnterPuk::CmdEnterPuk(Modem* mdm, int puk, int newPin) : Command(mdm), ATstring{} {
  char p[16], n[16];
  std::snprintf(p, sizeof p, "%d", puk);
  std::snprintf(n, sizeof n, "%d", newPin);
  build(p, n);
  std::memset(p, 0, sizeof p);
  std::memset(n, 0, sizeof n);
}

void CmdEnterPuk::build(const char* puk, const char* newPin) {
  tout = 4;
  // The limit is on the sum: a PUK of 8 digits with a new PIN of 8 just passes, with one of 9 it
  // is refused.
  if (puk == nullptr || newPin == nullptr || !allDigits(puk) || !allDigits(newPin) ||
      std::strlen(puk) + std::strlen(newPin) > 16) {
    refuse("PUK and new PIN refused: digits only, at most 16 together\n");
    return;
  }
  formatText(ATstring, sizeof ATstring, "AT+CPIN=\"%s\",\"%s\"\r\n", puk, newPin);
}
CmdEnterPuk::~CmdEnterPuk() { std::memset(ATstring, 0, sizeof ATstring); }
char* CmdEnterPuk::getATstring() { return ATstring; }
int CmdEnterPuk::getTout() { return tout; }
const char* CmdEnterPuk::getLogString() { return "AT+CPIN=\"********\",\"****\"\r\n"; }
// Not logged either, for the PUK.
void CmdEnterPuk::handleData(unsigned char*) {}

// ---------------------------------------------------------------- CmdSignalStr

CmdSignalStr::CmdSignalStr(Modem* mdm) : Command(mdm) { tout = 2; }
char* CmdSignalStr::getATstring() { return const_cast<char*>("AT+CSQ\r"); }
int CmdSignalStr::getTout() { return tout; }

float CmdSignalStr::rssiFromRaw(int raw) {
  if (raw == 0) return -115.0f;
  if (raw == 31) return -52.0f;
  if (raw == 99) return 99.0f;
  return static_cast<float>(raw * 0.509 - 55.5);
}

void CmdSignalStr::handleData(unsigned char* line) {
  if (!startsWith(line, "+CSQ:")) {
    Command::handleData(line);
    return;
  }
  char params[3][256] = {};
  int count = 0;
  // The prefix is matched without its blank, so in "+CSQ: 18,99" the first field may begin with
  // one; atoi() skips it and yields 18.
  findParameters(line + 5, ',', &count, params, 3);
  rssi = rssiFromRaw(std::atoi(params[0]));
  ber = static_cast<float>(std::atoi(params[1]));
}

// ---------------------------------------------------------------- CmdNetOperator

CmdNetOperator::CmdNetOperator(Modem* mdm) : Command(mdm), netOperator{} { tout = 6; }
char* CmdNetOperator::getATstring() { return const_cast<char*>("AT+COPS?\r"); }
int CmdNetOperator::getTout() { return tout; }
char* CmdNetOperator::getNetOperator() { return netOperator; }
void CmdNetOperator::handleData(unsigned char* line) {
  if (!startsWith(line, "+COPS: ")) {
    Command::handleData(line);
    return;
  }
  char params[3][256] = {};
  int count = 0;
  // In +COPS: 0,0,"Name" the operator is the third field. Without a network the modem may answer
  // just "+COPS: 0"; the name is then set to empty.
  findParameters(line + 7, ',', &count, params, 3);
  // The name is only shown and judged by its first character: a longer
  // one is kept cut, and said so.
  if (copyBounded(netOperator, params[2]) < std::strlen(params[2]))
    log().debug("Operator name longer than %zu characters: cut\n", sizeof netOperator - 1);
}

// ---------------------------------------------------------------- fixed texts

CmdSMSPduMode::CmdSMSPduMode(Modem* mdm) : Command(mdm), ATstring("AT+CMGF=0\r") { tout = 2; }
char* CmdSMSPduMode::getATstring() { return ATstring; }
int CmdSMSPduMode::getTout() { return tout; }
void CmdSMSPduMode::handleData(unsigned char* line) { Command::handleData(line); }

CmdSetBaudRate::CmdSetBaudRate(Modem* mdm) : Command(mdm), ATstring("AT+IPR=115200\r") { tout = 2; }
char* CmdSetBaudRate::getATstring() { return ATstring; }
int CmdSetBaudRate::getTout() { return tout; }
void CmdSetBaudRate::handleData(unsigned char* line) { Command::handleData(line); }

// ---------------------------------------------------------------- formatted texts

CmdCharacterSet::CmdCharacterSet(Modem* mdm, const char* set) : Command(mdm), ATstring{} {
  tout = 2;
  if (!quotable(set, 20)) {
    refuse("Character set name refused: more than 20 characters or not plain text\n");
    return;
  }
  formatText(ATstring, sizeof ATstring, "AT+CSCS=\"%s\"\r", set);
}
char* CmdCharacterSet::getATstring() { return ATstring; }
int CmdCharacterSet::getTout() { return tout; }
void CmdCharacterSet::handleData(unsigned char* line) { Command::handleData(line); }

CmdSMSSubmit::CmdSMSSubmit(Modem* mdm, int tpduLength) : Command(mdm), ATstring{} {
  tout = 2;
  // No TPDU is shorter than its first octet, message reference, address
  // length and type, PID, DCS and length; none is longer than 176 octets.
  if (tpduLength < 7 || tpduLength > 176) {
    refuse("SMS refused: its PDU length is out of range\n");
    return;
  }
  // The length counts the TPDU alone, without the SMSC field ahead of it. The modem answers with
  // the prompt, which promptReceived() takes as this command's success.
  formatText(ATstring, sizeof ATstring, "AT+CMGS=%d\r", tpduLength);
}
char* CmdSMSSubmit::getATstring() { return ATstring; }
int CmdSMSSubmit::getTout() { return tout; }
void CmdSMSSubmit::handleData(unsigned char* line) { Command::handleData(line); }

std::atomic<int> CmdArbCmd::sNetworkBound{CmdArbCmd::kNetworkBound};

// The time-out is half the network bound, held between 1 and 60: a bound of 20 gives 10, a bound
// of 1 would give 0 and is raised to 1, and 200 would give 100 and is lowered to 60.
CmdArbCmd::CmdArbCmd(Modem* mdm, const char* message) : Command(mdm), ATstring{} {
  // Silence before the late wait begins; a test's shortened bound shortens
  // it too.
  tout = std::min(60, std::max(1, sNetworkBound.load() / 2));
  if (message == nullptr || std::strlen(message) > kMaxText) {
    refuse("Message text refused: more than 400 bytes\n");
    return;
  }
  // Ctrl-Z inside the text would send the message early and leave the remainder to be read as
  // commands; ESC would cancel it.
  if (std::strchr(message, 0x1a) != nullptr || std::strchr(message, 0x1b) != nullptr) {
    refuse("Message text refused: it holds Ctrl-Z or ESC\n");
    return;
  }
  // Ctrl-Z takes the place of the CR here: at the prompt it is what ends the text and sends the
  // message.
  formatText(ATstring, sizeof ATstring, "%s\x1a", message);
}
char* CmdArbCmd::getATstring() { return ATstring; }
int CmdArbCmd::getTout() { return tout; }
void CmdArbCmd::handleData(unsigned char* line) {
  // "+CMGS: <mr>[,<scts>]": the reference a status report will carry.
  if (startsWith(line, "+CMGS: ")) {
    const char* p = text(line) + 7;
    char* end = nullptr;
    // strtol() stops at the comma, so "+CMGS: 42" and a line with a time stamp after the 42 both
    // give 42. The reference is one octet; a value outside 0 to 255 leaves mMessageRef unchanged.
    const long v = std::strtol(p, &end, 10);
    if (end != p && v >= 0 && v <= 255) mMessageRef = static_cast<int>(v);
    return;
  }
  Command::handleData(line);
}

CmdDeleteSms::CmdDeleteSms(Modem* mdm, int index) : Command(mdm), ATstring{} {
  tout = 2;
  formatText(ATstring, sizeof ATstring, "AT+CMGD=%d\r", index);
}
char* CmdDeleteSms::getATstring() { return ATstring; }
int CmdDeleteSms::getTout() { return tout; }
void CmdDeleteSms::handleData(unsigned char* line) { Command::handleData(line); }

CmdUsdCmd::CmdUsdCmd(Modem* mdm, const char* code) : Command(mdm), ATstring{} {
  tout = 2;
  if (!quotable(code, 242)) {
    refuse("USSD code refused: more than 242 characters or not plain text\n");
    return;
  }
  // OK merely says that the request was accepted. The network's answer comes later as a +CUSD
  // notice, which Command::handleData() turns into a USDEvent.
  formatText(ATstring, sizeof ATstring, "AT+CUSD=1,\"%s\"\r", code);
}
char* CmdUsdCmd::getATstring() { return ATstring; }
int CmdUsdCmd::getTout() { return tout; }
void CmdUsdCmd::handleData(unsigned char* line) { Command::handleData(line); }

// ---------------------------------------------------------------- CmdReadSms

CmdReadSms::CmdReadSms(Modem* mdm) : Command(mdm), sms_list(new cEnumeratedList<Sms>()), sms_a(new Sms()) {
  tout = 6;
}

// Frees the list unless takeSmsList() has given it away, and the entry still being filled, for
// which file() always puts a fresh object in place.
CmdReadSms::~CmdReadSms() {
  deleteSmsList(sms_list);
  delete sms_a;
}

// 4 asks for all stored messages in PDU mode; text mode expects a word there, so CmdSMSPduMode has
// to have run before.
char* CmdReadSms::getATstring() { return const_cast<char*>("AT+CMGL=4\r"); }
int CmdReadSms::getTout() { return tout; }

// Hands the list to the caller, who must free it; a second call returns null. Call it once the
// command is complete, because a header still waiting for its PDU is filed as broken here.
cEnumeratedList<Sms>* CmdReadSms::takeSmsList() {
  // The listing ended where a PDU was due.
  if (nextValNew) fileBroken("its listing header came without a PDU");
  cEnumeratedList<Sms>* list = sms_list;
  sms_list = nullptr;
  return list;
}

// Moves the entry in progress into the list and starts a blank one. If the list was already taken,
// the entry is deleted. Clearing nextValNew means that a further hex line is not taken for a PDU
// until another header has come.
void CmdReadSms::file() {
  if (sms_list != nullptr) {
    sms_list->insert(sms_a);
  } else {
    delete sms_a;
  }
  sms_a = new Sms();
  nextValNew = false;
}

// The entry keeps the id its header gave it, so a message that cannot be decoded still appears in
// the list under its storage index.
void CmdReadSms::fileBroken(const char* problem) {
  sms_a->setKind(Sms::BROKEN);
  sms_a->setProblem(problem);
  // Nobody sent it: no sender, no text, but never a null one.
  if (sms_a->getNumber() == nullptr) sms_a->setNumber("");
  if (sms_a->getMessage() == nullptr) sms_a->setMessage("");
  file();
}

namespace {
phone::Reported reportedType(smspdu::NumberType t) {
  switch (t) {
    case smspdu::NumberType::International: return phone::Reported::International;
    case smspdu::NumberType::National: return phone::Reported::National;
    case smspdu::NumberType::Alphanumeric: return phone::Reported::Alphanumeric;
    case smspdu::NumberType::Unknown: return phone::Reported::Unknown;
    default: return phone::Reported::Other;
  }
}
}  // namespace

// Fills the entry from the decoded PDU and files it, or files it as broken with the decoder's
// reason, so that one bad message does not end the listing.
void CmdReadSms::filePdu(const char* hex) {
  smspdu::Message m;
  std::string problem;
  if (!smspdu::decode(hex, &m, &problem)) {
    fileBroken(problem.c_str());
    return;
  }
  // The header's length is the modem's word for it; the PDU is what counts.
  const size_t smscOctets = 1 + std::strtoul(std::string(hex, 2).c_str(), nullptr, 16);
  // Example: a first octet of 07 announces 7 more SMSC octets, so smscOctets is 8; a line of 60
  // hex digits holds 30 octets, which leaves 22 for the TPDU. The comparison keeps the unsigned
  // subtraction from wrapping.
  const size_t tpduOctets = std::strlen(hex) / 2 > smscOctets ? std::strlen(hex) / 2 - smscOctets : 0;
  // A negative mLength means the header gave no usable length, and the check is skipped. A
  // mismatch is logged but the message is kept.
  if (mLength >= 0 && static_cast<size_t>(mLength) != tpduOctets) {
    log().info("Message %s: the listing gives length %d, its PDU holds %zu octets\n", logEscape(sms_a->getId()).c_str(),
               mLength, tpduOctets);
  }
  // Listing status 0 and 1 are received messages, 2 and 3 stored ones.
  const bool receivedStat = mStat == 0 || mStat == 1;
  // A status report is known by its PDU alone, whatever its listing status. A Deliver counts as
  // received just with status 0 or 1; with 2 or 3 it is filed as outgoing, like the remaining
  // types.
  if (m.type == smspdu::Type::StatusReport) {
    sms_a->setKind(Sms::STATUS_REPORT);
    sms_a->setReport(m.messageRef, m.status, m.dischargeTime);
  } else if (m.type == smspdu::Type::Deliver && receivedStat) {
    sms_a->setKind(Sms::RECEIVED);
  } else {
    sms_a->setKind(Sms::OUTGOING);
  }
  // Quoted, as a text-mode listing shows the sender, which is how the
  // directory's numbers are compared.
  sms_a->setNumber(("\"" + m.number + "\"").c_str());
  sms_a->setMessage(m.text.c_str());
  if (m.concat.present) sms_a->setPart(m.concat.ref, m.concat.wideRef, m.concat.part, m.concat.parts);
  sms_a->setFragment(!m.concat.present && m.concat.broken);
  sms_a->setSenderType(reportedType(m.numberType));
  sms_a->setTimestamp(m.timestamp);
  sms_a->setCoding(m.pid, m.dcs);
  // This has to stay last: file() gives sms_a away and puts a blank entry in its place, so a
  // setter called after it would change the next message.
  file();
}

// A listing alternates between header and PDU, and nextValNew remembers which is due. Other lines
// go to the base handler without clearing it, so a stray line between the two does not cost the
// message.
void CmdReadSms::handleData(unsigned char* line) {
  if (startsWith(line, "+CMGL: ")) {
    // A header while a PDU was still awaited: that entry has none.
    if (nextValNew) fileBroken("its listing header came without a PDU");
    char params[4][256] = {};
    int count = 0;
    findParameters(line + 7, ',', &count, params, 4);
    sms_a->setId(params[0]);
    mStat = smallNumber(params[1]);
    // A text-mode header names its status ("REC UNREAD"): the modem left
    // PDU mode, and its text lines could be anybody's.
    if (mStat < 0) mWrongMode = true;
    // "+CMGL: 3,1,,22" has four fields, with an empty name third, and the length is the last. Some
    // replies leave the name out, as in "+CMGL: 3,1,22", and the length is then third.
    mLength = count >= 4 ? smallNumber(params[3]) : smallNumber(params[2]);
    // Status 0 is received and unread; any other value, the stored ones included, counts as read.
    sms_a->setRead(mStat != 0);
    nextValNew = true;
    return;
  }
  if (nextValNew && isHexLine(line)) {
    filePdu(text(line));
    return;
  }
  Command::handleData(line);
}

// ---------------------------------------------------------------- CmdImsi

CmdImsi::CmdImsi(Modem* mdm) : Command(mdm) { tout = 2; }

// The IMSI comes without a prefix, so it is known by its form: digits alone, at least 6 and few
// enough to leave room for the NUL, which the n + 1 copies along.
void CmdImsi::handleData(unsigned char* line) {
  const char* t = text(line);
  const size_t n = std::strlen(t);
  bool digits = n >= 6 && n < sizeof mImsi;
  for (size_t i = 0; digits && i < n; ++i) digits = t[i] >= '0' && t[i] <= '9';
  if (digits) {
    std::memcpy(mImsi, t, n + 1);
    return;
  }
  Command::handleData(line);
}

// ---------------------------------------------------------------- CmdSimIdentity

CmdSimIdentity::CmdSimIdentity(Modem* mdm, const char* text) : Command(mdm), ATstring{}, mId{} {
  tout = 2;
  if (text == nullptr || std::strlen(text) >= sizeof ATstring) {
    refuse("Internal command refused: too long\n");
    return;
  }
  copyBounded(ATstring, text);
}

// Accepts the identity bare or after a prefix, quoted or not. For +CCID: "89012345678901234567"
// the part up to the colon, the blank and the quotes are skipped and the 20 digits are kept.
void CmdSimIdentity::handleData(unsigned char* line) {
  const char* p = text(line);
  const char* colon = std::strchr(p, ':');
  // The colon must lie within the first 9 characters of a line that starts with + or ^, so a colon
  // further on in some other text is not taken for the end of a prefix.
  if (colon != nullptr && colon - p <= 8 && (p[0] == '+' || p[0] == '^')) p = colon + 1;
  while (*p == ' ' || *p == '"') ++p;
  // Hex digits are allowed because an identity of odd length may be padded with an F. The count
  // stops at the room in mId; a longer identity then leaves characters in rest and is turned down,
  // not cut.
  size_t n = 0;
  while (n < sizeof mId - 1 && std::isxdigit(static_cast<unsigned char>(p[n])) != 0) ++n;
  const char* rest = p + n;
  while (*rest == '"' || *rest == ' ') ++rest;
  size_t digits = 0;
  while (digits < n && std::isdigit(static_cast<unsigned char>(p[digits])) != 0) ++digits;
  // Six leading decimal digits are required because a word can consist of hex letters: "FACADE"
  // has n = 6 but digits = 0, and goes to the base handler.
  if (n >= 6 && *rest == '\0' && digits >= 6) {
    std::memcpy(mId, p, n);
    mId[n] = '\0';
    return;
  }
  Command::handleData(line);
}
