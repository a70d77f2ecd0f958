// The SIM's phonebook (AT+CPBS, +CPBR, +CPBW), the modem's clock (AT+CCLK)
// and its battery (AT+CBC).  The phonebook is small, as on a SIM, and comes
// with the operator's numbers; the clock runs from the host's, set or not.
#include <cstdio>
#include <ctime>

#include "SimAt.h"
#include "SimModem.h"

namespace modemsim {

using namespace at;

namespace {

const size_t kNumberMax = 40;  // digits of a number, as a SIM keeps them
const size_t kNameMax = 18;    // characters of a name

size_t characters(const std::string& utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// The digits of a number, its international '+' not counted.
size_t numberDigits(const std::string& s) { return s.size() - (!s.empty() && s[0] == '+'); }

bool dialString(const std::string& s) {
  if (s.empty() || numberDigits(s) > kNumberMax) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || c == '*' || c == '#' || (c == '+' && i == 0))) return false;
  }
  return s != "+";
}

}  // namespace

std::string SimModem::phonebook(const std::string& name, const std::string& args, bool read, bool test) {
  const size_t slots = mPhonebook.size();
  const std::string range = "(1-" + std::to_string(slots) + ")";
  size_t used = 0;
  for (const Contact& c : mPhonebook) used += !c.number.empty();
  if (name == "CPBS") {
    if (test) return line("+CPBS: (\"SM\")") + kOk;
    if (read) return line("+CPBS: \"SM\"," + std::to_string(used) + "," + std::to_string(slots)) + kOk;
    std::vector<Arg> a;
    if (args.empty() || !splitArgs(args, a) || a.size() > 2 || !a[0].quoted) return kError;
    return a[0].value == "SM" ? kOk : cmeError(4);  // the SIM's is the only one
  }
  if (name == "CPBR") {
    if (test) return line("+CPBR: " + range + "," + std::to_string(kNumberMax) + "," + std::to_string(kNameMax)) + kOk;
    std::vector<long> v;
    if (read || !numbers(args, v, 2, 999999999) || v.empty() || v[0] < 0 || (v.size() == 2 && v[1] < 0)) return kError;
    const long last = v.size() == 2 ? v[1] : v[0];
    // An index outside the range AT+CPBR=? gives is an invalid index, 0 as
    // much as one past the end.
    auto inRange = [slots](long i) { return i >= 1 && static_cast<size_t>(i) <= slots; };
    if (!inRange(v[0]) || !inRange(last)) return cmeError(21);
    if (last < v[0]) return kError;
    std::string r;
    for (long i = v[0]; i <= last; ++i) {
      const Contact& c = mPhonebook[static_cast<size_t>(i - 1)];
      if (c.number.empty()) continue;
      r += line("+CPBR: " + std::to_string(i) + ",\"" + c.number + "\"," + std::to_string(c.type) + ",\"" +
                toCharset(c.name) + "\"");
    }
    return r + kOk;
  }
  // AT+CPBW=[INDEX][,NUMBER[,TYPE[,TEXT]]]: INDEX alone erases it, no INDEX
  // takes the first free slot.
  if (test) {
    return line("+CPBW: " + range + "," + std::to_string(kNumberMax) + ",(129,145,161)," + std::to_string(kNameMax)) +
           kOk;
  }
  std::vector<Arg> a;
  if (read || args.empty() || !splitArgs(args, a) || a.size() > 4 || a[0].quoted) return kError;
  // An index given must be one of the slots; 0 is none of them.  Only an
  // omitted index (0 below) asks for the first free slot.
  const bool anyFree = a[0].value.empty();
  long index = anyFree ? 0 : number(a[0].value);
  if (index < 0 || (anyFree && a.size() < 2)) return kError;
  if (!anyFree && (index == 0 || static_cast<size_t>(index) > slots)) return cmeError(21);
  if (a.size() == 1) {
    mPhonebook[static_cast<size_t>(index - 1)] = Contact();
    mSink.report("phonebook erased " + std::to_string(index));
    return kOk;
  }
  if (!a[1].quoted) return kError;
  if (numberDigits(a[1].value) > kNumberMax) return cmeError(26);  // dial string too long
  if (!dialString(a[1].value)) return kError;
  Contact c;
  c.number = a[1].value;
  c.type = c.number[0] == '+' ? 145 : 129;
  if (a.size() >= 3 && !a[2].value.empty()) {
    const long type = a[2].quoted ? -1 : number(a[2].value);
    if (type < 128 || type > 255) return kError;
    c.type = static_cast<int>(type);
  }
  if (a.size() == 4) {
    if (!a[3].quoted || !fromCharset(a[3].value, c.name)) return kError;
    if (characters(c.name) > kNameMax) return cmeError(24);  // text string too long
  }
  if (index == 0) {
    for (size_t i = 0; i < slots && index == 0; ++i) {
      if (mPhonebook[i].number.empty()) index = static_cast<long>(i + 1);
    }
    if (index == 0) return cmeError(20);  // memory full
  }
  mPhonebook[static_cast<size_t>(index - 1)] = c;
  mSink.report("phonebook " + std::to_string(index) + " " + escape(c.number) + " " + escape(c.name));
  return kOk;
}

