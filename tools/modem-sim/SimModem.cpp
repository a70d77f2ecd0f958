#include "SimModem.h"

#include <cctype>
#include <ctime>
#include <cstdio>

#include "SimAt.h"
#include "SmsPdu.h"

namespace modemsim {

using namespace at;

const char* const kIdentity[] = {"modem-sim GSM modem simulator", "MSIM800 R01.00"};
const size_t kIdentityLines = sizeof kIdentity / sizeof kIdentity[0];

namespace {

const char kCtrlZ = 0x1A;
const char kEsc = 0x1B;

const char* const kMaker = "modem-sim";
const char* const kModel = "MSIM800";
const char* const kImei = "490154203237518";
const char* const kImsi = "001010123456789";
const char* const kOperatorName = "SimNet";
const char* const kOperatorCode = "00101";
const char* const kLac = "\"00A1\",\"1B2C\"";
const long kRestartMs = 100;
const long kUssdMs = 100;
const size_t kPhonebookSlots = 50;
// Concatenated messages sent in part: the oldest are forgotten past this.
const size_t kMaxSentPending = 32;


const char* cmeText(int code) {
  switch (code) {
    case 3:
      return "operation not allowed";
    case 4:
      return "operation not supported";
    case 10:
      return "SIM not inserted";
    case 11:
      return "SIM PIN required";
    case 12:
      return "SIM PUK required";
    case 13:
      return "SIM failure";
    case 16:
      return "incorrect password";
    case 21:
      return "invalid index";
    case 30:
      return "no network service";
    case 32:
      return "network not allowed - emergency calls only";
    case 50:
      return "incorrect parameters";
    default:
      return "unknown";
  }
}

// Upper case and without blanks outside double quotes, as modems read a
// command; the text inside quotes stays as it was sent.  False when a quote
// is left open.
bool normalise(const std::string& in, std::string& out) {
  bool quoted = false;
  for (char c : in) {
    if (c == '"') {
      quoted = !quoted;
      out += c;
    } else if (quoted) {
      out += c;
    } else if (c != ' ' && c != '\t') {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return !quoted;
}

// TPDU octets of a stored PDU: all octets less the service-centre prefix.
// Stored PDUs may be anything the operator typed, so nothing is assumed.
int tpduLength(const std::string& hex) {
  std::string first;
  int smsc = hex.size() >= 2 && fromHex(hex.substr(0, 2), first) ? static_cast<unsigned char>(first[0]) : 0;
  int n = static_cast<int>(hex.size() / 2) - 1 - smsc;
  return n < 0 ? 0 : n;
}

int typeOfAddress(const smspdu::Message& m) {
  switch (m.numberType) {
    case smspdu::NumberType::International:
      return 145;
    case smspdu::NumberType::Alphanumeric:
      return 208;
    default:
      return 129;
  }
}

const char* statWord(int stat) {
  static const char* const kWords[] = {"REC UNREAD", "REC READ", "STO UNSENT", "STO SENT"};
  return stat >= 0 && stat <= 3 ? kWords[stat] : "REC UNREAD";
}

}  // namespace

SimModem::SimModem(const Options& options, Sink& sink)
    : mOptions(options),
      mSink(sink),
      mSim(options.pukLocked   ? SimState::NeedPuk
           : options.pinLocked ? SimState::NeedPin
                               : SimState::Ready),
      mPin(options.pin),
      mSm(static_cast<size_t>(options.slots)),
      mMe(static_cast<size_t>(options.slots)),
      mPhonebook(kPhonebookSlots) {
  mFactory.cmee = options.cmee;
  mFactory.cnmi[1] = options.cnmi ? 1 : 0;
  for (std::string& m : mFactory.mem) m = options.storage;
  // A SIM as it comes from the shop: the operator's own numbers.
  mPhonebook[0] = Contact{"+491720000100", 145, "Service"};
  mPhonebook[1] = Contact{"22000", 129, "Mailbox"};
  mProfile = mFactory;
  mProfile.echo = options.echo;
  mSet = mProfile;
}

// --- Power, SIM, network and calls.

void SimModem::powerUp() {
  lineReset();
  mTimers.clear();
  mSet = mProfile;
  mFun = 1;
  mStat = 0;
  mCall = CallState::None;
  mCallNumber.clear();
  mSent.clear();
  mAckPending = false;
  // The SIM forgets that its PIN was given; a blocked one stays blocked.
  if (mSim == SimState::Ready && (mOptions.pinLocked || mOptions.pukLocked)) mSim = SimState::NeedPin;
  notice("RDY");
  notice("+CFUN: 1");
  mSink.report("power-up");
  // The SIM speaks once it has woken up, a moment after the modem; with no
  // such moment, in the same breath.
  if (mOptions.readyDelayMs > 0) {
    schedule(Timer::SimNotice, mOptions.readyDelayMs);
  } else {
    simNotice();
  }
}

void SimModem::simNotice() {
  switch (mSim) {
    case SimState::Ready:
      notice("+CPIN: READY");
      break;
    case SimState::NeedPin:
      notice("+CPIN: SIM PIN");
      break;
    case SimState::NeedPuk:
      notice("+CPIN: SIM PUK");
      break;
    case SimState::Blocked:
      notice("+CPIN: NOT READY");
      break;
  }
  if (mSim == SimState::Ready) searchNetwork();
}

void SimModem::simReady() {
  // The SIM takes its time to open up after the PIN; the OK comes first,
  // and its "+CPIN: READY" stands for the power-up's notice still due.
  cancel(Timer::SimNotice);
  schedule(Timer::SimReady, mOptions.readyDelayMs);
}

void SimModem::searchNetwork() {
  if (mOptions.bootMs > 0 && mFun == 1) setStat(2);
  schedule(Timer::NetworkReady, mOptions.bootMs);
}

void SimModem::setStat(int stat) {
  if (stat == mStat) return;
  mStat = stat;
  mSink.report("creg " + std::to_string(stat));
  std::string where = registered() ? std::string(",") + kLac : "";
  if (mSet.creg == 1) notice("+CREG: " + std::to_string(stat));
  if (mSet.creg == 2) notice("+CREG: " + std::to_string(stat) + where);
  if (mSet.cgreg == 1) notice("+CGREG: " + std::to_string(stat));
  if (mSet.cgreg == 2) notice("+CGREG: " + std::to_string(stat) + where);
}

void SimModem::setRegistration(int stat) {
  mNetStat = stat;
  if (mSim == SimState::Ready && mFun == 1) {
    setStat(stat);
  } else {
    mSink.report("creg " + std::to_string(stat) + " later");
  }
}

void SimModem::schedule(Timer t, long long inMs) { mTimers.emplace(mSink.nowMs() + inMs, t); }

void SimModem::cancel(Timer t) {
  for (auto it = mTimers.begin(); it != mTimers.end();) {
    it = it->second == t ? mTimers.erase(it) : std::next(it);
  }
}

long long SimModem::nextDue() const { return mTimers.empty() ? -1 : mTimers.begin()->first; }

void SimModem::tick() {
  long long now = mSink.nowMs();
  while (!mTimers.empty() && mTimers.begin()->first <= now) {
    Timer t = mTimers.begin()->second;
    mTimers.erase(mTimers.begin());
    timerDue(t);
  }
}

void SimModem::timerDue(Timer t) {
  switch (t) {
    case Timer::PowerUp:
      powerUp();
      break;
    case Timer::SimNotice:
      simNotice();
      break;
    case Timer::CallResult:
      callResultDue();
      break;
    case Timer::SimReady:
      notice("+CPIN: READY");
      searchNetwork();
      break;
    case Timer::NetworkReady:
      if (mFun == 1) setStat(mNetStat);
      notice("Call Ready");
      notice("SMS Ready");
      break;
    case Timer::Register:
      if (mFun == 1 && mSim == SimState::Ready) setStat(mNetStat);
      break;
    case Timer::Ring:
      ring();
      break;
    case Timer::Ussd:
      notice(mUssdReply);
      break;
    case Timer::Report:
      reportsDue();
      break;
  }
}

bool SimModem::setReportMode(const std::string& mode) {
  if (mode != "delivered" && mode != "fail" && mode != "temporary" && mode != "none") return false;
  mReportMode = mode;
  return true;
}

void SimModem::networkReports(const std::string& pdu, const smspdu::Message& m, int ref) {
  // The SMS-SUBMIT's first octet follows the service-centre prefix; its
  // 0x20 bit asks for a report.
  const size_t first = 2 + 2 * std::stoul(pdu.substr(0, 2), nullptr, 16);
  if (first + 2 > pdu.size() || !(std::stoul(pdu.substr(first, 2), nullptr, 16) & 0x20)) return;
  const std::string& mode = mReportMode.empty() ? mOptions.report : mReportMode;
  if (mode == "none") return;
  const long long now = mSink.nowMs();
  const long long at = now + mOptions.reportDelayMs;
  if (mode == "temporary") {
    // The phone is busy: the centre says so, tries again, and delivers.
    mDueReports.emplace(at, DueReport{m.number, ref, 0x21});
    mDueReports.emplace(at + mOptions.reportDelayMs, DueReport{m.number, ref, 0x00});
    schedule(Timer::Report, mOptions.reportDelayMs);
    schedule(Timer::Report, 2 * mOptions.reportDelayMs);
    return;
  }
  // Number not obtainable: the centre gives up for good.
  mDueReports.emplace(at, DueReport{m.number, ref, mode == "fail" ? 0x43 : 0x00});
  schedule(Timer::Report, mOptions.reportDelayMs);
}

void SimModem::reportsDue() {
  const long long now = mSink.nowMs();
  while (!mDueReports.empty() && mDueReports.begin()->first <= now) {
    const DueReport r = mDueReports.begin()->second;
    mDueReports.erase(mDueReports.begin());
    std::string error;
    if (statusReport(r.recipient, r.ref, r.status, error)) {
      mSink.report("report " + escape(r.recipient) + " ref " + std::to_string(r.ref) + " status " +
                   std::to_string(r.status));
    }
  }
}

// --- Line.

void SimModem::out(const std::string& bytes) {
  if (!mSilent) mSink.send(shaped(bytes));
}

void SimModem::answer(const std::string& bytes) { mSink.answer(shaped(bytes)); }

void SimModem::answerAfter(const std::string& bytes, long ms) { mSink.answerAfter(shaped(bytes), ms); }

std::string SimModem::shaped(const std::string& bytes) const { return mSet.verbose ? bytes : numericForm(bytes); }

void SimModem::feed(const char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (mPrompt != Prompt::None) {
      feedPromptByte(data[i]);
    } else {
      feedCommandByte(data[i]);
    }
  }
}

void SimModem::feedCommandByte(char c) {
  if (mSet.echo && c != kCtrlZ && c != kEsc) {
    // Echo is raw: it is the client's own bytes, not an answer.
    if (!mSilent) mSink.send(std::string(1, c));
  }
  if (c == static_cast<char>(mSet.sreg[3])) {
    commandLine();
    return;
  }
  if (c == static_cast<char>(mSet.sreg[5])) {
    if (!mCmd.empty() && !mCmdOverflow) mCmd.pop_back();
    return;
  }
  switch (c) {
    case '\r':
    case '\n':
      return;  // line feeds between commands are ignored, as modems do
    case kCtrlZ:
    case kEsc:
      // Outside text entry these end nothing; drop what came before them so
      // that a text sent without a prompt does not spoil the next command.
      if (!mCmd.empty() || mCmdOverflow) mSink.report("ignored " + escape(mCmd));
      mCmd.clear();
      mCmdOverflow = false;
      return;
    default:
      if (mCmd.size() < kMaxCommand) {
        mCmd += c;
      } else {
        mCmdOverflow = true;
      }
  }
}

void SimModem::feedPromptByte(char c) {
  if (c == kCtrlZ) {
    promptDone();
    return;
  }
  if (c == kEsc) {
    mPrompt = Prompt::None;
    mSink.report("cancelled " + escape(mPromptNumber));
    answer(kOk);
    mText.clear();
    return;
  }
  if (mSet.echo && !mSilent) mSink.send(std::string(1, c));
  bool pdu = mPrompt == Prompt::PduSubmit || mPrompt == Prompt::PduWrite;
  if (pdu && (c == '\r' || c == '\n')) return;  // hex typed in lines
  if (mText.size() < kMaxText) {
    mText += c;
  } else {
    mTextOverflow = true;
  }
}

void SimModem::promptDone() {
  Prompt prompt = mPrompt;
  mPrompt = Prompt::None;
  std::string text;
  text.swap(mText);
  bool overflow = mTextOverflow;
  mTextOverflow = false;

  if (prompt == Prompt::TextSubmit || prompt == Prompt::TextWrite) {
    std::string utf8;
    if (overflow || !fromCharset(text, utf8)) {
      mSink.report("rejected text in " + mSet.charset + ": " + escape(text));
      answer(cms(305));
      return;
    }
    if (prompt == Prompt::TextWrite) {
      // No destination: a submit to "0" with its address then emptied.
      std::vector<smspdu::OutPdu> pdus = smspdu::encodeSubmit(mPromptNumber.empty() ? "0" : mPromptNumber, utf8, 0);
      if (pdus.size() != 1) {
        answer(cms(305));
        return;
      }
      std::string hex = pdus[0].hex;
      // SC "00", first octet, TP-MR, then the address: 01 81 F0 becomes 00 81.
      if (mPromptNumber.empty() && hex.size() > 12) hex = hex.substr(0, 6) + "0081" + hex.substr(12);
      size_t index = store(mSet.mem[1], hex, mPromptStat, false, false);
      answer(index ? line("+CMGW: " + std::to_string(index)) + kOk : cms(322));
      return;
    }
    if (!registered()) {
      mSink.report("rejected no network: " + escape(mPromptNumber));
      answer(cms(331));
      return;
    }
    mMsgRef = mMsgRef % 255 + 1;
    mSink.report("sent " + mPromptNumber + " " + escape(utf8));
    answerAfter(line("+CMGS: " + std::to_string(mMsgRef)) + kOk, networkDelay());
    return;
  }

  // PDU mode: the PDU must decode and its TPDU be as long as announced.
  smspdu::Message m;
  std::string error;
  if (overflow) {
    error = "PDU too long";
  } else if (!smspdu::decode(text, &m, &error)) {
    // error says why
  } else if (tpduLength(text) != mPromptLength || text.size() % 2) {
    error = "TPDU of " + std::to_string(tpduLength(text)) + " octets, " + std::to_string(mPromptLength) + " announced";
  } else if (prompt == Prompt::PduSubmit && m.type != smspdu::Type::Submit) {
    error = "not an SMS-SUBMIT";
  }
  if (!error.empty()) {
    mSink.report("rejected PDU (" + escape(error) + "): " + escape(text));
    answer(cms(304));
    return;
  }
  if (prompt == Prompt::PduWrite) {
    size_t index = store(mSet.mem[1], text, mPromptStat, false, false);
    answer(index ? line("+CMGW: " + std::to_string(index)) + kOk : cms(322));
    return;
  }
  if (!registered()) {
    mSink.report("rejected no network: " + escape(m.number));
    answer(cms(331));
    return;
  }
  if (refusedPart(m)) return;
  submitted(text, m, "+CMGS: ");
}

void SimModem::submitted(const std::string& pdu, const smspdu::Message& m, const std::string& head) {
  mMsgRef = mMsgRef % 255 + 1;
  mSink.report("sent " + escape(m.number) + " " + escape(m.text));
  if (m.concat.present && m.concat.parts > 1 && m.concat.part >= 1 && m.concat.part <= m.concat.parts) {
    std::string key = m.number + "/" + std::to_string(m.concat.ref) + "/" + std::to_string(m.concat.parts);
    auto it = mSent.find(key);
    if (it == mSent.end()) {
      if (mSent.size() >= kMaxSentPending) mSent.erase(mSent.begin());
      it = mSent.emplace(key, Sent()).first;
      it->second.parts.resize(static_cast<size_t>(m.concat.parts));
    }
    Sent& s = it->second;
    std::string& slot = s.parts[static_cast<size_t>(m.concat.part - 1)];
    if (slot.empty()) {
      slot = m.text.empty() ? std::string(1, '\0') : m.text;  // an empty part still counts as come
      ++s.have;
    }
    if (s.have == s.parts.size()) {
      std::string whole;
      for (const std::string& p : s.parts) whole += p == std::string(1, '\0') ? "" : p;
      mSink.report("sent-whole " + escape(m.number) + " " + escape(whole));
      mSent.erase(it);
    }
  }
  const long delay = networkDelay();
  answerAfter(line(head + std::to_string(mMsgRef)) + kOk, delay);
  networkReports(pdu, m, mMsgRef);
}

void SimModem::commandLine() {
  std::string raw;
  raw.swap(mCmd);
  bool overflow = mCmdOverflow;
  mCmdOverflow = false;

  size_t first = raw.find_first_not_of(std::string(" \t\0", 3));
  if (first == std::string::npos && !overflow) return;  // an empty line gets no answer

  mSink.report("at " + escape(raw) + (overflow ? "..." : ""));
  if (!mSilentFrom.empty() && !mSilent) {
    std::string head = raw.substr(first, mSilentFrom.size());
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (head == mSilentFrom) {
      mSilentFrom.clear();
      setSilent(true);
      mSink.report("silent on");
    }
  }
  if (mSilent) return;
  if (overflow) {
    answer(kError);
    return;
  }
  std::string norm;
  if (!normalise(raw.substr(first), norm)) {
    answer(kError);
    return;
  }
  for (const std::string& f : mOptions.fail) {
    if (startsWith(norm, f)) {
      answer(kError);
      return;
    }
  }
  if (!startsWith(norm, "AT")) {
    answer(kError);
    return;
  }
  mAnswerDelayMs = 0;
  const std::string reply = runLine(norm.substr(2));
  if (reply.empty()) return;  // held back in its own time (AT+CMSS)
  if (mAnswerDelayMs > 0) {
    answerAfter(reply, mAnswerDelayMs);
  } else {
    answer(reply);
  }
}

// One command line after "AT": basic commands (E0, Z, &F ...) and extended
// ones (+NAME..., each ended by ";") one after another, their answers joined
// under one final result; the first error ends the line.
std::string SimModem::runLine(const std::string& body) {
  std::string acc;
  size_t pos = 0;
  while (pos < body.size()) {
    if (body[pos] == ';') {
      ++pos;
      continue;
    }
    std::string r;
    if (body[pos] == '+') {
      size_t end = pos;
      bool quoted = false;
      while (end < body.size() && (quoted || body[end] != ';')) {
        if (body[end] == '"') quoted = !quoted;
        ++end;
      }
      r = extended(body.substr(pos + 1, end - pos - 1));
      pos = end;
    } else {
      r = basic(body, pos);
    }
    if (mPrompt != Prompt::None) return acc + r;  // the rest of the line is lost to the prompt
    if (!endsWith(r, kOk)) return acc + r;
    acc += r.substr(0, r.size() - kOk.size());
  }
  return acc + kOk;
}

std::string SimModem::basic(const std::string& body, size_t& pos) {
  char c = body[pos++];
  std::string name(1, c);
  if (c == '&') {
    if (pos >= body.size()) return kError;
    name += body[pos++];
  }
  if (c == 'D') {  // dialling takes the rest of the line
    std::string to = body.substr(pos);
    pos = body.size();
    return dial(to);
  }
  if (c == 'S') return sRegister(body, pos);
  size_t start = pos;
  while (pos < body.size() && std::isdigit(static_cast<unsigned char>(body[pos]))) ++pos;
  std::string digitsText = body.substr(start, pos - start);
  long n = digitsText.empty() ? 0 : number(digitsText);
  if (n < 0) return kError;

  if (name == "E" && n <= 1) {
    mSet.echo = n == 1;
    return kOk;
  }
  if (name == "V" && n <= 1) {
    mSet.verbose = n == 1;
    return kOk;
  }
  if ((name == "Q" && n == 0) || (name == "X" && n <= 4) || ((name == "L" || name == "M") && n <= 3)) return kOk;
  if ((name == "&C" || name == "&D") && n <= 2) return kOk;
  if (name == "Z" && n == 0) {
    mSet = mProfile;
    return kOk;
  }
  if (name == "&F" && n == 0) {
    mSet = mFactory;
    return kOk;
  }
  if (name == "&W" && n == 0) {
    mProfile = mSet;
    return kOk;
  }
  if (name == "I") {
    std::string r;
    for (size_t i = 0; i < kIdentityLines; ++i) r += std::string(i == 0 ? "\r\n" : "") + kIdentity[i] + "\r\n";
    return r + kOk;
  }
  if (name == "H" && n == 0) return hangUpHere();
  if (name == "A" && digitsText.empty()) return answerCall();
  return kError;
}

// ATSn? and ATSn=v: the registers V.250 defines, with its defaults.
std::string SimModem::sRegister(const std::string& body, size_t& pos) {
  size_t start = pos;
  while (pos < body.size() && std::isdigit(static_cast<unsigned char>(body[pos]))) ++pos;
  const long reg = number(body.substr(start, pos - start));
  const size_t count = sizeof mSet.sreg / sizeof mSet.sreg[0];
  if (reg < 0 || static_cast<size_t>(reg) >= count || mSet.sreg[reg] < 0 || pos >= body.size()) return kError;
  int& value = mSet.sreg[reg];
  if (body[pos] == '?') {
    ++pos;
    char shown[16];
    std::snprintf(shown, sizeof shown, "%03d", value);
    return line(shown) + kOk;
  }
  if (body[pos] != '=') return kError;
  start = ++pos;
  while (pos < body.size() && std::isdigit(static_cast<unsigned char>(body[pos]))) ++pos;
  const long v = number(body.substr(start, pos - start));
  // S3 and S4 frame every line and S5 edits it: characters, 0 to 127.
  const long max = reg >= 3 && reg <= 5 ? 127 : 255;
  if (v < 0 || v > max) return kError;
  value = static_cast<int>(v);
  return kOk;
}

std::string SimModem::cmeError(int code) const {
  if (mSet.cmee == 1) return line("+CME ERROR: " + std::to_string(code));
  if (mSet.cmee == 2) return line(std::string("+CME ERROR: ") + cmeText(code));
  return kError;
}

std::string SimModem::smsBlocked() const {
  switch (mSim) {
    case SimState::NeedPin:
      return cms(311);
    case SimState::NeedPuk:
      return cms(316);
    case SimState::Blocked:
      return cms(313);
    default:
      return "";
  }
}

std::string SimModem::simBlocked() const {
  switch (mSim) {
    case SimState::NeedPin:
      return cmeError(11);
    case SimState::NeedPuk:
      return cmeError(12);
    case SimState::Blocked:
      return cmeError(13);
    default:
      return "";
  }
}

std::string SimModem::testAnswer(const std::string& name) const {
  if (name == "CMGF") return line("+CMGF: (0,1)") + kOk;
  if (name == "CNMI") return line("+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)") + kOk;
  if (name == "CPMS") return line("+CPMS: (\"SM\",\"ME\"),(\"SM\",\"ME\"),(\"SM\",\"ME\")") + kOk;
  if (name == "CSCS") return line("+CSCS: (\"GSM\",\"IRA\",\"UCS2\",\"HEX\")") + kOk;
  if (name == "CMGL") {
    return line(mSet.pduMode ? "+CMGL: (0-4)"
                             : "+CMGL: (\"REC UNREAD\",\"REC READ\",\"STO UNSENT\",\"STO SENT\",\"ALL\")") +
           kOk;
  }
  if (name == "CREG" || name == "CGREG") return line("+" + name + ": (0-2)") + kOk;
  if (name == "CMEE") return line("+CMEE: (0-2)") + kOk;
  if (name == "CFUN") return line("+CFUN: (0,1,4),(0,1)") + kOk;
  if (name == "CSQ") return line("+CSQ: (0-31,99),(0-7,99)") + kOk;
  if (name == "COPS") {
    return line(std::string("+COPS: (2,\"") + kOperatorName + "\",\"" + kOperatorName + "\",\"" + kOperatorCode +
                "\"),(3,\"Rival\",\"Rival\",\"00102\"),,(0-4),(0-2)") +
           kOk;
  }
  if (name == "CMGD") return line("+CMGD: (1-" + std::to_string(mOptions.slots) + "),(0-4)") + kOk;
  if (name == "CSDH" || name == "CLIP" || name == "CGATT" || name == "CSMINS" || name == "CSMS")
    return line("+" + name + ": (0,1)") + kOk;
  if (name == "CSMP") return line("+CSMP: (0-255),(0-255),(0-255),(0-255)") + kOk;
  if (name == "CUSD") return line("+CUSD: (0-2)") + kOk;
  if (name == "CSCB") return line("+CSCB: (0,1)") + kOk;
  if (name == "CMSS" || name == "CNMA" || name == "CHUP" || name == "CLCC" || name == "CEER") return kOk;
  if (name == "CPAS") return line("+CPAS: (0,3,4)") + kOk;
  if (name == "CBC") return line("+CBC: (0-3),(0-100)") + kOk;
  if (name == "CCLK" || name == "GCAP") return kOk;
  if (name == "IPR") {
    return line("+IPR: (),(0,1200,2400,4800,9600,19200,38400,57600,115200,230400,460800,921600)") + kOk;
  }
  return kOk;
}

std::string SimModem::extended(const std::string& cmd) {
  // Name, then nothing (execute), "?" (read), "=?" (test) or "=" and
  // parameters (set).
  size_t end = cmd.find_first_of("=?");
  std::string name = cmd.substr(0, end);
  std::string rest = end == std::string::npos ? "" : cmd.substr(end);
  bool exec = rest.empty();
  bool read = rest == "?";
  bool test = rest == "=?";
  bool set = !test && startsWith(rest, "=");
  if (!exec && !read && !test && !set) return kError;
  std::string args = set ? rest.substr(1) : "";
  static const char* const kKnown[] = {"CSMINS", "CPIN", "CSQ",  "COPS", "CREG", "CGREG", "CFUN", "CMEE", "IPR",
                                       "CMGF",   "CSCS", "CNMI", "CPMS", "CSCA", "CSDH",  "CSMP", "CSMS", "CNMA",
                                       "CMGS",   "CMGW", "CMGL", "CMGR", "CMGD", "CUSD",  "CLIP", "CGMI", "GMI",
                                       "CGMM",   "GMM",  "CGMR", "GMR",  "CGSN", "GSN",   "CIMI", "CGATT",
                                       "CCID",   "CPBS", "CPBR", "CPBW", "CCLK", "CBC",   "CPAS", "CEER",
                                       "CMSS",   "CSCB", "GCAP", "CLCC", "CHUP"};
  bool known = false;
  for (const char* k : kKnown) known = known || name == k;
  if (!known || (name == "CSMINS" && !mOptions.csmins)) return kError;
  if (name == "CPBS" || name == "CPBR" || name == "CPBW") {
    std::string blocked = simBlocked();
    return blocked.empty() ? phonebook(name, args, read, test) : blocked;
  }
  if (test) return testAnswer(name);
  if (name == "GCAP" && exec) return line("+GCAP: +CGSM") + kOk;
  if (name == "CCLK" && (read || set)) return cclk(args, read);
  if (name == "CBC" && exec) return cbc();
  if (name == "CPAS" && exec) return cpas();
  if (name == "CEER" && exec) return ceer();
  if (name == "CLCC" && exec) return clcc();
  if (name == "CHUP" && exec) return hangUpHere();
  if (name == "CMSS" && set) return cmss(args);
  if (name == "CSCB" && (read || set)) return cscb(args, read);

  if ((name == "CGMI" || name == "GMI") && exec) return line(kMaker) + kOk;
  if ((name == "CGMM" || name == "GMM") && exec) return line(kModel) + kOk;
  if ((name == "CGMR" || name == "GMR") && exec) return line(kIdentity[kIdentityLines - 1]) + kOk;
  if ((name == "CGSN" || name == "GSN") && exec) return line(kImei) + kOk;
  if (name == "CIMI" && exec) {
    std::string blocked = simBlocked();
    return blocked.empty() ? line(mOptions.imsi.empty() ? kImsi : mOptions.imsi) + kOk : blocked;
  }
  if (name == "CGATT" && read) return line(std::string("+CGATT: ") + (registered() ? "1" : "0")) + kOk;
  if (name == "CGATT" && set) return args == "0" || args == "1" ? kOk : kError;
  if (name == "CSMINS" && read) return line("+CSMINS: 0,1") + kOk;
  if (name == "CSMINS" && set) return args == "0" || args == "1" ? kOk : kError;
  if (name == "CPIN" && mSimBusy > 0) {
    --mSimBusy;
    mSink.report("sim busy");
    return cmeError(14);
  }
  if (name == "CCID" && exec) return line("+CCID: " + mOptions.iccid) + kOk;
  if (name == "CPIN" && read) {
    if (mSim == SimState::Blocked) return cmeError(13);
    const char* word = mSim == SimState::Ready ? "READY" : mSim == SimState::NeedPin ? "SIM PIN" : "SIM PUK";
    return line(std::string("+CPIN: ") + word) + kOk;
  }
  if (name == "CPIN" && set) return cpin(args);
  if (name == "CSQ" && exec)
    return line("+CSQ: " + std::to_string(mOptions.rssi) + "," + std::to_string(mOptions.ber)) + kOk;
  if ((name == "CREG" || name == "CGREG") && (read || set)) return creg(name, args, read);
  if (name == "COPS" && (read || set)) return cops(args, read);
  if (name == "CFUN" && read) return line("+CFUN: " + std::to_string(mFun)) + kOk;
  if (name == "CFUN" && set) return cfun(args);
  if (name == "CMEE" && read) return line("+CMEE: " + std::to_string(mSet.cmee)) + kOk;
  if (name == "CMEE" && (set || exec)) {
    std::vector<long> v;
    if (!numbers(args, v, 1, 2)) return kError;
    mSet.cmee = v.empty() || v[0] < 0 ? 0 : static_cast<int>(v[0]);
    return kOk;
  }
  if (name == "IPR" && read) return line("+IPR: " + std::to_string(mBaud)) + kOk;
  if (name == "IPR" && set) {
    static const long kRates[] = {0, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
    long v = number(args);
    for (long r : kRates) {
      if (v == r) {
        mBaud = v;
        return kOk;
      }
    }
    return kError;
  }
  if (name == "CMGF" && read) return line(std::string("+CMGF: ") + (mSet.pduMode ? "0" : "1")) + kOk;
  if (name == "CMGF" && (set || exec)) {
    if (exec || args == "0") {
      mSet.pduMode = true;
    } else if (args == "1") {
      mSet.pduMode = false;
    } else {
      return kError;
    }
    return kOk;
  }
  if (name == "CSCS" && read) return line("+CSCS: \"" + mSet.charset + "\"") + kOk;
  if (name == "CSCS" && set) {
    std::vector<Arg> a;
    if (!splitArgs(args, a) || a.size() != 1 || !a[0].quoted) return kError;
    for (const char* cs : {"GSM", "IRA", "UCS2", "HEX"}) {
      if (a[0].value == cs) {
        mSet.charset = cs;
        return kOk;
      }
    }
    return kError;
  }
  if (name == "CNMI" && read) {
    std::string r = "+CNMI: ";
    for (int i = 0; i < 5; ++i) r += (i ? "," : "") + std::to_string(mSet.cnmi[i]);
    return line(r) + kOk;
  }
  if (name == "CNMI" && set) return cnmi(args);
  if (name == "CPMS" && (read || set)) return read ? cpms("") : cpms(args.empty() ? "\"\"" : args);
  if (name == "CSCA" && read) {
    std::string blocked = smsBlocked();
    if (!blocked.empty()) return blocked;
    return line("+CSCA: \"" + toCharset(mSmsc) + "\"," + (startsWith(mSmsc, "+") ? "145" : "129")) + kOk;
  }
  if (name == "CSCA" && set) {
    std::vector<Arg> a;
    std::string number;
    if (!splitArgs(args, a) || a.size() > 2 || !a[0].quoted || !fromCharset(a[0].value, number) || number.empty()) {
      return kError;
    }
    mSmsc = number;
    return kOk;
  }
  if (name == "CSDH" && read) return line(std::string("+CSDH: ") + (mSet.csdh ? "1" : "0")) + kOk;
  if (name == "CSDH" && (set || exec)) {
    std::vector<long> v;
    if (!numbers(args, v, 1, 1)) return kError;
    mSet.csdh = !v.empty() && v[0] == 1;
    return kOk;
  }
  if (name == "CSMP" && read) {
    return line("+CSMP: " + std::to_string(mSet.csmp[0]) + "," + std::to_string(mSet.csmp[1]) + "," +
                std::to_string(mSet.csmp[2]) + "," + std::to_string(mSet.csmp[3])) +
           kOk;
  }
  if (name == "CSMP" && set) {
    std::vector<long> v;
    if (!numbers(args, v, 4, 255)) return kError;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] >= 0) mSet.csmp[i] = static_cast<int>(v[i]);
    }
    return kOk;
  }
  if (name == "CSMS" && read) return line("+CSMS: " + std::to_string(mSet.csms) + ",1,1,1") + kOk;
  if (name == "CSMS" && set) {
    if (args != "0" && args != "1") return kError;
    mSet.csms = args == "1";
    return line("+CSMS: 1,1,1") + kOk;
  }
  if (name == "CNMA" && (exec || set)) return cnma();
  if (name == "CLIP" && read) return line(std::string("+CLIP: ") + (mSet.clip ? "1" : "0") + ",1") + kOk;
  if (name == "CLIP" && set) {
    if (args != "0" && args != "1") return kError;
    mSet.clip = args == "1";
    return kOk;
  }
  if ((name == "CMGS" || name == "CMGW") && set) return cmgs(args, name == "CMGW");
  if (name == "CMGW" && exec && !mSet.pduMode) return cmgs("", true);  // a message of no destination
  if (name == "CMGL" && (exec || set)) return cmgl(args, set);
  if (name == "CMGR" && set) return cmgr(args);
  if (name == "CMGD" && set) return cmgd(args);
  if (name == "CUSD" && read) return line("+CUSD: 1") + kOk;
  if (name == "CUSD" && set) return cusd(args);
  return kError;
}

