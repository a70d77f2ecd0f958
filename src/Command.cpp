/*
 * Builds the AT command texts sent to a GSM modem and interprets the lines that come back. Each
 * command class prepares its text and timeout, or calls refuse() when an argument could not be
 * sent as it stands. Reply lines enter through parseData(), which turns notices into events for
 * the modem object, ends the command on a final result, and passes the rest to the class's own
 * handleData(). That override splits the line with findParameters() and keeps the values in the
 * command. Results are therefore complete only once a final result has set errStat.
 */
#include "Command.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Modem.h"
#include "ModemEvent.h"
#include "cKlog.h"

namespace {

// Built on first use, so logging does not depend on the initialisation order of other static
// objects.
cKlog& log() {
  static cKlog instance("Command");
  return instance;
}

// strncmp stops at the terminator of a shorter line, so the line need not be as long as the
// prefix.
bool startsWith(const unsigned char* line, const char* prefix) {
  return std::strncmp(reinterpret_cast<const char*>(line), prefix, std::strlen(prefix)) == 0;
}

const char* text(const unsigned char* line) { return reinterpret_cast<const char*>(line); }

bool isNotice(const unsigned char* line) { return startsWith(line, "+CMTI: ") || startsWith(line, "+CUSD: "); }

// A whole final result line, as opposed to a text that merely begins like one.
bool isExactFinal(const unsigned char* line) {
  // The two error forms are matched by prefix because a code or text follows them; OK and ERROR
  // must be the whole line.
  return std::strcmp(text(line), "OK") == 0 || std::strcmp(text(line), "ERROR") == 0 ||
         startsWith(line, "+CME ERROR") || startsWith(line, "+CMS ERROR");
}

// Copies at most size-1 characters and always terminates.
void copyField(char* field, size_t size, const char* src) {
  // The size must be at least 1, since size - 1 would wrap at 0. With a 32-byte field, a
  // 40-character source is cut to 31 characters plus the terminator.
  size_t n = std::strlen(src);
  if (n > size - 1) n = size - 1;
  std::memcpy(field, src, n);
  field[n] = '\0';
}

// Formats an AT text into its field; false (field left empty) when it
// would not fit, which the argument checks before it rule out.
__attribute__((format(printf, 3, 4))) bool formatText(char* field, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(field, size, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it needed without the terminator, so a result equal to size is
  // already one byte too long.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    field[0] = '\0';
    return false;
  }
  return true;
}

bool allDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

}  // namespace

// Splits text at each sep without changing it and sets *count to the number of fields stored. For
// `"SM",3` it stores `"SM"`, quotes included, and `3`. Fields beyond capacity are dropped, and a
// field longer than 255 characters is cut to fit its row. Empty text still yields one empty field.
int findParameters(unsigned char* text, char sep, int* count, char (*out)[256], int capacity) {
  const char* s = reinterpret_cast<const char*>(text);
  size_t len = std::strlen(s);
  size_t start = 0;
  int n = 0;
  for (;;) {
    const void* hit = std::memchr(s + start, sep, len - start);
    size_t end = hit != nullptr ? static_cast<size_t>(static_cast<const char*>(hit) - s) : len;
    if (n < capacity) {
      size_t width = end - start;
      if (width > 255) width = 255;
      std::memcpy(out[n], s + start, width);
      out[n][width] = '\0';
      ++n;
    }
    if (hit == nullptr) break;
    // After a separator at the very end, start equals len: the next search covers zero bytes,
    // finds nothing and stores a last empty field, so "a," gives "a" and "".
    start = end + 1;
  }
  *count = n;
  return 0;
}

// Deleting the list does not delete the messages in it (Gsm::readSms() relies on that to keep
// them), so they are freed one by one first. Null is accepted, which covers a list already handed
// over by takeSmsList().
void deleteSmsList(cEnumeratedList<Sms>* list) {
  if (list == nullptr) return;
  for (Sms* s = list->first(); s != nullptr; s = list->getNext()) delete s;
  delete list;
}

// ---------------------------------------------------------------- Command

Command::Command(Modem* mdm) : busy(false), tout(2), errStat(ErrStat::UNKNOWN), smsNum{}, m_mdm(mdm) {}

Command::~Command() = default;

// The cast only fits the char* return type; the text is a literal and must not be written to.
char* Command::getATstring() { return const_cast<char*>("AT\r"); }

