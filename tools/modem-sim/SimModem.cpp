#include "SimModem.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace modemsim {

const char* const kIdentity[] = {"modem-sim GSM modem simulator", "MSIM800 R01.00"};
const size_t kIdentityLines = sizeof kIdentity / sizeof kIdentity[0];

namespace {

const char kCtrlZ = 0x1A;
const char kEsc = 0x1B;
const char kBackspace = 0x08;

std::string line(const std::string& text) { return "\r\n" + text + "\r\n"; }
const std::string kOk = line("OK");
const std::string kError = line("ERROR");
std::string cme(int n) { return line("+CME ERROR: " + std::to_string(n)); }
std::string cms(int n) { return line("+CMS ERROR: " + std::to_string(n)); }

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

struct Arg {
  std::string value;
  bool quoted = false;
};

// Splits a parameter list at the commas outside quotes.  False when a
// parameter is malformed (a quote that does not enclose the whole of it).
bool splitArgs(const std::string& s, std::vector<Arg>& args) {
  size_t start = 0;
  for (;;) {
    size_t end = start;
    bool quoted = false;
    while (end < s.size() && (quoted || s[end] != ',')) {
      if (s[end] == '"') quoted = !quoted;
      ++end;
    }
    std::string piece = s.substr(start, end - start);
    Arg a;
    if (piece.size() >= 2 && piece.front() == '"' && piece.back() == '"') {
      a.value = piece.substr(1, piece.size() - 2);
      a.quoted = true;
      if (a.value.find('"') != std::string::npos) return false;
    } else if (piece.find('"') != std::string::npos) {
      return false;
    } else {
      a.value = piece;
    }
    args.push_back(a);
    if (end >= s.size()) return true;
    start = end + 1;
  }
}

// A non-negative decimal number of at most nine digits, or -1.
long number(const std::string& s) {
  if (s.empty() || s.size() > 9) return -1;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool digits(const std::string& s, size_t min, size_t max) {
  return s.size() >= min && s.size() <= max && number(s) >= 0;
}

// The service centre time stamp of a received message: yy/MM/dd,hh:mm:ss
// and the zone in quarter hours.
std::string stamp() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  int quarters = static_cast<int>(tm.tm_gmtoff / 900) % 100;  // zones span -48 to +56
  char buf[64];
  snprintf(buf, sizeof buf, "%02d/%02d/%02d,%02d:%02d:%02d%c%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, quarters < 0 ? '-' : '+', quarters < 0 ? -quarters : quarters);
  return buf;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

std::string escape(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

SimModem::SimModem(const Options& options, Sink& sink)
    : mOptions(options),
      mSink(sink),
      mEcho(options.echo),
      mSim(options.pukLocked ? SimState::NeedPuk : options.pinLocked ? SimState::NeedPin : SimState::Ready),
      mPin(options.pin),
      mStore(static_cast<size_t>(options.slots)) {}

void SimModem::out(const std::string& bytes) {
  if (!mSilent) mSink.send(bytes);
}

void SimModem::feed(const char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (mTextMode) {
      feedTextByte(data[i]);
    } else {
      feedCommandByte(data[i]);
    }
  }
}

void SimModem::feedCommandByte(char c) {
  if (mEcho && c != kCtrlZ && c != kEsc) out(std::string(1, c));
  switch (c) {
    case '\r':
      commandLine();
      return;
    case '\n':
      return;  // line feeds between commands are ignored, as modems do
    case kBackspace:
      if (!mCmd.empty() && !mCmdOverflow) mCmd.pop_back();
      return;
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

void SimModem::feedTextByte(char c) {
  if (c == kCtrlZ) {
    mTextMode = false;
    if (mTextOverflow) {
      mSink.answer(cms(305));
    } else {
      mMsgRef = mMsgRef % 255 + 1;
      mSink.report("sent " + mTextNumber + " " + escape(mText));
      mSink.answer(line("+CMGS: " + std::to_string(mMsgRef)) + kOk);
    }
    mText.clear();
    return;
  }
  if (c == kEsc) {
    mTextMode = false;
    mSink.report("cancelled " + mTextNumber);
    mSink.answer(kOk);
    mText.clear();
    return;
  }
  if (mEcho) out(std::string(1, c));
  if (mText.size() < kMaxText) {
    mText += c;
  } else {
    mTextOverflow = true;
  }
}

void SimModem::commandLine() {
  std::string raw;
  raw.swap(mCmd);
  bool overflow = mCmdOverflow;
  mCmdOverflow = false;

  size_t first = raw.find_first_not_of(std::string(" \t\0", 3));
  if (first == std::string::npos && !overflow) return;  // an empty line gets no answer

  mSink.report("at " + escape(raw) + (overflow ? "..." : ""));
  if (mSilent) return;
  if (overflow) {
    mSink.answer(kError);
    return;
  }
  std::string norm;
  if (!normalise(raw.substr(first), norm)) {
    mSink.answer(kError);
    return;
  }
  for (const std::string& f : mOptions.fail) {
    if (startsWith(norm, f)) {
      mSink.answer(kError);
      return;
    }
  }
  std::string reply = execute(norm);
  if (!reply.empty()) mSink.answer(reply);
}

std::string SimModem::execute(const std::string& norm) {
  if (norm == "AT") return kOk;
  if (norm == "ATE" || norm == "ATE0") {
    mEcho = false;
    return kOk;
  }
  if (norm == "ATE1") {
    mEcho = true;
    return kOk;
  }
  if (norm == "ATZ") {
    mEcho = mOptions.echo;
    return kOk;
  }
  if (norm == "ATI" || norm == "ATI0") {
    std::string r;
    for (size_t i = 0; i < kIdentityLines; ++i) r += std::string(i == 0 ? "\r\n" : "") + kIdentity[i] + "\r\n";
    return r + kOk;
  }
  if (!startsWith(norm, "AT+")) return kError;

  // Extended command: name, then nothing (execute), "?" (read), "=?" (test)
  // or "=" and parameters (set).
  size_t end = norm.find_first_of("=?", 3);
  std::string name = norm.substr(3, end == std::string::npos ? std::string::npos : end - 3);
  std::string rest = end == std::string::npos ? "" : norm.substr(end);
  bool exec = rest.empty();
  bool read = rest == "?";
  bool test = rest == "=?";
  bool set = !test && startsWith(rest, "=");
  std::string args = set ? rest.substr(1) : "";
  static const char* const kKnown[] = {"CSMINS", "CPIN", "CSQ",  "COPS", "IPR",  "CMGF",
                                       "CSCS",   "CMGS", "CMGL", "CMGR", "CMGD", "CUSD"};
  bool known = false;
  for (const char* k : kKnown) known = known || name == k;
  if (!known) return kError;
  if (test) return kOk;

  if (name == "CSMINS" && read) return mOptions.csmins ? line("+CSMINS: 0,1") + kOk : kError;
  if (name == "CPIN" && read) {
    const char* word = mSim == SimState::Ready ? "READY" : mSim == SimState::NeedPin ? "SIM PIN" : "SIM PUK";
    return line(std::string("+CPIN: ") + word) + kOk;
  }
  if (name == "CPIN" && set) return cpin(args);
  if (name == "CSQ" && exec) return line("+CSQ: " + mOptions.csq) + kOk;
  if (name == "COPS" && read) {
    if (!mOptions.cops.empty()) return line("+COPS: " + mOptions.cops) + kOk;
    return line(mSim == SimState::Ready ? "+COPS: 0,0,\"SimNet\"" : "+COPS: 0") + kOk;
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
  if (name == "CMGF" && read) return line("+CMGF: 1") + kOk;
  if (name == "CMGF" && set) return args == "1" ? kOk : kError;  // text mode is all it speaks
  if (name == "CSCS" && read) return line("+CSCS: \"" + mCharset + "\"") + kOk;
  if (name == "CSCS" && set) {
    std::vector<Arg> a;
    if (!splitArgs(args, a) || a.size() != 1 || !a[0].quoted) return kError;
    for (const char* cs : {"GSM", "IRA", "UCS2", "HEX", "PCCP936", "8859-1"}) {
      if (a[0].value == cs) {
        mCharset = cs;
        return kOk;
      }
    }
    return kError;
  }
  if (name == "CMGS" && set) return cmgs(args);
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
      return cme(3);  // operation not allowed: nothing to unlock
    case SimState::NeedPin:
      if (a[0].value == mPin) {  // a second parameter is ignored here
        mSim = SimState::Ready;
        mWrongPins = 0;
        return kOk;
      }
      if (++mWrongPins >= 3) mSim = SimState::NeedPuk;
      return cme(16);
    case SimState::NeedPuk:
      if (a.size() != 2 || !digits(a[1].value, 4, 8) || a[0].value != mOptions.puk) return cme(16);
      mPin = a[1].value;
      mWrongPins = 0;
      mSim = SimState::Ready;
      return kOk;
  }
  return kError;
}

std::string SimModem::smsBlocked() const {
  if (mSim == SimState::NeedPin) return cms(311);
  if (mSim == SimState::NeedPuk) return cms(316);
  return "";
}

std::string SimModem::cmgs(const std::string& args) {
  std::string blocked = smsBlocked();
  if (!blocked.empty()) return blocked;
  std::vector<Arg> a;
  if (!splitArgs(args, a) || a.size() > 2 || !a[0].quoted || a[0].value.empty()) return kError;
  for (unsigned char c : a[0].value) {
    if (c < 0x20 || c >= 0x7F) return kError;
  }
  if (a.size() == 2 && number(a[1].value) < 0) return kError;
  mTextMode = true;
  mTextNumber = a[0].value;
  mText.clear();
  mTextOverflow = false;
  return "\r\n> ";
}

std::string SimModem::cmgl(const std::string& args, bool hasArgs) {
  std::string blocked = smsBlocked();
  if (!blocked.empty()) return blocked;
  std::string filter = "REC UNREAD";  // the default of text mode
  if (hasArgs) {
    std::vector<Arg> a;
    if (!splitArgs(args, a) || a.size() > 2 || !a[0].quoted) return kError;
    filter = a[0].value;
  }
  bool all = filter == "ALL", unread = filter == "REC UNREAD", wasRead = filter == "REC READ";
  if (!all && !unread && !wasRead && filter != "STO UNSENT" && filter != "STO SENT") return kError;
  std::string r;
  for (size_t i = 0; i < mStore.size(); ++i) {
    Message& m = mStore[i];
    if (!m.used || !(all || (unread && !m.read) || (wasRead && m.read))) continue;
    r += line("+CMGL: " + std::to_string(i + 1) + (m.read ? ",\"REC READ\",\"" : ",\"REC UNREAD\",\"") + m.number +
              "\",\"\",\"" + m.stamp + "\"");
    r += m.text + "\r\n";
    m.read = true;
  }
  return r + kOk;
}

std::string SimModem::cmgr(const std::string& args) {
  std::string blocked = smsBlocked();
  if (!blocked.empty()) return blocked;
  long index = number(args);
  if (index < 1 || static_cast<size_t>(index) > mStore.size() || !mStore[index - 1].used) return cms(321);
  Message& m = mStore[index - 1];
  std::string r = line(std::string("+CMGR: ") + (m.read ? "\"REC READ\",\"" : "\"REC UNREAD\",\"") + m.number +
                       "\",\"\",\"" + m.stamp + "\"");
  r += m.text + "\r\n";
  m.read = true;
  return r + kOk;
}

void SimModem::deleteSlot(size_t index) {
  mStore[index - 1] = Message();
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
  if (flag == 0) {
    if (index < 1 || static_cast<size_t>(index) > mStore.size() || !mStore[index - 1].used) return cms(321);
    deleteSlot(static_cast<size_t>(index));
    return kOk;
  }
  // 1 to 3: every read message (nothing sent is stored here); 4: all.
  for (size_t i = 1; i <= mStore.size(); ++i) {
    if (mStore[i - 1].used && (flag == 4 || mStore[i - 1].read)) deleteSlot(i);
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
  if (mSim == SimState::NeedPin) return cme(11);
  if (mSim == SimState::NeedPuk) return cme(12);
  if (n == 2) return kOk;  // the session is cancelled: no answer from the network
  return kOk + line("+CUSD: 0,\"Answer to " + a[1].value + "\",15");
}

void SimModem::incomingSms(const std::string& number, const std::string& text) {
  for (size_t i = 0; i < mStore.size(); ++i) {
    if (mStore[i].used) continue;
    mStore[i].used = true;
    mStore[i].read = false;
    mStore[i].number = number;
    mStore[i].text = text;
    mStore[i].stamp = stamp();
    mSink.report("stored " + std::to_string(i + 1));
    out(line("+CMTI: \"SM\"," + std::to_string(i + 1)));
    return;
  }
  mSink.report("full");
}

void SimModem::ussdNotice(const std::string& text) { out(line("+CUSD: 0,\"" + text + "\",15")); }

void SimModem::setSilent(bool on) {
  mSilent = on;
  // A silent modem takes no SMS text: what follows is framed as commands.
  if (on) lineReset();
}

void SimModem::lineReset() {
  mCmd.clear();
  mCmdOverflow = false;
  mTextMode = false;
  mText.clear();
  mTextOverflow = false;
}

void SimModem::showStorage() {
  size_t used = 0;
  for (size_t i = 0; i < mStore.size(); ++i) {
    const Message& m = mStore[i];
    if (!m.used) continue;
    ++used;
    mSink.report("slot " + std::to_string(i + 1) + (m.read ? " READ " : " UNREAD ") + m.number + " " + m.stamp + " " +
                 escape(m.text));
  }
  mSink.report("slots " + std::to_string(used) + "/" + std::to_string(mStore.size()));
}

}  // namespace modemsim
