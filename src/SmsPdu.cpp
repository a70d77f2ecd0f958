// SMS PDU codec; see SmsPdu.h for what it takes and gives.
//
// The decoder reads every field through one bounds-checked cursor, so that a
// PDU cut short anywhere is an error rather than a read past the input.
#include "SmsPdu.h"

#include <cstdio>
#include <cstring>

namespace smspdu {
namespace {

// GSM 7-bit default alphabet: septet -> code point.  0x1B is the escape to
// the extension table and stands for no character itself.
const uint16_t kGsmDefault[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC,  // 00
    0x00F2, 0x00C7, 0x000A, 0x00D8, 0x00F8, 0x000D, 0x00C5, 0x00E5,  // 08
    0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8,  // 10
    0x03A3, 0x0398, 0x039E, 0x0020, 0x00C6, 0x00E6, 0x00DF, 0x00C9,  // 18
    0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026, 0x0027,  // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 38
    0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50
    0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7,  // 58
    0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70
    0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,  // 78
};

const uint8_t kEsc = 0x1B;

struct ExtChar {
  uint8_t code;
  uint16_t cp;
};
// The first value follows the escape septet, the second is the character meant: 0x1B 0x28 reads as
// '{'. A character from here therefore costs two septets.
const ExtChar kGsmExtension[] = {
    {0x0A, 0x000C}, {0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'},
    {0x3C, '['},    {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'}, {0x65, 0x20AC},
};

// Code point -> septet (0..127), 0x100 | extension code, or -1.  Every
// character of both tables is below U+0400 but the euro sign.
const int kExtFlag = 0x100;
// Reverse of both tables, indexed by code point, so that encoding needs one lookup per character
// instead of a search.
struct Gsm7Reverse {
  int16_t code[0x400];
  Gsm7Reverse() {
    for (int16_t& c : code) c = -1;
    for (int i = 0; i < 128; ++i) {
      // The table has a space at the escape's place as well as at 0x20. Only the latter may encode
      // a space, because a 0x1B in the output would change the meaning of the septet after it.
      if (i != kEsc) code[kGsmDefault[i]] = static_cast<int16_t>(i);
    }
    for (const ExtChar& e : kGsmExtension) {
      // The euro sign lies past the end of the array, so it is left out here and handled in
      // gsm7Code().
      if (e.cp < 0x400) code[e.cp] = static_cast<int16_t>(kExtFlag | e.code);
    }
  }
};
// 'A' gives 0x41, '{' gives 0x128 (flag and extension code 0x28), the euro sign 0x165. Callers
// must test for -1 before looking at kExtFlag, since -1 has that bit set too.
int gsm7Code(uint32_t cp) {
  static const Gsm7Reverse reverse;
  if (cp < 0x400) return reverse.code[cp];
  if (cp == 0x20AC) return kExtFlag | 0x65;
  return -1;
}

int gsm7Extension(uint8_t code) {
  for (const ExtChar& e : kGsmExtension) {
    if (e.code == code) return e.cp;
  }
  return -1;
}

const uint32_t kReplacement = 0xFFFD;

void appendUtf8(std::string& s, uint32_t cp) {
  // A zero becomes the replacement character, so decoded text holds no NUL that would end it early
  // as a C string.
  if (cp == 0) cp = kReplacement;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three octets carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads the character at s[*i] and moves past it; false on a malformed,
// overlong, surrogate or out-of-range sequence.
bool nextCodePoint(const char* s, size_t len, size_t* i, uint32_t* cp) {
  // The caller guarantees *i < len. On failure neither *i nor *cp has been changed.
  const unsigned char b0 = static_cast<unsigned char>(s[*i]);
  if (b0 < 0x80) {
    *cp = b0;
    ++*i;
    return true;
  }
  size_t n;
  uint32_t c, min;
  // The lead octet gives the length, its payload bits and the smallest value that needs such a
  // length; that minimum exposes overlong forms below.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (len - *i < n) return false;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char b = static_cast<unsigned char>(s[*i + k]);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3F);
  }
  // C0 80 would come out as 0, below the minimum of 0x80 for two octets, and is refused.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  *cp = c;
  *i += n;
  return true;
}

// On false, *out still holds the characters before the bad one, so callers must drop it.
bool codePoints(const std::string& s, std::vector<uint32_t>* out) {
  out->clear();
  out->reserve(s.size());
  size_t i = 0;
  uint32_t cp;
  while (i < s.size()) {
    if (!nextCodePoint(s.data(), s.size(), &i, &cp)) return false;
    out->push_back(cp);
  }
  return true;
}

const char kHex[] = "0123456789ABCDEF";

void appendHex(std::string& s, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 0x0F];
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// ---------------------------------------------------------------- decoding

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
    // Comparing with what is left, rather than adding n to pos_, cannot overflow. Asking for 0
    // octets succeeds even at the end and returns the current position.
    if (n_ - pos_ < n) return nullptr;
    const uint8_t* p = p_ + pos_;
    pos_ += n;
    return p;
  }
  size_t left() const { return n_ - pos_; }

 private:
  const uint8_t* p_;
  size_t n_;
  // Stays at or below n_: both readers check before they advance, so the subtractions above cannot
  // wrap.
  size_t pos_ = 0;
};

// Septet `index` of packed data of `octets` octets; the caller keeps
// index * 7 + 7 <= octets * 8.
uint8_t septetAt(const uint8_t* p, size_t octets, size_t index) {
  // Septets are packed from the low bit up. In E8 32, septet 0 is E8 & 7F = 68. Septet 1 starts at
  // bit 7: one bit from E8 gives 01, 32 shifted left by one gives 64, together 65.
  const size_t bit = index * 7;
  const size_t at = bit / 8;
  const unsigned shift = bit % 8;
  unsigned v = p[at] >> shift;
  // With a shift of 0 or 1 all seven bits lie in the first octet; from 2 on the rest comes from
  // the next one.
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
    // Steps on to the code after the escape, which belongs to the same character. The check comes
    // before the read, since there may be no septet left.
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
    // A high surrogate counts only with a low one right behind it. D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600, and the extra step of 2 skips the second unit. An unpaired half
    // becomes one replacement character, and the unit after it is read on its own.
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

// Bits 4 to 6 of the type octet hold the kind of number: 0x91 gives 1, International; 0x81 gives
// 0, Unknown; 0xD0 gives 5, Alphanumeric.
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
  // One character for each value from 0 to 14; 15 is the filler and is skipped below, so the index
  // stays inside the string. The octets 21 43 F5 read as 12345.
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
  // The length counts half octets, so the number of characters is the whole septets that fit in
  // them. Seven characters take 49 bits and are sent as 13 semi-octets: 13 * 4 / 7 = 7. Rounding
  // to whole octets first would give an eighth.
  if (t == NumberType::Alphanumeric) return unpackGsm7(p, octets, 0, semiOctets * 4 / 7);
  std::string digits = bcdDigits(p, semiOctets);
  return t == NumberType::International ? "+" + digits : digits;
}

// Originating, destination or recipient address: length in semi-octets,
// type of address, the digits or packed characters.
bool readAddress(Cursor& c, std::string* number, NumberType* type) {
  int semi, toa;
  if (!c.byte(&semi) || !c.byte(&toa)) return false;
  // An odd count still occupies a whole last octet: 11 digits take 6 octets.
  const size_t octets = (static_cast<size_t>(semi) + 1) / 2;
  const uint8_t* p = c.take(octets);
  if (!p) return false;
  *type = numberTypeOf(toa);
  *number = addressText(toa, p, octets, semi);
  return true;
}

// The tens digit is in the low nibble: 0x42 is 24. Gives -1 when either nibble is above 9.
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
  // The sign bit is masked out of the tens. 0x80 is 8 quarters, +02:00; 0x8A has tens 2, units 8
  // and the sign, so 28 quarters, -07:00.
  const int tzTens = p[6] & 0x07, tzUnits = p[6] >> 4;
  if (tzUnits > 9) return std::string();
  const int minutes = (tzTens * 10 + tzUnits) * 15;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", 2000 + v[0], v[1], v[2], v[3], v[4],
                v[5], (p[6] & 0x08) ? '-' : '+', minutes / 60, minutes % 60);
  return buf;
}

