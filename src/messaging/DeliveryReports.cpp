#include "DeliveryReports.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>

namespace {

std::atomic<long long> sReportWait{std::chrono::seconds(cDeliveryReports::kReportWait).count()};

// Digits only: a report may write the recipient with or without "+", and
// a network may give it in national form.
std::string digitsOf(const std::string& number) {
  std::string d;
  for (char c : number) {
    if (c >= '0' && c <= '9') d += c;
  }
  return d;
}

// The same recipient: the same digits, or, where one form is national and
// the other international, the same last nine (the reference must match
// as well, so this cannot pair two strangers' messages).
bool sameNumber(const std::string& a, const std::string& b) {
  const std::string x = digitsOf(a), y = digitsOf(b);
  if (x == y) return !x.empty();
  const size_t n = 9;
  if (x.size() < n || y.size() < n) return false;
  return x.compare(x.size() - n, n, y, y.size() - n, n) == 0;
}

// "12:03:07" out of "2026-12-18T12:03:07+01:00"; the whole text when it
// has no such part.
std::string clockOf(const std::string& iso) {
  const size_t t = iso.find('T');
  if (t == std::string::npos || iso.size() < t + 9) return iso;
  return iso.substr(t + 1, 8);
}

}  // namespace

void cDeliveryReports::setReportWait(std::chrono::seconds wait) {
  sReportWait = wait.count() > 0 ? wait.count() : std::chrono::seconds(kReportWait).count();
}

std::chrono::seconds cDeliveryReports::reportWait() { return std::chrono::seconds(sReportWait.load()); }

const char* cDeliveryReports::reason(int status) {
  switch (status) {
    case 0x00: return "received by the phone";
    case 0x01: return "forwarded, delivery not confirmed";
    case 0x02: return "replaced by the service centre";
    case 0x20: case 0x60: return "network congestion";
    case 0x21: case 0x61: return "the phone is busy";
    case 0x22: case 0x62: return "no response from the phone";
    case 0x23: case 0x63: return "service rejected";
    case 0x24: case 0x44: case 0x64: return "quality of service not available";
    case 0x25: case 0x65: return "error in the phone";
    case 0x40: return "remote procedure error";
    case 0x41: return "incompatible destination";
    case 0x42: return "connection rejected by the phone";
    case 0x43: return "number not obtainable";
    case 0x45: return "no interworking available";
    case 0x46: return "validity period expired";
    case 0x47: return "deleted by the sender";
    case 0x48: return "deleted by the service centre";
    case 0x49: return "message does not exist";
    default: break;
  }
  if (status >= 0 && status <= 0x1F) return "completed, delivery not confirmed (service centre's own status)";
  if (status >= 0x20 && status <= 0x3F) return "temporary error, the network keeps trying";
  return "failed (unknown status)";
}

int cDeliveryReports::newAlarm() {
  ++mAlarm;
  mAnyAlarm = true;
  mLastAlarm.clear();
  return mAlarm;
}

int cDeliveryReports::alarmOf(int alarm) {
  if (!mAnyAlarm) newAlarm();
  return alarm > 0 ? alarm : mAlarm;
}

void cDeliveryReports::tally(int alarm, int message, Outcome outcome) {
  // An older alarm's messages are its own: the latest alarm's line never
  // counts them.
  if (alarm != mAlarm) return;
  for (Tally& t : mLastAlarm) {
    if (t.message == message) {
      t.outcome = outcome;
      return;
    }
  }
  mLastAlarm.push_back({message, outcome});
}

void cDeliveryReports::sent(Kind kind, const std::string& number, const std::vector<int>& messageRefs,
                            Clock::time_point now, int alarm) {
  if (!mRouted) {
    if (kind == Kind::Alarm) tally(alarmOf(alarm), ++mMessages, Outcome::Unconfirmed);
    return;
  }
  if (mPending.size() >= kMaxPending) mPending.pop_front();
  Pending p;
  p.kind = kind;
  p.number = number;
  p.refs = messageRefs;
  p.parts.assign(messageRefs.size(), Outcome::Waiting);
  p.statuses.assign(messageRefs.size(), -1);
  p.deadline = now + reportWait();
  if (kind == Kind::Alarm) {
    p.alarm = alarmOf(alarm);
    p.message = ++mMessages;
    tally(p.alarm, p.message, Outcome::Waiting);
  }
  mPending.push_back(std::move(p));
}

void cDeliveryReports::notSent(const std::string& number, int alarm) {
  (void)number;
  tally(alarmOf(alarm), ++mMessages, Outcome::NotSent);
}

std::string cDeliveryReports::what(const Pending& p) {
  return (p.kind == Kind::Alarm ? "Alarm SMS to " : "QUERY reply to ") + p.number;
}

void cDeliveryReports::settle(const Pending& p, size_t part) {
  if (mSettled.size() >= kMaxPending) mSettled.pop_front();
  mSettled.push_back({p.number, p.refs[part]});
}

