// The whole listing path in PDU mode: a listing whose entries are hostile
// (any PDU octets, any header fields, a header without its PDU, notices and
// stray lines between entries) among three good entries, as bytes through
// the framer and the listing command, as the receiver hands them on.
//
// Besides surviving: every header gives exactly one record; the good
// entries come out whole, as received messages from their sender with
// their text, whatever stands around them; only the listing's own final
// result ends it; every text is valid UTF-8; a record that did not decode
// says why and is never a received message.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CmdHandler.h"
#include "Command.h"
#include "FuzzSupport.h"
#include "Modem.h"
#include "SmsPdu.h"
#include "sms.h"

namespace {

struct Good {
  const char* pdu;
  const char* number;
  const char* text;
};
// From the listed number: GSM 7-bit, UCS2, and "@" alone (code 0).
const Good kGood[] = {
    {"07919471020000F0040B915155100000F300004210200100004009D07A1B0E8A819E4E", "\"+15550100003\"", "Pump 1 ON"},
    {"07919471020000F0040B915155100000F30008421020010000401200500075006D0070002000310020004F004E", "\"+15550100003\"",
     "Pump 1 ON"},
    {"07919471020000F0040B915155100000F3000042102001000040010000", "\"+15550100003\"", "@"},
};

FUZZ_HARNESS std::string hex(const std::string& bytes) {
  static const char* const digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A stray line as a modem might send between entries: anything but a line
// end, and never a final result (the modem sends one only at the end).
FUZZ_HARNESS std::string strayLine(std::string s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (s.rfind("OK", 0) == 0 || s.rfind("ERR", 0) == 0 || s.rfind("+CME ERROR", 0) == 0 ||
      s.rfind("+CMS ERROR", 0) == 0 || s.rfind("> ", 0) == 0)
    s.insert(0, "x");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quietProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string listing = "\r\n";
  int headers = 0;
  int index = 1;
  std::vector<int> goodIndex;
  size_t nextGood = 0;
  const int entries = in.ConsumeIntegralInRange(0, 12);
  for (int e = 0; e < entries || nextGood < 3; ++e) {
    // The good entries stand among the others, where the input puts them.
    if (nextGood < 3 && (e >= entries || in.ConsumeBool())) {
      listing += "+CMGL: " + std::to_string(index) + ",0,," + std::to_string(in.ConsumeIntegralInRange(0, 200)) +
                 "\r\n" + kGood[nextGood].pdu + "\r\n";
      goodIndex.push_back(index++);
      ++headers;
      ++nextGood;
      continue;
    }
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0: {  // any PDU octets under a plausible header
        const int stat = in.ConsumeIntegralInRange(0, 4);
        listing += "+CMGL: " + std::to_string(index++) + "," + std::to_string(stat) + ",," +
                   std::to_string(in.ConsumeIntegralInRange(0, 200)) + "\r\n" +
                   hex(in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 200))) + "\r\n";
        ++headers;
        break;
      }
      case 1: {  // any header fields, then any PDU octets
        // The comma keeps the input's fields from running on into the
        // index, which would then repeat a good entry's.
        listing += "+CMGL: " + std::to_string(index++) + "," + strayLine(in.ConsumeRandomLengthString(40)) + "\r\n" +
                   hex(in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 200))) + "\r\n";
        ++headers;
        break;
      }
      case 2:  // a header whose PDU never comes
        listing += "+CMGL: " + std::to_string(index++) + ",1,,9\r\n";
        ++headers;
        break;
      default: {  // a notice or a stray line between entries
        // Headers with the input's own indexes are the cases above.
        std::string line = strayLine(in.ConsumeRandomLengthString(120));
        if (line.rfind("+CMGL: ", 0) == 0) line.insert(0, "x");
        listing += line + "\r\n";
        break;
      }
    }
  }
  listing += "\r\nOK\r\n";

  Modem modem(nullptr);
  CmdReadSms cmd(&modem);
  Command notice(&modem);
  cmd.setBusy();
  AtFramer framer;
  bool endedEarly = false;
  for (unsigned char c : listing) {
    if (framer.feed(c) != AtFramer::LINE) continue;
    if (!cmd.isBusy() && framer.line()[0] != '\0') endedEarly = true;
    (cmd.isBusy() ? static_cast<Command&>(cmd) : notice).parseData(framer.line());
  }
  FUZZ_CHECK(!endedEarly);
  FUZZ_CHECK(!cmd.isBusy() && cmd.getErrStat() == ErrStat::OK);

  cEnumeratedList<Sms>* list = cmd.takeSmsList();
  FUZZ_CHECK(list != nullptr);
  int records = 0;
  std::vector<Sms*> byIndex;
  for (Sms* s = list->first(); s != nullptr; s = list->getNext()) {
    ++records;
    FUZZ_CHECK(s->getId() != nullptr);
    if (s->getKind() == Sms::BROKEN) {
      FUZZ_CHECK(!s->getProblem().empty());
      continue;
    }
    FUZZ_CHECK(s->getNumber() != nullptr && s->getMessage() != nullptr);
    FUZZ_CHECK(smspdu::validUtf8(s->getMessage()));
    FUZZ_CHECK(smspdu::validUtf8(s->getNumber()));
    if (s->isPart()) FUZZ_CHECK(s->getPart() >= 1 && s->getParts() >= 2);
    byIndex.push_back(s);
  }
  FUZZ_CHECK(records == headers);
  for (size_t g = 0; g < goodIndex.size(); ++g) {
    const std::string id = std::to_string(goodIndex[g]);
    bool found = false;
    for (Sms* s : byIndex) {
      if (id != s->getId()) continue;
      FUZZ_CHECK(s->getKind() == Sms::RECEIVED);
      FUZZ_CHECK(std::strcmp(s->getNumber(), kGood[g].number) == 0);
      FUZZ_CHECK(std::strcmp(s->getMessage(), kGood[g].text) == 0);
      FUZZ_CHECK(!s->getRead());
      found = true;
    }
    FUZZ_CHECK(found);
  }
  deleteSmsList(list);
  return 0;
}
