// SMS in PDU form: decoding SMS-DELIVER, SMS-SUBMIT and SMS-STATUS-REPORT
// as GSM modems list them, and encoding SMS-SUBMIT (and, for the modem
// simulator, SMS-DELIVER) from UTF-8 text.
//
// A pure codec: no modem, no thread, no log.  Every text that goes in or
// comes out is UTF-8.  Hexadecimal PDUs are given and returned with the
// service-centre prefix that modems put in front of the TPDU in PDU mode
// (its length octet first; "00" means the modem's own service centre).
//
// Codings: the GSM 7-bit default alphabet with its extension table
// (characters outside both make a text go out as UCS2), 8-bit data (decoded
// as upper-case hexadecimal text, never as characters) and UCS2 (UTF-16 big
// endian, surrogate pairs included).  Compressed and reserved codings are
// refused.  A decoded text never holds a NUL: a character that decodes to
// U+0000, or a broken UTF-16 sequence, becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace smspdu {

enum class Type { Deliver, Submit, StatusReport };
enum class Coding { Gsm7, EightBit, Ucs2 };
enum class NumberType { Unknown, International, National, Alphanumeric, Subscriber, Other };

// Concatenation element of a user-data header (8-bit or 16-bit reference).
struct Concat {
  bool present = false;
  int ref = 0;    // 0..255 or 0..65535
  int part = 0;   // 1-based
  int parts = 0;  // total
  bool wideRef = false;  // 16-bit reference element (IEI 0x08)
  // A concatenation element whose part number is 0 or past its count: the
  // message is a fragment of something, never a whole text.
  bool broken = false;
};

struct Message {
  Type type = Type::Deliver;
  std::string smsc;           // service centre ("+" for international), "" when absent
  std::string number;         // sender (deliver), destination (submit), recipient (status report);
                              // "+" in front of an international number, UTF-8 for an alphanumeric one
  NumberType numberType = NumberType::Unknown;
  int messageRef = -1;        // submit and status report
  int pid = 0;
  int dcs = 0;
  bool hasCoding = true;      // false for a status report without a DCS field
  Coding coding = Coding::Gsm7;
  int messageClass = -1;      // 0..3, or -1 when the DCS names none
  std::string text;           // UTF-8; 8-bit data as upper-case hex; status report: its status word
  std::vector<uint8_t> udh;   // the user-data header without its length octet; empty when none
  bool hasUdh = false;        // the PDU has a user-data header, maybe an empty one
  Concat concat;
  std::string timestamp;      // ISO 8601 with the PDU's own offset, "" when the PDU has none
  int status = -1;            // status report: TP-ST
  std::string dischargeTime;  // status report: when the message was delivered or given up, ISO 8601
};

// Decodes one PDU as a modem lists it in PDU mode (SMSC prefix included).
// Octets past the end of the user data are ignored.  False, with a short
// English reason in `error`, for odd or non-hex digits, a PDU shorter than
// its fields say, a header that runs past the user data, a reserved or
// compressed coding, or an unknown message type.
bool decode(const std::string& hex, Message* out, std::string* error);

// One PDU to send with AT+CMGS: `hex` holds the SMSC prefix "00" and the
// TPDU; `tpduLength` is the number of TPDU octets, as AT+CMGS wants it.
struct OutPdu {
  std::string hex;
  int tpduLength = 0;
};

// What text coding suits `utf8`: Gsm7 when every character is in the
// default alphabet or its extension table, Ucs2 otherwise.
Coding chooseCoding(const std::string& utf8);

// Septets that `utf8` needs in GSM 7-bit (an extension character counts
// two), or -1 when one of its characters is in neither table.
int gsm7Length(const std::string& utf8);

// Splits `utf8` into the texts of the parts it needs in `coding`: one text
// when it fits one message (160 septets / 70 UTF-16 units), else parts of
// at most 153 septets / 67 UTF-16 units, never splitting an extension
// character's escape or a surrogate pair.  The empty text gives one part.
// EightBit cuts the bytes as they are (140 / 134 a part).  No part when
// `utf8` is not valid UTF-8 or has a character that `coding` cannot hold.
std::vector<std::string> splitText(const std::string& utf8, Coding coding);

// SMS-SUBMIT of `utf8` to `number` ("+" and digits: international; other
// digits: unknown type), in GSM 7-bit when the text fits it, UCS2
// otherwise, in concatenated parts (8-bit reference `ref`) when it is too
// long for one.  `statusReport` asks the network for a status report of
// each part.  Empty when the number is not digits with an optional "+"
// (at most 20 digits) or the text is not valid UTF-8.
std::vector<OutPdu> encodeSubmit(const std::string& number, const std::string& utf8, uint8_t ref,
                                 bool statusReport = false);

// SMS-DELIVER as a service centre hands it to a phone, for simulators.
struct DeliverOptions {
  Coding coding = Coding::Gsm7;  // Gsm7 falls back to Ucs2 when the text does not fit it
  bool autoCoding = true;        // choose as a phone does (chooseCoding)
  std::string smsc = "+491720000000";
  std::string timestamp = "2026-12-18T12:00:00+01:00";  // ISO 8601 with offset
  int concatRef = 0;             // reference for parts
  bool wideRef = false;          // 16-bit reference element
  int messageClass = -1;
};
// `sender`: "+" and digits (international), digits (unknown type), or any
// other text up to 11 characters (alphanumeric).  8-bit coding takes the
// bytes of `text` as they are.  Empty when an argument cannot be coded.
std::vector<std::string> encodeDeliver(const std::string& sender, const std::string& text,
                                       const DeliverOptions& options);

// SMS-STATUS-REPORT for `recipient` with status `status` and message
// reference `ref`, for simulators.
std::string encodeStatusReport(const std::string& recipient, int ref, int status,
                               const std::string& smsc = "+491720000000");

// --- UTF-8 helpers used wherever texts are cut or checked.

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool validUtf8(const std::string& s);
// The longest prefix of `s` of at most `maxBytes` bytes that does not end
// inside a UTF-8 sequence.
size_t utf8Prefix(const char* s, size_t len, size_t maxBytes);

}  // namespace smspdu
