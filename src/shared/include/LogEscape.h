// Text from outside the daemon (an SMS sender or text, a modem's line, a
// string of the object server) as it may stand in a log line: printable
// ASCII and well-formed UTF-8 stay, a backslash doubles, line breaks and
// tabs become \n \r \t, and every other byte that does not print becomes
// \xHH.  Nobody can then write a line of their own into the log, move the
// cursor of a terminal that shows it, or cut a line short with a NUL.
#pragma once

#include <cstddef>
#include <string>

inline std::string logEscape(const char* s, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n);
  auto hex = [&out](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c >= 0xC2 && c <= 0xF4) {
      // A whole UTF-8 sequence prints; C1 controls (U+0080..U+009F) and
      // the line and paragraph separators do not count as printable.
      const size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      bool ok = i + len <= n;
      for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      if (ok && len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) ok = false;
      if (ok && len == 3) {
        const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) ok = false;
        if (c == 0xE2 && c1 == 0x80 && (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) ok = false;
      }
      if (ok && len == 4) {
        const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
        if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) ok = false;
      }
      if (ok) {
        out.append(s + i, len);
        i += len;
        continue;
      }
      hex(c);
    } else {
      hex(c);
    }
    ++i;
  }
  return out;
}

inline std::string logEscape(const std::string& s) { return logEscape(s.data(), s.size()); }
inline std::string logEscape(const char* s) { return s != nullptr ? logEscape(s, std::char_traits<char>::length(s)) : ""; }
