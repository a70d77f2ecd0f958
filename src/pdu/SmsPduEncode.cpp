// Encoding of SMS-SUBMIT for the modem, and of SMS-DELIVER and
// SMS-STATUS-REPORT for simulators; cutting long texts into parts.
#include <algorithm>

#include "SmsPdu.h"
#include "SmsPduAlphabet.h"

namespace smspdu {
namespace {

using namespace detail;

// Accepts 1 to 20 decimal digits after an optional '+', which selects type 0x91 (international)
// instead of 0x81. `digits` is overwritten even on failure, `toa` only on success. appendSender()
// relies on a plain false to try the input as text.
bool parseNumber(const std::string& number, int* toa, std::string* digits) {
  const bool plus = !number.empty() && number[0] == '+';
  *digits = number.substr(plus ? 1 : 0);
  if (digits->empty() || digits->size() > 20) return false;
  for (char ch : *digits) {
    if (ch < '0' || ch > '9') return false;
  }
  *toa = plus ? 0x91 : 0x81;
  return true;
}

// Two digits an octet, the first in the low nibble; an odd count is filled up with F. "12345"
// becomes 21 43 F5. The digits must have passed parseNumber().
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
  // The new octets must start as zero because the septets are OR-ed in; the fill bits and the
  // spare bits at the end stay zero for the same reason.
  out.resize(base + (bits + 7) / 8, 0);
  size_t bit = fillBits;
  for (uint8_t s : septets) {
    const size_t at = base + bit / 8;
    const unsigned shift = bit % 8;
    // Septets 68 69 ("hi") give E8 34: the lowest bit of 69 lands in the top bit of the first
    // octet, its other six in the second.
    out[at] |= static_cast<uint8_t>(s << shift);
    // With a shift of 0 or 1 the septet fits into the current octet. The test also prevents a
    // write past the end: the last of eight septets starts at bit 49, shift 1, and finishes the
    // seventh and last octet.
    if (shift > 1) out[at + 1] |= static_cast<uint8_t>(s >> (8 - shift));
    bit += 7;
  }
}

// Septets of the characters [b, e), appended; false at one outside both tables.
bool appendSeptets(std::vector<uint8_t>* out, const uint32_t* b, const uint32_t* e) {
  for (; b != e; ++b) {
    const int code = gsm7Code(*b);
    // Septets already appended stay in `out`, so a caller that goes on after false must not use
    // them.
    if (code < 0) return false;
    // An extension character takes two septets: the euro sign becomes 1B 65.
    if (code & kExtFlag) out->push_back(kEsc);
    out->push_back(static_cast<uint8_t>(code & 0x7F));
  }
  return true;
}

bool toSeptets(const std::vector<uint32_t>& cps, std::vector<uint8_t>* out) {
  // A false result is how encodeSubmit() and encodeDeliver() learn that the text needs UCS-2.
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
      // Above U+FFFF a surrogate pair is needed: U+1F600 leaves v = F600 and gives D83D DE00.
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
  // For Gsm7 the caller must have checked that both tables cover the character: gsm7Code() returns
  // -1 otherwise, which has the flag bit set and would count as 2.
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
  // Empty text takes this way too and yields one empty range, so an empty message still produces
  // one PDU.
  if (total <= singleLimit) {
    parts.emplace_back(0, cps.size());
    return parts;
  }
  size_t begin = 0;
  int used = 0;
  for (size_t i = 0; i < cps.size(); ++i) {
    const int w = weight(cps[i], coding);
    // A character of weight 2 moves to the next part whole, so an escape is not parted from its
    // code nor a surrogate from its partner. A part may therefore end one unit short of the limit.
    if (used + w > partLimit) {
      parts.emplace_back(begin, i);
      begin = i, used = 0;
    }
    used += w;
  }
  // The character that forced the last cut is always in this range, so it is not empty.
  parts.emplace_back(begin, cps.size());
  return parts;
}

// The limits of one message and of a part of a concatenated one.
struct Limits {
  int single, part;
};
// The limits count septets for Gsm7, UTF-16 units for Ucs2 and octets for EightBit; all come from
// the 140 octets of user data.
Limits limitsFor(Coding coding, bool wideRef) {
  const int header = wideRef ? 7 : 6;  // length octet and one concatenation element
  switch (coding) {
    // A 6-octet header leaves 134 octets, 1072 bits, or 153 whole septets; the 7-octet header
    // leaves 152. With the 7 or 8 septets that the header occupies, both come to 160 again.
    case Coding::Gsm7: return {160, (140 - header) * 8 / 7};
    // 67 units beside the short header, 66 beside the wide one, where one octet is left unused.
    case Coding::Ucs2: return {70, (140 - header) / 2};
    case Coding::EightBit: break;
  }
  return {140, 140 - header};
}

// User data of one part: the header when `parts` > 1, then the text.
// Returns TP-UDL.
int appendUserData(std::vector<uint8_t>& out, Coding coding, const std::vector<uint32_t>& cps, size_t begin,
                   size_t end, const std::string& bytes, const Concat& concat) {
  std::vector<uint8_t> header;
  if (concat.present) {
    if (concat.wideRef) {
      // The first octet counts the octets after it. Element 08 carries a 16-bit reference, element
      // 00 below an 8-bit one, which keeps only the low octet of `ref`.
      header = {0x06, 0x08, 0x04, static_cast<uint8_t>(concat.ref >> 8), static_cast<uint8_t>(concat.ref),
                static_cast<uint8_t>(concat.parts), static_cast<uint8_t>(concat.part)};
    } else {
      header = {0x05, 0x00, 0x03, static_cast<uint8_t>(concat.ref), static_cast<uint8_t>(concat.parts),
                static_cast<uint8_t>(concat.part)};
    }
  }
  // The length is known only after the text is encoded, so its place is kept and filled in at the
  // end.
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
    // Six header octets are 48 bits and the next septet boundary is 49, so one fill bit; seven
    // octets are 56 bits and need none, nor does a part without header.
    packSeptets(out, septets, static_cast<unsigned>(headerSeptets * 7 - header.size() * 8));
    // The length counts septets for Gsm7, header and fill bits included, but octets for the other
    // codings.
    udl = static_cast<int>(headerSeptets + septets.size());
  } else if (coding == Coding::Ucs2) {
    const size_t before = out.size();
    appendUtf16(&out, cps.data() + begin, cps.data() + end);
    udl = static_cast<int>(header.size() + (out.size() - before));
  } else {
    // Here `begin` and `end` are octet offsets into `bytes`; in the other two branches they index
    // code points.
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

// The length octet counts the type octet plus the digit octets, unlike the other addresses, which
// count digits: 11 digits give 7. An empty number becomes a single 00.
bool appendServiceCentre(std::vector<uint8_t>& out, const std::string& smsc) {
  if (smsc.empty()) {
    out.push_back(0);
    return true;
  }
  int toa;
  std::string digits;
  if (!parseNumber(smsc, &toa, &digits)) return false;
  out.push_back(static_cast<uint8_t>(1 + (digits.size() + 1) / 2));
  out.push_back(static_cast<uint8_t>(toa));
  appendBcd(out, digits);
  return true;
}

// Originating address: a number, or up to 11 septets of text.
bool appendSender(std::vector<uint8_t>& out, const std::string& sender) {
  int toa;
  std::string digits;
  // Numbers are tried first, so a sender made of digits alone is never sent as text.
  if (parseNumber(sender, &toa, &digits)) {
    out.push_back(static_cast<uint8_t>(digits.size()));
    out.push_back(static_cast<uint8_t>(toa));
    appendBcd(out, digits);
    return true;
  }
  std::vector<uint32_t> cps;
  std::vector<uint8_t> septets;
  if (sender.empty() || !codePoints(sender, &cps) || !toSeptets(cps, &septets) || septets.size() > 11) return false;
  // The length is in semi-octets, rounded up: 11 septets are 77 bits, hence 20. The decoder's 20 *
  // 4 / 7 gives the 11 back.
  out.push_back(static_cast<uint8_t>((septets.size() * 7 + 3) / 4));
  // Type of address for packed 7-bit text.
  out.push_back(0xD0);
  packSeptets(out, septets, 0);
  return true;
}

// Returns -1 when the string is too short or either character is no digit.
int twoDigits(const std::string& s, size_t at) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// Puts the tens into the low nibble: 26 becomes 0x62. Holds for 0 to 99.
uint8_t swapped(int v) { return static_cast<uint8_t>((v / 10) | ((v % 10) << 4)); }

// "YYYY-MM-DDTHH:MM:SS" and "Z" or an offset of whole quarter hours.
bool appendTimestamp(std::vector<uint8_t>& out, const std::string& iso) {
  // The size test has to come first; it covers the fixed positions read here and iso[19] below.
  if (iso.size() < 20 || iso[4] != '-' || iso[7] != '-' || iso[10] != 'T' || iso[13] != ':' || iso[16] != ':') {
    return false;
  }
  // The century is only checked for being digits: the PDU has two digits for the year, and the
  // decoder adds 2000.
  const int century = twoDigits(iso, 0), year = twoDigits(iso, 2), month = twoDigits(iso, 5), day = twoDigits(iso, 8),
            hour = twoDigits(iso, 11), minute = twoDigits(iso, 14), second = twoDigits(iso, 17);
  if (century < 0 || year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return false;
  }
  int quarters = 0;
  bool negative = false;
  // UTC needs nothing more: the offset stays 0 and positive.
  if (iso.size() == 20 && iso[19] == 'Z') {
  } else if (iso.size() == 25 && (iso[19] == '+' || iso[19] == '-') && iso[22] == ':') {
    const int h = twoDigits(iso, 20), m = twoDigits(iso, 23);
    // The sign takes one bit of the tens digit, which leaves tens of 0 to 7 and so at most 79
    // quarter hours. +05:30 is 22.
    if (h < 0 || m < 0 || m % 15 != 0 || h * 4 + m / 15 > 79) return false;
    quarters = h * 4 + m / 15;
    negative = iso[19] == '-' && quarters > 0;
  } else {
    return false;
  }
  for (int v : {year, month, day, hour, minute, second}) out.push_back(swapped(v));
  // -05:00 is 20 quarters, swapped to 0x02 and with the sign 0x0A.
  out.push_back(static_cast<uint8_t>(swapped(quarters) | (negative ? 0x08 : 0)));
  return true;
}


}  // namespace

// Gives an empty vector for malformed UTF-8 or a character that Gsm7 lacks; there is no fallback
// to Ucs2. Empty text gives one empty string. The cuts match those of encodeSubmit() in the same
// coding, since both use splitRanges() with the short header's limits.
std::vector<std::string> splitText(const std::string& utf8, Coding coding) {
  std::vector<std::string> texts;
  if (coding == Coding::EightBit) {
    const Limits l = limitsFor(coding, false);
    if (utf8.size() <= static_cast<size_t>(l.single)) return {utf8};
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
    // The result needs no test because codePoints() has already accepted the whole string.
    nextCodePoint(utf8.data(), utf8.size(), &i, &cp);
  }
  // One entry past the last character, because a range's end may equal cps.size().
  offsets.push_back(utf8.size());
  for (const auto& r : splitRanges(cps, coding, l.single, l.part)) {
    texts.push_back(utf8.substr(offsets[r.first], offsets[r.second] - offsets[r.first]));
  }
  return texts;
}

std::vector<OutPdu> encodeSubmit(const std::string& number, const std::string& utf8, uint8_t ref,
                                 bool statusReport) {
  std::vector<OutPdu> pdus;
  int toa;
  std::string digits;
  std::vector<uint32_t> cps;
  // A bad number and malformed UTF-8 both give an empty vector.
  if (!parseNumber(number, &toa, &digits) || !codePoints(utf8, &cps)) return pdus;
  std::vector<uint8_t> probe;
  // One character outside the alphabet puts the whole text into UCS-2: 100 letters and one
  // Cyrillic character are 101 units, two parts instead of one.
  const Coding coding = toSeptets(cps, &probe) ? Coding::Gsm7 : Coding::Ucs2;
  const Limits l = limitsFor(coding, false);
  const auto ranges = splitRanges(cps, coding, l.single, l.part);
  // The header has one octet for the part count.
  if (ranges.size() > 255) return pdus;
  for (size_t k = 0; k < ranges.size(); ++k) {
    Concat concat;
    concat.present = ranges.size() > 1;
    // Every part carries the same reference, by which the receiver joins them; parts count from 1,
    // as 0 would make the element void.
    concat.ref = ref, concat.parts = static_cast<int>(ranges.size()), concat.part = static_cast<int>(k + 1);
    // 0x20: the network sends a status report once the message is
    // delivered or given up.
    const uint8_t first = static_cast<uint8_t>((concat.present ? 0x41 : 0x01) | (statusReport ? 0x20 : 0x00));
    // The message reference octet stays 0; `ref` goes into the concatenation header only. The
    // address length counts digits, not octets.
    std::vector<uint8_t> tpdu = {first, 0x00,
                                 static_cast<uint8_t>(digits.size()), static_cast<uint8_t>(toa)};
    appendBcd(tpdu, digits);
    // Protocol identifier. The first octet's validity bits are clear, so no validity period
    // follows the coding.
    tpdu.push_back(0x00);
    tpdu.push_back(coding == Coding::Gsm7 ? 0x00 : 0x08);
    appendUserData(tpdu, coding, cps, ranges[k].first, ranges[k].second, std::string(), concat);
    OutPdu out;
    // The leading 00 says that no service centre is given. It is not part of the TPDU, so
    // tpduLength, the count AT+CMGS expects, leaves it out.
    out.hex = "00" + toHex(tpdu);
    out.tpduLength = static_cast<int>(tpdu.size());
    pdus.push_back(std::move(out));
  }
  return pdus;
}

std::vector<std::string> encodeDeliver(const std::string& sender, const std::string& text,
                                       const DeliverOptions& options) {
  std::vector<std::string> pdus;
  // A class of -1 means none. The reference must fit the element chosen, or appendUserData() would
  // cut it to its low bits.
  if (options.messageClass < -1 || options.messageClass > 3 || options.concatRef < 0 ||
      options.concatRef > (options.wideRef ? 0xFFFF : 0xFF)) {
    return pdus;
  }
  Coding coding = options.autoCoding ? Coding::Gsm7 : options.coding;
  std::vector<uint32_t> cps;
  if (coding != Coding::EightBit) {
    if (!codePoints(text, &cps)) return pdus;
    std::vector<uint8_t> probe;
    // Falls back to UCS-2 even when the caller asked for Gsm7 explicitly. EightBit text is taken
    // as raw octets and not checked as UTF-8.
    if (coding == Coding::Gsm7 && !toSeptets(cps, &probe)) coding = Coding::Ucs2;
  }
  std::vector<uint8_t> head;
  if (!appendServiceCentre(head, options.smsc)) return pdus;
  // The service centre varies in length, so the position of the first octet is kept for setting
  // the header flag later.
  const size_t tpduStart = head.size();
  head.push_back(0x04);  // deliver, no more messages waiting
  if (!appendSender(head, sender)) return pdus;
  head.push_back(0x00);
  const int alphabet = coding == Coding::Gsm7 ? 0x00 : coding == Coding::EightBit ? 0x04 : 0x08;
  // 0x10 marks the two class bits as meaningful; UCS-2 with class 1 gives 0x19.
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
    std::vector<uint8_t> pdu(head);
    // Announces the user data header; without this bit a receiver would read the header as text.
    if (concat.present) pdu[tpduStart] |= 0x40;
    appendUserData(pdu, coding, cps, ranges[k].first, ranges[k].second, text, concat);
    pdus.push_back(toHex(pdu));
  }
  return pdus;
}

std::string encodeStatusReport(const std::string& recipient, int ref, int status, const std::string& smsc) {
  int toa;
  std::string digits;
  std::vector<uint8_t> pdu;
  // Each rejected argument gives an empty string, with no hint as to which one it was.
  if (ref < 0 || ref > 255 || status < 0 || status > 255 || !parseNumber(recipient, &toa, &digits) ||
      !appendServiceCentre(pdu, smsc)) {
    return std::string();
  }
  pdu.push_back(0x06);  // status report, no more messages waiting
  pdu.push_back(static_cast<uint8_t>(ref));
  pdu.push_back(static_cast<uint8_t>(digits.size()));
  pdu.push_back(static_cast<uint8_t>(toa));
  appendBcd(pdu, digits);
  // One value serves as both times, so the report shows the message discharged at the moment the
  // centre stamped it.
  const std::string when = DeliverOptions().timestamp;
  appendTimestamp(pdu, when);  // service centre time stamp
  appendTimestamp(pdu, when);  // discharge time
  // The report ends here, without a parameter indicator, which readStatusReport() accepts as
  // having no optional fields.
  pdu.push_back(static_cast<uint8_t>(status));
  return toHex(pdu);
}

}  // namespace smspdu