// False means that octets are missing. Seven octets with bad digits are still consumed and give an
// empty text, so the fields after them can be read.
bool readTimestamp(Cursor& c, std::string* out) {
  const uint8_t* p = c.take(7);
  if (!p) return false;
  *out = timestampText(p);
  return true;
}

// Returns false so that a caller can store the reason and leave in one statement; error may be
// null.
bool fail(std::string* error, const char* why) {
  if (error) *error = why;
  return false;
}

// Data coding scheme: alphabet and class, or a reason to refuse it.
const char* readDcs(int dcs, Message* m) {
  // Returns null when the scheme is accepted. The class stays -1 unless the scheme carries one.
  m->dcs = dcs;
  m->hasCoding = true;
  m->messageClass = -1;
  const int group = dcs >> 4;
  if (group <= 0x7) {  // general coding, with or without automatic deletion
    // For example 0x08 is UCS-2 without a class and 0x18 the same with class 0; a set 0x20 bit
    // ends it before the alphabet is looked at.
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
    // The last group always carries a class, and its 0x04 bit chooses the alphabet: 0xF1 is 7-bit
    // with class 1, 0xF5 is 8-bit with class 1.
    m->coding = (dcs & 0x04) ? Coding::EightBit : Coding::Gsm7;
    m->messageClass = dcs & 3;
  }
  return nullptr;
}

