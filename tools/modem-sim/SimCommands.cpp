// The command table and its dispatch: a command line split into basic and
// extended commands, the basic ones (E, V, Z, &F, S-registers ...) run here,
// the extended ones handed to the concern that owns them; their test form,
// the modem's identity, and the error results every concern answers with.
#include <cctype>
#include <cstdio>

#include "SimAt.h"
#include "SimModem.h"

namespace modemsim {

using namespace at;

namespace {

const char* const kMaker = "modem-sim";
const char* const kModel = "MSIM800";
const char* const kImei = "490154203237518";
// The fallback identityCommand uses when the options carry no IMSI. Its first five digits are the
// 00101 that kOperatorCode reports, so by default the SIM belongs to the network the modem is on.
const char* const kImsi = "001010123456789";

// Wording for the CMEE=2 form of an error. A code without a case here still gets an answer,
// "unknown", so a new code passed to cmeError needs its text added.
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

}  // namespace

// Every extended command the modem knows, and the concern that runs it.
const SimModem::ExtEntry SimModem::kExtended[] = {
    // The modem and its SIM.
    {"CGMI", &SimModem::identityCommand},
    {"GMI", &SimModem::identityCommand},
    {"CGMM", &SimModem::identityCommand},
    {"GMM", &SimModem::identityCommand},
    {"CGMR", &SimModem::identityCommand},
    {"GMR", &SimModem::identityCommand},
    {"CGSN", &SimModem::identityCommand},
    {"GSN", &SimModem::identityCommand},
    {"CIMI", &SimModem::identityCommand},
    {"CCID", &SimModem::identityCommand},
    {"GCAP", &SimModem::identityCommand},
    // The SIM's lock.
    {"CSMINS", &SimModem::simCommand},
    {"CPIN", &SimModem::simCommand},
    // The network and the radio.
    {"CSQ", &SimModem::networkCommand},
    {"COPS", &SimModem::networkCommand},
    {"CREG", &SimModem::networkCommand},
    {"CGREG", &SimModem::networkCommand},
    {"CFUN", &SimModem::networkCommand},
    {"CUSD", &SimModem::networkCommand},
    {"CGATT", &SimModem::networkCommand},
    // How the modem speaks.
    {"CMEE", &SimModem::terminalSetting},
    {"IPR", &SimModem::terminalSetting},
    {"CMGF", &SimModem::terminalSetting},
    {"CSCS", &SimModem::terminalSetting},
    {"CLIP", &SimModem::terminalSetting},
    // How messages are routed, stored and sent.
    {"CNMI", &SimModem::messageSetting},
    {"CPMS", &SimModem::messageSetting},
    {"CSCA", &SimModem::messageSetting},
    {"CSDH", &SimModem::messageSetting},
    {"CSMP", &SimModem::messageSetting},
    {"CSMS", &SimModem::messageSetting},
    {"CSCB", &SimModem::messageSetting},
    // The storages.
    {"CNMA", &SimModem::storageCommand},
    {"CMGL", &SimModem::storageCommand},
    {"CMGR", &SimModem::storageCommand},
    {"CMGD", &SimModem::storageCommand},
    // Sending.
    {"CMGS", &SimModem::sendCommand},
    {"CMGW", &SimModem::sendCommand},
    {"CMSS", &SimModem::sendCommand},
    // Calls.
    {"CPAS", &SimModem::callCommand},
    {"CEER", &SimModem::callCommand},
    {"CLCC", &SimModem::callCommand},
    {"CHUP", &SimModem::callCommand},
    // The phonebook.
    {"CPBS", &SimModem::phonebookCommand},
    {"CPBR", &SimModem::phonebookCommand},
    {"CPBW", &SimModem::phonebookCommand},
    // The clock and the battery.
    {"CCLK", &SimModem::clockCommand},
    {"CBC", &SimModem::clockCommand},
};

// One command line after "AT": basic commands (E0, Z, &F ...) and extended
// ones (+NAME..., each ended by ";") one after another, their answers joined
// under one final result; the first error ends the line.
std::string SimModem::runLine(const std::string& body) {
  // Information text of the commands run so far, with their OKs cut off.
  std::string acc;
  size_t pos = 0;
  while (pos < body.size()) {
    // A separator left behind by the extended command before it. Empty commands are skipped as
    // well, so a body that is empty or holds nothing but semicolons ends in a plain OK.
    if (body[pos] == ';') {
      ++pos;
      continue;
    }
    std::string r;
    if (body[pos] == '+') {
      // A semicolon inside quotes belongs to the parameter: +CUSD=1,"a;b" is one command. A quote
      // that is not closed takes the rest of the line with it.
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
    // Looked at before the OK test: once a command has opened a prompt, its answer goes out as it
    // stands, with no final OK added.
    if (mPrompt != Prompt::None) return acc + r;  // the rest of the line is lost to the prompt
    // Success is recognised solely by the answer ending in kOk, so every handler must end a good
    // answer that way. NO CARRIER from dial stops the line like an error does. What earlier
    // commands changed stays changed: E0+FOO turns echo off and then answers ERROR.
    if (!endsWith(r, kOk)) return acc + r;
    acc += r.substr(0, r.size() - kOk.size());
  }
  return acc + kOk;
}

// Runs the one basic command at `pos`, which must lie inside `body`, and leaves `pos` just after
// what it used. At least one character is consumed even on failure, so runLine's loop moves on.
std::string SimModem::basic(const std::string& body, size_t& pos) {
  char c = body[pos++];
  std::string name(1, c);
  if (c == '&') {
    if (pos >= body.size()) return kError;
    name += body[pos++];
  }
  if (c == 'D') {  // dialling takes the rest of the line
    // The closing semicolon goes along too, since dial tells a voice call from a data call by it.
    std::string to = body.substr(pos);
    pos = body.size();
    return dial(to);
  }
  if (c == 'S') return sRegister(body, pos);
  size_t start = pos;
  while (pos < body.size() && std::isdigit(static_cast<unsigned char>(body[pos]))) ++pos;
  std::string digitsText = body.substr(start, pos - start);
  // A missing number counts as 0, so E means E0 and Z means Z0. More than nine digits make
  // number() give -1, which is refused below.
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
  // Accepted for clients that send them, but nothing is stored. Q1 is not matched and ends in
  // ERROR, as results are not suppressed here.
  if ((name == "Q" && n == 0) || (name == "X" && n <= 4) || ((name == "L" || name == "M") && n <= 3)) return kOk;
  if ((name == "&C" || name == "&D") && n <= 2) return kOk;
  if (name == "Z" && n == 0) {
    // Replaces the settings as a whole, S-registers, echo and error format included, with those
    // last saved by &W. &F below leaves the saved profile alone, so a later Z still brings it
    // back.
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
  // Tests the text, not n, because a missing number also reads as 0: A answers the call, A0 is an
  // error.
  if (name == "A" && digitsText.empty()) return answerCall();
  return kError;
}

// ATSn? and ATSn=v: the registers V.250 defines, with its defaults.
std::string SimModem::sRegister(const std::string& body, size_t& pos) {
  size_t start = pos;
  while (pos < body.size() && std::isdigit(static_cast<unsigned char>(body[pos]))) ++pos;
  const long reg = number(body.substr(start, pos - start));
  const size_t count = sizeof mSet.sreg / sizeof mSet.sreg[0];
  // The range test has to come before the array is indexed. A negative entry marks a register that
  // is not offered. S? fails here as well, since number() gives -1 for no digits.
  if (reg < 0 || static_cast<size_t>(reg) >= count || mSet.sreg[reg] < 0 || pos >= body.size()) return kError;
  int& value = mSet.sreg[reg];
  if (body[pos] == '?') {
    ++pos;
    char shown[16];
    // Three digits with leading zeros: 13 is shown as 013.
    std::snprintf(shown, sizeof shown, "%03d", value);
    return line(shown) + kOk;
  }
  if (body[pos] != '=') return kError;
  start = ++pos;
  while (pos < body.size() && std::isdigit(static_cast<unsigned char>(body[pos]))) ++pos;
  const long v = number(body.substr(start, pos - start));
  // S3 and S4 frame every line and S5 edits it: characters, 0 to 127.
  const long max = reg >= 3 && reg <= 5 ? 127 : 255;
  // Catches S0= without a value, which reads as -1. 128 is refused for S3 but taken for S0.
  if (v < 0 || v > max) return kError;
  // Cannot be negative here, so a write cannot turn a register into one not offered. ring() reads
  // S0 afresh at every ring, so a change while the phone rings counts from the next one.
  value = static_cast<int>(v);
  return kOk;
}

// Takes the command without its "+" and closing semicolon. CREG=2 splits into the name CREG and
// the rest "=2", which makes it a set with the arguments "2".
std::string SimModem::extended(const std::string& cmd) {
  // Name, then nothing (execute), "?" (read), "=?" (test) or "=" and
  // parameters (set).
  size_t end = cmd.find_first_of("=?");
  ExtCommand c;
  c.name = cmd.substr(0, end);
  std::string rest = end == std::string::npos ? "" : cmd.substr(end);
  c.exec = rest.empty();
  c.read = rest == "?";
  c.test = rest == "=?";
  // "=?" starts with "=" too, so the test form is excluded first; exactly one of the four flags is
  // then set for a well-formed command.
  c.set = !c.test && startsWith(rest, "=");
  // What is left is a "?" with more text after it, as in CREG?1.
  if (!c.exec && !c.read && !c.test && !c.set) return kError;
  c.args = c.set ? rest.substr(1) : "";
  ExtHandler run = nullptr;
  for (const ExtEntry& k : kExtended) {
    if (c.name == k.name) run = k.run;
  }
  // With the option off, CSMINS answers as an unknown command would, its test form included.
  if (!run || (c.name == "CSMINS" && !mOptions.csmins)) return kError;
  // Handlers other than the phonebook's therefore do not see c.test and need not deal with it.
  if (c.test && run != &SimModem::phonebookCommand) return testAnswer(c.name);
  return (this->*run)(c);
}

// Reached only for names found in kExtended, so the plain OK at the end means a known command with
// no ranges to list, such as CPIN or CGMI.
std::string SimModem::testAnswer(const std::string& name) const {
  if (name == "CMGF") return line("+CMGF: (0,1)") + kOk;
  if (name == "CNMI") return line("+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)") + kOk;
  if (name == "CPMS") return line("+CPMS: (\"SM\",\"ME\"),(\"SM\",\"ME\"),(\"SM\",\"ME\")") + kOk;
  if (name == "CSCS") return line("+CSCS: (\"GSM\",\"IRA\",\"UCS2\",\"HEX\")") + kOk;
  if (name == "CMGL") {
    // The list choices follow the message format in force: numbers in PDU mode, status words in
    // text mode.
    return line(mSet.pduMode ? "+CMGL: (0-4)"
                             : "+CMGL: (\"REC UNREAD\",\"REC READ\",\"STO UNSENT\",\"STO SENT\",\"ALL\")") +
           kOk;
  }
  if (name == "CREG" || name == "CGREG") return line("+" + name + ": (0-2)") + kOk;
  if (name == "CMEE") return line("+CMEE: (0-2)") + kOk;
  if (name == "CFUN") return line("+CFUN: (0,1,4),(0,1)") + kOk;
  if (name == "CSQ") return line("+CSQ: (0-31,99),(0-7,99)") + kOk;
  if (name == "COPS") {
    // The modem's own network comes from the same constants as elsewhere, so the names cannot
    // drift apart. The empty field after the second network separates the list from the mode and
    // format ranges.
    return line(std::string("+COPS: (2,\"") + kOperatorName + "\",\"" + kOperatorName + "\",\"" + kOperatorCode +
                "\"),(3,\"Rival\",\"Rival\",\"00102\"),,(0-4),(0-2)") +
           kOk;
  }
  // The upper bound follows the configured storage size: 20 slots give (1-20).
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

// What the modem and its SIM say of themselves.
std::string SimModem::identityCommand(const ExtCommand& c) {
  if (c.name == "GCAP" && c.exec) return line("+GCAP: +CGSM") + kOk;
  if ((c.name == "CGMI" || c.name == "GMI") && c.exec) return line(kMaker) + kOk;
  if ((c.name == "CGMM" || c.name == "GMM") && c.exec) return line(kModel) + kOk;
  // The last identity line doubles as the revision, so ATI and CGMR agree; keep it last when
  // adding lines.
  if ((c.name == "CGMR" || c.name == "GMR") && c.exec) return line(kIdentity[kIdentityLines - 1]) + kOk;
  if ((c.name == "CGSN" || c.name == "GSN") && c.exec) return line(kImei) + kOk;
  if (c.name == "CIMI" && c.exec) {
    // The IMSI is withheld until the SIM is unlocked, while CCID below answers in any SIM state.
    std::string blocked = simBlocked();
    return blocked.empty() ? line(mOptions.imsi.empty() ? kImsi : mOptions.imsi) + kOk : blocked;
  }
  if (c.name == "CCID" && c.exec) return line("+CCID: " + mOptions.iccid) + kOk;
  return kError;
}

// Shapes an error by the client's CMEE setting. Code 11 becomes "+CME ERROR: 11" at 1, "+CME
// ERROR: SIM PIN required" at 2, and a bare ERROR otherwise.
std::string SimModem::cmeError(int code) const {
  if (mSet.cmee == 1) return line("+CME ERROR: " + std::to_string(code));
  if (mSet.cmee == 2) return line(std::string("+CME ERROR: ") + cmeText(code));
  return kError;
}

// The error a message command gives while the SIM is locked; an empty string means go ahead. These
// are CMS numbers and do not depend on CMEE, unlike simBlocked's.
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

// The same three lock states for commands outside messaging, again empty when nothing is in the
// way. The text goes through cmeError, so it may be a bare ERROR: test for empty, not for a code.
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

}  // namespace modemsim
