// What the parts of modem-sim's modem share to read a command and shape
// its answer: result lines, the parameter readers of one command, the
// network's names, and how a stored message is described.
#pragma once

#include <string>
#include <vector>

#include "Text.h"

namespace modemsim {
namespace at {

inline std::string line(const std::string& text) { return "\r\n" + text + "\r\n"; }
const std::string kOk = line("OK");
const std::string kError = line("ERROR");
const std::string kPromptBytes = "\r\n> ";
inline std::string cms(int n) { return line("+CMS ERROR: " + std::to_string(n)); }

// The network the modem is on, as AT+COPS names it.
const char* const kOperatorName = "SimNet";
const char* const kOperatorCode = "00101";

// TPDU octets of a stored PDU: all octets less the service-centre prefix.
// Stored PDUs may be anything the operator typed, so nothing is assumed.
inline int tpduLength(const std::string& hex) {
  std::string first;
  int smsc = hex.size() >= 2 && fromHex(hex.substr(0, 2), first) ? static_cast<unsigned char>(first[0]) : 0;
  int n = static_cast<int>(hex.size() / 2) - 1 - smsc;
  return n < 0 ? 0 : n;
}

// A stored message's <stat> as text mode writes it.
inline const char* statWord(int stat) {
  static const char* const kWords[] = {"REC UNREAD", "REC READ", "STO UNSENT", "STO SENT"};
  return stat >= 0 && stat <= 3 ? kWords[stat] : "REC UNREAD";
}

struct Arg {
  std::string value;
  bool quoted = false;
};

// Splits a parameter list at the commas outside quotes.  False when a
// parameter is malformed (a quote that does not enclose the whole of it).
inline bool splitArgs(const std::string& s, std::vector<Arg>& args) {
  size_t start = 0;
  for (;;) {
    size_t end = start;
    bool quoted = false;
    while (end < s.size() && (quoted || s[end] != ',')) {
      if (s[end] == '"') quoted = !quoted;
      ++end;
    }
    std::string piece = s.substr(start, end - start);
    Arg a;
    if (piece.size() >= 2 && piece.front() == '"' && piece.back() == '"') {
      a.value = piece.substr(1, piece.size() - 2);
      a.quoted = true;
      if (a.value.find('"') != std::string::npos) return false;
    } else if (piece.find('"') != std::string::npos) {
      return false;
    } else {
      a.value = piece;
    }
    args.push_back(a);
    if (end >= s.size()) return true;
    start = end + 1;
  }
}

// A non-negative decimal number of at most nine digits, or -1.
inline long number(const std::string& s) {
  if (s.empty() || s.size() > 9) return -1;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

inline bool digits(const std::string& s, size_t min, size_t max) {
  return s.size() >= min && s.size() <= max && number(s) >= 0;
}

// Unquoted numbers no larger than `max`; an empty parameter is -1 (keep).
// False for anything else or more parameters than `out` has room for.
inline bool numbers(const std::string& args, std::vector<long>& out, size_t maxCount, long max) {
  std::vector<Arg> a;
  if (!splitArgs(args, a) || a.size() > maxCount) return false;
  for (const Arg& x : a) {
    if (x.quoted) return false;
    long v = x.value.empty() ? -1 : number(x.value);
    if ((!x.value.empty() && v < 0) || v > max) return false;
    out.push_back(v);
  }
  return true;
}

inline bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
inline bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}


// An answer in V.250's numeric form (ATV0): no line before a response, a
// result code as its number and a CR, information text as it is with its
// CR LF.  Raw lines (a PDU after its header) and the SMS prompt stay.
inline std::string numericForm(const std::string& s) {
  static const char* const kCodes[][2] = {{"OK", "0"},    {"CONNECT", "1"},     {"RING", "2"}, {"NO CARRIER", "3"},
                                          {"ERROR", "4"}, {"NO DIALTONE", "6"}, {"BUSY", "7"}, {"NO ANSWER", "8"}};
  auto shapedLine = [](const std::string& text) {
    for (const auto& c : kCodes) {
      if (text == c[0]) return std::string(c[1]) + "\r";
    }
    if (text.compare(0, 11, "+CME ERROR:") == 0 || text.compare(0, 11, "+CMS ERROR:") == 0) return text + "\r";
    return text + "\r\n";
  };
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const bool headed = s.compare(i, 2, "\r\n") == 0;
    const size_t from = headed ? i + 2 : i;
    const size_t end = s.find("\r\n", from);
    if (end == std::string::npos) {
      out += s.substr(from);  // the prompt's "> ", or bytes of no line
      break;
    }
    out += headed ? shapedLine(s.substr(from, end - from)) : s.substr(from, end + 2 - from);
    i = end + 2;
  }
  return out;
}

}  // namespace at
}  // namespace modemsim