std::string SimModem::cpin(const std::string& args) {
  std::vector<Arg> a;
  if (!splitArgs(args, a) || a.size() > 2 || a[0].value.empty()) return kError;
  switch (mSim) {
    case SimState::Ready:
      return cmeError(3);  // operation not allowed: nothing to unlock
    case SimState::NeedPin:
      // The SIM judges the PIN in its own time, and the modem answers
      // nothing else meanwhile.
      mAnswerDelayMs = mOptions.pinDelayMs;
      if (a[0].value == mPin) {  // a second parameter is ignored here
        mSim = SimState::Ready;
        mPinsLeft = 3;
        mSink.report("pin ok");
        simReady();
        return kOk;
      }
      --mPinsLeft;
      mSink.report("pin wrong " + std::to_string(mPinsLeft) + " left");
      if (mPinsLeft == 0) mSim = SimState::NeedPuk;
      return cmeError(16);
    case SimState::NeedPuk:
      if (a.size() != 2 || !digits(a[1].value, 4, 8)) return cmeError(16);  // no new PIN: costs no try
      if (a[0].value != mOptions.puk) {
        --mPuksLeft;
        mSink.report("puk wrong " + std::to_string(mPuksLeft) + " left");
        if (mPuksLeft == 0) mSim = SimState::Blocked;
        return cmeError(16);
      }
      mPin = a[1].value;
      mPinsLeft = 3;
      mPuksLeft = 10;
      mSim = SimState::Ready;
      mSink.report("puk ok");
      simReady();
      return kOk;
    case SimState::Blocked:
      return cmeError(13);
  }
  return kError;
}

