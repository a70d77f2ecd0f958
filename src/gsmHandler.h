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
//   - a message that the modem shows as read although this handler never
//     listed it (its listing was lost, or cut short by a text with a
//     final result inside) is obeyed, except in the first listing after
//     start, whose read marks come from before the daemon;
//   - the storage is read every 10 minutes without a notice too, so that a
//     notice lost on the line delays a command but does not lose it;
//   - the parts of a concatenated message are put together before the
//     command is judged, and deleted together; a part whose siblings have
//     not all arrived within 10 minutes is judged and deleted on its own;
//   - entries that are not received messages are never obeyed: delivery
//     reports and PDUs that do not decode are deleted, stored outgoing
//     messages left alone.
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

#include "GSMIOmanager.h"
#include "IOpairs.h"
#include "LogReport.h"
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
  static constexpr std::chrono::minutes kBusyBound{5};
  // Listed messages remembered until their deletion or until a listing of
  // their storage no longer holds them; a modem stores 255 at most.  With
  // more than that still stored, the next listing trusts the modem's read
  // marks for what is not remembered: a command may then go unobeyed, but
  // none is obeyed twice.
  static constexpr size_t kMaxListed = 255;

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

 private:
  using Clock = std::chrono::steady_clock;

  struct Retry {
    std::string number, text;
    int triesLeft;
    Clock::time_point due;
  };

  // Sends alarms; a failed one goes to the retry queue.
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

  // Tells the thread watch that the handler works: one modem operation at
  // most (a text command's minute, its retries, a set-up with its wait for
  // the network) lies between two calls.
  void progress();

  bool bringUp();
  // Reads the message directory anew; an entry keeps its switch state
  // while its label stays.  An empty reading keeps the directory in force.
  void reloadDirectory();
  // Opens the modem's device, trying again until it opens; false on a stop.
  bool openModem();
  void smsPass();
  // Judges the received messages of one listing, in the modem's order:
  // whole messages at once, the parts of concatenated ones once all are
  // there (or once they waited too long).
  void judgeListing(const std::vector<Sms*>& messages, bool trustReadMarks);
  // Obeys one message (a whole concatenated one: `text` put together from
  // its parts) when it is new, and deletes its entries; false once the
  // modem counts as hung.
  void obey(const std::vector<Sms*>& entries, const std::string& text, bool trustReadMarks);
  // Deletes one entry by its storage index.
  void deleteEntry(const Sms* sms);
  void requestPass();
  void serviceRetries();
  void queueRetry(const char* number, const char* text, int triesLeft);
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

  // Messages this handler listed (obeyed or skipped) and has not deleted
  // yet, as messageKey(): the read ones that must not be obeyed (again).
  static std::string messageKey(const Sms* sms);
  bool listed(const std::string& key) const;
  void rememberListed(const std::string& key);
  void forgetListed(const std::string& key);
  // Forgets the messages of the storages in `listing` that it no longer
  // holds: they were deleted, here or elsewhere.
  void forgetGone(const std::vector<Sms*>& listing);
  std::deque<std::string> mListed;
  bool mListedOnce = false;      // a listing has been read
  bool mListingLost = false;     // a read failed since the last listing
  bool mListedOverflow = false;  // a listed message found no room in mListed

  bool mHung = false;
  std::deque<Retry> mRetries;
  bool mReadRetryPending = false;
  Clock::time_point mReadRetryAt{};
  std::chrono::milliseconds mReadRetryPause{};
  Clock::time_point mNextStorageCheck = Clock::time_point::max();
  // Incomplete concatenated messages, by sender, reference and part count:
  // when their first part was seen.
  std::map<std::string, Clock::time_point> mPartsSince;
  Clock::time_point mPartsDue = Clock::time_point::max();
  int mWatchId = -1;
};
