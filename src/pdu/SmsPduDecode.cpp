// Decoding of the PDUs that modems list.
//
// The decoder reads every field through one bounds-checked cursor, so that a
// PDU cut short anywhere is an error rather than a read past the input.
#include <cstdio>
#include <cstring>

#include "SmsPdu.h"
#include "SmsPduAlphabet.h"

namespace smspdu {
namespace {

using namespace detail;

class Cursor {
 public:
  Cursor(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool byte(int* v) {
    if (pos_ >= n_) return false;
    *v = p_[pos_++];
    return true;
  }
  // The next `n` octets, or null when fewer are left.
  const uint8_t* take(size_t n) {
    if (n_ - pos_ < n) return nullptr;
    const uint8_t* p = p_ + pos_;
    pos_ += n;
    return p;
  }
  size_t left() const { return n_ - pos_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Septet `index` of packed data of `octets` octets; the caller keeps
// index * 7 + 7 <= octets * 8.
uint8_t septetAt(const uint8_t* p, size_t octets, size_t index) {
  const size_t bit = index * 7;
  const size_t at = bit / 8;
  const unsigned shift = bit % 8;
  unsigned v = p[at] >> shift;
  if (shift > 1 && at + 1 < octets) v |= static_cast<unsigned>(p[at + 1]) << (8 - shift);
  return static_cast<uint8_t>(v & 0x7F);
}

// Septets [first, first + count) as UTF-8.  An escape before a code the
// extension table lacks gives that code's default character, as a phone
// shows it; an escape before another escape gives a space; an escape at
// the very end gives nothing.
std::string unpackGsm7(const uint8_t* p, size_t octets, size_t first, size_t count) {
  std::string s;
  s.reserve(count);
  for (size_t i = first; i < first + count; ++i) {
    uint8_t c = septetAt(p, octets, i);
    if (c != kEsc) {
      appendUtf8(s, kGsmDefault[c]);
      continue;
    }
    if (++i == first + count) break;
    c = septetAt(p, octets, i);
    const int ext = gsm7Extension(c);
    appendUtf8(s, ext >= 0 ? static_cast<uint32_t>(ext) : kGsmDefault[c]);
  }
  return s;
}

std::string decodeUcs2(const uint8_t* p, size_t n) {
  std::string s;
  s.reserve(n);
  size_t i = 0;
  for (; i + 1 < n; i += 2) {
    const uint32_t u = (static_cast<uint32_t>(p[i]) << 8) | p[i + 1];
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < n) {
      const uint32_t low = (static_cast<uint32_t>(p[i + 2]) << 8) | p[i + 3];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(s, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    appendUtf8(s, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  if (i < n) appendUtf8(s, kReplacement);  // half a unit at the end
  return s;
}

NumberType numberTypeOf(int toa) {
  switch ((toa >> 4) & 7) {
    case 0: return NumberType::Unknown;
    case 1: return NumberType::International;
    case 2: return NumberType::National;
    case 4: return NumberType::Subscriber;
    case 5: return NumberType::Alphanumeric;
    default: return NumberType::Other;
  }
}

// Semi-octet digits, low nibble first; F is filler wherever it stands.
std::string bcdDigits(const uint8_t* p, size_t semiOctets) {
  static const char kDigit[] = "0123456789*#abc";
  std::string s;
  for (size_t i = 0; i < semiOctets; ++i) {
    const unsigned d = (i % 2 == 0) ? (p[i / 2] & 0x0F) : (p[i / 2] >> 4);
    if (d != 0x0F) s += kDigit[d];
  }
  return s;
}

std::string addressText(int toa, const uint8_t* p, size_t octets, size_t semiOctets) {
  const NumberType t = numberTypeOf(toa);
  if (t == NumberType::Alphanumeric) return unpackGsm7(p, octets, 0, semiOctets * 4 / 7);
  std::string digits = bcdDigits(p, semiOctets);
  return t == NumberType::International ? "+" + digits : digits;
}

// Originating, destination or recipient address: length in semi-octets,
// type of address, the digits or packed characters.
bool readAddress(Cursor& c, std::string* number, NumberType* type) {
  int semi, toa;
  if (!c.byte(&semi) || !c.byte(&toa)) return false;
  const size_t octets = (static_cast<size_t>(semi) + 1) / 2;
  const uint8_t* p = c.take(octets);
  if (!p) return false;
  *type = numberTypeOf(toa);
  *number = addressText(toa, p, octets, semi);
  return true;
}

int bcd(uint8_t o) {
  const int tens = o & 0x0F, units = o >> 4;
  return (tens > 9 || units > 9) ? -1 : tens * 10 + units;
}

// Seven swapped semi-octet pairs: year, month, day, hour, minute, second and
// the offset in quarter hours, whose tens digit carries the sign in 0x08.
// Digits that are not decimal give no timestamp rather than a wrong one.
std::string timestampText(const uint8_t* p) {
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = bcd(p[i]);
    if (v[i] < 0) return std::string();
  }
  const int tzTens = p[6] & 0x07, tzUnits = p[6] >> 4;
  if (tzUnits > 9) return std::string();
  const int minutes = (tzTens * 10 + tzUnits) * 15;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", 2000 + v[0], v[1], v[2], v[3], v[4],
                v[5], (p[6] & 0x08) ? '-' : '+', minutes / 60, minutes % 60);
  return buf;
}

bool readTimestamp(Cursor& c, std::string* out) {
  const uint8_t* p = c.take(7);
  if (!p) return false;
  *out = timestampText(p);
  return true;
}

bool fail(std::string* error, const char* why) {
  if (error) *error = why;
  return false;
}

// Data coding scheme: alphabet and class, or a reason to refuse it.
const char* readDcs(int dcs, Message* m) {
  m->dcs = dcs;
  m->hasCoding = true;
  m->messageClass = -1;
  const int group = dcs >> 4;
  if (group <= 0x7) {  // general coding, with or without automatic deletion
    if (dcs & 0x20) return "compressed coding";
    if (dcs & 0x10) m->messageClass = dcs & 3;
    switch ((dcs >> 2) & 3) {
      case 0: m->coding = Coding::Gsm7; break;
      case 1: m->coding = Coding::EightBit; break;
      case 2: m->coding = Coding::Ucs2; break;
      default: return "reserved coding";
    }
    return nullptr;
  }
  if (group <= 0xB) return "reserved coding group";
  if (group == 0xC || group == 0xD) {  // message waiting indication
    m->coding = Coding::Gsm7;
  } else if (group == 0xE) {
    m->coding = Coding::Ucs2;
  } else {
    m->coding = (dcs & 0x04) ? Coding::EightBit : Coding::Gsm7;
    m->messageClass = dcs & 3;
  }
  return nullptr;
}

void readHeaderElements(const uint8_t* p, size_t n, Concat* concat) {
  size_t i = 0;
  while (i + 2 <= n) {
    const uint8_t iei = p[i], len = p[i + 1];
    if (n - i - 2 < len) break;  // element cut off by the header's end: nothing more to trust
    const uint8_t* d = p + i + 2;
    Concat c;
    const bool element = (iei == 0x00 && len == 3) || (iei == 0x08 && len == 4);
    if (iei == 0x00 && len == 3) {
      c.ref = d[0], c.parts = d[1], c.part = d[2];
    } else if (iei == 0x08 && len == 4) {
      c.ref = (d[0] << 8) | d[1], c.parts = d[2], c.part = d[3], c.wideRef = true;
    }
    // A part number of 0 or past the count makes the element void; what it
    // came with is still a part of something, so the message says so.
    if (c.parts > 0 && c.part > 0 && c.part <= c.parts) {
      c.present = true;
      c.broken = concat->broken;
      *concat = c;
    } else if (element) {
      concat->broken = true;
    }
    i += 2 + len;
  }
}

// TP-UDL and TP-UD in the coding the DCS gave.
const char* readUserData(Cursor& c, bool udhi, Message* m) {
  int udl;
  if (!c.byte(&udl)) return "PDU ends before the user data length";
  const bool septets = m->coding == Coding::Gsm7;
  const size_t octets = septets ? (static_cast<size_t>(udl) * 7 + 7) / 8 : static_cast<size_t>(udl);
  const uint8_t* ud = c.take(octets);
  if (!ud) return "user data shorter than its length";
  size_t headerOctets = 0;
  if (udhi) {
    if (octets == 0) return "user data header past the user data";
    headerOctets = 1 + static_cast<size_t>(ud[0]);
    if (septets ? headerOctets * 8 > static_cast<size_t>(udl) * 7 : headerOctets > octets) {
      return "user data header past the user data";
    }
    m->hasUdh = true;
    m->udh.assign(ud + 1, ud + headerOctets);
    readHeaderElements(ud + 1, headerOctets - 1, &m->concat);
  }
  switch (m->coding) {
    case Coding::Gsm7: {
      const size_t first = (headerOctets * 8 + 6) / 7;  // the fill bits after a header included
      m->text = unpackGsm7(ud, octets, first, udl - first);
      break;
    }
    case Coding::EightBit:
      m->text.clear();
      appendHex(m->text, ud + headerOctets, octets - headerOctets);
      break;
    case Coding::Ucs2:
      m->text = decodeUcs2(ud + headerOctets, octets - headerOctets);
      break;
  }
  return nullptr;
}

const char* statusWord(int st) {
  if (st <= 0x02) return "Delivered";
  if (st >= 0x20 && st <= 0x3F) return "Pending";
  if (st >= 0x40 && st <= 0x7F) return "Failed";
  return "Unknown";
}

// The fields of each message type after its first octet; null, or why the
// PDU is refused.
const char* readDeliver(Cursor& c, bool udhi, Message* m) {
  m->type = Type::Deliver;
  int v;
  const char* problem = nullptr;
  if (!readAddress(c, &m->number, &m->numberType)) return "PDU ends inside the sender address";
  if (!c.byte(&m->pid) || !c.byte(&v)) return "PDU ends before the coding";
  if ((problem = readDcs(v, m))) return problem;
  if (!readTimestamp(c, &m->timestamp)) return "PDU ends inside the timestamp";
  return readUserData(c, udhi, m);
}

const char* readSubmit(Cursor& c, int first, bool udhi, Message* m) {
  m->type = Type::Submit;
  int v;
  const char* problem = nullptr;
  if (!c.byte(&m->messageRef)) return "PDU ends before the message reference";
  if (!readAddress(c, &m->number, &m->numberType)) return "PDU ends inside the destination address";
  if (!c.byte(&m->pid) || !c.byte(&v)) return "PDU ends before the coding";
  if ((problem = readDcs(v, m))) return problem;
  static const size_t kValidityOctets[4] = {0, 7, 1, 7};  // none, enhanced, relative, absolute
  if (!c.take(kValidityOctets[(first >> 3) & 3])) return "PDU ends inside the validity period";
  return readUserData(c, udhi, m);
}

const char* readStatusReport(Cursor& c, bool udhi, Message* m) {
  m->type = Type::StatusReport;
  m->hasCoding = false;
  int v;
  const char* problem = nullptr;
  if (!c.byte(&m->messageRef)) return "PDU ends before the message reference";
  if (!readAddress(c, &m->number, &m->numberType)) return "PDU ends inside the recipient address";
  if (!readTimestamp(c, &m->timestamp) || !readTimestamp(c, &m->dischargeTime)) {
    return "PDU ends inside a timestamp";
  }
  if (!c.byte(&m->status)) return "PDU ends before the status";
  m->text = statusWord(m->status);
  // Optional fields behind a parameter indicator.  Some modems pad the
  // report with FF octets; an indicator of all ones is taken as that.
  int pi;
  if (!c.byte(&pi) || pi == 0xFF) return nullptr;
  int more = pi;
  while ((more & 0x80) && c.byte(&more)) {
  }
  if ((pi & 0x01) && !c.byte(&m->pid)) return "PDU ends before the protocol identifier";
  if (pi & 0x02) {
    if (!c.byte(&v)) return "PDU ends before the coding";
    if ((problem = readDcs(v, m))) return problem;
  }
  if (pi & 0x04) {
    if (!(pi & 0x02)) m->coding = Coding::Gsm7;
    if ((problem = readUserData(c, udhi, m))) return problem;
  }
  return nullptr;
}

}  // namespace

bool decode(const std::string& hex, Message* out, std::string* error) {
  if (hex.size() % 2 != 0) return fail(error, "odd number of hex digits");
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(error, "not a hex digit");
    bytes[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  Message m;
  Cursor c(bytes.data(), bytes.size());

  int smscLength;
  if (!c.byte(&smscLength)) return fail(error, "empty PDU");
  if (smscLength > 0) {
    int toa;
    const uint8_t* p = c.byte(&toa) ? c.take(smscLength - 1) : nullptr;
    if (!p) return fail(error, "PDU ends inside the service centre address");
    m.smsc = addressText(toa, p, smscLength - 1, 2 * static_cast<size_t>(smscLength - 1));
  }

  int first;
  if (!c.byte(&first)) return fail(error, "PDU ends before the first octet");
  const bool udhi = first & 0x40;
  const char* problem = nullptr;
  switch (first & 3) {
    case 0: problem = readDeliver(c, udhi, &m); break;
    case 1: problem = readSubmit(c, first, udhi, &m); break;
    case 2: problem = readStatusReport(c, udhi, &m); break;
    default: problem = "unknown message type";
  }
  if (problem) return fail(error, problem);
  if (out) *out = std::move(m);
  return true;
}

}  // namespace smspdu
