// Telephone numbers as a network reports a sender and as installers type
// them into the message directory.
//
// The same phone may be reported, or typed, in its international form
// ("+4915112345678", "004915112345678") or in the national form of its
// country ("015112345678": the trunk prefix, then the national number).
// Two numbers meet when they name the same phone in any of these forms.
// National forms need the home country, which the SIM tells (the mobile
// country code of its IMSI); without it only numbers of the same form
// meet.  An alphanumeric sender (a name, or anything a gateway spells) is
// no phone and meets nothing.
#pragma once

#include <string>

namespace phone {

// How a number was reported by the network (the type of its address).
enum class Reported { Unknown, International, National, Alphanumeric, Other };

struct Number {
  enum Form { International, National, Plain, None } form = None;
  // International: country code and national number; National: the number
  // after its trunk prefix, or as dialled where the country has none;
  // Plain: the digits as given (a short code, a subscriber number).
  std::string digits;
};

// The home country: its calling code ("49") and how its national numbers
// are dialled.  Empty code: unknown.
struct Country {
  std::string code;
  // The trunk prefix ("0", "1" in North America; "" where the leading 0
  // belongs to the number itself).
  std::string trunk = "0";
  bool known() const { return !code.empty(); }
};

// The country of a mobile country code (E.212); unknown for a code of no
// country the table holds, and for the test networks (001, 999).
Country countryOfMcc(int mcc);
// The same from an IMSI ("262011234567890"); unknown for one that is not
// 6 to 15 digits.
Country countryOfImsi(const std::string& imsi);

// A number as typed in the directory: "+" or "00" and digits is
// international, digits with a leading trunk prefix national, other digits
// plain.  Blanks, '-', '/', '.' and parentheses between digits are left
// out; anything else makes it None.
Number parseTyped(const std::string& text, const Country& home);
// A sender as the network reported it: `text` is the decoded address ("+"
// in front of an international one).
Number parseReported(const std::string& text, Reported type, const Country& home);

// True when `a` and `b` name the same phone.
bool same(const Number& a, const Number& b, const Country& home);

// "+" and the international digits, or "" when the home country is needed
// but unknown (or the number is plain or unusable).
std::string internationalForm(const Number& n, const Country& home);

}  // namespace phone
