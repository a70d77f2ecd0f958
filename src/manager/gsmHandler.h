// The GSM handler: the thread that owns the modem.
//
// It brings the modem up (power-cycling it after each failed set-up: six
// attempts, then one every five minutes), then serves the manager's two
// flags: m_Sms (read the stored messages and obey the SMS commands among
// them) and m_RequestSmsSend (one send-request pass, which sends the alarm
// messages).  It sleeps in GSMIOmanager::waitForWork() until a flag is
// raised or a timed job is due:
//   - an alarm SMS whose send failed is tried again up to 3 times, a
//     minute apart, from a bounded queue, between the other work;
//   - a failed read of the storage is tried again after a pause that
//     doubles from 5 s up to 5 min;
//   - a modem whose last 3 commands all timed out counts as hung: it is
//     power-cycled and set up again with the same retries;
//   - whether a message was obeyed is kept in a journal in the state
//     directory (the modem's read marks are not trusted): a command is
//     obeyed once, across restarts too;
//   - only listed phones command: a message from a sender in no
//     directory entry, or from an alphanumeric one, is deleted unread and
//     counted in one log line per pass;
//   - the storage is read every 10 minutes without a notice too, so that a
//     notice lost on the line delays a command but does not lose it;
//   - the parts of a concatenated message are put together before the
//     command is judged, and deleted together; a repeated part is dropped,
//     and a message still incomplete 10 minutes after its first part's
//     service-centre stamp is deleted unobeyed.  Waiting parts never hold
//     more than half the storage (the oldest incomplete message goes);
//   - messages that phones discard unshown (short message type 0, the
//     "discard" waiting indication) are deleted unobeyed;
//   - entries that are not received messages are never obeyed: delivery
//     reports are matched to the alarm or reply they confirm, logged and
//     deleted; PDUs that do not decode are deleted, stored outgoing
//     messages left alone;
//   - an alarm or reply that no report confirms within 30 minutes is
//     logged as unconfirmed, never sent again on that ground.
//
// Threads: run() is the thread's body and everything else runs on it; the
// directory list and the entries' switch states are this thread's alone.
// The manager must outlive the handler; stopGsm() makes run() return.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DeliveryReports.h"
#include "GSMIOmanager.h"
#include "IOpairs.h"
#include "LogReport.h"
#include "SmsJournal.h"
#include "SmsCommands.h"
#include "cKlog.h"
#include "enum_list.h"
#include "gsmIOpairs.h"
#include "gsmLink.h"

// The handler's counts and periods (tests shorten them).
struct cGsmHandlerTiming {
  int setupAttempts = 6;
  std::chrono::milliseconds setupRetry = std::chrono::minutes(5);
  // A serial device that does not open (a USB modem enumerated late) is
  // tried again, after pauses that double from the first to the last.
  std::chrono::milliseconds openRetryFirst = std::chrono::seconds(5);
  std::chrono::milliseconds openRetryMax = std::chrono::seconds(60);
  int alarmRetries = 3;
  std::chrono::milliseconds alarmRetry = std::chrono::minutes(1);
  std::chrono::milliseconds readRetryFirst = std::chrono::seconds(5);
  std::chrono::milliseconds readRetryMax = std::chrono::minutes(5);
  unsigned watchdogTimeouts = 3;
  // The storage is read at least this often, notice or not.
  std::chrono::milliseconds storageCheck = std::chrono::minutes(10);
  // How long the parts of a concatenated message wait for their siblings.
  std::chrono::milliseconds partsWait = std::chrono::minutes(10);
};

class cGsmHandler : public cKlog {
 public:
  using Timing = cGsmHandlerTiming;
  // Alarm SMS waiting for another try; beyond this the oldest is dropped.
  static constexpr size_t kMaxRetries = 64;
  // The watchdog bound of the handler's thread: see progress().
  static constexpr std::chrono::seconds kBusyBound{10};

  using PowerCycle = std::function<void(cKlog*)>;

  // Copies the manager's configuration and reads the message directory.
  // `link` stays the caller's; `powerCycle` is called after each failed
  // set-up (default: the manager's GSM_PWR pulse).
  cGsmHandler(GSMIOmanager* manager, cGsmLink* link, PowerCycle powerCycle = {}, Timing timing = Timing());
  ~cGsmHandler() override;

  cGsmHandler(const cGsmHandler&) = delete;
  cGsmHandler& operator=(const cGsmHandler&) = delete;

  // Initialises the link, subscribes the manager to its events, brings the
  // modem up and serves the flags until the manager's stopGsm().
  void run();

  // For tests, valid on the handler's thread or once run() has returned.
  cEnumeratedList<cgsmMessageInfo>* directory() { return mDir; }
  size_t pendingRetries() const { return mRetries.size(); }
  size_t pendingAlarms() const { return mOutgoing.size(); }

 private:
  using Clock = std::chrono::steady_clock;

  struct Retry {
    std::string number, text;
    int triesLeft;
    Clock::time_point due;
    cGsmLink::SendState sent;  // the parts already accepted
    int alarm;                 // the alarm it belongs to (cDeliveryReports)
  };
  // The alarm texts queued from `queuedBefore` on make a new alarm, the
  // one the status line tells of.
  void claimNewAlarm(size_t queuedBefore);