int Command::getTout() { return tout; }

// The log shows the command as sent unless a class overrides this, as the PIN and PUK commands do
// to keep their digits out of it.
const char* Command::getLogString() { return getATstring(); }

// Constructors call this and return at once, which leaves their ATstring empty; mRefused records
// that the command was turned down. The reasons passed in are fixed texts that do not repeat the
// refused value.
void Command::refuse(const char* why) {
  mRefused = true;
  log().info("%s", why);
}

// Tells whether text can stand between quotes in an AT command: a quote would end the argument
// early and a carriage return the whole command. The length is counted in bytes, and an empty
// string passes. Bytes are read as unsigned, since a signed char of 0x80 or more would compare
// below 0x20 and be rejected.
bool Command::quotable(const char* text, size_t maxLen) {
  if (text == nullptr) return false;
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p, ++n) {
    if (*p < 0x20 || *p == '"' || *p == 0x7f) return false;
  }
  return n <= maxLen;
}

void Command::parseData(unsigned char* line) {
  if (line[0] == '\0') return;
  // Notices are no part of any reply: whichever command is current, they
  // become events, and the current command goes on waiting.
  if (isNotice(line)) {
    // The qualified call bypasses the override; otherwise a class such as CmdMdmID, which stores
    // whatever line it is given, would keep the notice as its reply.
    Command::handleData(line);
    return;
  }
  // The text line of a listed message is data even when it begins with
  // "OK" or "ERR"; only a whole final result ends the listing there.
  if (awaitsRawLine() && !isExactFinal(line)) {
    handleData(line);
    return;
  }
  if (startsWith(line, "OK")) {
    // The status is stored before setDone(), so it is already in place when the command is marked
    // as done.
    errStat = ErrStat::OK;
    setDone();
    return;
  }
  if (startsWith(line, "ERR") || startsWith(line, "+CME ERROR") || startsWith(line, "+CMS ERROR")) {
    errStat = ErrStat::MDMERR;
    setDone();
    return;
  }
  handleData(line);
}

// Ends a command that is answered by a prompt instead of a result line, with the same outcome as
// an OK.
void Command::promptReceived() {
  errStat = ErrStat::OK;
  setDone();
}

