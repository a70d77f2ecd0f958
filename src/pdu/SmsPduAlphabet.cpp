// GSM 7-bit alphabet, UTF-8 and hexadecimal digits of the PDU codec, and
// the text checks that SmsPdu.h offers.
#include "SmsPdu.h"
#include "SmsPduAlphabet.h"

namespace smspdu {
namespace detail {

// Indexed by septet. Entry 0x1B, the escape, holds a space rather than a hole, so a decoder that
// falls back to this table after two escapes in a row shows a space.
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


namespace {

struct ExtChar {
  uint8_t code;
  uint16_t cp;
};
const ExtChar kGsmExtension[] = {
    {0x0A, 0x000C}, {0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'},
    {0x3C, '['},    {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'}, {0x65, 0x20AC},
};

// Code point -> septet, for every character of both tables below U+0400
// (all but the euro sign).
struct Gsm7Reverse {
  // Wide enough for -1 and for the extension flag 0x100 together with a septet; a uint8_t could
  // hold neither.
  int16_t code[0x400];
  Gsm7Reverse() {
    for (int16_t& c : code) c = -1;
    for (int i = 0; i < 128; ++i) {
      // Septet 0x1B shares U+0020 with septet 0x20. Leaving it out means that a space can never be
      // encoded as the escape, whatever order the table is filled in.
      if (i != kEsc) code[kGsmDefault[i]] = static_cast<int16_t>(i);
    }
    for (const ExtChar& e : kGsmExtension) {
      // The euro sign, U+20AC, would be written past the end of the array; gsm7Code() answers for
      // it separately.
      if (e.cp < 0x400) code[e.cp] = static_cast<int16_t>(kExtFlag | e.code);
    }
  }
};

}  // namespace

int gsm7Code(uint32_t cp) {
  // Built on the first call; the language makes that initialisation happen once even when threads
  // race for it.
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

void appendUtf8(std::string& s, uint32_t cp) {
  // A NUL inside the text would end it early for anything that reads it as a C string.
  if (cp == 0) cp = kReplacement;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: its top 4 bits, then two groups of 6.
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
  // Reads without a bounds check, so the caller must ensure *i < len. On failure *i and *cp stay
  // as they were.
  const unsigned char b0 = static_cast<unsigned char>(s[*i]);
  if (b0 < 0x80) {
    *cp = b0;
    ++*i;
    return true;
  }
  size_t n;
  uint32_t c, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation octet (80 to BF) or F8 to FF cannot start a character.
    return false;
  }
  // Written as a subtraction, which cannot wrap because *i is below len.
  if (len - *i < n) return false;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char b = static_cast<unsigned char>(s[*i + k]);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: C0 80 decodes to 0, below the 0x80 that two octets must reach.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  *cp = c;
  *i += n;
  return true;
}

// On failure `out` keeps the characters that came before the malformed one.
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

}  // namespace detail

using namespace detail;

// Counts septets, not characters: "A€" gives 3, since the euro sign needs an escape. Empty text
// gives 0; -1 stands both for malformed UTF-8 and for a character outside the alphabet.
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

// Malformed UTF-8 also ends up as Ucs2 here, so the answer says nothing about validity.
Coding chooseCoding(const std::string& utf8) { return gsm7Length(utf8) >= 0 ? Coding::Gsm7 : Coding::Ucs2; }

bool validUtf8(const std::string& s) {
  size_t i = 0;
  uint32_t cp;
  while (i < s.size()) {
    if (!nextCodePoint(s.data(), s.size(), &i, &cp)) return false;
  }
  return true;
}

size_t utf8Prefix(const char* s, size_t len, size_t maxBytes) {
  // Shortens the cut only when it would split a character. "a€" is 61 E2 82 AC; with maxBytes 3
  // the scan steps back over 82, finds E2, which needs 3 octets but has 2, and returns 1.
  const size_t cut = len < maxBytes ? len : maxBytes;
  // The last lead octet before the cut, within the longest sequence's reach.
  for (size_t back = 1; back <= 4 && back <= cut; ++back) {
    const unsigned char b = static_cast<unsigned char>(s[cut - back]);
    if ((b & 0xC0) == 0x80) continue;
    const size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    return n > back ? cut - back : cut;
  }
  // Reached when the cut is 0 or only continuation octets precede it within reach; there is no
  // character start to protect then.
  return cut;
}

}  // namespace smspdu