std::string SimModem::creg(const std::string& name, const std::string& args, bool read) {
  int& n = name == "CREG" ? mSet.creg : mSet.cgreg;
  if (read) {
    std::string r = "+" + name + ": " + std::to_string(n) + "," + std::to_string(mStat);
    if (n == 2 && registered()) r += std::string(",") + kLac;
    return line(r) + kOk;
  }
  std::vector<long> v;
  if (!numbers(args, v, 1, 2) || v.empty() || v[0] < 0) return kError;
  n = static_cast<int>(v[0]);
  return kOk;
}

std::string SimModem::cops(const std::string& args, bool read) {
  if (read) {
    if (!mOptions.cops.empty()) return line("+COPS: " + mOptions.cops) + kOk;
    if (!registered()) return line("+COPS: 0") + kOk;
    std::string oper = mSet.copsFormat == 2 ? kOperatorCode : kOperatorName;
    return line("+COPS: 0," + std::to_string(mSet.copsFormat) + ",\"" + oper + "\"") + kOk;
  }
  std::vector<Arg> a;
  if (!splitArgs(args, a) || a.size() > 4) return kError;
  long mode = number(a[0].value);
  long format = a.size() > 1 && !a[1].value.empty() ? number(a[1].value) : -1;
  if (mode < 0 || mode > 4 || format > 2 || (a.size() > 1 && !a[1].value.empty() && format < 0)) return kError;
  if (format >= 0) mSet.copsFormat = static_cast<int>(format);
  if (mode == 3) return kOk;
  std::string blocked = simBlocked();
  if (!blocked.empty()) return blocked;
  if (mode == 2) {
    setStat(0);
    return kOk;
  }
  if (mode == 1 || mode == 4) {
    if (a.size() < 3 || !a[2].quoted) return kError;
    if (a[2].value != kOperatorName && a[2].value != kOperatorCode) {
      if (mode == 1) return cmeError(32);
    }
  }
  if (mFun == 1) setStat(mNetStat);
  return kOk;
}

