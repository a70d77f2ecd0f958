/*
 * Turns typed and reported numbers into a form and bare digits, so that one phone can be
 * recognised in different spellings. The home country comes from the first three digits of the
 * IMSI, by way of a table. Both parsers strip the international or trunk prefix, and same() then
 * compares the digits, going through internationalForm() when the forms differ. Input that does
 * not parse becomes None, which matches nothing.
 */
#include "PhoneNumber.h"

#include <cstdlib>

namespace phone {
namespace {

struct MccEntry {
  int mcc;
  const char* code;
  const char* trunk;
};

// Mobile country codes of the networks boards are sold for and those of
// their neighbours, with the country's calling code and trunk prefix.
const MccEntry kMcc[] = {
    {202, "30", ""},   {204, "31", "0"},  {206, "32", "0"},  {208, "33", "0"},  {212, "377", ""},
    {213, "376", ""},  {214, "34", ""},   {216, "36", "06"}, {218, "387", "0"}, {219, "385", "0"},
    {220, "381", "0"}, {221, "383", "0"}, {222, "39", ""},   {226, "40", "0"},  {228, "41", "0"},
    {230, "420", ""},  {231, "421", "0"}, {232, "43", "0"},  {234, "44", "0"},  {235, "44", "0"},
    {238, "45", ""},   {240, "46", "0"},  {242, "47", ""},   {244, "358", "0"}, {246, "370", "8"},
    {247, "371", ""},  {248, "372", ""},  {250, "7", "8"},   {255, "380", "0"}, {257, "375", "8"},
    {259, "373", "0"}, {260, "48", ""},   {262, "49", "0"},  {266, "350", ""},  {268, "351", ""},
    {270, "352", ""},  {272, "353", "0"}, {274, "354", ""},  {276, "355", "0"}, {278, "356", ""},
    {280, "357", ""},  {282, "995", "0"}, {283, "374", "0"}, {284, "359", "0"}, {286, "90", "0"},
    {293, "386", "0"}, {294, "389", "0"}, {295, "423", ""},  {297, "382", "0"}, {302, "1", "1"},
    {310, "1", "1"},   {311, "1", "1"},   {312, "1", "1"},   {313, "1", "1"},   {314, "1", "1"},
    {315, "1", "1"},   {316, "1", "1"},   {334, "52", ""},   {404, "91", "0"},  {405, "91", "0"},
    {425, "972", "0"}, {440, "81", "0"},  {441, "81", "0"},  {450, "82", "0"},  {460, "86", "0"},
    {505, "61", "0"},  {530, "64", "0"},  {602, "20", "0"},  {655, "27", "0"},  {724, "55", "0"},
};

bool allDigits(const std::string& s) {
  // Empty text does not count as digits, so a lone "+" yields None and not an international number
  // without digits.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits and '+' of a typed number; false for any other character.
bool compact(const std::string& text, std::string* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // '+' is accepted only while nothing has been kept: "(+49) 151" passes, "49+151" is refused.
    if ((c >= '0' && c <= '9') || (c == '+' && out->empty())) {
      *out += c;
    } else if (c != ' ' && c != '-' && c != '/' && c != '.' && c != '(' && c != ')') {
      return false;
    }
  }
  return true;
}

Number national(const std::string& digits, const Country& home) {
  // The size test keeps at least one digit: with trunk "0", "0151" becomes "151" but "0" stays
  // "0".
  if (!home.trunk.empty() && digits.compare(0, home.trunk.size(), home.trunk) == 0 &&
      digits.size() > home.trunk.size())
    return {Number::National, digits.substr(home.trunk.size())};
  return {Number::National, digits};
}

}  // namespace

Country countryOfMcc(int mcc) {
  // Several codes may lead to one country: 310 to 316 all give "1".
  for (const MccEntry& e : kMcc) {
    if (e.mcc == mcc) return {e.code, e.trunk};
  }
  return {"", "0"};
}

Country countryOfImsi(const std::string& imsi) {
  if (imsi.size() < 6 || imsi.size() > 15 || !allDigits(imsi)) return {"", "0"};
  return countryOfMcc(std::atoi(imsi.substr(0, 3).c_str()));
}

Number parseTyped(const std::string& text, const Country& home) {
  std::string s;
  if (!compact(text, &s)) return {};
  if (s.size() > 1 && s[0] == '+') return allDigits(s.substr(1)) ? Number{Number::International, s.substr(1)} : Number{};
  if (!allDigits(s)) return {};
  // This must come before the trunk test, since "0049151" also starts with the trunk prefix "0".
  if (s.size() > 2 && s.compare(0, 2, "00") == 0) return {Number::International, s.substr(2)};
  if (!home.known()) {
    // Country{} has no calling code but the default trunk "0", so national numbers still lose
    // their 0 and can match each other.
    if (s[0] == '0') return national(s, Country{});
    return {Number::Plain, s};
  }
  // More than three digits must follow the prefix: with trunk "0", "01512" becomes national
  // "1512", while "0110" stays plain.
  if (!home.trunk.empty() && s.size() > home.trunk.size() + 3 && s.compare(0, home.trunk.size(), home.trunk) == 0)
    return national(s, home);
  // Where the leading 0 belongs to the number, or a North American number
  // dialled without its 1, the national number stands as it is.
  if (home.trunk.empty() && s.size() >= 6) return {Number::National, s};
  // "2125550123" thus gives the same digits as "12125550123", which lost its 1 above.
  if (home.trunk == "1" && s.size() == 10) return {Number::National, s};
  return {Number::Plain, s};
}

Number parseReported(const std::string& text, Reported type, const Country& home) {
  switch (type) {
    case Reported::Alphanumeric:
    case Reported::Other:
      return {};
    case Reported::International: {
      const std::string d = !text.empty() && text[0] == '+' ? text.substr(1) : text;
      return allDigits(d) ? Number{Number::International, d} : Number{};
    }
    case Reported::National:
      // Unlike typed text, a number reported as national may hold no blanks or punctuation.
      if (!allDigits(text)) return {};
      return national(text, home.known() ? home : Country{});
    case Reported::Unknown:
      break;
  }
  // The type leaves the form open: it is as the sender's network wrote it.
  return parseTyped(text, home);
}

bool same(const Number& a, const Number& b, const Country& home) {
  // Tested first, because two unusable numbers both have empty digits and would otherwise compare
  // equal.
  if (a.form == Number::None || b.form == Number::None) return false;
  if (a.form == b.form) return a.digits == b.digits;
  if (!home.known()) return false;
  // With home "49", national "15112345678" and international "4915112345678" both become
  // "+4915112345678".
  const std::string ia = internationalForm(a, home);
  return !ia.empty() && ia == internationalForm(b, home);
}

std::string internationalForm(const Number& n, const Country& home) {
  switch (n.form) {
    case Number::International:
      return "+" + n.digits;
    case Number::National:
      if (!home.known()) return "";
      // The digits have already lost their trunk prefix. For Italy, which has none in the table,
      // "0612345678" keeps its 0 and gives "+390612345678".
      return "+" + home.code + n.digits;
    default:
      return "";
  }
}

}  // namespace phone
