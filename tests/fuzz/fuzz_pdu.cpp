// The SMS PDU decoder on any input, twice: the bytes as the hex text a
// modem lists, and the bytes hex-encoded, so that the fuzzer also shapes
// the PDU's octets directly.  The UTF-8 helpers run on the raw bytes.
//
// Checked besides surviving: a refusal has a short printable reason; every
// decoded string is valid UTF-8 without NUL; a timestamp is empty or has the
// ISO 8601 shape; the decoded text sent again as a deliver (and as a
// submit), split into parts as needed, decodes to the same text; a prefix
// cut by utf8Prefix of valid UTF-8 is valid and never longer than asked.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "SmsPdu.h"

namespace {

FUZZ_HARNESS void checkString(const std::string& s) {
  FUZZ_CHECK(smspdu::validUtf8(s));
  FUZZ_CHECK(s.find('\0') == std::string::npos);
}

FUZZ_HARNESS void checkTimestamp(const std::string& t) {
  if (t.empty()) return;
  FUZZ_CHECK(t.size() == 25);
  FUZZ_CHECK(t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[16] == ':' && t[22] == ':');
  FUZZ_CHECK(t[19] == '+' || t[19] == '-');
}

// The texts of `pdus` decoded and joined in part order.
FUZZ_HARNESS std::string joined(const std::vector<std::string>& pdus) {
  std::vector<std::string> texts(pdus.size());
  for (const std::string& hex : pdus) {
    smspdu::Message m;
    std::string error;
    FUZZ_CHECK(smspdu::decode(hex, &m, &error));
    FUZZ_CHECK(pdus.size() == 1 ? !m.concat.present
                               : m.concat.present && m.concat.parts == static_cast<int>(pdus.size()));
    const size_t at = pdus.size() == 1 ? 0 : static_cast<size_t>(m.concat.part - 1);
    FUZZ_CHECK(texts[at].empty());
    texts[at] = m.text;
  }
  std::string all;
  for (const std::string& t : texts) all += t;
  return all;
}

FUZZ_HARNESS void checkDecode(const std::string& hex) {
  smspdu::Message m;
  std::string error;
  if (!smspdu::decode(hex, &m, &error)) {
    FUZZ_CHECK(!error.empty() && error.size() < 80);
    for (unsigned char c : error) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    return;
  }
  checkString(m.text);
  checkString(m.number);
  checkString(m.smsc);
  checkTimestamp(m.timestamp);
  checkTimestamp(m.dischargeTime);
  FUZZ_CHECK(m.messageClass >= -1 && m.messageClass <= 3);
  if (m.concat.present) FUZZ_CHECK(m.concat.part >= 1 && m.concat.part <= m.concat.parts);

  const std::vector<std::string> again = smspdu::encodeDeliver("+4917012345", m.text, smspdu::DeliverOptions());
  FUZZ_CHECK(!again.empty());
  FUZZ_CHECK(joined(again) == m.text);
  std::vector<std::string> submitted;
  for (const smspdu::OutPdu& p : smspdu::encodeSubmit("+4917012345", m.text, 7)) submitted.push_back(p.hex);
  FUZZ_CHECK(!submitted.empty());
  FUZZ_CHECK(joined(submitted) == m.text);
}

FUZZ_HARNESS void checkUtf8Helpers(const uint8_t* data, size_t size) {
  const char* s = reinterpret_cast<const char*>(data);
  const bool valid = smspdu::validUtf8(std::string(s, size));
  for (size_t max : {size_t{0}, size / 3, size / 2, size - (size > 0 ? 1 : 0), size + 1}) {
    const size_t cut = smspdu::utf8Prefix(s, size, max);
    FUZZ_CHECK(cut <= max && cut <= size);
    if (valid) FUZZ_CHECK(smspdu::validUtf8(std::string(s, cut)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkDecode(std::string(reinterpret_cast<const char*>(data), size));
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    hex += kHex[data[i] >> 4];
    hex += kHex[data[i] & 0x0F];
  }
  checkDecode(hex);
  checkUtf8Helpers(data, size);
  return 0;
}