void readHeaderElements(const uint8_t* p, size_t n, Concat* concat) {
  size_t i = 0;
  // Elements are an identifier, a length and that many octets; those of other kinds are stepped
  // over by their length. 00 03 2A 02 01 is reference 42, part 1 of 2. When several valid ones
  // stand in a header, the last one wins.
  while (i + 2 <= n) {
    const uint8_t iei = p[i], len = p[i + 1];
    if (n - i - 2 < len) break;  // element cut off by the header's end: nothing more to trust
    const uint8_t* d = p + i + 2;
    Concat c;
    if (iei == 0x00 && len == 3) {
      c.ref = d[0], c.parts = d[1], c.part = d[2];
    } else if (iei == 0x08 && len == 4) {
      c.ref = (d[0] << 8) | d[1], c.parts = d[2], c.part = d[3], c.wideRef = true;
    }
    // A part number of 0 or past the count makes the element void.
    if (c.parts > 0 && c.part > 0 && c.part <= c.parts) {
      c.present = true;
      *concat = c;
    }
    i += 2 + len;
  }
}

// TP-UDL and TP-UD in the coding the DCS gave.
const char* readUserData(Cursor& c, bool udhi, Message* m) {
  int udl;
  if (!c.byte(&udl)) return "PDU ends before the user data length";
  const bool septets = m->coding == Coding::Gsm7;
  // The length counts septets in 7-bit coding and octets otherwise, with the header included both
  // times. 160 septets take (1120 + 7) / 8 = 140 octets.
  const size_t octets = septets ? (static_cast<size_t>(udl) * 7 + 7) / 8 : static_cast<size_t>(udl);
  const uint8_t* ud = c.take(octets);
  if (!ud) return "user data shorter than its length";
  size_t headerOctets = 0;
  if (udhi) {
    if (octets == 0) return "user data header past the user data";
    headerOctets = 1 + static_cast<size_t>(ud[0]);
    // In 7-bit coding the header is measured in bits against the septets announced. This also
    // keeps the text's first septet at or below udl, so the subtraction further down cannot wrap.
    if (septets ? headerOctets * 8 > static_cast<size_t>(udl) * 7 : headerOctets > octets) {
      return "user data header past the user data";
    }
    m->hasUdh = true;
    // The stored header leaves out its own length octet, which is why the elements start at ud +
    // 1.
    m->udh.assign(ud + 1, ud + headerOctets);
    readHeaderElements(ud + 1, headerOctets - 1, &m->concat);
  }
  switch (m->coding) {
    case Coding::Gsm7: {
      // Text starts on a septet boundary counted from the start of the user data. A header of 6
      // octets is 48 bits, so the text begins at septet (48 + 6) / 7 = 7, after one fill bit.
      const size_t first = (headerOctets * 8 + 6) / 7;  // the fill bits after a header included
      m->text = unpackGsm7(ud, octets, first, udl - first);
      break;
    }
    case Coding::EightBit:
      m->text.clear();
      // Binary data has no characters to show, so the text is its hex digits, two for an octet.
      appendHex(m->text, ud + headerOctets, octets - headerOctets);
      break;
    case Coding::Ucs2:
      m->text = decodeUcs2(ud + headerOctets, octets - headerOctets);
      break;
  }
  return nullptr;
}

// Values outside the three ranges, such as 0x10 or 0x80, give Unknown.
const char* statusWord(int st) {
  if (st <= 0x02) return "Delivered";
  if (st >= 0x20 && st <= 0x3F) return "Pending";
  if (st >= 0x40 && st <= 0x7F) return "Failed";
  return "Unknown";
}

// ---------------------------------------------------------------- encoding

bool parseNumber(const std::string& number, int* toa, std::string* digits) {
  // Accepts 1 to 20 digits with an optional leading plus, which is not stored as a digit but turns
  // the type octet into 0x91. On false, *digits may have been overwritten already.
  const bool plus = !number.empty() && number[0] == '+';
  *digits = number.substr(plus ? 1 : 0);
  if (digits->empty() || digits->size() > 20) return false;
  for (char ch : *digits) {
    if (ch < '0' || ch > '9') return false;
  }
  *toa = plus ? 0x91 : 0x81;
  return true;
}

// The inverse of bcdDigits(): 12345 becomes 21 43 F5, with F filling the free half of an odd
// count. Takes digits only, as checked by parseNumber().
void appendBcd(std::vector<uint8_t>& out, const std::string& digits) {
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int lo = digits[i] - '0';
    const int hi = i + 1 < digits.size() ? digits[i + 1] - '0' : 0x0F;
    out.push_back(static_cast<uint8_t>(lo | (hi << 4)));
  }
}

// Packs septets after `fillBits` zero bits.
void packSeptets(std::vector<uint8_t>& out, const std::vector<uint8_t>& septets, unsigned fillBits) {
  const size_t base = out.size();
  const size_t bits = fillBits + septets.size() * 7;
  // Sized for all bits up front with zeros, because the loop only sets bits and may write into the
  // octet after the current one.
  out.resize(base + (bits + 7) / 8, 0);
  size_t bit = fillBits;
  for (uint8_t s : septets) {
    const size_t at = base + bit / 8;
    const unsigned shift = bit % 8;
    out[at] |= static_cast<uint8_t>(s << shift);
    // Bits that did not fit go to the next octet. 68 and 65 pack to E8 32: the low bit of 65 fills
    // the top of the first octet, and 65 >> 1 = 32 starts the second.
    if (shift > 1) out[at + 1] |= static_cast<uint8_t>(s >> (8 - shift));
    bit += 7;
  }
}