std::string SimModem::cclk(const std::string& args, bool read) {
  const long long now = static_cast<long long>(time(nullptr));
  if (read) {
    // "yy/MM/dd,hh:mm:ss±zz": local time and its zone in quarters of an hour.
    const time_t local = static_cast<time_t>(now + mClockOffset + mClockZone * 900LL);
    tm t{};
    gmtime_r(&local, &t);
    char shown[64];
    std::snprintf(shown, sizeof shown, "+CCLK: \"%02d/%02d/%02d,%02d:%02d:%02d%c%02d\"", (t.tm_year % 100 + 100) % 100, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, mClockZone < 0 ? '-' : '+',
                  mClockZone < 0 ? -mClockZone : mClockZone);
    return line(shown) + kOk;
  }
  std::vector<Arg> a;
  if (!splitArgs(args, a) || a.size() != 1 || !a[0].quoted) return kError;
  const std::string& v = a[0].value;
  int yy, mo, dd, hh, mi, ss, zz = 0;
  char sign = '+';
  int used = 0;
  const bool whole = (std::sscanf(v.c_str(), "%2d/%2d/%2d,%2d:%2d:%2d%c%2d%n", &yy, &mo, &dd, &hh, &mi, &ss, &sign, &zz,
                                  &used) == 8 &&
                      static_cast<size_t>(used) == v.size() && v.size() == 20) ||
                     (std::sscanf(v.c_str(), "%2d/%2d/%2d,%2d:%2d:%2d%n", &yy, &mo, &dd, &hh, &mi, &ss, &used) == 6 &&
                      static_cast<size_t>(used) == v.size() && v.size() == 17);
  if (!whole || (sign != '+' && sign != '-') || mo < 1 || mo > 12 || dd < 1 || dd > 31 || hh > 23 || mi > 59 ||
      ss > 59 || zz > 96 || yy < 0 || mo < 0 || hh < 0 || mi < 0 || ss < 0 || zz < 0) {
    return cmeError(50);
  }
  tm t{};
  t.tm_year = 100 + yy;
  t.tm_mon = mo - 1;
  t.tm_mday = dd;
  t.tm_hour = hh;
  t.tm_min = mi;
  t.tm_sec = ss;
  const long long local = static_cast<long long>(timegm(&t));
  if (t.tm_mday != dd) return cmeError(50);  // 31 April and the like
  mClockZone = sign == '-' ? -zz : zz;
  mClockOffset = local - mClockZone * 900LL - now;
  mSink.report("clock " + v);
  return kOk;
}

std::string SimModem::cbc() const {
  // Powered by its battery, which is well charged.
  return line("+CBC: 0,85") + kOk;
}

// The phonebook takes its own test form, and only from a SIM that is open.
std::string SimModem::phonebookCommand(const ExtCommand& c) {
  std::string blocked = simBlocked();
  return blocked.empty() ? phonebook(c.name, c.args, c.read, c.test) : blocked;
}

std::string SimModem::clockCommand(const ExtCommand& c) {
  if (c.name == "CCLK" && (c.read || c.set)) return cclk(c.args, c.read);
  if (c.name == "CBC" && c.exec) return cbc();
  return kError;
}

}  // namespace modemsim
