// Reading the modem's reply lines and writing command texts: the helpers
// that every AT command class shares.  Pure functions of their arguments.
#pragma once

#include <cstddef>

namespace atreply {

bool startsWith(const unsigned char* line, const char* prefix);
inline const char* text(const unsigned char* line) { return reinterpret_cast<const char*>(line); }

// The notices the base handler turns into modem events (new message,
// stored status report, USSD answer).
bool isNotice(const unsigned char* line);
// Lines a modem sends on its own, wherever they fall: never data of the
// current command (unless it asked for that very line, see
// Command::ownsLine()).
bool isUnsolicited(const unsigned char* line);

// The length of `line` without the spaces, tabs and CRs that end it: what
// final results are matched on.
size_t trimmedLength(const unsigned char* line);

// Final results, as whole lines (trailing blanks aside): "OK"; "ERROR";
// "+CME ERROR: " or "+CMS ERROR: " and a code or, from a modem in verbose
// mode (AT+CMEE=2), a text.  A line that merely begins like one ("OKAY",
// "ERRATA", "+CME ERROR: " alone) is none: it ends no command.
bool isFinalOk(const unsigned char* line);
bool isFinalError(const unsigned char* line);

// What a numeric "+CME ERROR" (cms false) or "+CMS ERROR" code means.
const char* errorMeaning(bool cms, int code);
// The code whose meaning is `text`, letter case aside (a verbose error),
// or -1 for a text of no known code.
int errorCodeOf(bool cms, const char* text);

// Formats an AT text into its field; false (field left empty) when it
// would not fit, which the argument checks before it rule out.
__attribute__((format(printf, 3, 4))) bool formatText(char* field, size_t size, const char* fmt, ...);
// A non-empty string of decimal digits.
bool allDigits(const char* s);

// A line of hexadecimal digits only (a listed PDU).
bool isHexLine(const unsigned char* line);
// A whole decimal number of at most 5 digits after leading spaces, or -1.
int smallNumber(const char* s);

}  // namespace atreply

// Splits `text` at every `sep` into `out`, one NUL-terminated entry per
// parameter, at most `capacity` entries of at most 255 characters; further
// parameters are dropped.  Stores the number of entries filled through
// `count` (at least 1 when capacity is at least 1) and returns 0.
int findParameters(unsigned char* text, char sep, int* count, char (*out)[256], int capacity);