// Septets of the characters [b, e), appended; false at one outside both tables.
bool appendSeptets(std::vector<uint8_t>* out, const uint32_t* b, const uint32_t* e) {
  // On false, the septets of the characters before the bad one have already been added.
  for (; b != e; ++b) {
    const int code = gsm7Code(*b);
    if (code < 0) return false;
    if (code & kExtFlag) out->push_back(kEsc);
    out->push_back(static_cast<uint8_t>(code & 0x7F));
  }
  return true;
}

bool toSeptets(const std::vector<uint32_t>& cps, std::vector<uint8_t>* out) {
  out->clear();
  return appendSeptets(out, cps.data(), cps.data() + cps.size());
}

// UTF-16 big endian of the characters [b, e), appended.
void appendUtf16(std::vector<uint8_t>* out, const uint32_t* b, const uint32_t* e) {
  const auto unit = [out](uint32_t u) {
    out->push_back(static_cast<uint8_t>(u >> 8));
    out->push_back(static_cast<uint8_t>(u & 0xFF));
  };
  for (; b != e; ++b) {
    if (*b >= 0x10000) {
      // The reverse of the pairing in decodeUcs2(): 0x1F600 leaves 0xF600, whose upper ten bits
      // give D83D and lower ten DE00.
      const uint32_t v = *b - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(*b);
    }
  }
}

// Size of a character in its part's unit: septets or UTF-16 units.
int weight(uint32_t cp, Coding coding) {
  // Only for characters that gsm7Code() knows: its -1 would pass the flag test and count as 2.
  if (coding == Coding::Gsm7) return (gsm7Code(cp) & kExtFlag) ? 2 : 1;
  return cp >= 0x10000 ? 2 : 1;
}

// Splits code points into parts of at most `partLimit` units, or one part
// when the whole fits `singleLimit`.  Each part is a [begin, end) range.
std::vector<std::pair<size_t, size_t>> splitRanges(const std::vector<uint32_t>& cps, Coding coding, int singleLimit,
                                                   int partLimit) {
  std::vector<std::pair<size_t, size_t>> parts;
  long total = 0;
  for (uint32_t cp : cps) total += weight(cp, coding);
  if (total <= singleLimit) {
    // Empty text also ends here with the range [0, 0), so it still yields one message and not
    // none.
    parts.emplace_back(0, cps.size());
    return parts;
  }
  size_t begin = 0;
  int used = 0;
  for (size_t i = 0; i < cps.size(); ++i) {
    const int w = weight(cps[i], coding);
    // A character of two units goes whole into the next part. With 152 septets used and a limit of
    // 153, a euro sign closes the part at 152, so an escape is not separated from its code nor a
    // surrogate from its partner.
    if (used + w > partLimit) {
      parts.emplace_back(begin, i);
      begin = i, used = 0;
    }
    used += w;
  }
  parts.emplace_back(begin, cps.size());
  return parts;
}

// The limits of one message and of a part of a concatenated one.
struct Limits {
  int single, part;
};
// A message has 140 octets of user data. With the 6-octet header that leaves 134: 153 septets, 67
// UTF-16 units or 134 octets a part. The 7-octet header leaves 133: 152, 66 or 133.
Limits limitsFor(Coding coding, bool wideRef) {
  const int header = wideRef ? 7 : 6;  // length octet and one concatenation element
  switch (coding) {
    case Coding::Gsm7: return {160, (140 - header) * 8 / 7};
    case Coding::Ucs2: return {70, (140 - header) / 2};
    case Coding::EightBit: break;
  }
  return {140, 140 - header};
}

