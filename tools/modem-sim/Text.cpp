/*
 * Converts text between raw bytes, typed escapes, hexadecimal, UTF-8 and UTF-16, and turns times
 * into the stamps a modem shows. One strict decoder, utf8At, serves both escape and utf8ToUcs2Hex,
 * and one encoder, appendUtf8, serves unescape and ucs2HexToUtf8, so both directions agree on what
 * a character is. The converters that can fail return false at the first bad input and may leave
 * their output partly filled. isoAt writes the 25-character form that textModeStamp accepts.
 */
#include "Text.h"

#include <cstdio>
#include <ctime>

namespace modemsim {

namespace {

// The code point of the UTF-8 sequence at s[i] and its length, or 0 when the
// bytes there are no well-formed sequence (overlong forms and surrogates
// included).
size_t utf8At(const std::string& s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    // The lead byte gives the length and the top bits; min is the smallest code point that needs
    // this length. C0 80 would decode to 0, below 0x80, and is refused as overlong.
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Has to come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = cp << 6 | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Does not check cp: callers must keep out surrogates and values above 0x10FFFF. U+00E9 becomes C3
// A9, from 0xE9 >> 6 = 3 and 0xE9 & 0x3F = 0x29.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendHexByte(std::string& out, unsigned char b) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += kDigits[b >> 4];
  out += kDigits[b & 15];
}

}  // namespace

std::string escape(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Backslash is itself printable, so it must be caught before the next test; left single, a
    // typed \x41 would look like an escaped byte.
    if (c == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    // ASCII control characters skip the decoder and keep n at 0, otherwise it would accept them as
    // valid one-byte sequences.
    size_t n = c >= 0x80 ? utf8At(bytes, i, cp) : 0;
    // C1 controls and the line and paragraph separators would break the line
    // for some readers as surely as a newline does.
    if (n > 0 && cp >= 0xA0 && cp != 0x2028 && cp != 0x2029) {
      out.append(bytes, i, n);
      i += n;
      continue;
    }
    // Only one byte is escaped before decoding starts afresh, so good text after a bad byte
    // survives: E2 41 comes out as \xe2A.
    char buf[8];
    snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
    ++i;
  }
  return out;
}

bool unescape(const std::string& text, std::string& out, std::string& error) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i >= text.size()) {
      error = "a backslash ends the text";
      return false;
    }
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        // A digit past the end counts as -1, the same as a character that is no hex digit, so a
        // cut-off \x4 is refused without reading beyond the text.
        int hi = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          error = "\\x takes two hex digits";
          return false;
        }
        out += static_cast<char>(hi << 4 | lo);
        // Skips the two digits; the loop's own ++i then moves on from the last of them.
        i += 2;
        break;
      }
      case 'u': {
        size_t close = text.find('}', i);
        // Here i is at the u, so the digits run from i + 2 up to close. The test for a missing
        // brace must precede the subtraction. At most six digits means 24 bits, so cp cannot
        // overflow.
        if (i + 1 >= text.size() || text[i + 1] != '{' || close == std::string::npos || close == i + 2 ||
            close - i - 2 > 6) {
          error = "\\u takes {1 to 6 hex digits}";
          return false;
        }
        uint32_t cp = 0;
        for (size_t k = i + 2; k < close; ++k) {
          int d = hexDigit(text[k]);
          if (d < 0) {
            error = "\\u takes {1 to 6 hex digits}";
            return false;
          }
          cp = cp << 4 | static_cast<uint32_t>(d);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          error = "\\u{...} is no Unicode scalar value";
          return false;
        }
        appendUtf8(out, cp);
        i = close;
        break;
      }
      default:
        error = std::string("unknown escape \\") + text[i];
        return false;
    }
  }
  return true;
}

std::string toHex(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) appendHexByte(out, c);
  return out;
}

// Takes digits of either case. An odd length returns before bytes is cleared, so its old content
// is still there after that failure.
bool fromHex(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2) return false;
  bytes.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

bool utf8ToUcs2Hex(const std::string& utf8, std::string& hex) {
  hex.clear();
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = 0;
    size_t n = utf8At(utf8, i, cp);
    if (n == 0) return false;
    i += n;
    auto unit = [&](uint32_t u) {
      appendHexByte(hex, static_cast<unsigned char>(u >> 8));
      appendHexByte(hex, static_cast<unsigned char>(u & 0xFF));
    };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // Beyond 0xFFFF a character takes two units of ten bits each: U+1F600 less 0x10000 is
      // 0xF600, giving D83D and DE00.
      unit(0xD800 | cp >> 10);
      unit(0xDC00 | (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return true;
}

bool ucs2HexToUtf8(const std::string& hex, std::string& utf8) {
  std::string bytes;
  // A unit is four hex digits, so "0041" passes while "00" decodes as hex but is refused here.
  if (!fromHex(hex, bytes) || bytes.size() % 2) return false;
  utf8.clear();
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t u = static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // i + 3 is the last byte of the low half; a high half at the end of the text has no partner
      // and is refused.
      if (i + 3 >= bytes.size()) return false;
      uint32_t lo = static_cast<unsigned char>(bytes[i + 2]) << 8 | static_cast<unsigned char>(bytes[i + 3]);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      // Undoes the split: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step below
      // skips the low half, which would be refused if met alone.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
    appendUtf8(utf8, u);
  }
  return true;
}

std::string textModeStamp(const std::string& iso) {
  int y, mo, d, h, mi, s, zh, zm;
  char sign;
  // Both tests are needed: the length fixes the overall form, and sscanf alone would accept
  // shorter numbers, since %2d sets only a maximum width.
  if (iso.size() != 25 ||
      sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &y, &mo, &d, &h, &mi, &s, &sign, &zh, &zm) != 9 ||
      (sign != '+' && sign != '-')) {
    return "";
  }
  // The sign is kept apart, so this works on the size alone: 03:30 is 210 minutes, or 14 quarters.
  // Minutes short of a quarter are dropped.
  int quarters = (zh * 60 + zm) / 15;
  char buf[32];
  snprintf(buf, sizeof buf, "%02d/%02d/%02d,%02d:%02d:%02d%c%02d", y % 100, mo, d, h, mi, s, sign, quarters % 100);
  return buf;
}

std::string isoNow() { return isoAt(static_cast<long long>(time(nullptr))); }

std::string isoAt(long long t) {
  time_t now = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&now, &tm);
  // tm_gmtoff is in seconds east of UTC; the remainder keeps the offset under a day, so its hours
  // fit two digits.
  int off = static_cast<int>(tm.tm_gmtoff / 60) % (24 * 60);
  // The sign is taken before off is made positive, or hours and minutes would each carry a minus:
  // -210 prints as -03:30.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", (tm.tm_year + 1900) % 10000, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

}  // namespace modemsim