std::string SimModem::cfun(const std::string& args) {
  std::vector<long> v;
  if (!numbers(args, v, 2, 4) || v.empty() || v[0] < 0) return kError;
  long fun = v[0], rst = v.size() > 1 ? v[1] : 0;
  if ((fun != 0 && fun != 1 && fun != 4) || rst > 1) return kError;
  if (rst == 1) {
    mSink.report("restart");
    schedule(Timer::PowerUp, kRestartMs);
    return kOk;
  }
  if (fun != 1) {
    mFun = static_cast<int>(fun);
    cancel(Timer::Register);
    setStat(0);
  } else if (mFun != 1) {
    mFun = 1;
    if (mSim == SimState::Ready) schedule(Timer::Register, mOptions.bootMs);
  }
  return kOk;
}

std::string SimModem::cnmi(const std::string& args) {
  static const int kMax[5] = {2, 3, 2, 2, 1};
  std::vector<long> v;
  if (!numbers(args, v, 5, 3)) return kError;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] > kMax[i] || (i == 2 && v[i] == 1)) return cms(303);
  }
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] >= 0) mSet.cnmi[i] = static_cast<int>(v[i]);
  }
  return kOk;
}

size_t SimModem::used(const std::vector<Entry>& s) const {
  size_t n = 0;
  for (const Entry& e : s) n += e.used ? 1 : 0;
  return n;
}