// User data of one part: the header when `parts` > 1, then the text.
// Returns TP-UDL.
int appendUserData(std::vector<uint8_t>& out, Coding coding, const std::vector<uint32_t>& cps, size_t begin,
                   size_t end, const std::string& bytes, const Concat& concat) {
  // begin and end count code points in cps for the two text codings, but octets in bytes for 8-bit
  // data. The text must have been checked against the coding before, as the result of
  // appendSeptets() is not looked at.
  std::vector<uint8_t> header;
  if (concat.present) {
    if (concat.wideRef) {
      // The first octet is the length of what follows it, then come the element's identifier, its
      // length, the reference, the number of parts and this part's number from 1.
      header = {0x06, 0x08, 0x04, static_cast<uint8_t>(concat.ref >> 8), static_cast<uint8_t>(concat.ref),
                static_cast<uint8_t>(concat.parts), static_cast<uint8_t>(concat.part)};
    } else {
      header = {0x05, 0x00, 0x03, static_cast<uint8_t>(concat.ref), static_cast<uint8_t>(concat.parts),
                static_cast<uint8_t>(concat.part)};
    }
  }
  // The length is known only after the text has been packed, so its place is held by a zero and
  // filled in at the end.
  const size_t udlAt = out.size();
  out.push_back(0);
  out.insert(out.end(), header.begin(), header.end());
  int udl;
  if (coding == Coding::Gsm7) {
    std::vector<uint8_t> septets;
    septets.reserve(2 * (end - begin));
    appendSeptets(&septets, cps.data() + begin, cps.data() + end);
    // The text starts at the septet boundary after the header: fill bits first.
    const size_t headerSeptets = (header.size() * 8 + 6) / 7;
    // A 6-octet header needs 7 * 7 - 48 = 1 fill bit, a 7-octet one 8 * 7 - 56 = 0. A full part
    // then counts 7 + 153 or 8 + 152 septets, 160 both times.
    packSeptets(out, septets, static_cast<unsigned>(headerSeptets * 7 - header.size() * 8));
    udl = static_cast<int>(headerSeptets + septets.size());
  } else if (coding == Coding::Ucs2) {
    const size_t before = out.size();
    appendUtf16(&out, cps.data() + begin, cps.data() + end);
    udl = static_cast<int>(header.size() + (out.size() - before));
  } else {
    out.insert(out.end(), bytes.begin() + begin, bytes.begin() + end);
    udl = static_cast<int>(header.size() + (end - begin));
  }
  out[udlAt] = static_cast<uint8_t>(udl);
  return udl;
}

std::string toHex(const std::vector<uint8_t>& b) {
  std::string s;
  s.reserve(b.size() * 2);
  appendHex(s, b.data(), b.size());
  return s;
}

// An empty number writes the single length octet 0. A number that does not parse returns false
// with nothing appended.
bool appendServiceCentre(std::vector<uint8_t>& out, const std::string& smsc) {
  if (smsc.empty()) {
    out.push_back(0);
    return true;
  }
  int toa;
  std::string digits;
  if (!parseNumber(smsc, &toa, &digits)) return false;
  // This length counts octets, type octet included: 11 digits give 1 + 6 = 7. In the other
  // addresses the length is the number of digits.
  out.push_back(static_cast<uint8_t>(1 + (digits.size() + 1) / 2));
  out.push_back(static_cast<uint8_t>(toa));
  appendBcd(out, digits);
  return true;
}

// Originating address: a number, or up to 11 septets of text.
bool appendSender(std::vector<uint8_t>& out, const std::string& sender) {
  // Whatever parses as a number is sent as one, so a sender of digits alone does not become text.
  int toa;
  std::string digits;
  if (parseNumber(sender, &toa, &digits)) {
    out.push_back(static_cast<uint8_t>(digits.size()));
    out.push_back(static_cast<uint8_t>(toa));
    appendBcd(out, digits);
    return true;
  }
  std::vector<uint32_t> cps;
  std::vector<uint8_t> septets;
  if (sender.empty() || !codePoints(sender, &cps) || !toSeptets(cps, &septets) || septets.size() > 11) return false;
  // Semi-octets that the packed text occupies, rounded up: 7 septets give (49 + 3) / 4 = 13 and 11
  // give 20. addressText() turns them back into 7 and 11.
  out.push_back(static_cast<uint8_t>((septets.size() * 7 + 3) / 4));
  out.push_back(0xD0);
  packSeptets(out, septets, 0);
  return true;
}

// Gives -1 when a character is not a digit or the string ends too soon, so callers test for a
// value below 0.
int twoDigits(const std::string& s, size_t at) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// The inverse of bcd() for 0 to 99: 24 becomes 0x42.
uint8_t swapped(int v) { return static_cast<uint8_t>((v / 10) | ((v % 10) << 4)); }

// "YYYY-MM-DDTHH:MM:SS" and "Z" or an offset of whole quarter hours.
bool appendTimestamp(std::vector<uint8_t>& out, const std::string& iso) {
  // Everything is checked before the first octet is added, so a false result leaves out as it was.
  // The fixed positions rely on the separators tested here.
  if (iso.size() < 20 || iso[4] != '-' || iso[7] != '-' || iso[10] != 'T' || iso[13] != ':' || iso[16] != ':') {
    return false;
  }
  const int century = twoDigits(iso, 0), year = twoDigits(iso, 2), month = twoDigits(iso, 5), day = twoDigits(iso, 8),
            hour = twoDigits(iso, 11), minute = twoDigits(iso, 14), second = twoDigits(iso, 17);
  if (century < 0 || year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return false;
  }
  int quarters = 0;
  bool negative = false;
  // Z keeps the zero offset set above.
  if (iso.size() == 20 && iso[19] == 'Z') {
  } else if (iso.size() == 25 && (iso[19] == '+' || iso[19] == '-') && iso[22] == ':') {
    const int h = twoDigits(iso, 20), m = twoDigits(iso, 23);
    // At most 79 quarters, since the tens digit has three bits and the fourth is the sign. +02:00
    // gives 8 quarters and the octet 0x80.
    if (h < 0 || m < 0 || m % 15 != 0 || h * 4 + m / 15 > 79) return false;
    quarters = h * 4 + m / 15;
    negative = iso[19] == '-' && quarters > 0;
  } else {
    return false;
  }
  // The format has two digits for the year, so the century has to be numeric but is not sent.
  for (int v : {year, month, day, hour, minute, second}) out.push_back(swapped(v));
  out.push_back(static_cast<uint8_t>(swapped(quarters) | (negative ? 0x08 : 0)));
  return true;
}

}  // namespace

