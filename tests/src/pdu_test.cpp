// SMS PDU codec: the reference corpus, hand-made PDUs for what the corpus
// lacks and for every refusal, the split and UTF-8 helpers, and a round
// trip over generated texts in many scripts.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "SmsPdu.h"

using namespace smspdu;

namespace {

// Exercises the SMS PDU codec from both ends and pins its output to exact strings and numbers.
// Decoding tests turn a hex PDU into a Message and compare either its fields or the one-line
// summary from brief(), in which a refusal appears as "! " plus the error text. Encoding tests
// compare hex where the layout matters and otherwise feed the result back through decode(), so
// those checks rely on the decoder tests. The round trip does this for seeded random texts,
// joining the parts by their concatenation element. Tests share only the stateless helpers here,
// so they can run in any order.
const char* typeName(Type t) {
  return t == Type::Deliver ? "deliver" : t == Type::Submit ? "submit" : "status_report";
}

// The strings are compared with the corpus field "number_type", so they must match its spelling.
// With no default label, a compiler's switch warning can point out an enumerator added later;
// until it is handled, it would read as "other".
const char* numberTypeName(NumberType t) {
  switch (t) {
    case NumberType::Unknown: return "unknown";
    case NumberType::International: return "international";
    case NumberType::National: return "national";
    case NumberType::Alphanumeric: return "alphanumeric";
    case NumberType::Subscriber: return "subscriber";
    case NumberType::Other: break;
  }
  return "other";
}

// Anything that is neither Gsm7 nor Ucs2 reads as "8bit", so a new Coding value needs its own
// branch here to be told apart.
const char* codingName(Coding c) { return c == Coding::Gsm7 ? "gsm7" : c == Coding::Ucs2 ? "ucs2" : "8bit"; }

// One line with what a decoded message holds, so that a table row states
// its expectation in one string and a failure shows all of it.
std::string brief(const Message& m) {
  std::ostringstream o;
  o << typeName(m.type) << ' ' << m.number << '/' << numberTypeName(m.numberType);
  // Coding is printed only if the message carried one; a status report without user data shows
  // none, as in the "Failed" row without "ucs2".
  if (m.hasCoding) o << ' ' << codingName(m.coding);
  // A negative class means that the message has none; class 0 is a real value, hence >= 0 rather
  // than a plain truth test.
  if (m.messageClass >= 0) o << " class" << m.messageClass;
  if (m.concat.present) {
    // The "w" marks a 16-bit reference, so reference 9 in one octet and reference 9 in two octets
    // give different strings.
    o << " part " << m.concat.part << '/' << m.concat.parts << " ref " << m.concat.ref << (m.concat.wideRef ? "w" : "");
  } else if (m.hasUdh) {
    // Reached when a header exists but gives no usable part: an empty header, or a concatenation
    // element that is void. The two look alike here; concat.broken tells them apart.
    o << " udh";
  }
  o << " \"" << m.text << '"';
  return o.str();
}

// Pass `m` to look at fields that brief() leaves out, such as smsc or messageRef; otherwise a
// local message is used. After a refusal the fields of `m` should not be relied on.
std::string decodeBrief(const std::string& hex, Message* m = nullptr) {
  Message local;
  std::string error;
  if (!m) m = &local;
  if (!decode(hex, m, &error)) return "! " + error;
  // Success must leave the error string untouched, so a decoder that reports a problem and still
  // returns true fails here.
  EXPECT_TRUE(error.empty()) << hex;
  return brief(*m);
}

TEST(PduCorpus, EveryEntryDecodesAsTheCorpusSays) {
  const std::string path = std::string(PELVAD_SOURCE_DIR) + "/tests/data/sms-pdu-corpus.json";
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << "reference corpus missing: " << path;
  const nlohmann::json corpus = nlohmann::json::parse(in);
  // A truncated or empty corpus would make the loop below pass without testing much, so its size
  // has a lower bound.
  ASSERT_GT(corpus.size(), 20u);
  // JSON null stands for an absent value. These two map it to what the Message side yields for the
  // same absence: "" for strings and -1 for numbers.
  const auto str = [](const nlohmann::json& v) { return v.is_null() ? std::string() : v.get<std::string>(); };
  const auto num = [](const nlohmann::json& v) { return v.is_null() ? -1 : v.get<int>(); };
  for (const nlohmann::json& e : corpus) {
    const std::string id = e.at("id");
    SCOPED_TRACE(id);
    Message m;
    std::string error;
    // ASSERT leaves the whole test at the first entry that does not decode, since its fields would
    // mean nothing; the EXPECT lines below let the remaining fields and entries still be checked.
    ASSERT_TRUE(decode(e.at("pdu"), &m, &error)) << error;
    EXPECT_EQ(typeName(m.type), e.at("type").get<std::string>());
    if (id == "real-at-sms-04") {
      // The sender's length says three septets; the third is 0x11, which
      // the default alphabet makes an underscore, not U+0011.
      EXPECT_EQ(m.number, "O2_");
    } else {
      EXPECT_EQ(m.number, e.at("number").get<std::string>());
    }
    EXPECT_EQ(numberTypeName(m.numberType), e.at("number_type").get<std::string>());
    EXPECT_EQ(m.hasCoding ? codingName(m.coding) : "", str(e.at("coding")));
    const nlohmann::json& udh = e.at("udh");
    // Header and concatenation are separate facts: an entry may have a "udh" object whose "ref" is
    // null, which means a header without a concatenation element.
    EXPECT_EQ(m.hasUdh, !udh.is_null());
    if (!udh.is_null()) {
      EXPECT_EQ(m.concat.present, !udh.at("ref").is_null());
      EXPECT_EQ(m.concat.present ? m.concat.ref : -1, num(udh.at("ref")));
      EXPECT_EQ(m.concat.present ? m.concat.part : -1, num(udh.at("part")));
      EXPECT_EQ(m.concat.present ? m.concat.parts : -1, num(udh.at("parts")));
    }
    EXPECT_EQ(m.text, e.at("text").get<std::string>());
    EXPECT_EQ(m.timestamp, str(e.at("timestamp")));
  }
}

// Deliver from +15555550123 at 2024-03-01T12:00:00+00:00 unless a row says
// otherwise; packed by hand.
TEST(PduDecode, HandMadePdus) {
  // Reading the first row: 00 is an empty service centre, 04 the first octet, 0b eleven digits, 91
  // an international number. The digit pairs are swapped, so 51 55 55 05 21 f3 gives 15555550123
  // with f as filler. Then come 00 00, seven timestamp octets, length 02 and the packed text: "H"
  // is 0x48 and "i" is 0x69, so the low bit of "i" fills the top of c8 and the rest is 34.
  struct Case {
    // Printed only on failure. In the fill-bit row, 13 header octets are 104 bits, rounded up to
    // 15 septets (105 bits); length 0x11 is 17, which leaves two septets for "ok". Its reference
    // 1234 is hex, printed as 4660.
    const char* what;
    const char* hex;
    const char* want;  // brief(), or "! " and the error
  } cases[] = {
      {"lower-case hex", "00040b915155550521f300004230102100000002c834",
       "deliver +15555550123/international gsm7 \"Hi\""},
      {"class 0 flash", "00040B915155550521F3001042301021000000054676788E06",
       "deliver +15555550123/international gsm7 class0 \"Flash\""},
      {"message waiting, GSM 7-bit", "00040B915155550521F300C84230102100000002D626",
       "deliver +15555550123/international gsm7 \"VM\""},
      {"message waiting, UCS2", "00040B915155550521F300E042301021000000040416044F",
       "deliver +15555550123/international ucs2 \"Жя\""},
      {"automatic deletion group", "00040B915155550521F30048423010210000000220AC",
       "deliver +15555550123/international ucs2 \"€\""},
      {"coding group F, 8-bit class 2", "00040B915155550521F300F6423010210000000300FF7F",
       "deliver +15555550123/international 8bit class2 \"00FF7F\""},
      // A ESC-A ESC-ESC B ESC: unknown extension code -> its default
      // character, escape after escape -> space, final escape -> nothing.
      {"escapes without extension", "00040B915155550521F300004230102100000007C14D70B3116E00",
       "deliver +15555550123/international gsm7 \"AA B\""},
      {"star, hash", "000404811A2B0000423010210000000178", "deliver *1#2/unknown gsm7 \"x\""},
      {"alphanumeric sender with @", "000406D04180100000423010210000000178", "deliver A@B/alphanumeric gsm7 \"x\""},
      {"UCS2: lone surrogates, U+0000, half a unit", "00040B915155550521F300084230102100000009D83D0041DE000000D8",
       "deliver +15555550123/international ucs2 \"\xEF\xBF\xBD" "A\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"16-bit reference after a port element, fill bits",
       "00440B915155550521F3000042301021000000110C05040B8423F0080412340302DE6B",
       "deliver +15555550123/international gsm7 part 2/3 ref 4660w \"ok\""},
      {"part 0 makes the element void", "00440B915155550521F3000842301021000000080500030702000041",
       "deliver +15555550123/international ucs2 udh \"A\""},
      {"8-bit after a header", "00440B915155550521F300044230102100000008050003090101CAFE",
       "deliver +15555550123/international 8bit part 1/1 ref 9 \"CAFE\""},
      {"empty header", "00440B915155550521F300084230102100000003000041",
       "deliver +15555550123/international ucs2 udh \"A\""},
      {"submit, absolute validity", "00192A0A81103254769800004230102100000002EF35",
       "submit 0123456789/unknown gsm7 \"ok\""},
      {"submit, enhanced validity", "000900039121F30008010000000000000200E4", "submit +123/international ucs2 \"ä\""},
      {"status report, failed", "000605039121F3423010210000004230102100000041",
       "status_report +123/international \"Failed\""},
      {"status report with user data", "000605039121F34230102100000042301021000000200608020041",
       "status_report +123/international ucs2 \"A\""},

      {"odd digits", "00040B915155550521F30000423010210000000", "! odd number of hex digits"},
      {"not hex", "00040B915155550521F3000042301021000000G2C834", "! not a hex digit"},
      {"empty", "", "! empty PDU"},
      {"service centre cut", "07911234", "! PDU ends inside the service centre address"},
      {"address cut", "00040B915155", "! PDU ends inside the sender address"},
      {"user data cut", "00040B915155550521F300004230102100000005C834", "! user data shorter than its length"},
      {"validity cut", "001900039121F30000423010", "! PDU ends inside the validity period"},
      {"header past GSM 7-bit data", "00440B915155550521F30000423010210000000305000301",
       "! user data header past the user data"},
      {"header past 8-bit data", "00440B915155550521F30004423010210000000404000301",
       "! user data header past the user data"},
      {"header flag, no user data", "00440B915155550521F300084230102100000000",
       "! user data header past the user data"},
      {"reserved alphabet", "00040B915155550521F3000C423010210000000100", "! reserved coding"},
      {"compressed", "00040B915155550521F30020423010210000000100", "! compressed coding"},
      {"reserved coding group", "00040B915155550521F30080423010210000000100", "! reserved coding group"},
      {"message type 11", "00030B915155550521F3", "! unknown message type"},
  };
  // One comparison covers both accepted and refused PDUs, because decodeBrief() returns the error
  // in place of the summary. EXPECT keeps going, so one run shows every row that differs.
  for (const Case& c : cases) EXPECT_EQ(decodeBrief(c.hex), c.want) << c.what;
}

// A void concatenation element leaves no part, yet the message is still a
// fragment of something: the reader must be able to tell it from a whole
// text.
TEST(PduDecode, AVoidConcatenationElementMarksAFragment) {
  // In each concatenation element the last two octets are the part count and the part number: 05
  // 00 03 07 02 03 is reference 7, two parts, part 3. A part number of 0 or above the count makes
  // the element void.
  struct Case {
    const char* what;
    const char* hex;
    bool broken;
  } cases[] = {
      {"part 0 of 2", "00440B915155550521F3000842301021000000080500030702000041", true},
      {"part 3 of 2", "00440B915155550521F3000842301021000000080500030702030041", true},
      {"part 1 of 1", "00440B915155550521F300044230102100000008050003090101CAFE", false},
      {"empty header", "00440B915155550521F300084230102100000003000041", false},
      {"no header", "00040B915155550521F300004230102100000002C834", false},
  };
  for (const Case& c : cases) {
    Message m;
    std::string error;
    ASSERT_TRUE(decode(c.hex, &m, &error)) << c.what << ": " << error;
    // decode() succeeds for void elements too, so a caller learns of the missing position only
    // from this flag, not from the return value.
    EXPECT_EQ(m.concat.broken, c.broken) << c.what;
  }
}

TEST(PduDecode, TimestampsAndStatusReportFields) {
  // The last timestamp octet is the zone in quarter hours with swapped digits. 0A swaps to A0: the
  // top bit of the tens digit A is the minus sign and leaves 2, so 20 quarters, or -05:00. 23
  // swaps to 32 quarters, or +08:00.
  struct Case {
    const char* scts;
    const char* want;
  } cases[] = {
      {"4230102100000A", "2024-03-01T12:00:00-05:00"},  // sign in the swapped tens digit
      {"42301021000023", "2024-03-01T12:00:00+08:00"},  // 32 quarters
      {"42F01021000000", ""},                           // not decimal: no timestamp rather than a wrong one
  };
  for (const Case& c : cases) {
    Message m;
    // The fixed parts around the timestamp are a complete deliver message whose text is the single
    // septet 78, "x".
    const std::string hex = std::string("00040B915155550521F30000") + c.scts + "0178";
    // Also shows that decode() takes a null error pointer. An undecodable timestamp does not
    // refuse the message; it only leaves the field empty.
    ASSERT_TRUE(decode(hex, &m, nullptr)) << c.scts;
    EXPECT_EQ(m.timestamp, c.want) << c.scts;
  }
  Message m;
  // Split by field: header with reference 05 and address length 03, the address 123, the service
  // centre time, the discharge time, and the status octet 20. Nothing follows the status, so there
  // is no coding.
  ASSERT_TRUE(decode("0006050391" "21F3" "42301021000000" "5210302143650A" "20", &m, nullptr));
  EXPECT_EQ(m.messageRef, 5);
  EXPECT_EQ(m.status, 0x20);
  // A status report without user data gets its text from the status octet: 0x20 reads "Pending"
  // here and 0x41 reads "Failed" elsewhere in these tests.
  EXPECT_EQ(m.text, "Pending");
  EXPECT_EQ(m.dischargeTime, "2025-01-03T12:34:56-05:00");
  EXPECT_FALSE(m.hasCoding);
}

TEST(PduEncode, SubmitPdu) {
  const std::vector<OutPdu> one = encodeSubmit("+46708251358", "hellohello", 0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].hex, "0001000B916407281553F800000AE8329BFD4697D9EC37");
  // The length leaves out the service centre field: the hex holds 23 octets, the first of which is
  // that field's single 00, so 22 remain.
  EXPECT_EQ(one[0].tpduLength, 22);
  const std::vector<OutPdu> ucs2 = encodeSubmit("112", "Ж", 0);
  ASSERT_EQ(ucs2.size(), 1u);
  // A number without "+" gets address type 81 instead of 91. For UCS2 the length octet counts
  // octets, so one Cyrillic letter gives 02.
  EXPECT_EQ(ucs2[0].hex, "000100038111F20008020416");
  // A header pushes the text to the next septet boundary: 6 header octets,
  // one fill bit, then "A" (0x41 << 1).
  const std::vector<OutPdu> parts = encodeSubmit("+1", std::string(161, 'A'), 0xAB);
  ASSERT_EQ(parts.size(), 2u);
  // 161 letters split into 153 and 8. The header with its fill bit takes the space of 7 septets,
  // and the length octet counts it: 153 + 7 = 160 (A0) here, 8 + 7 = 15 (0F) in the second part.
  // First octet 41 is submit (01) plus the header flag (40).
  EXPECT_EQ(parts[0].hex.substr(0, 32), "0041000191F10000A0050003AB020182");
  EXPECT_EQ(parts[1].hex.substr(0, 32), "0041000191F100000F050003AB020282");

