/*
 * Sorts the modem's reply lines into notices, unsolicited lines and final results, maps error
 * codes to words and back, and checks or splits the texts around them. Lines come in as
 * NUL-terminated bytes and are only read. Final results are matched through trimmedLength(), so
 * blanks at the end do not matter there; the other line tests compare the bytes as they came.
 * Nothing is kept between calls but constant tables, so the functions can be called in any order.
 */
#include "AtReply.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace atreply {

// The comparison stops at the line's terminator, so a line shorter than the prefix is simply no
// match and is not read past its end.
bool startsWith(const unsigned char* line, const char* prefix) {
  return std::strncmp(reinterpret_cast<const char*>(line), prefix, std::strlen(prefix)) == 0;
}

// Each of these prefixes is also in the table of isUnsolicited(), so a notice counts as
// unsolicited too; a prefix added here needs adding there to keep that so.
bool isNotice(const unsigned char* line) {
  return startsWith(line, "+CMTI: ") || startsWith(line, "+CDSI: ") || startsWith(line, "+CUSD: ");
}

bool isUnsolicited(const unsigned char* line) {
  // Compared in full and untrimmed: "RING" matches, "RING " does not.
  static const char* const kWhole[] = {"RING", "NO CARRIER", "BUSY", "NO ANSWER", "RDY", "Call Ready", "SMS Ready",
                                       "^SYSSTART", "NORMAL POWER DOWN", "UNDER-VOLTAGE WARNNING", "PB DONE"};
  // The colon and space belong to the match: "+CMT: " does not cover "+CMTI: ", so each has its
  // own entry.
  static const char* const kPrefix[] = {"+CRING: ", "+CLIP: ", "+CREG: ", "+CGREG: ", "+CEREG: ", "+CIEV: ",
                                        "+CPIN: ", "+CFUN: ", "+CMT: ", "+CDS: ", "+CDSI: ", "+CBM: ",
                                        "+CMTI: ", "+CUSD: ", "+CCWA: ", "+CSSU: ", "+CSSI: "};
  for (const char* w : kWhole) {
    if (std::strcmp(text(line), w) == 0) return true;
  }
  for (const char* p : kPrefix) {
    if (startsWith(line, p)) return true;
  }
  return false;
}

size_t trimmedLength(const unsigned char* line) {
  size_t n = std::strlen(text(line));
  while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r')) --n;
  return n;
}

namespace {

bool isWhole(const unsigned char* line, const char* word) {
  const size_t n = std::strlen(word);
  // Equal lengths are checked first, so memcmp() stays inside the line: "OK \r" trims to 2 and
  // matches, "OKAY" has 4 and does not.
  return trimmedLength(line) == n && std::memcmp(line, word, n) == 0;
}

}  // namespace

bool isFinalOk(const unsigned char* line) { return isWhole(line, "OK"); }

bool isFinalError(const unsigned char* line) {
  if (isWhole(line, "ERROR")) return true;
  // Both prefixes are 12 characters long. Alone, one trims to 11 because its last space goes;
  // "+CME ERROR: 3" has 13 and passes.
  return (startsWith(line, "+CME ERROR: ") || startsWith(line, "+CMS ERROR: ")) && trimmedLength(line) > 12;
}