// Works on a local Message and moves it to *out at the very end, so a PDU that fails halfway
// leaves the caller's object untouched. out and error may both be null. Octets left over after the
// last field are not examined.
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
    // The length counts octets here, type octet included, so there is no digit count: both halves
    // of each remaining octet are read and the filler of an odd number drops out in bcdDigits().
    m.smsc = addressText(toa, p, smscLength - 1, 2 * static_cast<size_t>(smscLength - 1));
  }

  int first;
  if (!c.byte(&first)) return fail(error, "PDU ends before the first octet");
  // This bit says that the user data begins with a header; it stands in the same place for the
  // three types read below.
  const bool udhi = first & 0x40;
  int v;
  const char* problem = nullptr;
  switch (first & 3) {
    case 0:
      m.type = Type::Deliver;
      if (!readAddress(c, &m.number, &m.numberType)) return fail(error, "PDU ends inside the sender address");
      if (!c.byte(&m.pid) || !c.byte(&v)) return fail(error, "PDU ends before the coding");
      if ((problem = readDcs(v, &m))) return fail(error, problem);
      if (!readTimestamp(c, &m.timestamp)) return fail(error, "PDU ends inside the timestamp");
      if ((problem = readUserData(c, udhi, &m))) return fail(error, problem);
      break;
    case 1: {
      m.type = Type::Submit;
      if (!c.byte(&m.messageRef)) return fail(error, "PDU ends before the message reference");
      if (!readAddress(c, &m.number, &m.numberType)) return fail(error, "PDU ends inside the destination address");
      if (!c.byte(&m.pid) || !c.byte(&v)) return fail(error, "PDU ends before the coding");
      if ((problem = readDcs(v, &m))) return fail(error, problem);
      static const size_t kValidityOctets[4] = {0, 7, 1, 7};  // none, enhanced, relative, absolute
      // Skips the field without keeping it. 0x11 selects entry 2, one octet. With entry 0, take(0)
      // returns a position and not null, so a missing field is no error.
      if (!c.take(kValidityOctets[(first >> 3) & 3])) return fail(error, "PDU ends inside the validity period");
      if ((problem = readUserData(c, udhi, &m))) return fail(error, problem);
      break;
    }
    case 2: {
      m.type = Type::StatusReport;
      m.hasCoding = false;
      if (!c.byte(&m.messageRef)) return fail(error, "PDU ends before the message reference");
      if (!readAddress(c, &m.number, &m.numberType)) return fail(error, "PDU ends inside the recipient address");
      if (!readTimestamp(c, &m.timestamp) || !readTimestamp(c, &m.dischargeTime)) {
        return fail(error, "PDU ends inside a timestamp");
      }
      if (!c.byte(&m.status)) return fail(error, "PDU ends before the status");
      // The word serves as the text unless the report brings user data of its own, which then
      // replaces it in readUserData().
      m.text = statusWord(m.status);
      // Optional fields behind a parameter indicator.  Some modems pad the
      // report with FF octets; an indicator of all ones is taken as that.
      int pi;
      if (!c.byte(&pi) || pi == 0xFF) break;
      int more = pi;
      // The top bit announces another indicator octet. These are read past, since the fields start
      // behind the last one; the loop also ends when the PDU does.
      while ((more & 0x80) && c.byte(&more)) {
      }
      if ((pi & 0x01) && !c.byte(&m.pid)) return fail(error, "PDU ends before the protocol identifier");
      if (pi & 0x02) {
        if (!c.byte(&v)) return fail(error, "PDU ends before the coding");
        if ((problem = readDcs(v, &m))) return fail(error, problem);
      }
      if (pi & 0x04) {
        // User data without a coding field is read in the 7-bit default alphabet.
        if (!(pi & 0x02)) m.coding = Coding::Gsm7;
        if ((problem = readUserData(c, udhi, &m))) return fail(error, problem);
      }
      break;
    }
    default:
      return fail(error, "unknown message type");
  }
  if (out) *out = std::move(m);
  return true;
}