std::string SimModem::cpms(const std::string& args) {
  std::string blocked = smsBlocked();
  if (!blocked.empty()) return blocked;
  auto counts = [&](const std::string& mem) {
    const std::vector<Entry>& s = storage(mem);
    return std::to_string(used(s)) + "," + std::to_string(s.size());
  };
  if (args.empty()) {
    std::string r = "+CPMS: ";
    for (int i = 0; i < 3; ++i) r += (i ? ",\"" : "\"") + mSet.mem[i] + "\"," + counts(mSet.mem[i]);
    return line(r) + kOk;
  }
  std::vector<Arg> a;
  if (!splitArgs(args, a) || a.size() > 3) return kError;
  std::string mem[3] = {mSet.mem[0], mSet.mem[1], mSet.mem[2]};
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].value.empty() && !a[i].quoted && i > 0) continue;
    if (!a[i].quoted || (a[i].value != "SM" && a[i].value != "ME")) return cms(302);
    mem[i] = a[i].value;
  }
  for (int i = 0; i < 3; ++i) mSet.mem[i] = mem[i];
  return line("+CPMS: " + counts(mem[0]) + "," + counts(mem[1]) + "," + counts(mem[2])) + kOk;
}

// --- Messages.

std::string SimModem::toCharset(const std::string& utf8) const {
  std::string out;
  if (mSet.charset == "UCS2") return utf8ToUcs2Hex(utf8, out) ? out : toHex(utf8);
  if (mSet.charset == "HEX") return toHex(utf8);
  return utf8;
}