  // A refusal is an empty vector, not an exception. The long entry has 21 digits, one more than
  // the limit.
  for (const char* bad : {"", "+", "12a4", "+49 170", "++49", "123456789012345678901", "-1"}) {
    EXPECT_TRUE(encodeSubmit(bad, "x", 0).empty()) << bad;
  }
  // Twenty digits still pass, and the leading "+" does not count towards them.
  EXPECT_EQ(encodeSubmit("+12345678901234567890", "x", 0).size(), 1u);
  // Text that is not valid UTF-8 is refused as a whole; no part is produced for the readable
  // beginning.
  EXPECT_TRUE(encodeSubmit("+49", "bad \xC3", 0).empty());
}

TEST(PduEncode, StatusReportRequestOnEveryPart) {
  // The request bit alone changes: the parts still decode as before.
  const std::vector<OutPdu> one = encodeSubmit("+46708251358", "hellohello", 0, true);
  ASSERT_EQ(one.size(), 1u);
  // Same hex as without the request except for bit 0x20 in the first octet: 01 becomes 21.
  EXPECT_EQ(one[0].hex, "0021000B916407281553F800000AE8329BFD4697D9EC37");
  const std::vector<OutPdu> parts = encodeSubmit("+1", std::string(161, 'A'), 0xAB, true);
  ASSERT_EQ(parts.size(), 2u);
  for (const OutPdu& p : parts) {
    // Header flag and request bit combine, 01 + 40 + 20 = 61. Every part must carry the request,
    // not just the last.
    EXPECT_EQ(p.hex.substr(0, 4), "0061");
    Message m;
    std::string why;
    ASSERT_TRUE(decode(p.hex, &m, &why)) << why;
    EXPECT_EQ(m.type, Type::Submit);
    EXPECT_TRUE(m.concat.present);
  }
}

