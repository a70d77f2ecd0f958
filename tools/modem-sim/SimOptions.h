// modem-sim's command line: the options that set up the modem, their
// checks and the help text; and the readers of numbers and texts that the
// operator's lines on standard input share with it.
#pragma once

#include <algorithm>
#include <string>

#include "SimModem.h"

namespace modemsim {

// The longest delay an option or an operator's command sets, in milliseconds.
const long kMaxDelayMs = 600000;

inline bool allDigits(const std::string& s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

inline bool printableText(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20; });
}

// A whole non-negative number no larger than max, or -1.
inline long parseCount(const std::string& s, long max) {
  if (!allDigits(s, 1, 9)) return -1;
  long v = std::stol(s);
  return v <= max ? v : -1;
}

// Reads the command line into `options` and `link` (--link's path, or
// empty).  -1 when the simulator is to run; else the exit code, with the
// help or the reason already printed: 0 for --help, 2 for a bad option.
int parseCommandLine(int argc, char** argv, Options& options, std::string& link);

}  // namespace modemsim