bool SimModem::fromCharset(const std::string& text, std::string& utf8) const {
  if (mSet.charset == "UCS2") return ucs2HexToUtf8(text, utf8);
  if (mSet.charset == "HEX") return fromHex(text, utf8);
  utf8 = text;
  return true;
}

std::string SimModem::cmgs(const std::string& args, bool write) {
  std::string blocked = smsBlocked();
  if (!blocked.empty()) return blocked;
  std::vector<Arg> a;
  // Text-mode AT+CMGW alone has a third parameter, the <stat> to store with.
  const size_t most = write && !mSet.pduMode ? 3 : 2;
  if (!splitArgs(args, a) || a.size() > most) return kError;
  mPromptStat = 2;
  if (mSet.pduMode) {
    long length = a[0].quoted ? -1 : number(a[0].value);
    if (length < 0) return kError;
    if (length < 7 || length > 164) return cms(304);
    if (write && a.size() == 2) {
      long stat = number(a[1].value);
      if (stat < 0 || stat > 3) return kError;
      mPromptStat = static_cast<int>(stat);
    }
    mPrompt = write ? Prompt::PduWrite : Prompt::PduSubmit;
    mPromptLength = length;
    mPromptNumber.clear();
  } else {
    std::string number;
    // A message stored may have no destination yet; one sent must.
    const bool none = write && !a[0].quoted && a[0].value.empty();
    if (!none && (!a[0].quoted || !fromCharset(a[0].value, number) || number.empty())) return kError;
    for (unsigned char c : number) {
      if (c < 0x20 || c >= 0x7F) return kError;
    }
    if (a.size() >= 2 && (a[1].quoted || (!a[1].value.empty() && ::modemsim::number(a[1].value) < 0))) return kError;
    if (a.size() == 2 && a[1].value.empty() && !write) return kError;
    if (a.size() == 3) {
      int stat = -1;
      for (int i = 0; i <= 3 && a[2].quoted; ++i) {
        if (a[2].value == statWord(i)) stat = i;
      }
      if (stat < 0) return kError;
      mPromptStat = stat;
    }
    mPrompt = write ? Prompt::TextWrite : Prompt::TextSubmit;
    mPromptNumber = number;
  }
  mText.clear();
  mTextOverflow = false;
  return kPromptBytes;
}

std::string SimModem::listEntry(size_t index, const Entry& e, bool cmgr) const {
  std::string head = cmgr ? "+CMGR: " : "+CMGL: " + std::to_string(index) + ",";
  if (mSet.pduMode) {
    return line(head + std::to_string(e.stat) + ",," + std::to_string(tpduLength(e.pdu))) + e.pdu + "\r\n";
  }
  smspdu::Message m;
  std::string error;
  std::string stat = std::string("\"") + statWord(e.stat) + "\"";
  if (!smspdu::decode(e.pdu, &m, &error)) {
    // What a modem shows for a message it cannot read varies; the PDU
    // itself at least lets the client see what is there.
    return line(head + stat + ",\"\",\"\",\"\"") + e.pdu + "\r\n";
  }
  std::string addr = "\"" + toCharset(m.number) + "\"";
  std::string toa = std::to_string(typeOfAddress(m));
  if (m.type == smspdu::Type::StatusReport) {
    std::string ts = "\"" + textModeStamp(m.timestamp) + "\"";
    return line(head + stat + ",6," + std::to_string(m.messageRef) + "," + addr + "," + toa + "," + ts + "," + ts +
                "," + std::to_string(m.status));
  }
  std::string text = m.coding == smspdu::Coding::EightBit ? m.text : toCharset(m.text);
  int length = 0;
  std::string units;
  if (m.coding == smspdu::Coding::Gsm7) {
    length = smspdu::gsm7Length(m.text);
  } else if (m.coding == smspdu::Coding::Ucs2 && utf8ToUcs2Hex(m.text, units)) {
    length = static_cast<int>(units.size() / 2);
  } else {
    length = static_cast<int>(m.text.size() / 2);
  }
  std::string fields;
  if (m.type == smspdu::Type::Deliver) {
    fields = addr + ",\"\",\"" + textModeStamp(m.timestamp) + "\"";
    if (mSet.csdh) {
      fields += "," + toa;
      if (cmgr) {
        std::string sca = "\"" + toCharset(m.smsc) + "\"," + (startsWith(m.smsc, "+") ? "145" : "129");
        fields += ",4," + std::to_string(m.pid) + "," + std::to_string(m.dcs) + "," + sca;
      }
      fields += "," + std::to_string(length);
    }
  } else {
    // A message stored to be sent has no time stamp.
    fields = addr + ",\"\"";
    if (mSet.csdh && cmgr) {
      fields += "," + toa + ",17," + std::to_string(m.pid) + "," + std::to_string(m.dcs) + ",167,\"\",129";
    } else if (mSet.csdh) {
      fields += ",," + toa;
    }
    if (mSet.csdh) fields += "," + std::to_string(length);
  }
  return line(head + stat + "," + fields) + text + "\r\n";
}