TEST(PduEncode, DeliverOptionsAndStatusReport) {
  DeliverOptions o;
  // The zone is stored in quarter hours, so this one is 15 quarters with a minus sign, which tests
  // both the sign and an offset that is not a whole hour.
  o.timestamp = "2026-12-18T12:00:00-03:45";
  o.messageClass = 0;
  std::vector<std::string> pdus = encodeDeliver("InfoSMS", "Grüße", o);
  ASSERT_EQ(pdus.size(), 1u);
  Message m;
  EXPECT_EQ(decodeBrief(pdus[0], &m), "deliver InfoSMS/alphanumeric gsm7 class0 \"Grüße\"");
  // No service centre was set in the options, so this is the default one; an empty string, used
  // further down, leaves it out.
  EXPECT_EQ(m.smsc, "+491720000000");
  EXPECT_EQ(m.timestamp, "2026-12-18T12:00:00-03:45");

  // Starts from defaults again, so the message class and timestamp set above do not leak into the
  // following cases.
  o = DeliverOptions();
  // Without this the encoder picks the coding from the text, and the explicit coding below would
  // not be what is tested.
  o.autoCoding = false;
  o.coding = Coding::EightBit;
  // 513 is above 255, so it needs the 16-bit form. That header is 7 octets, hence 140 - 7 = 133
  // bytes a part; of the 141 bytes, 8 go to the second part.
  o.concatRef = 513;
  o.wideRef = true;
  o.smsc = "";
  pdus = encodeDeliver("+4917", std::string(140, '\x01') + "\xFF", o);  // 133 bytes a part behind a 16-bit reference
  ASSERT_EQ(pdus.size(), 2u);
  EXPECT_EQ(decodeBrief(pdus[1], &m), "deliver +4917/international 8bit part 2/2 ref 513w \"01010101010101FF\"");
  EXPECT_EQ(m.smsc, "");
  o.coding = Coding::Gsm7;  // falls back to UCS2
  pdus = encodeDeliver("+4917", "日本", o);
  // wideRef and concatRef are still set, yet the text fits in one message, so no concatenation
  // element is written and the summary shows no part.
  ASSERT_EQ(pdus.size(), 1u);
  EXPECT_EQ(decodeBrief(pdus[0]), "deliver +4917/international ucs2 \"日本\"");

  // Each row spoils one input and keeps the others valid, so a refusal can be tied to it. An
  // offset of +01:10 is 70 minutes, which is no multiple of 15.
  const struct {
    const char* sender;
    std::string timestamp;
    int cls, ref;
  } bad[] = {
      {"", o.timestamp, -1, 0},          {"TwelveChars!", o.timestamp, -1, 0}, {"日本", o.timestamp, -1, 0},
      {"+49", "2026-12-18 12:00:00", -1, 0}, {"+49", "2026-12-18T12:00:00+01:10", -1, 0},
      {"+49", o.timestamp, 4, 0},       {"+49", o.timestamp, -1, 70000},
  };
  for (const auto& b : bad) {
    DeliverOptions d;
    // With the wide form on, the reference 70000 is refused for exceeding 65535, not merely for
    // missing the one-octet range.
    d.timestamp = b.timestamp, d.messageClass = b.cls, d.concatRef = b.ref, d.wideRef = true;
    EXPECT_TRUE(encodeDeliver(b.sender, "x", d).empty()) << b.sender << ' ' << b.timestamp;
  }

  const std::string report = encodeStatusReport("+4917012345", 77, 0x41);
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(decodeBrief(report, &m), "status_report +4917012345/international \"Failed\"");
  EXPECT_EQ(m.messageRef, 77);
  EXPECT_EQ(m.smsc, "+491720000000");
  EXPECT_TRUE(encodeStatusReport("abc", 1, 0).empty());
  // The message reference is a single octet, so 255 is the largest value and 256 is refused rather
  // than wrapped to 0.
  EXPECT_TRUE(encodeStatusReport("+49", 256, 0).empty());
}

