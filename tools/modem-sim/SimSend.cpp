// Sending: the SMS prompt of AT+CMGS and AT+CMGW and what is typed after
// it, messages sent from the storage (AT+CMSS), the network's answer in its
// own time, a part it refuses, and the status reports it sends back.
#include "SimAt.h"
#include "SimModem.h"

namespace modemsim {

using namespace at;

namespace {

// Concatenated messages sent in part: the oldest are forgotten past this.
const size_t kMaxSentPending = 32;

}  // namespace

std::string SimModem::sendCommand(const ExtCommand& c) {
  if (c.name == "CMSS" && c.set) return cmss(c.args);
  if ((c.name == "CMGS" || c.name == "CMGW") && c.set) return cmgs(c.args, c.name == "CMGW");
  if (c.name == "CMGW" && c.exec && !mSet.pduMode) return cmgs("", true);  // a message of no destination
  return kError;
}

std::string SimModem::cmgs(const std::string& args, bool write) {
  std::string blocked = smsBlocked();
  if (!blocked.empty()) return blocked;
  std::vector<Arg> a;
  // Text-mode AT+CMGW alone has a third parameter, the <stat> to store with.
  const size_t most = write && !mSet.pduMode ? 3 : 2;
  if (!splitArgs(args, a) || a.size() > most) return kError;
  mPromptStat = 2;
  if (mSet.pduMode) {
    long length = a[0].quoted ? -1 : number(a[0].value);
    if (length < 0) return kError;
    if (length < 7 || length > 164) return cms(304);
    if (write && a.size() == 2) {
      long stat = number(a[1].value);
      if (stat < 0 || stat > 3) return kError;
      mPromptStat = static_cast<int>(stat);
    }
    mPrompt = write ? Prompt::PduWrite : Prompt::PduSubmit;
    mPromptLength = length;
    mPromptNumber.clear();
  } else {
    std::string number;
    // A message stored may have no destination yet; one sent must.
    const bool none = write && !a[0].quoted && a[0].value.empty();
    if (!none && (!a[0].quoted || !fromCharset(a[0].value, number) || number.empty())) return kError;
    for (unsigned char c : number) {
      if (c < 0x20 || c >= 0x7F) return kError;
    }
    if (a.size() >= 2 && (a[1].quoted || (!a[1].value.empty() && ::modemsim::number(a[1].value) < 0))) return kError;
    if (a.size() == 2 && a[1].value.empty() && !write) return kError;
    if (a.size() == 3) {
      int stat = -1;
      for (int i = 0; i <= 3 && a[2].quoted; ++i) {
        if (a[2].value == statWord(i)) stat = i;
      }
      if (stat < 0) return kError;
      mPromptStat = stat;
    }
    mPrompt = write ? Prompt::TextWrite : Prompt::TextSubmit;
    mPromptNumber = number;
  }
  mText.clear();
  mTextOverflow = false;
  return kPromptBytes;
}

void SimModem::promptDone() {
  Prompt prompt = mPrompt;
  mPrompt = Prompt::None;
  std::string text;
  text.swap(mText);
  bool overflow = mTextOverflow;
  mTextOverflow = false;

  if (prompt == Prompt::TextSubmit || prompt == Prompt::TextWrite) {
    std::string utf8;
    if (overflow || !fromCharset(text, utf8)) {
      mSink.report("rejected text in " + mSet.charset + ": " + escape(text));
      answer(cms(305));
      return;
    }
    if (prompt == Prompt::TextWrite) {
      // No destination: a submit to "0" with its address then emptied.
      std::vector<smspdu::OutPdu> pdus = smspdu::encodeSubmit(mPromptNumber.empty() ? "0" : mPromptNumber, utf8, 0);
      if (pdus.size() != 1) {
        answer(cms(305));
        return;
      }
      std::string hex = pdus[0].hex;
      // SC "00", first octet, TP-MR, then the address: 01 81 F0 becomes 00 81.
      if (mPromptNumber.empty() && hex.size() > 12) hex = hex.substr(0, 6) + "0081" + hex.substr(12);
      size_t index = store(mSet.mem[1], hex, mPromptStat, false, false);
      answer(index ? line("+CMGW: " + std::to_string(index)) + kOk : cms(322));
      return;
    }
    if (!registered()) {
      mSink.report("rejected no network: " + escape(mPromptNumber));
      answer(cms(331));
      return;
    }
    mMsgRef = mMsgRef % 255 + 1;
    mSink.report("sent " + mPromptNumber + " " + escape(utf8));
    answerAfter(line("+CMGS: " + std::to_string(mMsgRef)) + kOk, networkDelay());
    return;
  }

  // PDU mode: the PDU must decode and its TPDU be as long as announced.
  smspdu::Message m;
  std::string error;
  if (overflow) {
    error = "PDU too long";
  } else if (!smspdu::decode(text, &m, &error)) {
    // error says why
  } else if (tpduLength(text) != mPromptLength || text.size() % 2) {
    error = "TPDU of " + std::to_string(tpduLength(text)) + " octets, " + std::to_string(mPromptLength) + " announced";
  } else if (prompt == Prompt::PduSubmit && m.type != smspdu::Type::Submit) {
    error = "not an SMS-SUBMIT";
  }
  if (!error.empty()) {
    mSink.report("rejected PDU (" + escape(error) + "): " + escape(text));
    answer(cms(304));
    return;
  }
  if (prompt == Prompt::PduWrite) {
    size_t index = store(mSet.mem[1], text, mPromptStat, false, false);
    answer(index ? line("+CMGW: " + std::to_string(index)) + kOk : cms(322));
    return;
  }
  if (!registered()) {
    mSink.report("rejected no network: " + escape(m.number));
    answer(cms(331));
    return;
  }
  if (refusedPart(m)) return;
  submitted(text, m, "+CMGS: ");
}

void SimModem::submitted(const std::string& pdu, const smspdu::Message& m, const std::string& head) {
  mMsgRef = mMsgRef % 255 + 1;
  mSink.report("sent " + escape(m.number) + " " + escape(m.text));
  if (m.concat.present && m.concat.parts > 1 && m.concat.part >= 1 && m.concat.part <= m.concat.parts) {
    std::string key = m.number + "/" + std::to_string(m.concat.ref) + "/" + std::to_string(m.concat.parts);
    auto it = mSent.find(key);
    if (it == mSent.end()) {
      if (mSent.size() >= kMaxSentPending) mSent.erase(mSent.begin());
      it = mSent.emplace(key, Sent()).first;
      it->second.parts.resize(static_cast<size_t>(m.concat.parts));
    }
    Sent& s = it->second;
    std::string& slot = s.parts[static_cast<size_t>(m.concat.part - 1)];
    if (slot.empty()) {
      slot = m.text.empty() ? std::string(1, '\0') : m.text;  // an empty part still counts as come
      ++s.have;
    }
    if (s.have == s.parts.size()) {
      std::string whole;
      for (const std::string& p : s.parts) whole += p == std::string(1, '\0') ? "" : p;
      mSink.report("sent-whole " + escape(m.number) + " " + escape(whole));
      mSent.erase(it);
    }
  }
  const long delay = networkDelay();
  answerAfter(line(head + std::to_string(mMsgRef)) + kOk, delay);
  networkReports(pdu, m, mMsgRef);
}

std::string SimModem::cmss(const std::string& args) {
  std::string blocked = smsBlocked();
  if (!blocked.empty()) return blocked;
  std::vector<Arg> a;
  if (!splitArgs(args, a) || a.size() > 3) return kError;
  std::vector<Entry>& s = storage(mSet.mem[1]);
  const long index = a[0].quoted ? -1 : number(a[0].value);
  if (index < 1 || static_cast<size_t>(index) > s.size() || !s[index - 1].used) return cms(321);
  Entry& e = s[index - 1];
  smspdu::Message m;
  std::string error;
  if (!smspdu::decode(e.pdu, &m, &error) || m.type != smspdu::Type::Submit) return cms(302);  // nothing to send
  std::string pdu = e.pdu;
  if (a.size() >= 2 && !a[1].value.empty()) {
    // Sent to another number than the one stored with it.
    std::string to;
    if (!a[1].quoted || !fromCharset(a[1].value, to) || to.empty()) return kError;
    const size_t first = 2 + 2 * std::stoul(pdu.substr(0, 2), nullptr, 16);
    const bool report = first + 2 <= pdu.size() && (std::stoul(pdu.substr(first, 2), nullptr, 16) & 0x20);
    std::vector<smspdu::OutPdu> again = smspdu::encodeSubmit(to, m.text, 0, report);
    if (again.size() != 1 || !smspdu::decode(again[0].hex, &m, &error)) return cms(304);
    pdu = again[0].hex;
  }
  if (!registered()) {
    mSink.report("rejected no network: " + escape(m.number));
    return cms(331);
  }
  // The answer comes when the network took it: held back like +CMGS's.
  if (refusedPart(m)) return "";
  submitted(pdu, m, "+CMSS: ");
  e.stat = 3;
  return "";
}

void SimModem::networkReports(const std::string& pdu, const smspdu::Message& m, int ref) {
  // The SMS-SUBMIT's first octet follows the service-centre prefix; its
  // 0x20 bit asks for a report.
  const size_t first = 2 + 2 * std::stoul(pdu.substr(0, 2), nullptr, 16);
  if (first + 2 > pdu.size() || !(std::stoul(pdu.substr(first, 2), nullptr, 16) & 0x20)) return;
  const std::string& mode = mReportMode.empty() ? mOptions.report : mReportMode;
  if (mode == "none") return;
  const long long now = mSink.nowMs();
  const long long at = now + mOptions.reportDelayMs;
  if (mode == "temporary") {
    // The phone is busy: the centre says so, tries again, and delivers.
    mDueReports.emplace(at, DueReport{m.number, ref, 0x21});
    mDueReports.emplace(at + mOptions.reportDelayMs, DueReport{m.number, ref, 0x00});
    schedule(Timer::Report, mOptions.reportDelayMs);
    schedule(Timer::Report, 2 * mOptions.reportDelayMs);
    return;
  }
  // Number not obtainable: the centre gives up for good.
  mDueReports.emplace(at, DueReport{m.number, ref, mode == "fail" ? 0x43 : 0x00});
  schedule(Timer::Report, mOptions.reportDelayMs);
}

void SimModem::reportsDue() {
  const long long now = mSink.nowMs();
  while (!mDueReports.empty() && mDueReports.begin()->first <= now) {
    const DueReport r = mDueReports.begin()->second;
    mDueReports.erase(mDueReports.begin());
    std::string error;
    if (statusReport(r.recipient, r.ref, r.status, error)) {
      mSink.report("report " + escape(r.recipient) + " ref " + std::to_string(r.ref) + " status " +
                   std::to_string(r.status));
    }
  }
}

bool SimModem::refusedPart(const smspdu::Message& m) {
  const int part = m.concat.present ? m.concat.part : 1;
  if (mRefuseTimes <= 0 || part != mRefusePart) return false;
  --mRefuseTimes;
  mSink.report("refused part " + std::to_string(part) + ": " + escape(m.number));
  // The network's "temporary failure": the modem took the PDU, the network
  // did not.
  answerAfter(cms(41), networkDelay());
  return true;
}

long SimModem::networkDelay() {
  if (mOptions.networkMaxMs <= 0) return 0;
  // A small generator of its own: the simulator stays a pure function of
  // its input but for the clock it is given.
  if (mNetworkSeed == 1) mNetworkSeed = static_cast<uint64_t>(mSink.nowMs()) | 1;
  mNetworkSeed = mNetworkSeed * 6364136223846793005ULL + 1442695040888963407ULL;
  const long span = mOptions.networkMaxMs - mOptions.networkMinMs;
  if (span <= 0) return mOptions.networkMinMs;
  return mOptions.networkMinMs + static_cast<long>((mNetworkSeed >> 33) % static_cast<uint64_t>(span + 1));
}

}  // namespace modemsim
