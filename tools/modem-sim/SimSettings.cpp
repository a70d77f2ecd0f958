// The settings a client makes: error reporting, line speed, SMS mode and
// character set, where messages are routed (AT+CNMI) and stored (AT+CPMS),
// the service centre, text-mode parameters and cell broadcasts.
#include "SimAt.h"
#include "SimModem.h"

namespace modemsim {

using namespace at;

// How the modem speaks on its line: errors, speed, caller number, SMS mode
// and character set.
std::string SimModem::terminalSetting(const ExtCommand& c) {
  if (c.name == "CMEE" && c.read) return line("+CMEE: " + std::to_string(mSet.cmee)) + kOk;
  if (c.name == "CMEE" && (c.set || c.exec)) {
    std::vector<long> v;
    // A refused argument returns before mSet is touched, so the old error level stays in force.
    if (!numbers(c.args, v, 1, 2)) return kError;
    // An empty list and a negative entry both come out as 0. The test for empty has to come first,
    // since v[0] does not exist then.
    mSet.cmee = v.empty() || v[0] < 0 ? 0 : static_cast<int>(v[0]);
    return kOk;
  }
  if (c.name == "IPR" && c.read) return line("+IPR: " + std::to_string(mBaud)) + kOk;
  if (c.name == "IPR" && c.set) {
    // Only an exact match in this list is taken: 9600 is stored, 9601 falls out of the loop to
    // ERROR with mBaud unchanged.
    static const long kRates[] = {0, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
    long v = number(c.args);
    for (long r : kRates) {
      if (v == r) {
        mBaud = v;
        return kOk;
      }
    }
    return kError;
  }
  if (c.name == "CLIP" && c.read) return line(std::string("+CLIP: ") + (mSet.clip ? "1" : "0") + ",1") + kOk;
  if (c.name == "CLIP" && c.set) {
    // The argument is compared as text, so "1,1" or "01" is refused as well.
    if (c.args != "0" && c.args != "1") return kError;
    mSet.clip = c.args == "1";
    return kOk;
  }
  // The flag is the reverse of the number on the line: pduMode true reads back as 0, text mode as
  // 1.
  if (c.name == "CMGF" && c.read) return line(std::string("+CMGF: ") + (mSet.pduMode ? "0" : "1")) + kOk;
  if (c.name == "CMGF" && (c.set || c.exec)) {
    // AT+CMGF without a value selects PDU mode, the same as 0.
    if (c.exec || c.args == "0") {
      mSet.pduMode = true;
    } else if (c.args == "1") {
      mSet.pduMode = false;
    } else {
      return kError;
    }
    return kOk;
  }
  if (c.name == "CSCS" && c.read) return line("+CSCS: \"" + mSet.charset + "\"") + kOk;
  if (c.name == "CSCS" && c.set) {
    std::vector<Arg> a;
    if (!splitArgs(c.args, a) || a.size() != 1 || !a[0].quoted) return kError;
    // Names match exactly, so "gsm" in lower case is refused. The name itself never passes through
    // toCharset or fromCharset, so a client can read and change the setting whatever set is in
    // force.
    for (const char* cs : {"GSM", "IRA", "UCS2", "HEX"}) {
      if (a[0].value == cs) {
        mSet.charset = cs;
        return kOk;
      }
    }
    return kError;
  }
  return kError;
}

// Where messages go and how they are sent and shown.
std::string SimModem::messageSetting(const ExtCommand& c) {
  if (c.name == "CNMI" && c.read) {
    std::string r = "+CNMI: ";
    for (int i = 0; i < 5; ++i) r += (i ? "," : "") + std::to_string(mSet.cnmi[i]);
    return line(r) + kOk;
  }
  if (c.name == "CNMI" && c.set) return cnmi(c.args);
  // cpms takes an empty string as the read form. A set with nothing after the equals sign is
  // therefore handed on as a pair of quotes, which names no storage and is refused instead of
  // being answered as a read.
  if (c.name == "CPMS" && (c.read || c.set)) return c.read ? cpms("") : cpms(c.args.empty() ? "\"\"" : c.args);
  if (c.name == "CSCA" && c.read) {
    std::string blocked = smsBlocked();
    if (!blocked.empty()) return blocked;
    // The type is judged on mSmsc as stored, before conversion: in UCS2 the leading plus goes out
    // as 002B and could no longer be recognised.
    return line("+CSCA: \"" + toCharset(mSmsc) + "\"," + (startsWith(mSmsc, "+") ? "145" : "129")) + kOk;
  }
  if (c.name == "CSCA" && c.set) {
    std::vector<Arg> a;
    std::string number;
    // The number is decoded into a local, so mSmsc keeps its old value when a check fails. A
    // second argument may be present but its value is not used; the read form derives the type
    // from the number.
    if (!splitArgs(c.args, a) || a.size() > 2 || !a[0].quoted || !fromCharset(a[0].value, number) || number.empty()) {
      return kError;
    }
    mSmsc = number;
    return kOk;
  }
  if (c.name == "CSDH" && c.read) return line(std::string("+CSDH: ") + (mSet.csdh ? "1" : "0")) + kOk;
  if (c.name == "CSDH" && (c.set || c.exec)) {
    std::vector<long> v;
    if (!numbers(c.args, v, 1, 1)) return kError;
    // Without a value the extra fields are switched off. The setting is read by listEntry, which
    // then adds them to text-mode headers.
    mSet.csdh = !v.empty() && v[0] == 1;
    return kOk;
  }
  if (c.name == "CSMP" && c.read) {
    return line("+CSMP: " + std::to_string(mSet.csmp[0]) + "," + std::to_string(mSet.csmp[1]) + "," +
                std::to_string(mSet.csmp[2]) + "," + std::to_string(mSet.csmp[3])) +
           kOk;
  }
  if (c.name == "CSMP" && c.set) {
    std::vector<long> v;
    if (!numbers(c.args, v, 4, 255)) return kError;
    for (size_t i = 0; i < v.size(); ++i) {
      // A negative entry leaves its stored value alone, and so does a short list: two values
      // change csmp[0] and csmp[1] only.
      if (v[i] >= 0) mSet.csmp[i] = static_cast<int>(v[i]);
    }
    return kOk;
  }
  if (c.name == "CSMS" && c.read) return line("+CSMS: " + std::to_string(mSet.csms) + ",1,1,1") + kOk;
  if (c.name == "CSMS" && c.set) {
    if (c.args != "0" && c.args != "1") return kError;
    // With 1 here, store marks each message it routes straight to the client as awaiting AT+CNMA;
    // cnma answers an error when none is waiting.
    mSet.csms = c.args == "1";
    return line("+CSMS: 1,1,1") + kOk;
  }
  if (c.name == "CSCB" && (c.read || c.set)) return cscb(c.args, c.read);
  return kError;
}

// Checks the whole list before storing any of it, so a refused command leaves the five settings as
// they were. store reads two of them: cnmi[1] decides between +CMTI and +CMT for messages, cnmi[3]
// between +CDS and +CDSI for status reports.
std::string SimModem::cnmi(const std::string& args) {
  static const int kMax[5] = {2, 3, 2, 2, 1};
  std::vector<long> v;
  if (!numbers(args, v, 5, 3)) return kError;
  for (size_t i = 0; i < v.size(); ++i) {
    // Each place has its own upper limit, and the third takes 0 or 2 but not 1. A first value of 3
    // thus ends in error 303.
    if (v[i] > kMax[i] || (i == 2 && v[i] == 1)) return cms(303);
  }
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] >= 0) mSet.cnmi[i] = static_cast<int>(v[i]);
  }
  return kOk;
}