TEST(PduText, LengthsAndSplits) {
  EXPECT_EQ(gsm7Length(""), 0);
  // Seven characters of the basic table at one septet and ten extension characters at two, 27 in
  // all. An unencodable text gives -1, which differs from 0 for an empty one.
  EXPECT_EQ(gsm7Length("@£$¥èΔΩ€[]{}~^|\\\f"), 7 + 10 * 2);
  EXPECT_EQ(gsm7Length("ç"), -1);  // only the capital is in the table
  EXPECT_EQ(gsm7Length("\xC3"), -1);
  EXPECT_EQ(chooseCoding("Grüße, ΔΦΓ"), Coding::Gsm7);
  EXPECT_EQ(chooseCoding("Привет"), Coding::Ucs2);
  EXPECT_EQ(chooseCoding("🙂"), Coding::Ucs2);

  // Measures parts independently of splitText(), in septets for GSM 7-bit and otherwise in UTF-16
  // units.
  const auto sizes = [](const std::vector<std::string>& parts, Coding c) {
    std::vector<int> n;
    for (const std::string& p : parts) {
      if (c == Coding::Gsm7) {
        n.push_back(gsm7Length(p));
      } else {
        int units = 0;
        // Continuation bytes (10xxxxxx) add nothing. A lead byte of F0 or more starts a four-byte
        // character, which needs a surrogate pair and so counts two; other lead bytes count one.
        for (unsigned char ch : p) units += (ch & 0xC0) != 0x80 ? ((ch >= 0xF0) ? 2 : 1) : 0;
        n.push_back(units);
      }
    }
    return n;
  };
  const std::string a152(152, 'a');
  // In the row with 152 letters, the euro sign would put its escape at septet 153 and its code in
  // the next part. It moves as a whole, leaving 152 and 2 + 7 = 9. The emoji row has 66 + 2 + 3 =
  // 71 units, so it splits, and the pair moves likewise.
  struct Case {
    std::string text;
    Coding coding;
    std::vector<int> want;
  } cases[] = {
      {"", Coding::Gsm7, {0}},
      {std::string(160, 'a'), Coding::Gsm7, {160}},
      {std::string(161, 'a'), Coding::Gsm7, {153, 8}},
      {std::string(159, 'a') + "€", Coding::Gsm7, {153, 8}},  // 161 septets
      {a152 + "€" + std::string(7, 'a'), Coding::Gsm7, {152, 9}},  // the escape stays with its code
      {std::string(70, 'x'), Coding::Ucs2, {70}},
      {std::string(71, 'x'), Coding::Ucs2, {67, 4}},
      {std::string(66, 'x') + "🙂" + "xxx", Coding::Ucs2, {66, 5}},  // a surrogate pair is never cut
      {std::string(140, 'x'), Coding::EightBit, {140}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> parts = splitText(c.text, c.coding);
    // The 8-bit row is counted with the UTF-16 rule, which works because its text is ASCII: one
    // unit for each byte.
    EXPECT_EQ(sizes(parts, c.coding == Coding::Gsm7 ? Coding::Gsm7 : Coding::Ucs2), c.want) << c.text;
    std::string joined;
    for (const std::string& p : parts) joined += p;
    // Sizes alone would not notice lost, repeated or reordered characters; the joined parts must
    // equal the input.
    EXPECT_EQ(joined, c.text);
  }
  EXPECT_EQ(splitText(std::string(141, 'x'), Coding::EightBit).size(), 2u);
  // No parts at all means the text cannot be split in that coding, unlike the empty text above,
  // which gives one empty part.
  EXPECT_TRUE(splitText("Привет", Coding::Gsm7).empty());
  EXPECT_TRUE(splitText("\xFF", Coding::Ucs2).empty());
}

TEST(PduText, Utf8Helpers) {
  // The invalid rows cover a cut-off sequence, a wrong continuation byte, overlong forms (C0 AF,
  // E0 80 AF), an encoded surrogate (ED A0 80), a value above U+10FFFF (F4 90), a lone
  // continuation byte and a five-byte form. The replacement character EF BF BD is itself valid.
  struct Case {
    const char* s;
    bool valid;
  } cases[] = {
      {"", true},           {"aä€🙂", true},       {"\xC3", false},         {"\xC3\x28", false},
      {"\xC0\xAF", false},  {"\xE0\x80\xAF", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
      {"\x80", false},      {"\xF8\x88\x80\x80\x80", false}, {"\xEF\xBF\xBD", true},
  };
  for (const Case& c : cases) EXPECT_EQ(validUtf8(c.s), c.valid) << c.s;

  const std::string s = "aä€🙂";  // 1 + 2 + 3 + 4 bytes
  // Indexed by the byte limit. The characters end at bytes 1, 3, 6 and 10, so a limit of 5 backs
  // up to 3, and a limit of 11 stops at the text's own 10 bytes.
  const size_t want[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
  for (size_t max = 0; max < sizeof want / sizeof want[0]; ++max) {
    EXPECT_EQ(utf8Prefix(s.data(), s.size(), max), want[max]) << max;
  }
  EXPECT_EQ(utf8Prefix("ab\xE2\x82", 4, 10), 2u);  // a cut-off sequence at the end goes too
  // With no lead byte to back up to, stray continuation bytes are cut at the limit, so such input
  // still yields a non-empty prefix.
  EXPECT_EQ(utf8Prefix("\x80\x80\x80\x80\x80", 5, 3), 3u);
}

// Random texts mixing the scripts a user sends: GSM 7-bit with its
// extension characters and "@" (septet 0), umlauts, Cyrillic, Greek, CJK,
// Arabic, emoji (surrogate pairs) and line breaks.
std::string randomText(std::mt19937& rng) {
  static const std::vector<std::vector<std::string>> pools = {
      {"a", "Z", "0", "9", " ", ".", "!", "?", "@", "_", "$", "£", "¥", "è", "é", "Ç", "Å", "¿", "¡", "§"},
      {"€", "[", "]", "{", "}", "~", "^", "|", "\\", "\f"},
      {"ä", "ö", "ü", "Ä", "Ö", "Ü", "ß"},
      {"\n", "\r\n", "\r"},
      {"Δ", "Φ", "Γ", "Λ", "Ω", "Π", "Ψ", "Σ", "Θ", "Ξ"},
      {"α", "β", "γ", "ς", "ώ"},
      {"а", "б", "Ж", "щ", "Я", "ё"},
      {"漢", "字", "中", "文", "日", "本", "語"},
      {"م", "ر", "ح", "ب", "ا"},
      {"😀", "🎉", "🚀", "👍", "🙂", "𝄞"},
  };
  // Relies on the order of the pools above: a new GSM-only pool must go before the lower-case
  // Greek one and raise this number.
  const size_t gsmPools = 5;  // the first five are GSM 7-bit only
  const bool gsmOnly = rng() % 2 == 0;
  // Counts picks, 0 to 500, not bytes or septets: an extension character needs two septets and
  // "\r\n" is two characters. Empty texts therefore occur too.
  const size_t length = rng() % 501;
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    const auto& pool = pools[rng() % (gsmOnly ? gsmPools : pools.size())];
    text += pool[rng() % pool.size()];
  }
  return text;
}

struct Reassembled {
  std::string text;
  // Turns false once any part disagrees and stays false; the caller checks it separately from the
  // text.
  bool ok = true;
};

// Joins decoded parts by their concatenation element, checking it.
Reassembled join(const std::vector<Message>& parts, int ref) {
  Reassembled r;
  // Keyed by part number, so the text comes out in part order whatever the order of the messages.
  std::map<int, std::string> byPart;
  for (const Message& m : parts) {
    // A text that fits in one message must not carry a concatenation element at all.
    if (parts.size() == 1) {
      r.ok = r.ok && !m.concat.present;
      byPart[1] = m.text;
      continue;
    }
    r.ok = r.ok && m.concat.present && m.concat.ref == ref && m.concat.parts == static_cast<int>(parts.size());
    // emplace() reports false for a part number already seen. Once `ok` is false, the && skips the
    // insertion, so the text may then be incomplete as well.
    r.ok = r.ok && byPart.emplace(m.concat.part, m.text).second;
  }
  for (const auto& p : byPart) r.text += p.second;
  return r;
}

// The codings and part counts a phone user would count by hand: 160
// septets or 70 UCS2 units in one message; 153 or 67 a part after that; an
// extension character takes two septets; a character outside the GSM
// alphabets makes the whole text UCS2.
TEST(PduEncode, CodingAndPartCountsAtTheLimits) {
  auto times = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  const std::string euro = "\u20AC", zhe = "\u0416", fire = "\U0001F525";
  // The limits are 2 * 153 = 306 letters and 2 * 67 = 134 Cyrillic for two parts. The last row has
  // 160 characters, which would fit one GSM message, but a single Cyrillic letter makes it UCS2:
  // 67 + 67 + 26, three parts.
  struct Case {
    const char* what;
    std::string text;
    Coding coding;
    size_t parts;
  } cases[] = {
      {"160 letters", times("a", 160), Coding::Gsm7, 1},
      {"161 letters", times("a", 161), Coding::Gsm7, 2},
      {"306 letters", times("a", 306), Coding::Gsm7, 2},
      {"307 letters", times("a", 307), Coding::Gsm7, 3},
      {"80 euro signs", times(euro, 80), Coding::Gsm7, 1},
      {"81 euro signs", times(euro, 81), Coding::Gsm7, 2},
      {"70 Cyrillic", times(zhe, 70), Coding::Ucs2, 1},
      {"71 Cyrillic", times(zhe, 71), Coding::Ucs2, 2},
      {"134 Cyrillic", times(zhe, 134), Coding::Ucs2, 2},
      {"135 Cyrillic", times(zhe, 135), Coding::Ucs2, 3},
      {"35 emoji, two units each", times(fire, 35), Coding::Ucs2, 1},
      {"159 letters and one Cyrillic", times("a", 159) + zhe, Coding::Ucs2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<OutPdu> out = encodeSubmit("+4917012345678", c.text, 7);
    EXPECT_EQ(out.size(), c.parts);
    for (const OutPdu& p : out) {
      Message m;
      std::string error;
      ASSERT_TRUE(decode(p.hex, &m, &error)) << error;
      EXPECT_EQ(m.coding, c.coding);
    }
  }
}

TEST(PduRoundTrip, GeneratedTexts) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated. Adding,
  // removing or moving an rng() call changes all the cases after it.
  std::mt19937 rng(20261218);
  const std::string senders[] = {"+4917012345678", "0170123", "Bank", "A@[]x", "+1"};
  for (int n = 0; n < 3000; ++n) {
    const std::string text = randomText(rng);
    SCOPED_TRACE(text);
    // The expected coding comes from the text alone, before encoding, and must hold for every
    // part, even one that by itself would fit GSM 7-bit.
    const Coding want = chooseCoding(text);
    const uint8_t ref = static_cast<uint8_t>(rng());

    const std::vector<OutPdu> out = encodeSubmit("+4917012345678", text, ref);
    ASSERT_FALSE(out.empty());
    std::vector<Message> parts;
    for (const OutPdu& p : out) {
      Message m;
      std::string error;
      ASSERT_TRUE(decode(p.hex, &m, &error)) << error << ' ' << p.hex;
      // Two hex digits an octet, plus two for the empty service centre field that tpduLength
      // leaves out.
      EXPECT_EQ(p.tpduLength * 2 + 2, static_cast<int>(p.hex.size()));
      EXPECT_LE(p.tpduLength, 14 + 140);  // first octet to UDL for this number, then the user data
      EXPECT_EQ(m.type, Type::Submit);
      EXPECT_EQ(m.number, "+4917012345678");
      EXPECT_EQ(m.coding, want);
      parts.push_back(m);
    }
    Reassembled r = join(parts, ref);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, text);
    EXPECT_EQ(out.size(), splitText(text, want).size());

    DeliverOptions o;
    o.wideRef = rng() % 2;
    // Keeps the reference within the chosen width: 0 to 65535 in the wide form, 0 to 255
    // otherwise.
    o.concatRef = static_cast<int>(rng() % (o.wideRef ? 65536 : 256));
    // Gives -1 to 3, that is, no class or one of the four classes.
    o.messageClass = static_cast<int>(rng() % 5) - 1;
    // The 5 must stay equal to the number of senders above.
    const std::string& sender = senders[rng() % 5];
    const std::vector<std::string> delivered = encodeDeliver(sender, text, o);
    ASSERT_FALSE(delivered.empty());
    // The vector still holds the submit parts; left in, they would upset the part count and
    // references that join() checks.
    parts.clear();
    for (const std::string& hex : delivered) {
      Message m;
      std::string error;
      ASSERT_TRUE(decode(hex, &m, &error)) << error << ' ' << hex;
      EXPECT_EQ(m.type, Type::Deliver);
      EXPECT_EQ(m.number, sender);
      EXPECT_EQ(m.coding, want);
      EXPECT_EQ(m.messageClass, o.messageClass);
      // The wide form shows only when there is a concatenation element, so a single message
      // reports false even if the option was set.
      EXPECT_EQ(m.concat.wideRef, o.wideRef && delivered.size() > 1);
      EXPECT_EQ(m.timestamp, o.timestamp);
      parts.push_back(m);
    }
    r = join(parts, o.concatRef);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, text);
    if (HasFailure()) break;  // one text's report is enough
  }
}

}  // namespace