cDeliveryReports::Match cDeliveryReports::report(const std::string& number, int messageRef, int status,
                                                 const std::string& discharged, Clock::time_point now,
                                                 std::vector<Note>* notes) {
  // The oldest part still open first: references wrap at 256.
  size_t at = mPending.size(), part = 0;
  for (size_t k = 0; k < mPending.size() && at == mPending.size(); ++k) {
    const Pending& p = mPending[k];
    if (!sameNumber(p.number, number)) continue;
    for (size_t i = 0; i < p.refs.size(); ++i) {
      if (p.refs[i] == messageRef && p.parts[i] == Outcome::Waiting) {
        at = k;
        part = i;
        break;
      }
    }
  }
  if (at == mPending.size()) {
    // A network that repeats itself: the part's first final report stands.
    for (const Pending& p : mPending) {
      if (!sameNumber(p.number, number)) continue;
      for (size_t i = 0; i < p.refs.size(); ++i) {
        if (p.refs[i] == messageRef) return Match::Repeat;
      }
    }
    for (const Settled& s : mSettled) {
      if (s.ref == messageRef && sameNumber(s.number, number)) return Match::Repeat;
    }
    return Match::None;
  }
  Pending& p = mPending[at];
  const bool temporary = status >= 0x20 && status <= 0x3F;
  const std::string partText =
      p.refs.size() > 1 ? " (part " + std::to_string(part + 1) + " of " + std::to_string(p.refs.size()) + ")" : "";
  if (temporary) {
    // The service centre goes on trying; its final report decides.
    notes->push_back({Level::Info, what(p) + partText + " not delivered yet: " + reason(status) +
                                       "; waiting for the final report"});
    p.deadline = std::max(p.deadline, now + reportWait());
    return Match::Taken;
  }
  char code[8];
  std::snprintf(code, sizeof code, "0x%02X", status & 0xFF);
  const Outcome before = p.outcome;
  // Only 0x00 says the phone has it; the other completed statuses close
  // the transaction without saying so (forwarded to a network that does
  // not confirm, replaced by a later message), and are told as such.
  p.parts[part] = status == 0 ? Outcome::Delivered : status > 0 && status <= 0x1F ? Outcome::Completed : Outcome::Failed;
  p.statuses[part] = status;
  settle(p, part);
  const bool open = std::any_of(p.parts.begin(), p.parts.end(), [](Outcome o) { return o == Outcome::Waiting; });
  if (p.parts[part] == Outcome::Failed) {
    p.outcome = Outcome::Failed;
    if (before != Outcome::Failed) {
      notes->push_back(
          {Level::Error, what(p) + partText + " not delivered: " + reason(status) + " (status " + code + ")"});
    }
  } else if (!open && before != Outcome::Failed) {
    // Settled in every part without a failure: delivered when each part
    // was, otherwise completed as the first part that was not says.
    size_t odd = p.parts.size();
    for (size_t i = 0; i < p.parts.size() && odd == p.parts.size(); ++i) {
      if (p.parts[i] != Outcome::Delivered) odd = i;
    }
    if (odd == p.parts.size()) {
      p.outcome = Outcome::Delivered;
      std::string line = what(p) + " delivered";
      if (!discharged.empty()) line += " " + clockOf(discharged);
      notes->push_back({Level::Info, line});
    } else {
      p.outcome = Outcome::Completed;
      std::snprintf(code, sizeof code, "0x%02X", p.statuses[odd] & 0xFF);
      const std::string oddPart = p.refs.size() > 1 ? " (part " + std::to_string(odd + 1) + " of " +
                                                          std::to_string(p.refs.size()) + ")"
                                                    : "";
      notes->push_back(
          {Level::Warn, what(p) + oddPart + " " + reason(p.statuses[odd]) + " (status " + code + ")"});
    }
  }
  if (p.outcome != before) tally(p.alarm, p.message, p.outcome);
  // Settled in every part: nothing more to match.
  if (!open) mPending.erase(mPending.begin() + static_cast<std::ptrdiff_t>(at));
  return Match::Taken;
}

void cDeliveryReports::expire(Clock::time_point now, std::vector<Note>* notes) {
  for (Pending& p : mPending) {
    if (p.outcome != Outcome::Waiting || now < p.deadline) continue;
    p.outcome = Outcome::Unconfirmed;
    const long long s = reportWait().count();
    const std::string within = s < 120 ? std::to_string(s) + " s" : std::to_string((s + 59) / 60) + " min";
    notes->push_back({Level::Warn, what(p) + ": no report within " + within + "; it is not sent again"});
    if (p.kind == Kind::Alarm) tally(p.alarm, p.message, Outcome::Unconfirmed);
  }
}

cDeliveryReports::Clock::time_point cDeliveryReports::nextDeadline() const {
  Clock::time_point next = Clock::time_point::max();
  for (const Pending& p : mPending) {
    if (p.outcome == Outcome::Waiting) next = std::min(next, p.deadline);
  }
  return next;
}

std::string cDeliveryReports::summary() const {
  if (!mAnyAlarm) return "";
  int sent = 0, delivered = 0, failed = 0, waiting = 0, unconfirmed = 0;
  for (const Tally& t : mLastAlarm) {
    switch (t.outcome) {
      case Outcome::NotSent: ++failed; continue;
      case Outcome::Delivered: ++delivered; break;
      case Outcome::Failed: ++failed; break;
      case Outcome::Waiting: ++waiting; break;
      // Neither delivered nor failed: no word of the phone either way.
      case Outcome::Completed:
      case Outcome::Unconfirmed: ++unconfirmed; break;
    }
    ++sent;
  }
  std::string s = "last alarm: " + std::to_string(sent) + " sent, " + std::to_string(delivered) + " delivered, " +
                  std::to_string(failed) + " failed";
  if (waiting > 0) s += ", " + std::to_string(waiting) + " awaiting report";
  if (unconfirmed > 0) s += ", " + std::to_string(unconfirmed) + " unconfirmed";
  return s;
}
