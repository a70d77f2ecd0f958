// Which sent SMS the network has confirmed: every alarm and QUERY reply
// asks for a status report, and each report that comes back is matched to
// its message by the network's message reference ("+CMGS: <mr>") and the
// recipient's number.
//
// The outcome is only reported, never acted on: an alarm that no report
// confirms is not sent again, since the phone may well have it and a
// second alarm is worse than a warning in the log.
//
// A pure bookkeeper: no modem, no log, no lock.  What is to be logged comes
// back as notes; used by the GSM handler's thread alone.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <vector>

class cDeliveryReports {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Kind { Alarm, Reply };
  enum class Level { Info, Warn, Error };
  struct Note {
    Level level;
    std::string line;
  };

  // How long a report is waited for before the message is called
  // unconfirmed; a report that comes later still counts.
  static constexpr std::chrono::minutes kReportWait{30};
  // Messages remembered for their reports; beyond this the oldest go.
  static constexpr size_t kMaxPending = 256;
  // Tests shorten the wait (never the daemon's configuration).
  static void setReportWait(std::chrono::seconds wait);
  static std::chrono::seconds reportWait();

  // A new alarm begins: the tally of the last alarm starts afresh.
  void newAlarm();
  // A message to `number` was accepted by the network in parts whose
  // references are `messageRefs` (-1: the modem named none).
  void sent(Kind kind, const std::string& number, const std::vector<int>& messageRefs, Clock::time_point now);
  // An alarm to `number` was given up unsent.
  void notSent(const std::string& number);

  // A status report for `number` with reference `messageRef`, status
  // `status` (TP-ST) and discharge time `discharged` (ISO 8601 or ""):
  // true when it matched a message sent; `notes` gets what to log.
  bool report(const std::string& number, int messageRef, int status, const std::string& discharged,
              Clock::time_point now, std::vector<Note>* notes);

  // Messages whose report did not come within the wait: one note each.
  void expire(Clock::time_point now, std::vector<Note>* notes);
  // When expire() has something to do next; max() when nothing waits.
  Clock::time_point nextDeadline() const;

  // "last alarm: 2 sent, 1 delivered, 1 failed" ("" before any alarm).
  std::string summary() const;

  // What a status means, in a few words.
  static const char* reason(int status);

 private:
  enum class Outcome { Waiting, Delivered, Failed, Unconfirmed, NotSent };
  struct Pending {
    Kind kind;
    std::string number;
    std::vector<int> refs;
    std::vector<Outcome> parts;
    Outcome outcome = Outcome::Waiting;
    Clock::time_point deadline;
    int alarm = -1;  // the alarm it belongs to, -1 for a reply
  };
  struct Tally {
    std::string number;
    Outcome outcome;
  };
  void tally(const std::string& number, Outcome outcome);
  static std::string what(const Pending& p);

  std::deque<Pending> mPending;
  std::vector<Tally> mLastAlarm;
  int mAlarm = 0;  // serial number of the last alarm
  bool mAnyAlarm = false;
};