  struct Outgoing {
    std::string number, text;
    int alarm = 0;
  };

  // Takes alarms for sending: each goes out one at a time between the
  // handler's other work; a failed one goes to the retry queue.
  class AlarmSender : public cSmsSender {
   public:
    explicit AlarmSender(cGsmHandler& h) : mH(h) {}
    bool sendSMS(const char* number, const char* text) override;

   private:
    cGsmHandler& mH;
  };
  // Sends QUERY replies once; nothing while the modem hangs.
  class ReplySender : public cSmsSender {
   public:
    explicit ReplySender(cGsmHandler& h) : mH(h) {}
    bool sendSMS(const char* number, const char* text) override;

   private:
    cGsmHandler& mH;
  };

  // Tells the thread watch that the handler works.  Between two calls (or
  // beats from the modem driver) lies at most one AT command's silence
  // time-out or one resync of the line (each at most 6 s), a 2-s pause of
  // the set-up, or the 1.5-s power pulse: waits on the network and a
  // modem that talks beat every second.  10 s is a third of the service
  // manager's watchdog period (WatchdogSec=30s).
  void progress();

  bool bringUp();
  // Reads the message directory anew; an entry that is still there (same
  // label, message text and numbers) keeps its switch state, a new one
  // starts as at start-up.  An empty reading keeps the directory in force.
  void reloadDirectory();
  // Opens the modem's device, trying again until it opens; false on a stop.
  bool openModem();
  void smsPass();
  // Judges the received messages of one listing, in the modem's order:
  // whole messages at once, the parts of concatenated ones once all are
  // there; strangers' and incomplete ones are deleted.
  void judgeListing(const std::vector<Sms*>& messages);
  // Obeys one message (a whole concatenated one: `text` put together from
  // its parts) unless the journal has it, and deletes its entries.
  void obey(const std::vector<Sms*>& entries, const std::string& text);
  // Records a handled message; logs when the journal stops (or resumes)
  // being written.
  void journal(uint64_t key);
  // True when a directory entry holds the sender's number.
  bool listedSender(const Sms* sms) const;
  // Deletes one entry by its storage index; false when it stays.
  bool deleteEntry(const Sms* sms);
  // A status report found in the storage: matched to the message it
  // confirms, logged, and deleted; never a command.
  void takeReport(const Sms* sms);
  // The reports the modem handed over on the line, taken alike.
  void takeLineReports();
  // One report for the bookkeeper, with the start of its log line when it
  // matches nothing (`isA`) or repeats one taken (`repeats`), and what
  // becomes of it (`gone`: ": deleted" for a stored one).
  void takeReport(const std::string& isA, const std::string& repeats, const char* gone, const std::string& number,
                  int ref, int status, const std::string& discharged);
  // Logs the delivery notes and refreshes the status line's tally.
  void logDelivery(const std::vector<cDeliveryReports::Note>& notes);
  // A message accepted by the network: its report is awaited.  `alarm`:
  // the alarm it belongs to (0 for a reply).
  void awaitReport(cDeliveryReports::Kind kind, const std::string& number, const cGsmLink::SendState& sent,
                   int alarm = 0);
  void requestPass();
  // Sends one alarm: a new one first, else a retry that is due.  False
  // when there was none to send.
  bool sendOne();
  void queueRetry(const char* number, const char* text, int triesLeft, const cGsmLink::SendState& sent, int alarm);
  // True once the modem counts as hung (checked after each command group).
  bool hung();
  void recover();
  Clock::duration nextWait() const;
  bool stopping() const { return mManager->gsmStopRequested(); }

  GSMIOmanager* mManager;
  cGsmLink* mLink;
  PowerCycle mPowerCycle;
  Timing mTiming;

  _property_values mConfig;  // the manager's, copied at the start
  cIOpairs mRules;           // on mConfig.ioPairFile
  cgsmIOpairs mDirReader;
  cLogReport mRuleNotes{&mRules};  // what the two readers skip, to the log
  cLogReport mDirNotes{&mDirReader};
  cEnumeratedList<cgsmMessageInfo>* mDir = nullptr;
  AlarmSender mAlarms{*this};
  ReplySender mReplies{*this};
  cSmsCommands mCommands;

  cSmsJournal mJournal;  // in mConfig.stateDirectory
  bool mJournalOk = false;

  bool mHung = false;
  // A modem that stopped answering is probed until it answers again; what
  // it stored meanwhile (its notices lost) is read then at once.
  void watchSilence();
  static constexpr std::chrono::seconds kProbeEvery{2};
  bool mSilent = false;
  Clock::time_point mProbeAt{};
  cDeliveryReports mReports;
  std::deque<Outgoing> mOutgoing;  // new alarms, not tried yet
  std::deque<Retry> mRetries;
  bool mReadRetryPending = false;
  bool mToldOutputsUnknown = false;  // the wait for the first refresh is logged once
  Clock::time_point mReadRetryAt{};
  std::chrono::milliseconds mReadRetryPause{};
  Clock::time_point mNextStorageCheck = Clock::time_point::max();
  // Incomplete concatenated messages, by sender, reference and part count:
  // when their first part was seen (for stamps that cannot be trusted).
  std::map<std::string, Clock::time_point> mPartsSince;
  Clock::time_point mPartsDue = Clock::time_point::max();
  int mWatchId = -1;
};
