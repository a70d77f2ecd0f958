// The GSM 7-bit default alphabet, UTF-8 and hexadecimal digits: what the
// PDU decoder and encoder share.  Internal to the codec; the daemon includes
// SmsPdu.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace smspdu {
namespace detail {

// GSM 7-bit default alphabet: septet -> code point.  kEsc is the escape to
// the extension table and stands for no character itself.
extern const uint16_t kGsmDefault[128];
constexpr uint8_t kEsc = 0x1B;

// Code point -> septet (0..127), kExtFlag | extension code, or -1.
constexpr int kExtFlag = 0x100;
int gsm7Code(uint32_t cp);
// Extension code -> code point, or -1 when the table lacks it.
int gsm7Extension(uint8_t code);

// What a character that cannot be shown, or U+0000, becomes.
constexpr uint32_t kReplacement = 0xFFFD;

void appendUtf8(std::string& s, uint32_t cp);
// Reads the character at s[*i] and moves past it; false on a malformed,
// overlong, surrogate or out-of-range sequence.
bool nextCodePoint(const char* s, size_t len, size_t* i, uint32_t* cp);
// All characters of `s`; false when it is not valid UTF-8.
bool codePoints(const std::string& s, std::vector<uint32_t>* out);

// Upper-case hexadecimal digits of `n` octets, appended.
void appendHex(std::string& s, const uint8_t* p, size_t n);
// A hexadecimal digit's value, or -1.
int hexValue(char c);

}  // namespace detail
}  // namespace smspdu
