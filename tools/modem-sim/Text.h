// Text helpers of modem-sim: the printable form of outside bytes for report
// lines, the escapes an operator types in message texts, and the character
// sets a modem speaks on its line (UTF-16 as hexadecimal, plain hexadecimal).
#pragma once

#include <cstdint>
#include <string>

namespace modemsim {

// Printable form of outside bytes for a report line: printable ASCII and
// well-formed UTF-8 beyond it kept as they are, backslash doubled, control
// characters and bytes that are no UTF-8 as \xHH.  A report is always one line.
std::string escape(const std::string& bytes);

// The escapes of an operator's text: \n \r \t \\, \xHH (one byte) and
// \u{X...} (a code point as UTF-8).  False, with `error` set, for an unknown
// or malformed escape.
bool unescape(const std::string& text, std::string& out, std::string& error);

// Upper-case hexadecimal of bytes, and back (false for odd or non-hex digits).
std::string toHex(const std::string& bytes);
bool fromHex(const std::string& hex, std::string& bytes);

// UTF-8 as the hexadecimal of its UTF-16 big-endian units (the "UCS2"
// character set of AT+CSCS), and back.  False for a text that is no UTF-8,
// or for hex that is no whole, well-formed UTF-16.
bool utf8ToUcs2Hex(const std::string& utf8, std::string& hex);
bool ucs2HexToUtf8(const std::string& hex, std::string& utf8);

// A time stamp in ISO 8601 with its offset ("2026-12-18T12:00:00+01:00") in
// the form text mode shows it: "26/12/18,12:00:00+04" (zone in quarter hours).
// Empty when `iso` is not of that form.
std::string textModeStamp(const std::string& iso);

// The local time now in ISO 8601 with its offset, whole seconds.
std::string isoNow();
// The same for `t`.
std::string isoAt(long long t);

}  // namespace modemsim
