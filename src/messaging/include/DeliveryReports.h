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

  // Whether the modem routes status reports at all (its set-up says): a
  // message sent while it routes none awaits no report, and counts as
  // unconfirmed at once.
  void setRouted(bool routed) { mRouted = routed; }

  // A new alarm begins: the tally of the last alarm starts afresh.  Its
  // serial number comes back; each of its messages carries it, since
  // messages of an older alarm may still go out (one a turn, or retried)
  // after a newer one began.
  int newAlarm();
  // A message to `number` was accepted by the network in parts whose
  // references are `messageRefs` (-1: the modem named none).  `alarm` is
  // the serial of the alarm it belongs to (0: the latest one).
  void sent(Kind kind, const std::string& number, const std::vector<int>& messageRefs, Clock::time_point now,
            int alarm = 0);
  // An alarm message to `number` of alarm `alarm` (0: the latest) was
  // given up unsent.
  void notSent(const std::string& number, int alarm = 0);

  enum class Match {
    Taken,   // the report of a message sent, taken into account
    Repeat,  // the same report again, for a part already settled
    None,    // no message sent matches it
  };
  // A status report for `number` with reference `messageRef`, status
  // `status` (TP-ST) and discharge time `discharged` (ISO 8601 or "");
  // `notes` gets what to log.
  Match report(const std::string& number, int messageRef, int status, const std::string& discharged,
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
  // Completed: the service centre closed the transaction without telling
  // of delivery (forwarded, replaced, or a status of its own).
  enum class Outcome { Waiting, Delivered, Completed, Failed, Unconfirmed, NotSent };
  struct Pending {
    Kind kind;
    std::string number;
    std::vector<int> refs;
    std::vector<Outcome> parts;
    std::vector<int> statuses;  // each part's final status
    Outcome outcome = Outcome::Waiting;
    Clock::time_point deadline;
    int alarm = -1;   // the alarm it belongs to, -1 for a reply
    int message = 0;  // its own serial number, for the tally
  };
  // One message of the latest alarm (or one given up unsent).
  struct Tally {
    int message;
    Outcome outcome;
  };
  // A settled part, remembered so that the same report again is known as
  // a repeat and not taken for a stranger's.
  struct Settled {
    std::string number;
    int ref;
  };
  int alarmOf(int alarm);
  void tally(int alarm, int message, Outcome outcome);
  void settle(const Pending& p, size_t part);
  static std::string what(const Pending& p);

  std::deque<Pending> mPending;
  std::deque<Settled> mSettled;
  std::vector<Tally> mLastAlarm;
  int mAlarm = 0;  // serial number of the last alarm
  int mMessages = 0;  // serial number of the last message tallied
  bool mAnyAlarm = false;
  bool mRouted = true;
};