std::string SimModem::cmgl(const std::string& args, bool hasArgs) {
  std::string blocked = smsBlocked();
  if (!blocked.empty()) return blocked;
  int filter = 0;  // received unread, the default of both modes
  if (hasArgs) {
    std::vector<Arg> a;
    if (!splitArgs(args, a) || a.size() > 2) return kError;
    if (mSet.pduMode) {
      // Words are no stat in PDU mode: a client that sends them is in the
      // wrong mode, and real modems tell it so.
      if (a[0].quoted) return kError;
      filter = static_cast<int>(number(a[0].value));
    } else {
      if (!a[0].quoted) return kError;
      filter = -1;
      for (int i = 0; i <= 3; ++i) {
        if (a[0].value == statWord(i)) filter = i;
      }
      if (a[0].value == "ALL") filter = 4;
    }
    if (filter < 0 || filter > 4) return kError;
  }
  std::vector<Entry>& s = storage(mSet.mem[0]);
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    Entry& e = s[i];
    if (!e.used || (filter != 4 && e.stat != filter)) continue;
    r += listEntry(i + 1, e, false);
    if (e.stat == 0) e.stat = 1;
  }
  return r + kOk;
}

std::string SimModem::cmgr(const std::string& args) {
  std::string blocked = smsBlocked();
  if (!blocked.empty()) return blocked;
  std::vector<Entry>& s = storage(mSet.mem[0]);
  long index = number(args);
  if (index < 1 || static_cast<size_t>(index) > s.size() || !s[index - 1].used) return cms(321);
  Entry& e = s[index - 1];
  std::string r = listEntry(static_cast<size_t>(index), e, true);
  if (e.stat == 0) e.stat = 1;
  return r + kOk;
}

void SimModem::deleteSlot(std::vector<Entry>& s, size_t index) {
  s[index - 1] = Entry();
  mSink.report("deleted " + std::to_string(index));
}

std::string SimModem::cmgd(const std::string& args) {
  std::string blocked = smsBlocked();
  if (!blocked.empty()) return blocked;
  std::vector<Arg> a;
  if (!splitArgs(args, a) || a.size() > 2) return kError;
  long index = number(a[0].value);
  long flag = a.size() == 2 ? number(a[1].value) : 0;
  if (index < 0 || flag < 0 || flag > 4) return kError;
  std::vector<Entry>& s = storage(mSet.mem[0]);
  if (flag == 0) {
    if (index < 1 || static_cast<size_t>(index) > s.size() || !s[index - 1].used) return cms(321);
    deleteSlot(s, static_cast<size_t>(index));
    return kOk;
  }
  // 1: read; 2: and sent; 3: and unsent; 4: all.  The index is ignored.
  for (size_t i = 1; i <= s.size(); ++i) {
    const Entry& e = s[i - 1];
    if (!e.used) continue;
    if (flag == 4 || e.stat == 1 || (flag >= 2 && e.stat == 3) || (flag >= 3 && e.stat == 2)) deleteSlot(s, i);
  }
  return kOk;
}

std::string SimModem::cusd(const std::string& args) {
  std::vector<Arg> a;
  if (!splitArgs(args, a) || a.size() > 3) return kError;
  long n = number(a[0].value);
  if (n < 0 || n > 2) return kError;
  if (a.size() == 1) return kOk;
  if (!a[1].quoted) return kError;
  std::string blocked = simBlocked();
  if (!blocked.empty()) return blocked;
  if (n == 2) return kOk;  // the session is cancelled: no answer from the network
  // The network answers after the modem's OK.
  mUssdReply = "+CUSD: 0,\"Answer to " + a[1].value + "\",15";
  schedule(Timer::Ussd, kUssdMs);
  return kOk;
}

std::string SimModem::cmss(const std::string& args) {
  std::string blocked = smsBlocked();
  if (!blocked.empty()) return blocked;
  std::vector<Arg> a;
  if (!splitArgs(args, a) || a.size() > 3) return kError;
  std::vector<Entry>& s = storage(mSet.mem[1]);
  const long index = a[0].quoted ? -1 : number(a[0].value);
  if (index < 1 || static_cast<size_t>(index) > s.size() || !s[index - 1].used) return cms(321);
  Entry& e = s[index - 1];
  smspdu::Message m;
  std::string error;
  if (!smspdu::decode(e.pdu, &m, &error) || m.type != smspdu::Type::Submit) return cms(302);  // nothing to send
  std::string pdu = e.pdu;
  if (a.size() >= 2 && !a[1].value.empty()) {
    // Sent to another number than the one stored with it.
    std::string to;
    if (!a[1].quoted || !fromCharset(a[1].value, to) || to.empty()) return kError;
    const size_t first = 2 + 2 * std::stoul(pdu.substr(0, 2), nullptr, 16);
    const bool report = first + 2 <= pdu.size() && (std::stoul(pdu.substr(first, 2), nullptr, 16) & 0x20);
    std::vector<smspdu::OutPdu> again = smspdu::encodeSubmit(to, m.text, 0, report);
    if (again.size() != 1 || !smspdu::decode(again[0].hex, &m, &error)) return cms(304);
    pdu = again[0].hex;
  }
  if (!registered()) {
    mSink.report("rejected no network: " + escape(m.number));
    return cms(331);
  }
  // The answer comes when the network took it: held back like +CMGS's.
  if (refusedPart(m)) return "";
  submitted(pdu, m, "+CMSS: ");
  e.stat = 3;
  return "";
}

std::string SimModem::cnma() {
  // Only a message routed to the client with acknowledgement asked for
  // (AT+CSMS=1) waits for this.
  if (!mAckPending) return cms(340);
  mAckPending = false;
  mSink.report("acknowledged");
  return kOk;
}

std::string SimModem::cscb(const std::string& args, bool read) {
  if (read) {
    return line("+CSCB: " + std::to_string(mSet.cscbMode) + ",\"" + mSet.cscbMids + "\",\"" + mSet.cscbDcss + "\"") +
           kOk;
  }
  std::vector<Arg> a;
  if (!splitArgs(args, a) || a.size() > 3 || a[0].quoted || (a[0].value != "0" && a[0].value != "1")) return kError;
  for (size_t i = 1; i < a.size(); ++i) {
    if (!a[i].quoted || a[i].value.find_first_not_of("0123456789,-") != std::string::npos) return kError;
  }
  mSet.cscbMode = a[0].value == "1";
  if (a.size() > 1) mSet.cscbMids = a[1].value;
  if (a.size() > 2) mSet.cscbDcss = a[2].value;
  return kOk;
}