// Counts septets, not characters: "€5" is 2 + 1 = 3. Gives -1 for malformed UTF-8 as well as for a
// character outside both tables.
int gsm7Length(const std::string& utf8) {
  size_t i = 0;
  uint32_t cp;
  int septets = 0;
  while (i < utf8.size()) {
    if (!nextCodePoint(utf8.data(), utf8.size(), &i, &cp)) return -1;
    const int code = gsm7Code(cp);
    if (code < 0) return -1;
    septets += (code & kExtFlag) ? 2 : 1;
  }
  return septets;
}

// Malformed text also lands on Ucs2, and splitText() then returns no parts for it.
Coding chooseCoding(const std::string& utf8) { return gsm7Length(utf8) >= 0 ? Coding::Gsm7 : Coding::Ucs2; }

// Cuts text where encodeSubmit() cuts it, as both use the limits for a one-octet reference. An
// empty result means malformed text or a character the 7-bit alphabet lacks; empty text gives one
// empty part.
std::vector<std::string> splitText(const std::string& utf8, Coding coding) {
  std::vector<std::string> texts;
  if (coding == Coding::EightBit) {
    const Limits l = limitsFor(coding, false);
    if (utf8.size() <= static_cast<size_t>(l.single)) return {utf8};
    // 8-bit data is cut by octets with no regard for characters: 300 octets give 134, 134 and 32.
    for (size_t i = 0; i < utf8.size(); i += l.part) texts.push_back(utf8.substr(i, l.part));
    return texts;
  }
  std::vector<uint32_t> cps;
  if (!codePoints(utf8, &cps)) return texts;
  if (coding == Coding::Gsm7) {
    for (uint32_t cp : cps) {
      if (gsm7Code(cp) < 0) return texts;
    }
  }
  const Limits l = limitsFor(coding, false);
  // Byte offsets of the code points, to cut the UTF-8 text itself.
  std::vector<size_t> offsets;
  offsets.reserve(cps.size() + 1);
  size_t i = 0;
  uint32_t cp;
  while (i < utf8.size()) {
    offsets.push_back(i);
    nextCodePoint(utf8.data(), utf8.size(), &i, &cp);
  }
  // One offset past the last character, because the final range ends at cps.size() and looks it
  // up.
  offsets.push_back(utf8.size());
  for (const auto& r : splitRanges(cps, coding, l.single, l.part)) {
    texts.push_back(utf8.substr(offsets[r.first], offsets[r.second] - offsets[r.first]));
  }
  return texts;
}

// Returns one PDU for each part, or none when the number or the text does not qualify. All parts
// carry the same ref, by which the receiver joins them, so concurrent long messages to one number
// need different values.
std::vector<OutPdu> encodeSubmit(const std::string& number, const std::string& utf8, uint8_t ref) {
  std::vector<OutPdu> pdus;
  int toa;
  std::string digits;
  std::vector<uint32_t> cps;
  if (!parseNumber(number, &toa, &digits) || !codePoints(utf8, &cps)) return pdus;
  std::vector<uint8_t> probe;
  // One character outside the 7-bit tables moves the whole message to UCS-2, and with it the limit
  // from 160 septets to 70 units.
  const Coding coding = toSeptets(cps, &probe) ? Coding::Gsm7 : Coding::Ucs2;
  const Limits l = limitsFor(coding, false);
  const auto ranges = splitRanges(cps, coding, l.single, l.part);
  // The number of parts travels in a single octet.
  if (ranges.size() > 255) return pdus;
  for (size_t k = 0; k < ranges.size(); ++k) {
    Concat concat;
    concat.present = ranges.size() > 1;
    concat.ref = ref, concat.parts = static_cast<int>(ranges.size()), concat.part = static_cast<int>(k + 1);
    // 0x01 marks a submit without a validity period; 0x40 is added when a header precedes the
    // text.
    std::vector<uint8_t> tpdu = {static_cast<uint8_t>(concat.present ? 0x41 : 0x01), 0x00,
                                 static_cast<uint8_t>(digits.size()), static_cast<uint8_t>(toa)};
    appendBcd(tpdu, digits);
    tpdu.push_back(0x00);
    tpdu.push_back(coding == Coding::Gsm7 ? 0x00 : 0x08);
    appendUserData(tpdu, coding, cps, ranges[k].first, ranges[k].second, std::string(), concat);
    OutPdu out;
    out.hex = "00" + toHex(tpdu);
    // The leading "00", an empty service centre address, is not counted. Five 7-bit characters to
    // an 11-digit number give 4 + 6 + 2 + 1 + 5 = 18, while the hex text is 38 digits long.
    out.tpduLength = static_cast<int>(tpdu.size());
    pdus.push_back(std::move(out));
  }
  return pdus;
}