// Empty args ask for the current storages; anything else selects new ones. mem[0] is the storage
// that cmgl, cmgr and cmgd work on.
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
  // The new choice is built in a copy, so an unknown name in the last place does not leave the
  // first two already switched.
  std::string mem[3] = {mSet.mem[0], mSet.mem[1], mSet.mem[2]};
  for (size_t i = 0; i < a.size(); ++i) {
    // A later place left blank keeps its storage: "SM",,"ME" changes the first and third. The
    // first place has to be named.
    if (a[i].value.empty() && !a[i].quoted && i > 0) continue;
    if (!a[i].quoted || (a[i].value != "SM" && a[i].value != "ME")) return cms(302);
    mem[i] = a[i].value;
  }
  for (int i = 0; i < 3; ++i) mSet.mem[i] = mem[i];
  // The set form answers with the counts alone, while the read form puts the storage's name before
  // each pair.
  return line("+CPMS: " + counts(mem[0]) + "," + counts(mem[1]) + "," + counts(mem[2])) + kOk;
}

std::string SimModem::cscb(const std::string& args, bool read) {
  if (read) {
    return line("+CSCB: " + std::to_string(mSet.cscbMode) + ",\"" + mSet.cscbMids + "\",\"" + mSet.cscbDcss + "\"") +
           kOk;
  }
  std::vector<Arg> a;
  if (!splitArgs(args, a) || a.size() > 3 || a[0].quoted || (a[0].value != "0" && a[0].value != "1")) return kError;
  for (size_t i = 1; i < a.size(); ++i) {
    // Digits, commas and hyphens are all a list may hold. No quote can get in, which lets the read
    // form put the text back between quotes as it is.
    if (!a[i].quoted || a[i].value.find_first_not_of("0123456789,-") != std::string::npos) return kError;
  }
  mSet.cscbMode = a[0].value == "1";
  // A list that is given replaces the old one, and one left out stays: AT+CSCB=1 changes the mode
  // only.
  if (a.size() > 1) mSet.cscbMids = a[1].value;
  if (a.size() > 2) mSet.cscbDcss = a[2].value;
  return kOk;
}

// For UCS2, "A" becomes 0041; for HEX it becomes 41; GSM and IRA pass the text unchanged. Text
// that is no valid UTF-8 has no UCS2 form, so its raw bytes are shown as hexadecimal instead of
// being lost.
std::string SimModem::toCharset(const std::string& utf8) const {
  std::string out;
  if (mSet.charset == "UCS2") return utf8ToUcs2Hex(utf8, out) ? out : toHex(utf8);
  if (mSet.charset == "HEX") return toHex(utf8);
  return utf8;
}

// The way back from toCharset. On false, utf8 may hold a partly decoded text, so callers use it
// only after true.
bool SimModem::fromCharset(const std::string& text, std::string& utf8) const {
  if (mSet.charset == "UCS2") return ucs2HexToUtf8(text, utf8);
  if (mSet.charset == "HEX") return fromHex(text, utf8);
  utf8 = text;
  return true;
}

}  // namespace modemsim