void Command::handleData(unsigned char* line) {
  char params[2][256] = {};
  int count = 0;
  if (startsWith(line, "+CMTI: ")) {
    // Skips the 7 characters of the prefix: `+CMTI: "SM",3` leaves `"SM",3`, so params[1] is the
    // storage index 3.
    findParameters(line + 7, ',', &count, params, 2);
    if (std::strlen(params[1]) > sizeof smsNum - 1) {
      log().info("New-SMS notice with an over-long storage index dropped\n");
    } else {
      std::strcpy(smsNum, params[1]);
      SmsEvent* ev = new SmsEvent();
      ev->setSmsId(smsNum);
      if (m_mdm != nullptr) {
        m_mdm->iSendEvent(ev);
      } else {
        // With no modem to hand the event to, it is still owned here and must be freed.
        delete ev;
      }
    }
  }
  if (startsWith(line, "+CUSD: ")) {
    std::memset(params, 0, sizeof params);
    findParameters(line + 7, ',', &count, params, 2);
    USDEvent* ev = new USDEvent();
    // For `+CUSD: 0,"Hello",15` this is `"Hello"`, with its quotes.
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
// Each line overwrites the one before, so after a reply of several lines the last one before the
// final result remains.
void CmdMdmID::handleData(unsigned char* line) { copyField(id, sizeof id, text(line)); }

// ---------------------------------------------------------------- CmdSIMin

CmdSIMin::CmdSIMin(Modem* mdm) : Command(mdm) { tout = 4; }
char* CmdSIMin::getATstring() { return const_cast<char*>("AT+CSMINS?\r"); }
int CmdSIMin::getTout() { return tout; }
void CmdSIMin::handleData(unsigned char* line) {
  std::printf("SIMINREPLY:%s\n", text(line));
  if (startsWith(line, "+CSMINS: ")) {
    char params[2][256] = {};
    int count = 0;
    findParameters(line + 9, ',', &count, params, 2);
    // `+CSMINS: 0,1` gives "1" here and means inserted. A missing second field is an empty string,
    // which atoi reads as 0.
    isIn = std::atoi(params[1]) == 1;
  } else {
    Command::handleData(line);
  }
}

// ---------------------------------------------------------------- CmdPinStat

CmdPinStat::CmdPinStat(Modem* mdm) : Command(mdm) { tout = 4; }
char* CmdPinStat::getATstring() { return const_cast<char*>("AT+CPIN?\r"); }
int CmdPinStat::getTout() { return tout; }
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
  for (const auto& w : kWords) {
    // The whole rest of the line must match, so "SIM PIN2" is not taken for "SIM PIN".
    if (std::strcmp(rest, w.word) == 0) pinStat = w.state;
  }
}

// ---------------------------------------------------------------- CmdEnterPin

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
// The mask has a fixed width, so the log does not show the length of the PIN either.
const char* CmdEnterPin::getLogString() { return "AT+CPIN=\"****\"\r"; }
void CmdEnterPin::handleData(unsigned char*) {}

// ---------------------------------------------------------------- CmdEnterPuk

CmdEnterPuk::CmdEnterPuk(Modem* mdm, const char* puk, const char* newPin) : Command(mdm), ATstring{} {
  build(puk, newPin);
}

// A negative number is printed with a minus sign, which build() then refuses as not all digits.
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
  // The null tests must come first, since allDigits() reads its argument. The limit applies to the
  // sum: an 8-digit PUK with an 8-digit PIN just passes.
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
void CmdEnterPuk::handleData(unsigned char*) {}

// ---------------------------------------------------------------- CmdSignalStr

CmdSignalStr::CmdSignalStr(Modem* mdm) : Command(mdm) { tout = 2; }
char* CmdSignalStr::getATstring() { return const_cast<char*>("AT+CSQ\r"); }
int CmdSignalStr::getTout() { return tout; }

float CmdSignalStr::rssiFromRaw(int raw) {
  if (raw == 0) return -115.0f;
  if (raw == 31) return -52.0f;
  // The value for "not known" is passed through unchanged; Gsm::setupModem() compares with 99 to
  // detect a missing signal.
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
  findParameters(line + 5, ',', &count, params, 3);
  // The prefix is matched without its blank, so `+CSQ: 17,0` leaves " 17" here; atoi skips the
  // blank and reads 17.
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
  findParameters(line + 7, ',', &count, params, 3);
  // The name is the third field and keeps its quotes. The short answer `+COPS: 0` has no such
  // field, so the stored name becomes empty.
  copyField(netOperator, sizeof netOperator, params[2]);
}

// ---------------------------------------------------------------- fixed texts

CmdSMSTextMode::CmdSMSTextMode(Modem* mdm) : Command(mdm), ATstring("AT+CMGF=1\r") { tout = 2; }
char* CmdSMSTextMode::getATstring() { return ATstring; }
int CmdSMSTextMode::getTout() { return tout; }
// Nothing but the final result matters here. Notices are not lost, because parseData() handles
// them before it calls this.
void CmdSMSTextMode::handleData(unsigned char*) {}

CmdSetBaudRate::CmdSetBaudRate(Modem* mdm) : Command(mdm), ATstring("AT+IPR=115200\r") { tout = 2; }
char* CmdSetBaudRate::getATstring() { return ATstring; }
int CmdSetBaudRate::getTout() { return tout; }
void CmdSetBaudRate::handleData(unsigned char*) {}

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
void CmdCharacterSet::handleData(unsigned char*) {}

CmdSMSNumber::CmdSMSNumber(Modem* mdm, const char* number) : Command(mdm), ATstring{} {
  tout = 2;
  if (!quotable(number, 20)) {
    refuse("Destination number refused: more than 20 characters or not plain text\n");
    return;
  }
  formatText(ATstring, sizeof ATstring, "AT+CMGS=\"%s\"\r", number);
}
char* CmdSMSNumber::getATstring() { return ATstring; }
int CmdSMSNumber::getTout() { return tout; }
void CmdSMSNumber::handleData(unsigned char*) {}

CmdArbCmd::CmdArbCmd(Modem* mdm, const char* message) : Command(mdm), ATstring{} {
  tout = 60;
  // 254 bytes plus the closing Ctrl-Z and the terminator make 256.
  if (message == nullptr || std::strlen(message) > 254) {
    refuse("Message text refused: more than 254 bytes\n");
    return;
  }
  // At the message prompt Ctrl-Z sends the text and ESC cancels it, so either one inside the text
  // would end the input early and leave the rest to be read as commands.
  if (std::strchr(message, 0x1a) != nullptr || std::strchr(message, 0x1b) != nullptr) {
    refuse("Message text refused: it holds Ctrl-Z or ESC\n");
    return;
  }
  formatText(ATstring, sizeof ATstring, "%s\x1a", message);
}
char* CmdArbCmd::getATstring() { return ATstring; }
int CmdArbCmd::getTout() { return tout; }
void CmdArbCmd::handleData(unsigned char*) {}

CmdDeleteSms::CmdDeleteSms(Modem* mdm, int index) : Command(mdm), ATstring{} {
  tout = 2;
  formatText(ATstring, sizeof ATstring, "AT+CMGD=%d\r", index);
}
char* CmdDeleteSms::getATstring() { return ATstring; }
int CmdDeleteSms::getTout() { return tout; }
void CmdDeleteSms::handleData(unsigned char* line) { Command::handleData(line); }

CmdUsdCmd::CmdUsdCmd(Modem* mdm, const char* code) : Command(mdm), ATstring{} {
  tout = 2;
  // The fixed part of the command takes 13 characters, so 242 more make 255, or 256 with the
  // terminator.
  if (!quotable(code, 242)) {
    refuse("USSD code refused: more than 242 characters or not plain text\n");
    return;
  }
  formatText(ATstring, sizeof ATstring, "AT+CUSD=1,\"%s\"\r", code);
}
char* CmdUsdCmd::getATstring() { return ATstring; }
int CmdUsdCmd::getTout() { return tout; }
// The network's answer comes as a +CUSD notice, which parseData() turns into an event; this
// command itself is finished by its OK.
void CmdUsdCmd::handleData(unsigned char* line) { Command::handleData(line); }

// ---------------------------------------------------------------- CmdReadSms

CmdReadSms::CmdReadSms(Modem* mdm) : Command(mdm), sms_list(new cEnumeratedList<Sms>()), sms_a(new Sms()) {
  tout = 6;
}

// sms_a is the message still being filled and is not in the list, so nothing is freed twice.
CmdReadSms::~CmdReadSms() {
  deleteSmsList(sms_list);
  delete sms_a;
}

// The quoted "ALL" is the text-mode form of the argument, so the modem must be in text mode, as
// set by CmdSMSTextMode.
char* CmdReadSms::getATstring() { return const_cast<char*>("AT+CMGL=\"ALL\"\r"); }
int CmdReadSms::getTout() { return tout; }

// Ownership passes to the caller, who can free the list with deleteSmsList(). A second call
// returns null.
cEnumeratedList<Sms>* CmdReadSms::takeSmsList() {
  cEnumeratedList<Sms>* list = sms_list;
  sms_list = nullptr;
  return list;
}

// A listed message takes two lines: the +CMGL header fills sms_a and sets nextValNew, and the line
// after it supplies the text and moves sms_a into the list.
void CmdReadSms::handleData(unsigned char* line) {
  if (startsWith(line, "+CMGL: ")) {
    char params[6][256] = {};
    int count = 0;
    findParameters(line + 7, ',', &count, params, 6);
    sms_a->setNumber(params[2]);
    sms_a->setId(params[0]);
    // The field still has its quotes, and they are counted in the lengths 10 and 12. Another
    // status, such as `"STO SENT"`, does not set nextValNew, so that message is not added to the
    // list.
    if (std::strncmp(params[1], "\"REC READ\"", 10) == 0) {
      sms_a->setRead(true);
      nextValNew = true;
    } else if (std::strncmp(params[1], "\"REC UNREAD\"", 12) == 0) {
      sms_a->setRead(false);
      nextValNew = true;
    }
    return;
  }
  if (nextValNew && !startsWith(line, "+CMTI: ")) {
    nextValNew = false;
    sms_a->setMessage(text(line));
    if (sms_list != nullptr) {
      sms_list->insert(sms_a);
    } else {
      // The list has already been taken, so no one else will own this message.
      delete sms_a;
    }
    // The list now owns the previous object, or it has been freed; the next header needs a new one
    // to fill.
    sms_a = new Sms();
    return;
  }
  Command::handleData(line);
}