namespace {

struct ErrorText {
  int code;
  const char* meaning;
};
// The meanings of the numeric errors that matter to an SMS modem.
const ErrorText kCmeErrors[] = {{3, "operation not allowed"},  {4, "operation not supported"},
                                {10, "SIM not inserted"},       {11, "SIM PIN required"},
                                {12, "SIM PUK required"},       {13, "SIM failure"},
                                {14, "SIM busy"},               {15, "SIM wrong"},
                                {16, "incorrect password"},     {17, "SIM PIN2 required"},
                                {18, "SIM PUK2 required"},      {20, "memory full"},
                                {21, "invalid index"},          {22, "not found"},
                                {30, "no network service"},     {31, "network timeout"},
                                {100, "unknown"}};
const ErrorText kCmsErrors[] = {{300, "ME failure"},
                                {302, "operation not allowed"},
                                {303, "operation not supported"},
                                {304, "invalid PDU mode parameter"},
                                {305, "invalid text mode parameter"},
                                {310, "SIM not inserted"},
                                {311, "SIM PIN required"},
                                {313, "SIM failure"},
                                {314, "SIM busy"},
                                {316, "SIM PUK required"},
                                {320, "memory failure"},
                                {321, "invalid memory index"},
                                {322, "memory full"},
                                {330, "SMSC address unknown"},
                                {331, "no network service"},
                                {332, "network timeout"},
                                {500, "unknown error"}};

template <size_t N>
const char* meaningOf(const ErrorText (&table)[N], int code) {
  for (const ErrorText& e : table) {
    if (e.code == code) return e.meaning;
  }
  return "no meaning known";
}

// The first match wins, so a meaning should stand only once in a table for its code to come back.
template <size_t N>
int codeOf(const ErrorText (&table)[N], const char* meaning) {
  for (const ErrorText& e : table) {
    if (strcasecmp(e.meaning, meaning) == 0) return e.code;
  }
  return -1;
}

}  // namespace

const char* errorMeaning(bool cms, int code) { return cms ? meaningOf(kCmsErrors, code) : meaningOf(kCmeErrors, code); }

// The caller must pick the right table, since both share some texts: "SIM busy" is 14 in one and
// 314 in the other.
int errorCodeOf(bool cms, const char* meaning) { return cms ? codeOf(kCmsErrors, meaning) : codeOf(kCmeErrors, meaning); }

bool formatText(char* field, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(field, size, fmt, ap);
  va_end(ap);
  // vsnprintf() returns the length the whole text needs without its terminator, so 8 characters in
  // a field of 8 are already too many. The cut text is cleared so that no partial command remains;
  // `size` must be at least 1.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    field[0] = '\0';
    return false;
  }
  return true;
}

bool allDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// An odd number of digits passes here, unlike in CmdHandler's own isHexLine(), so the two are not
// interchangeable.
bool isHexLine(const unsigned char* line) {
  if (*line == '\0') return false;
  for (; *line != '\0'; ++line) {
    if (!std::isxdigit(*line)) return false;
  }
  return true;
}

int smallNumber(const char* s) {
  while (*s == ' ') ++s;
  int v = 0;
  int digits = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    // Five digits keep the value at 99999 or less, so it cannot overflow. Leading zeros count as
    // digits: "000012" gives -1.
    if (++digits > 5) return -1;
    v = v * 10 + (*s - '0');
  }
  // Whatever follows the digits spoils the number: " 42" gives 42, "42 " gives -1.
  return digits > 0 && *s == '\0' ? v : -1;
}

}  // namespace atreply

// Empty parameters keep their place: "a,,b" split at ',' gives "a", "" and "b", count 3, and an
// empty text gives one empty entry. Quotes have no meaning here, so a separator between them
// splits as well.
int findParameters(unsigned char* text, char sep, int* count, char (*out)[256], int capacity) {
  const char* s = reinterpret_cast<const char*>(text);
  size_t len = std::strlen(s);
  size_t start = 0;
  int n = 0;
  for (;;) {
    const void* hit = std::memchr(s + start, sep, len - start);
    size_t end = hit != nullptr ? static_cast<size_t>(static_cast<const char*>(hit) - s) : len;
    // Once `out` is full the scan runs on to the end of the text, but nothing more is stored or
    // counted.
    if (n < capacity) {
      size_t width = end - start;
      if (width > 255) width = 255;
      std::memcpy(out[n], s + start, width);
      out[n][width] = '\0';
      ++n;
    }
    if (hit == nullptr) break;
    // After a separator at the very end, start equals len: the next search covers no bytes, adds
    // one last empty entry and ends the loop.
    start = end + 1;
  }
  *count = n;
  return 0;
}