std::vector<std::string> encodeDeliver(const std::string& sender, const std::string& text,
                                       const DeliverOptions& options) {
  std::vector<std::string> pdus;
  // The reference must fit the header chosen, one octet or two, as it would otherwise be cut when
  // written.
  if (options.messageClass < -1 || options.messageClass > 3 || options.concatRef < 0 ||
      options.concatRef > (options.wideRef ? 0xFFFF : 0xFF)) {
    return pdus;
  }
  Coding coding = options.autoCoding ? Coding::Gsm7 : options.coding;
  std::vector<uint32_t> cps;
  if (coding != Coding::EightBit) {
    if (!codePoints(text, &cps)) return pdus;
    std::vector<uint8_t> probe;
    // Text that does not fit the 7-bit alphabet falls back to UCS-2 even when 7-bit coding was
    // asked for by name.
    if (coding == Coding::Gsm7 && !toSeptets(cps, &probe)) coding = Coding::Ucs2;
  }
  std::vector<uint8_t> head;
  if (!appendServiceCentre(head, options.smsc)) return pdus;
  // The first octet comes after a service centre address of varying length, so its position is
  // kept for setting the header bit in the parts.
  const size_t tpduStart = head.size();
  head.push_back(0x04);  // deliver, no more messages waiting
  if (!appendSender(head, sender)) return pdus;
  head.push_back(0x00);
  const int alphabet = coding == Coding::Gsm7 ? 0x00 : coding == Coding::EightBit ? 0x04 : 0x08;
  // Class -1 leaves the class bits out. UCS-2 with class 1 gives 0x08 | 0x10 | 1 = 0x19.
  head.push_back(static_cast<uint8_t>(alphabet | (options.messageClass >= 0 ? 0x10 | options.messageClass : 0)));
  if (!appendTimestamp(head, options.timestamp)) return pdus;

  const Limits l = limitsFor(coding, options.wideRef);
  std::vector<std::pair<size_t, size_t>> ranges;
  if (coding == Coding::EightBit) {
    if (text.size() <= static_cast<size_t>(l.single)) {
      ranges.emplace_back(0, text.size());
    } else {
      for (size_t i = 0; i < text.size(); i += l.part) ranges.emplace_back(i, std::min(text.size(), i + l.part));
    }
  } else {
    ranges = splitRanges(cps, coding, l.single, l.part);
  }
  if (ranges.size() > 255) return pdus;
  for (size_t k = 0; k < ranges.size(); ++k) {
    Concat concat;
    concat.present = ranges.size() > 1;
    concat.wideRef = options.wideRef;
    concat.ref = options.concatRef, concat.parts = static_cast<int>(ranges.size()),
    concat.part = static_cast<int>(k + 1);
    // The parts differ only in the header bit and the user data, so each starts from a copy of the
    // common head.
    std::vector<uint8_t> pdu(head);
    if (concat.present) pdu[tpduStart] |= 0x40;
    appendUserData(pdu, coding, cps, ranges[k].first, ranges[k].second, text, concat);
    pdus.push_back(toHex(pdu));
  }
  return pdus;
}

// Returns an empty string when a value does not fit its octet or a number does not parse. The
// optional fields and their indicator are left out, which decode() accepts as the end of the
// report.
std::string encodeStatusReport(const std::string& recipient, int ref, int status, const std::string& smsc) {
  int toa;
  std::string digits;
  std::vector<uint8_t> pdu;
  if (ref < 0 || ref > 255 || status < 0 || status > 255 || !parseNumber(recipient, &toa, &digits) ||
      !appendServiceCentre(pdu, smsc)) {
    return std::string();
  }
  pdu.push_back(0x06);  // status report, no more messages waiting
  pdu.push_back(static_cast<uint8_t>(ref));
  pdu.push_back(static_cast<uint8_t>(digits.size()));
  pdu.push_back(static_cast<uint8_t>(toa));
  appendBcd(pdu, digits);
  // The default timestamp is used for both times, so the same arguments give the same PDU.
  const std::string when = DeliverOptions().timestamp;
  appendTimestamp(pdu, when);  // service centre time stamp
  appendTimestamp(pdu, when);  // discharge time
  pdu.push_back(static_cast<uint8_t>(status));
  return toHex(pdu);
}

bool validUtf8(const std::string& s) {
  size_t i = 0;
  uint32_t cp;
  while (i < s.size()) {
    if (!nextCodePoint(s.data(), s.size(), &i, &cp)) return false;
  }
  return true;
}

// Length of the longest prefix within maxBytes that does not end inside a character. For 61 E2 82
// AC and a limit of 3, the scan back from the cut meets 82, then E2, which needs 3 octets but has
// 2, so the result is 1. With a limit of 4 the sequence is complete and all 4 stay.
size_t utf8Prefix(const char* s, size_t len, size_t maxBytes) {
  const size_t cut = len < maxBytes ? len : maxBytes;
  // The last lead octet before the cut, within the longest sequence's reach.
  for (size_t back = 1; back <= 4 && back <= cut; ++back) {
    const unsigned char b = static_cast<unsigned char>(s[cut - back]);
    if ((b & 0xC0) == 0x80) continue;
    // An octet that cannot lead a sequence counts as one long, so it stays in the prefix.
    const size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    return n > back ? cut - back : cut;
  }
  // Reached for an empty prefix, or when only continuation octets were found; the cut is then left
  // where it was.
  return cut;
}

}  // namespace smspdu