size_t SimModem::store(const std::string& mem, const std::string& pdu, int stat, bool notify, bool statusReport) {
  int mt = mSet.cnmi[1], ds = mSet.cnmi[3];
  if (notify && ((!statusReport && mt == 2) || (statusReport && ds == 1))) {
    // Routed to the client at once, not stored.
    std::string head = statusReport ? "+CDS: " : "+CMT: ";
    if (mSet.pduMode) {
      out(line(head + (statusReport ? "" : ",") + std::to_string(tpduLength(pdu))) + pdu + "\r\n");
    } else {
      std::string body = listEntry(0, Entry{true, 0, pdu}, true);
      // The +CMGR form without its stat is the +CMT form.
      size_t comma = body.find(',');
      out("\r\n" + head + body.substr(comma == std::string::npos ? 9 : comma + 1));
    }
    mSink.report(statusReport ? "routed +CDS" : "routed +CMT");
    if (mSet.csms == 1) mAckPending = true;
    return 0;
  }
  std::vector<Entry>& s = storage(mem);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i].used) continue;
    s[i] = Entry{true, stat, pdu};
    mSink.report("stored " + std::to_string(i + 1));
    if (notify && !statusReport && (mt == 1 || mt == 3)) notice("+CMTI: \"" + mem + "\"," + std::to_string(i + 1));
    if (notify && statusReport && ds == 2) notice("+CDSI: \"" + mem + "\"," + std::to_string(i + 1));
    return i + 1;
  }
  mSink.report("full");
  return 0;
}

bool SimModem::incomingSms(const IncomingSms& sms, std::string& error) {
  smspdu::DeliverOptions d;
  if (sms.coding == "gsm7") {
    d.coding = smspdu::Coding::Gsm7;
    d.autoCoding = false;
  } else if (sms.coding == "ucs2") {
    d.coding = smspdu::Coding::Ucs2;
    d.autoCoding = false;
  } else if (sms.coding == "8bit") {
    d.coding = smspdu::Coding::EightBit;
    d.autoCoding = false;
  } else if (!sms.coding.empty()) {
    error = "coding is gsm7, ucs2 or 8bit";
    return false;
  }
  if (d.coding != smspdu::Coding::EightBit && !smspdu::validUtf8(sms.text)) {
    error = "the text is no UTF-8 (bytes take --coding 8bit)";
    return false;
  }
  d.smsc = mSmsc;
  d.timestamp = stampFor(sms.sender);
  mConcatRef = (mConcatRef + 1) % 256;
  d.concatRef = sms.ref >= 0 ? sms.ref : mConcatRef;
  d.wideRef = d.concatRef > 255;
  d.messageClass = sms.messageClass;
  std::vector<std::string> parts = smspdu::encodeDeliver(sms.sender, sms.text, d);
  if (parts.empty()) {
    error = "the sender or the text cannot be coded";
    return false;
  }
  if (sms.dropPart > static_cast<int>(parts.size())) {
    error = "there are only " + std::to_string(parts.size()) + " parts";
    return false;
  }
  std::vector<size_t> order;
  for (size_t i = 0; i < parts.size(); ++i) order.push_back(sms.reversed ? parts.size() - 1 - i : i);
  for (size_t i : order) {
    if (static_cast<int>(i) + 1 == sms.dropPart) continue;
    store(sms.into.empty() ? mSet.mem[2] : sms.into, parts[i], 0, true, false);
  }
  return true;
}

bool SimModem::statusReport(const std::string& recipient, int ref, int status, std::string& error) {
  std::string pdu = smspdu::encodeStatusReport(recipient, ref, status, mSmsc);
  if (pdu.empty()) {
    error = "the recipient cannot be coded";
    return false;
  }
  store(mSet.mem[2], pdu, 0, true, true);
  return true;
}

void SimModem::storePdu(const std::string& hex, int stat) { store(mSet.mem[2], hex, stat, stat == 0, false); }

void SimModem::ussdNotice(const std::string& text) { notice("+CUSD: 0,\"" + text + "\",15"); }

void SimModem::setSilent(bool on) {
  mSilent = on;
  // A silent modem takes no SMS text: what follows is framed as commands.
  if (on) lineReset();
}

void SimModem::lineReset() {
  mCmd.clear();
  mCmdOverflow = false;
  mPrompt = Prompt::None;
  mText.clear();
  mTextOverflow = false;
}

void SimModem::showStorage() {
  for (const char* mem : {"SM", "ME"}) {
    const std::vector<Entry>& s = storage(mem);
    for (size_t i = 0; i < s.size(); ++i) {
      const Entry& e = s[i];
      if (!e.used) continue;
      static const char* const kStat[] = {"UNREAD", "READ", "UNSENT", "SENT"};
      std::string head = std::string("slot ") + mem + " " + std::to_string(i + 1) + " " + kStat[e.stat & 3] + " ";
      smspdu::Message m;
      std::string error;
      if (!smspdu::decode(e.pdu, &m, &error)) {
        mSink.report(head + "PDU " + escape(e.pdu) + " (" + escape(error) + ")");
      } else if (m.type == smspdu::Type::StatusReport) {
        mSink.report(head + escape(m.number) + " status ref " + std::to_string(m.messageRef) + " " +
                     std::to_string(m.status));
      } else {
        std::string part;
        if (m.concat.present) {
          part = " part " + std::to_string(m.concat.part) + "/" + std::to_string(m.concat.parts) + " ref " +
                 std::to_string(m.concat.ref);
        }
        mSink.report(head + escape(m.number) + " " + textModeStamp(m.timestamp) + part + " " + escape(m.text));
      }
    }
  }
  const std::vector<Entry>& s = storage(mSet.mem[2]);
  mSink.report("slots " + std::to_string(used(s)) + "/" + std::to_string(s.size()));
}

std::string SimModem::stampFor(const std::string& sender) {
  long long t = static_cast<long long>(time(nullptr));
  auto last = mLastStamp.find(sender);
  if (last != mLastStamp.end() && t <= last->second) t = last->second + 1;
  if (mLastStamp.size() > 4096) mLastStamp.clear();
  mLastStamp[sender] = t;
  return isoAt(t);
}

bool SimModem::refusedPart(const smspdu::Message& m) {
  const int part = m.concat.present ? m.concat.part : 1;
  if (mRefuseTimes <= 0 || part != mRefusePart) return false;
  --mRefuseTimes;
  mSink.report("refused part " + std::to_string(part) + ": " + escape(m.number));
  // The network's "temporary failure": the modem took the PDU, the network
  // did not.
  answerAfter(cms(41), networkDelay());
  return true;
}

long SimModem::networkDelay() {
  if (mOptions.networkMaxMs <= 0) return 0;
  // A small generator of its own: the simulator stays a pure function of
  // its input but for the clock it is given.
  if (mNetworkSeed == 1) mNetworkSeed = static_cast<uint64_t>(mSink.nowMs()) | 1;
  mNetworkSeed = mNetworkSeed * 6364136223846793005ULL + 1442695040888963407ULL;
  const long span = mOptions.networkMaxMs - mOptions.networkMinMs;
  if (span <= 0) return mOptions.networkMinMs;
  return mOptions.networkMinMs + static_cast<long>((mNetworkSeed >> 33) % static_cast<uint64_t>(span + 1));
}

}  // namespace modemsim
