// The operator's commands from standard input that act on the modem's
// network side: messages and status reports that arrive, a PDU stored as it
// stands, USSD notices, registration, how sent messages are reported, and
// the listing of both storages.
#include <ctime>

#include "SimAt.h"
#include "SimModem.h"

namespace modemsim {

using namespace at;

// Codes the text into one PDU a part and files each through store(). Every check comes before the
// storing loop, so a false return leaves both storages as they were; the reference counter and the
// sender's last stamp may have moved on by then.
bool SimModem::incomingSms(const IncomingSms& sms, std::string& error) {
  smspdu::DeliverOptions d;
  if (sms.coding == "gsm7") {
    d.coding = smspdu::Coding::Gsm7;
    d.autoCoding = false;
  } else if (sms.coding == "ucs2") {
    d.coding = smspdu::Coding::Ucs2;
    d.autoCoding = false;
  } else if (sms.coding == "8bit") {
    d.coding = smspdu::Coding::EightBit;
    d.autoCoding = false;
  } else if (!sms.coding.empty()) {
    error = "coding is gsm7, ucs2 or 8bit";
    return false;
  }
  if (d.coding != smspdu::Coding::EightBit && !smspdu::validUtf8(sms.text)) {
    error = "the text is no UTF-8 (bytes take --coding 8bit)";
    return false;
  }
  d.smsc = mSmsc;
  d.timestamp = stampFor(sms.sender);
  // Moves on even when sms.ref overrides it, and goes from 255 back to 0, so the modem's own
  // references fit one octet. Only a reference given by the operator, such as 300, sets wideRef.
  mConcatRef = (mConcatRef + 1) % 256;
  d.concatRef = sms.ref >= 0 ? sms.ref : mConcatRef;
  d.wideRef = d.concatRef > 255;
  d.messageClass = sms.messageClass;
  std::vector<std::string> parts = smspdu::encodeDeliver(sms.sender, sms.text, d);
  if (parts.empty()) {
    error = "the sender or the text cannot be coded";
    return false;
  }
  if (sms.dropPart > static_cast<int>(parts.size())) {
    error = "there are only " + std::to_string(parts.size()) + " parts";
    return false;
  }
  std::vector<size_t> order;
  // Three parts reversed go in as 2, 1, 0. The index still names the part itself, so dropPart,
  // counted from 1, leaves out the same part in either order, and 0 drops none.
  for (size_t i = 0; i < parts.size(); ++i) order.push_back(sms.reversed ? parts.size() - 1 - i : i);
  for (size_t i : order) {
    if (static_cast<int>(i) + 1 == sms.dropPart) continue;
    store(sms.into.empty() ? mSet.mem[2] : sms.into, parts[i], 0, true, false);
  }
  return true;
}

// Gives each new message of a sender a later second than the one before: three sent within second
// 100 are stamped 100, 101 and 102, ahead of the clock if need be.
std::string SimModem::stampFor(const std::string& sender) {
  long long t = static_cast<long long>(time(nullptr));
  auto last = mLastStamp.find(sender);
  if (last != mLastStamp.end() && t <= last->second) t = last->second + 1;
  // Bounds the map. A sender forgotten here starts again from the clock and may get a stamp it
  // already had.
  if (mLastStamp.size() > 4096) mLastStamp.clear();
  mLastStamp[sender] = t;
  return isoAt(t);
}

bool SimModem::statusReport(const std::string& recipient, int ref, int status, std::string& error) {
  std::string pdu = smspdu::encodeStatusReport(recipient, ref, status, mSmsc);
  if (pdu.empty()) {
    error = "the recipient cannot be coded";
    return false;
  }
  store(mSet.mem[2], pdu, 0, true, true);
  return true;
}

// HEX is not decoded here, so a storage can hold what is no PDU; showStorage() allows for that.
// Only stat 0 is stored with the flag that arriving messages carry; the others go in as AT+CMGW's
// do.
void SimModem::storePdu(const std::string& hex, int stat) { store(mSet.mem[2], hex, stat, stat == 0, false); }

void SimModem::ussdNotice(const std::string& text) { notice("+CUSD: 0,\"" + text + "\",15"); }

void SimModem::setRegistration(int stat) {
  // Kept even when the SIM or the radio is not ready, where setStat() is not called and the
  // operator is told "later".
  mNetStat = stat;
  if (mSim == SimState::Ready && mFun == 1) {
    setStat(stat);
  } else {
    mSink.report("creg " + std::to_string(stat) + " later");
  }
}

bool SimModem::setReportMode(const std::string& mode) {
  if (mode != "delivered" && mode != "fail" && mode != "temporary" && mode != "none") return false;
  // Once set, this outranks --report: networkReports() falls back to the option only while
  // mReportMode is empty.
  mReportMode = mode;
  return true;
}

void SimModem::showStorage() {
  for (const char* mem : {"SM", "ME"}) {
    const std::vector<Entry>& s = storage(mem);
    for (size_t i = 0; i < s.size(); ++i) {
      const Entry& e = s[i];
      if (!e.used) continue;
      static const char* const kStat[] = {"UNREAD", "READ", "UNSENT", "SENT"};
      // Slots are shown from 1, as the AT commands count them. The mask keeps the index within the
      // four words.
      std::string head = std::string("slot ") + mem + " " + std::to_string(i + 1) + " " + kStat[e.stat & 3] + " ";
      smspdu::Message m;
      std::string error;
      if (!smspdu::decode(e.pdu, &m, &error)) {
        mSink.report(head + "PDU " + escape(e.pdu) + " (" + escape(error) + ")");
      } else if (m.type == smspdu::Type::StatusReport) {
        mSink.report(head + escape(m.number) + " status ref " + std::to_string(m.messageRef) + " " +
                     std::to_string(m.status));
      } else {
        std::string part;
        if (m.concat.present) {
          part = " part " + std::to_string(m.concat.part) + "/" + std::to_string(m.concat.parts) + " ref " +
                 std::to_string(m.concat.ref);
        }
        mSink.report(head + escape(m.number) + " " + textModeStamp(m.timestamp) + part + " " + escape(m.text));
      }
    }
  }
  const std::vector<Entry>& s = storage(mSet.mem[2]);
  mSink.report("slots " + std::to_string(used(s)) + "/" + std::to_string(s.size()));
}

}  // namespace modemsim
