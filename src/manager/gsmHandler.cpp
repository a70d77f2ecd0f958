#include "gsmHandler.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "DaemonStatus.h"
#include "LogEscape.h"
#include "ThreadWatch.h"
#include "sms.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

long long secondsOf(milliseconds d) { return static_cast<long long>(duration_cast<seconds>(d).count()); }

// A storage index as the modem reported it, or -1.
int storageIndex(const char* id) {
  if (id == nullptr || *id < '0' || *id > '9') return -1;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(id, &end, 10);
  if (errno != 0 || *end != '\0' || v > 65535) return -1;
  return static_cast<int>(v);
}

// The same directory entry: label, message text and the same numbers, in
// any order (the reader drops a number given twice).
bool sameEntry(const cgsmMessageInfo& a, const cgsmMessageInfo& b) {
  if (std::strcmp(a.get_label(), b.get_label()) != 0 || std::strcmp(a.get_message(), b.get_message()) != 0 ||
      a.get_numCount() != b.get_numCount())
    return false;
  for (int i = 0; i < a.get_numCount(); ++i) {
    if (!b.has_number(a.get_numList(i))) return false;
  }
  return true;
}

// While nothing is due the handler still wakes now and then; it costs
// nothing and bounds what a lost wake-up could ever cost.
constexpr auto kIdleWait = std::chrono::hours(1);

}  // namespace

cGsmHandler::cGsmHandler(GSMIOmanager* manager, cGsmLink* link, PowerCycle powerCycle, Timing timing)
    : cKlog("gsm_handler_tread"),
      mManager(manager),
      mLink(link),
      mPowerCycle(powerCycle ? std::move(powerCycle) : PowerCycle([](cKlog* log) { GSMIOmanager::toggle_GSM_power(log); })),
      mTiming(timing),
      mConfig(manager->getConfig()),
      mRules(mConfig.ioPairFile),
      mCommands(manager->actionStage(), &mRules, &mAlarms, &mReplies, *this),
      mJournal(std::string(mConfig.stateDirectory) + "/handled-sms") {
  debug("GSM HANDLER CREATED\n");
  std::string problem;
  mJournalOk = mJournal.open(&problem);
  if (mJournalOk) {
    debug("Journal of handled SMS %s: %zu records", mJournal.path().c_str(), mJournal.size());
  } else {
    error("Journal of handled SMS cannot be written (%s): commands are still obeyed, but one handled before a "
          "restart may be obeyed again",
          logEscape(problem).c_str());
  }
  cDaemonStatus::instance().setJournal(mJournalOk ? "" : mJournal.path());
  mRules.setReport(&mRuleNotes);
  mDirReader.setReport(&mDirNotes);
  mDir = mDirReader.getGsmInfoList(mConfig.gsmconfigFile);
  int n = 0;
  for (cListNode<cgsmMessageInfo>* e = mDir->mHead; e != nullptr; e = e->mNext) ++n;
  cDaemonStatus::instance().setDirectory(n);
  if (n == 0) {
    warn("Message directory %s holds no entry: no alarm SMS, no SMS command", mConfig.gsmconfigFile);
  } else {
    info("Message directory %s: %d entries", mConfig.gsmconfigFile, n);
  }
  mReadRetryPause = mTiming.readRetryFirst;
}

cGsmHandler::~cGsmHandler() { deleteGsmInfoList(mDir); }

void cGsmHandler::run() {
  mWatchId = cThreadWatch::instance().add("GSM handler");
  struct Unwatch {
    int id;
    ~Unwatch() { cThreadWatch::instance().remove(id); }
  } unwatch{mWatchId};
  progress();
  mLink->setStateDirectory(mConfig.stateDirectory);
  if (!openModem()) return;
  mLink->subscribe(mManager);
  if (!bringUp()) return;
  // What came while the daemon was down is read at once.
  mManager->set_sms(true);
  mNextStorageCheck = Clock::now() + mTiming.storageCheck;

  while (!stopping()) {
    if (hung()) {
      recover();
      continue;
    }
    if (mManager->takeGsmReload()) reloadDirectory();
    if (mLink->serviceNotices()) {
      // A modem that was reset lost its settings (and may ask for its PIN
      // again): set up before its next SMS operation, then read what it
      // stored meanwhile.
      warn("Modem was reset or replaced: setting it up again");
      if (!bringUp()) return;
      mManager->set_sms(true);
      continue;
    }
    takeLineReports();
    watchSilence();
    if (hung()) continue;
    if (Clock::now() >= mReports.nextDeadline()) {
      std::vector<cDeliveryReports::Note> notes;
      mReports.expire(Clock::now(), &notes);
      logDelivery(notes);
    }
    // A command judged before the object server's first whole answer would
    // find no output to switch, and be deleted as done: what is stored
    // waits in the modem until the outputs are known.
    const bool judge = mManager->outputsKnown();
    const bool storageDue = mManager->has_sms() || (mReadRetryPending && Clock::now() >= mReadRetryAt) ||
                            Clock::now() >= mNextStorageCheck || Clock::now() >= mPartsDue;
    if (storageDue && judge) {
      smsPass();
    } else if (storageDue && !mToldOutputsUnknown) {
      info("Stored SMS are read once the object server has told the outputs' states");
      mToldOutputsUnknown = true;
    }
    if (hung()) continue;
    if (mManager->get_RequestSmsSend()) requestPass();
    if (hung()) continue;
    // One SMS a turn: a command or a new alarm that comes meanwhile waits
    // for one send, not for all of them.
    if (!stopping() && !(judge && mManager->has_sms()) && sendOne()) continue;
    if (hung()) continue;
    Clock::duration wait = nextWait();
    if (wait > Clock::duration::zero()) {
      cThreadWatch::instance().idle(mWatchId);
      mManager->waitForWork(duration_cast<milliseconds>(wait) + milliseconds(1));
    }
    progress();
  }
}

bool cGsmHandler::openModem() {
  const char* port = mConfig.serialPortName;
  std::chrono::milliseconds pause = mTiming.openRetryFirst;
  std::string since;
  for (;;) {
    if (mLink->initialiseGsm(port, mConfig.simPin)) {
      if (!since.empty()) info("Modem on %s opened", port);
      return true;
    }
    const std::string why = mLink->initialiseProblem();
    if (since.empty()) {
      char at[16] = "";
      const std::time_t t = std::time(nullptr);
      std::tm tm{};
      if (localtime_r(&t, &tm) != nullptr) std::strftime(at, sizeof at, "%H:%M:%S", &tm);
      since = at;
      error("Modem on %s cannot be opened (%s): trying again every %lld s to %lld s", port, why.c_str(),
            secondsOf(mTiming.openRetryFirst), secondsOf(mTiming.openRetryMax));
    }
    cDaemonStatus::instance().setModem(std::string(port) + " cannot be opened (" + why + ") since " + since);
    cThreadWatch::instance().idle(mWatchId);
    const bool stop = mManager->waitForGsmStop(pause);
    progress();
    if (stop) return false;
    pause = std::min(pause * 2, mTiming.openRetryMax);
  }
}

bool cGsmHandler::bringUp() {
  mHung = false;
  for (int attempt = 0;; ++attempt) {
    if (stopping()) return false;
    progress();
    if (attempt == 0) {
      cDaemonStatus::instance().setModem("setting up");
    } else {
      cDaemonStatus::instance().setModemRetrying("set-up failed, trying again");
    }
    const bool up = mLink->setupModem();
    // Set-ups go on (a new SIM may come), but never with the refused PIN.
    cDaemonStatus::instance().setPinRefused(mLink->pinRefused());
    cDaemonStatus::instance().setPinHeld(mLink->pinHeld());
    // States that no retry ends by itself are held until a set-up succeeds.
    if (mLink->pinRefused()) {
      cDaemonStatus::instance().setModemHeld("SIM refused the PIN");
    } else if (mLink->pinHeld()) {
      cDaemonStatus::instance().setModemHeld("PIN not entered: no writable state directory");
    }
    if (up) {
      info("modem setup correctly");
      const bool routed = mLink->reportsRouted();
      mReports.setRouted(routed);
      cDaemonStatus::instance().setDeliveryReports(routed);
      const std::string how = mLink->describe();
      cDaemonStatus::instance().setModem(how.empty() ? "up" : "up (" + how + ")");
      return true;
    }
    mPowerCycle(this);
    debug("modem setup incorrectly---may be power issue toggling power %d", attempt);
    if (attempt + 1 < mTiming.setupAttempts) continue;
    // A modem that was down at boot, or that hung, must not silence the
    // daemon until the next reboot.
    if (attempt + 1 == mTiming.setupAttempts) {
      error("Modem set-up failed %d times: trying again every %lld s", attempt + 1, secondsOf(mTiming.setupRetry));
    } else {
      warn("Modem set-up attempt %d failed: next one in %lld s", attempt + 1, secondsOf(mTiming.setupRetry));
    }
    cThreadWatch::instance().idle(mWatchId);
    const bool stop = mManager->waitForGsmStop(mTiming.setupRetry);
    progress();
    if (stop) return false;
  }
}

bool cGsmHandler::hung() {
  if (!mHung && mLink->consecutiveTimeouts() >= mTiming.watchdogTimeouts) {
    mHung = true;
    error("Modem does not answer (%u commands in a row timed out): power-cycling it and setting it up again",
          mLink->consecutiveTimeouts());
    cDaemonStatus::instance().setModem("not answering");
  }
  return mHung;
}

void cGsmHandler::watchSilence() {
  const bool silentNow = mLink->consecutiveTimeouts() > 0;
  if (silentNow && !mSilent) mProbeAt = Clock::now() + kProbeEvery;
  if (silentNow && Clock::now() >= mProbeAt) {
    progress();
    mLink->probe();
    mProbeAt = Clock::now() + kProbeEvery;
  }
  const bool back = mSilent && mLink->consecutiveTimeouts() == 0;
  mSilent = mLink->consecutiveTimeouts() > 0;
  if (!back) return;
  info("Modem answers again: reading its storage now");
  mReadRetryPending = false;
  mReadRetryPause = mTiming.readRetryFirst;
  mManager->set_sms(true);
}

void cGsmHandler::recover() {
  mPowerCycle(this);
  if (!bringUp()) return;
  // Whatever arrived while the modem hung is read now, and a listing it
  // may have swallowed with it.
  mReadRetryPending = false;
  mReadRetryPause = mTiming.readRetryFirst;
  mManager->set_sms(true);
}

void cGsmHandler::smsPass() {
  // Cleared before the read: a notice that comes during the pass makes
  // another pass.
  mManager->set_sms(false);
  // A report handed over on the line since this turn took them woke the
  // handler through the flag just cleared: it is taken now, or it would
  // wait for an unrelated wake-up.
  takeLineReports();
  mReadRetryPending = false;
  // Set anew from the listing; a failed read leaves the waiting parts to
  // the read's own retry.
  mPartsDue = Clock::time_point::max();
  // A notice lost on the line (noise, a modem that stored while it did not
  // talk) must not leave a command in the storage until the next one.
  mNextStorageCheck = Clock::now() + mTiming.storageCheck;
  cEnumeratedList<Sms>* list = mLink->readSms();
  if (list == nullptr) {
    // Nothing is deleted: what is stored has not been handled.
    error("Reading the stored messages failed: trying again in %lld s", secondsOf(mReadRetryPause));
    mReadRetryPending = true;
    mReadRetryAt = Clock::now() + mReadRetryPause;
    mReadRetryPause = std::min(mReadRetryPause * 2, mTiming.readRetryMax);
    return;
  }
  if (mLink->lastReadPartial()) {
    // A storage that failed is tried again after the pause; the others
    // were read.
    mReadRetryPending = true;
    mReadRetryAt = Clock::now() + mReadRetryPause;
    mReadRetryPause = std::min(mReadRetryPause * 2, mTiming.readRetryMax);
  } else {
    mReadRetryPause = mTiming.readRetryFirst;
  }
  mCommands.setHomeCountry(mLink->homeCountry());
  // A reload asked for after this turn's own check (a SIGHUP, then at once
  // an SMS from a number the new directory gives) came before the listing
  // was complete: its messages are judged by the directory in force then,
  // even when the signal has not reached the service thread yet.
  if (mManager->takeGsmReloadOnItsWay()) reloadDirectory();

  // The list holds the messages newest listed first; they are obeyed in the
  // order the modem listed them, so that of "ON" and then "OFF" the later
  // one counts.  The modem's read marks mean nothing here: whether a
  // message was obeyed is the journal's to say.
  std::vector<Sms*> messages;
  for (Sms* s = list->first(); s != nullptr; s = list->getNext()) messages.push_back(s);
  std::reverse(messages.begin(), messages.end());
  judgeListing(messages);
  deleteSmsList(list);
}

namespace {

const char* textOf(const Sms* sms) { return sms->getMessage() != nullptr ? sms->getMessage() : ""; }
const char* senderOf(const Sms* sms) { return sms->getNumber() != nullptr ? sms->getNumber() : ""; }

// Seconds since the epoch of a time stamp "YYYY-MM-DDTHH:MM:SS+HH:MM", or
// -1 for one that does not read so.
long long stampSeconds(const std::string& ts) {
  int y, mo, d, h, mi, se, oh, om;
  char sign;
  if (ts.size() != 25 ||
      std::sscanf(ts.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &y, &mo, &d, &h, &mi, &se, &sign, &oh, &om) != 9)
    return -1;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59 || (sign != '+' && sign != '-'))
    return -1;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  const long long offset = (oh * 3600LL + om * 60LL) * (sign == '-' ? -1 : 1);
  return static_cast<long long>(timegm(&tm)) - offset;
}

std::string partList(const std::map<int, Sms*>& parts) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : ",") + std::to_string(p.first);
  return s;
}

}  // namespace

bool cGsmHandler::listedSender(const Sms* sms) const {
  for (cListNode<cgsmMessageInfo>* e = mDir->mHead; e != nullptr; e = e->mNext) {
    if (mCommands.senderOf(e->mObject, senderOf(sms), sms->getSenderType())) return true;
  }
  return false;
}

void cGsmHandler::judgeListing(const std::vector<Sms*>& messages) {
  // Parts of concatenated messages, grouped by sender, reference and count
  // in the order of their first part in the listing.
  struct Group {
    std::string key;
    std::map<int, Sms*> parts;
    int count = 0;
    int ref = 0;
  };
  std::vector<Group> groups;
  // Strangers' and names' messages, counted for one line each.
  std::vector<std::pair<std::string, int>> strangers, names;
  auto tally = [](std::vector<std::pair<std::string, int>>& v, const std::string& who) {
    for (auto& p : v) {
      if (p.first == who) {
        ++p.second;
        return;
      }
    }
    v.emplace_back(who, 1);
  };
  auto abandon = [this](const Group& g, const char* why) {
    warn("Concatenated message from %s (reference %d, parts %s of %d present) %s: deleted, not obeyed",
         logEscape(senderOf(g.parts.begin()->second)).c_str(), g.ref & 0xFFFF, partList(g.parts).c_str(), g.count,
         why);
    for (const auto& p : g.parts) deleteEntry(p.second);
  };

  for (Sms* sms : messages) {
    const char* id = sms->getId() != nullptr ? sms->getId() : "";
    switch (sms->getKind()) {
      case Sms::BROKEN:
        error("Message %s does not decode (%s): deleted, not obeyed", logEscape(id).c_str(),
              logEscape(sms->getProblem()).c_str());
        deleteEntry(sms);
        continue;
      case Sms::STATUS_REPORT:
        takeReport(sms);
        continue;
      case Sms::OUTGOING:
        debug("Message %s is a stored outgoing message: left alone", logEscape(id).c_str());
        continue;
      case Sms::RECEIVED:
        break;
    }
    if (sms->getSenderType() == phone::Reported::Alphanumeric) {
      // A name, whatever it spells, is no phone: never a command.
      tally(names, senderOf(sms));
      deleteEntry(sms);
      continue;
    }
    if (!listedSender(sms)) {
      // Read, counted and gone: a stranger costs one slot for a moment.
      tally(strangers, senderOf(sms));
      deleteEntry(sms);
      continue;
    }
    if (sms->discarded()) {
      info("Message %s from %s is of a kind phones discard unshown: deleted, not obeyed", logEscape(id).c_str(),
           logEscape(senderOf(sms)).c_str());
      deleteEntry(sms);
      continue;
    }
    if (sms->isFragment()) {
      // Read alone, a fragment of "… OFF" reads as ON.
      warn("Message %s from %s is a part with a void part number: deleted, not obeyed", logEscape(id).c_str(),
           logEscape(senderOf(sms)).c_str());
      deleteEntry(sms);
      continue;
    }
    if (!sms->isPart()) {
      obey({sms}, textOf(sms));
      continue;
    }
    if (sms->getPart() < 1 || sms->getPart() > sms->getParts()) {
      warn("Message %s from %s is part %d of %d: no such part, deleted", logEscape(id).c_str(),
           logEscape(senderOf(sms)).c_str(), sms->getPart(), sms->getParts());
      deleteEntry(sms);
      continue;
    }
    const std::string key = std::string(senderOf(sms)) + '\n' + std::to_string(sms->getRef()) + '\n' +
                            std::to_string(sms->getParts());
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.key == key; });
    if (g == groups.end()) {
      groups.push_back({key, {}, sms->getParts(), sms->getRef()});
      g = groups.end() - 1;
    }
    auto held = g->parts.find(sms->getPart());
    if (held == g->parts.end()) {
      g->parts.emplace(sms->getPart(), sms);
      continue;
    }
    if (std::strcmp(textOf(held->second), textOf(sms)) == 0) {
      // The network delivered the same part twice: one copy is enough.
      debug("Message %s repeats part %d of a concatenated message from %s: deleted", logEscape(id).c_str(),
            sms->getPart(), logEscape(senderOf(sms)).c_str());
      deleteEntry(sms);
      continue;
    }
    // The sender reused the reference for another message: what was held
    // of the old one can never be completed.
    if (sms->getTimestamp() < held->second->getTimestamp()) {
      Group lone{key, {{sms->getPart(), sms}}, sms->getParts(), sms->getRef()};
      abandon(lone, "is older than another message under the same reference");
      continue;
    }
    abandon(*g, "was followed by another message under the same reference");
    g->parts.clear();
    g->parts.emplace(sms->getPart(), sms);
  }
  for (const auto& p : strangers) {
    info("%d message%s from %s, in no directory entry: deleted unread", p.second, p.second == 1 ? "" : "s",
         logEscape(p.first).c_str());
  }
  for (const auto& p : names) {
    info("%d message%s from the alphanumeric sender %s (a name, not a phone number): deleted, never a command",
         p.second, p.second == 1 ? "" : "s", logEscape(p.first).c_str());
  }

  // Whole messages are obeyed; incomplete ones wait, bounded in time and
  // in the room they take.
  struct Waiting {
    const Group* g;
    long long since;  // when its first part came, in seconds of the system clock
  };
  std::vector<Waiting> waiting;
  std::map<std::string, Clock::time_point> arrived;
  const Clock::time_point now = Clock::now();
  const long long wallNow = static_cast<long long>(std::time(nullptr));
  const long long waitMs = static_cast<long long>(duration_cast<milliseconds>(mTiming.partsWait).count());
  for (const Group& g : groups) {
    if (static_cast<int>(g.parts.size()) == g.count) {
      std::vector<Sms*> entries;
      std::string whole;
      for (const auto& p : g.parts) {
        entries.push_back(p.second);
        whole += textOf(p.second);
      }
      obey(entries, whole);
      continue;
    }
    auto seen = mPartsSince.find(g.key);
    const Clock::time_point first = seen != mPartsSince.end() ? seen->second : now;
    arrived[g.key] = first;
    // The service centre's stamp of the earliest part says when the
    // message began, across restarts; a stamp from the future or from
    // before this century, or a system clock that does not know the date,
    // leaves it to the arrival this process saw.
    long long stamp = -1;
    for (const auto& p : g.parts) {
      const long long t = stampSeconds(p.second->getTimestamp());
      if (t >= 0 && (stamp < 0 || t < stamp)) stamp = t;
    }
    const bool stampUsable = stamp >= 946684800LL && wallNow >= 1577836800LL && stamp <= wallNow + 3600;
    const long long sinceMs =
        stampUsable ? (wallNow - stamp) * 1000
                    : static_cast<long long>(duration_cast<milliseconds>(now - first).count());
    if (sinceMs >= waitMs) {
      abandon(g, ("stayed incomplete for " + std::to_string(waitMs / 1000) + " s").c_str());
      arrived.erase(g.key);
      continue;
    }
    if (seen == mPartsSince.end()) {
      info("Concatenated message from %s (reference %d): parts %s of %d here, waiting for the rest",
           logEscape(senderOf(g.parts.begin()->second)).c_str(), g.ref & 0xFFFF, partList(g.parts).c_str(), g.count);
    }
    waiting.push_back({&g, stampUsable ? stamp : wallNow - sinceMs / 1000});
    mPartsDue = std::min(mPartsDue, now + milliseconds(waitMs - sinceMs));
    // Parts held in another storage are listed with every pass, so that
    // their siblings meet them there.
    for (const auto& p : g.parts) mLink->noteStorage(p.second->getMemory());
  }

  // Waiting parts never take more than half the storage: a listed sender's
  // next command must find room, whatever a lost part left behind.
  const int slots = mLink->storageSlots();
  size_t held = 0;
  for (const Waiting& w : waiting) held += w.g->parts.size();
  if (slots > 0 && held > static_cast<size_t>(slots / 2)) {
    std::stable_sort(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) { return a.since < b.since; });
    for (const Waiting& w : waiting) {
      if (held <= static_cast<size_t>(slots / 2)) break;
      abandon(*w.g, ("was the oldest incomplete one while waiting parts took more than half of the " +
                     std::to_string(slots) + " slots")
                        .c_str());
      held -= w.g->parts.size();
      arrived.erase(w.g->key);
    }
  }
  // Groups that left the storage some other way are forgotten.
  mPartsSince.swap(arrived);
}

void cGsmHandler::reloadDirectory() {
  info("Reload: reading the message directory %s anew", mConfig.gsmconfigFile);
  cEnumeratedList<cgsmMessageInfo>* fresh = mDirReader.getGsmInfoList(mConfig.gsmconfigFile);
  int n = 0;
  for (cListNode<cgsmMessageInfo>* e = fresh != nullptr ? fresh->mHead : nullptr; e != nullptr; e = e->mNext) ++n;
  int old = 0;
  for (cListNode<cgsmMessageInfo>* e = mDir->mHead; e != nullptr; e = e->mNext) ++old;
  if (n == 0 && old > 0) {
    // An empty reading is far likelier a broken file than a site that
    // gave up all its SMS at once.
    error("Reload: the message directory %s gives no entry: the %d entries in force are kept",
          mConfig.gsmconfigFile, old);
    deleteGsmInfoList(fresh);
    return;
  }
  // An entry that is still there keeps its switch state.  Labels are
  // shared (the brigade's and the owner's entry for the same input), so an
  // entry is known by all it holds; of two identical ones, each old one
  // hands its state to one new one, in directory order.
  std::vector<const cgsmMessageInfo*> unmatched;
  for (cListNode<cgsmMessageInfo>* o = mDir->mHead; o != nullptr; o = o->mNext) unmatched.push_back(o->mObject);
  for (cListNode<cgsmMessageInfo>* e = fresh->mHead; e != nullptr; e = e->mNext) {
    auto same = std::find_if(unmatched.begin(), unmatched.end(),
                             [&](const cgsmMessageInfo* o) { return sameEntry(*o, *e->mObject); });
    if (same == unmatched.end()) continue;
    e->mObject->set_state((*same)->get_state());
    unmatched.erase(same);
  }
  deleteGsmInfoList(mDir);
  mDir = fresh;
  cDaemonStatus::instance().setDirectory(n);
  info("Reload: %d directory entries in force", n);
}

void cGsmHandler::progress() { cThreadWatch::instance().busy(mWatchId, kBusyBound); }

void cGsmHandler::obey(const std::vector<Sms*>& entries, const std::string& text) {
  progress();
  const Sms* first = entries.front();
  // What the message is, wherever the modem keeps it: its sender, the
  // service centre's stamps, its reference and parts, and its text.  A
  // modem that gives no stamp leaves the slots to tell two equal texts
  // apart.
  std::string identity = std::string(senderOf(first)) + '\n' + std::to_string(first->getRef()) + '/' +
                         std::to_string(first->getParts()) + '\n';
  for (const Sms* sms : entries) {
    identity += sms->getTimestamp().empty() ? sms->getMemory() + ':' + (sms->getId() != nullptr ? sms->getId() : "")
                                            : sms->getTimestamp();
    identity += '\n';
  }
  identity += text;
  const uint64_t key = cSmsJournal::keyOf(identity);
  if (mJournal.contains(key)) {
    debug("Message from %s was handled before: deleted", logEscape(senderOf(first)).c_str());
  } else {
    info("New message recieved\n");
    cDaemonStatus::instance().smsReceived();
    // A QUERY is journalled before its answer goes out: a crash between
    // the two loses the answer, never sends it twice.  A switch is
    // journalled once it is done: a crash before loses nothing, and the
    // same switch done again leaves the output as it was.
    const bool query = GSMIOmanager::get_onoff(text.c_str()) == Query;
    if (query) journal(key);
    const size_t queued = mOutgoing.size();
    mCommands.handle(senderOf(first), first->getSenderType(), text.c_str(), mDir);
    // The alarm texts a switch sends are an alarm of their own.
    claimNewAlarm(queued);
    if (!query) journal(key);
  }
  // Each message by its own index once handled: a message stored after
  // the read stays for the next pass, and no slot fills up for good.  A
  // hung modem keeps its messages for after its set-up.
  bool gone = true;
  bool stamped = true;
  for (const Sms* sms : entries) {
    gone = deleteEntry(sms) && gone;
    stamped = stamped && !sms->getTimestamp().empty();
  }
  // Without a stamp the slot names the message: once that slot is empty,
  // the same text in it is another message.
  if (gone && !stamped) mJournal.forget(key);
}

void cGsmHandler::journal(uint64_t key) {
  std::string problem;
  const bool ok = mJournal.add(key, &problem);
  if (ok != mJournalOk) {
    if (ok) {
      info("Journal of handled SMS %s written again", mJournal.path().c_str());
    } else {
      error("Journal of handled SMS cannot be written (%s): commands are still obeyed, but one handled before a "
            "restart may be obeyed again",
            logEscape(problem).c_str());
    }
    mJournalOk = ok;
    cDaemonStatus::instance().setJournal(ok ? "" : mJournal.path());
  }
}

bool cGsmHandler::deleteEntry(const Sms* sms) {
  progress();
  if (hung()) return false;
  int index = storageIndex(sms->getId());
  if (index < 0) {
    error("Message with storage index \"%s\" cannot be deleted", logEscape(sms->getId()).c_str());
    return false;
  }
  return mLink->deleteStored(index, sms->getMemory());
}

void cGsmHandler::takeReport(const Sms* sms) {
  std::string number = sms->getNumber() != nullptr ? sms->getNumber() : "";
  number.erase(std::remove(number.begin(), number.end(), '"'), number.end());
  const char* id = sms->getId() != nullptr ? sms->getId() : "";
  takeReport("Message " + logEscape(id) + " is a", "Message " + logEscape(id) + " repeats the", ": deleted", number,
             sms->getReportRef(), sms->getReportStatus(), sms->getDischarged());
  deleteEntry(sms);
}

void cGsmHandler::takeLineReports() {
  for (const LineReport& r : mLink->takeLineReports()) {
    takeReport("The modem handed over a", "The modem handed over again the", "", r.number, r.ref, r.status,
               r.discharged);
  }
}

void cGsmHandler::takeReport(const std::string& isA, const std::string& repeats, const char* gone,
                             const std::string& number, int ref, int status, const std::string& discharged) {
  std::vector<cDeliveryReports::Note> notes;
  switch (mReports.report(number, ref, status, discharged, Clock::now(), &notes)) {
    case cDeliveryReports::Match::Taken:
      break;
    case cDeliveryReports::Match::Repeat:
      debug("%s delivery report for %s (reference %d), already taken%s", repeats.c_str(), logEscape(number).c_str(),
            ref, gone);
      break;
    case cDeliveryReports::Match::None:
      // From before a restart, or for a message sent by someone else.
      info("%s delivery report for %s (reference %d) that matches no message sent%s", isA.c_str(),
           logEscape(number).c_str(), ref, gone);
      break;
  }
  logDelivery(notes);
}

void cGsmHandler::logDelivery(const std::vector<cDeliveryReports::Note>& notes) {
  for (const cDeliveryReports::Note& n : notes) {
    switch (n.level) {
      case cDeliveryReports::Level::Info: info("%s", n.line.c_str()); break;
      case cDeliveryReports::Level::Warn: warn("%s", n.line.c_str()); break;
      case cDeliveryReports::Level::Error: error("%s", n.line.c_str()); break;
    }
  }
  cDaemonStatus::instance().setLastAlarm(mReports.summary());
}

void cGsmHandler::awaitReport(cDeliveryReports::Kind kind, const std::string& number,
                              const cGsmLink::SendState& sent, int alarm) {
  mReports.sent(kind, number, sent.messageRefs, Clock::now(), alarm);
  cDaemonStatus::instance().setLastAlarm(mReports.summary());
}

void cGsmHandler::requestPass() {
  debug("SEND REQUEST RECIEVED");
  // Cleared before the pass, which queues no request itself: a request that
  // comes during the pass makes another one.
  mManager->set_RequestSmsSend(false);
  const size_t before = mOutgoing.size();
  mManager->alarmPass(mDir, &mAlarms);
  claimNewAlarm(before);
}

void cGsmHandler::claimNewAlarm(size_t queuedBefore) {
  // One phone listed twice in an entry in two forms ("+49…" and "0049…")
  // would get the same alarm twice: the second is dropped, once said.
  const phone::Country& home = mCommands.homeCountry();
  for (size_t i = queuedBefore; i < mOutgoing.size(); ++i) {
    const phone::Number n = phone::parseTyped(mOutgoing[i].number, home);
    for (size_t j = queuedBefore; j < i; ++j) {
      if (mOutgoing[j].text != mOutgoing[i].text || !phone::same(n, phone::parseTyped(mOutgoing[j].number, home), home))
        continue;
      warn("Alarm SMS to %s dropped: %s is the same phone, which gets it already", logEscape(mOutgoing[i].number).c_str(),
           logEscape(mOutgoing[j].number).c_str());
      mOutgoing.erase(mOutgoing.begin() + static_cast<std::ptrdiff_t>(i));
      --i;
      break;
    }
  }
  if (mOutgoing.size() <= queuedBefore) return;
  // The status line tells how the latest alarm fared, message by message;
  // what an older alarm still has to send or retry stays its own.
  const int alarm = mReports.newAlarm();
  for (size_t i = queuedBefore; i < mOutgoing.size(); ++i) mOutgoing[i].alarm = alarm;
  cDaemonStatus::instance().setLastAlarm(mReports.summary());
}

bool cGsmHandler::AlarmSender::sendSMS(const char* number, const char* text) {
  mH.mOutgoing.push_back({number != nullptr ? number : "", text != nullptr ? text : ""});
  return true;
}

bool cGsmHandler::ReplySender::sendSMS(const char* number, const char* text) {
  mH.progress();
  cGsmLink::SendState sent;
  if (mH.hung() || number == nullptr || !mH.mLink->sendParts(number, text, sent)) return false;
  cDaemonStatus::instance().smsSent();
  mH.awaitReport(cDeliveryReports::Kind::Reply, number, sent);
  return true;
}

void cGsmHandler::queueRetry(const char* number, const char* text, int triesLeft, const cGsmLink::SendState& sent,
                             int alarm) {
  if (triesLeft <= 0) {
    error("Alarm SMS \"%s\" to %s could not be sent: given up", logEscape(text).c_str(), logEscape(number).c_str());
    mReports.notSent(number, alarm);
    cDaemonStatus::instance().setLastAlarm(mReports.summary());
    return;
  }
  if (mRetries.size() >= kMaxRetries) {
    error("Too many alarm SMS to try again: the one to %s is dropped", mRetries.front().number.c_str());
    mRetries.pop_front();
  }
  warn("Alarm SMS to %s failed: trying again in %lld s (%d more tries)", number, secondsOf(mTiming.alarmRetry),
       triesLeft);
  mRetries.push_back({number, text, triesLeft, Clock::now() + mTiming.alarmRetry, sent, alarm});
  cDaemonStatus::instance().setRetries(mRetries.size());
}

bool cGsmHandler::sendOne() {
  if (hung()) return false;
  if (!mOutgoing.empty()) {
    progress();
    const Outgoing o = mOutgoing.front();
    mOutgoing.pop_front();
    cGsmLink::SendState sent;
    if (mLink->sendParts(o.number.c_str(), o.text.c_str(), sent)) {
      cDaemonStatus::instance().smsSent();
      awaitReport(cDeliveryReports::Kind::Alarm, o.number, sent, o.alarm);
    } else {
      queueRetry(o.number.c_str(), o.text.c_str(), mTiming.alarmRetries, sent, o.alarm);
    }
    return true;
  }
  // The retry that fell due first.
  auto it = std::min_element(mRetries.begin(), mRetries.end(),
                             [](const Retry& a, const Retry& b) { return a.due < b.due; });
  if (it == mRetries.end() || it->due > Clock::now()) return false;
  progress();
  Retry r = *it;
  mRetries.erase(it);
  cDaemonStatus::instance().setRetries(mRetries.size());
  if (mLink->sendParts(r.number.c_str(), r.text.c_str(), r.sent)) {
    cDaemonStatus::instance().smsSent();
    info("Alarm SMS to %s sent on a later try", r.number.c_str());
    awaitReport(cDeliveryReports::Kind::Alarm, r.number, r.sent, r.alarm);
  } else {
    queueRetry(r.number.c_str(), r.text.c_str(), r.triesLeft - 1, r.sent, r.alarm);
  }
  return true;
}

cGsmHandler::Clock::duration cGsmHandler::nextWait() const {
  Clock::time_point now = Clock::now();
  Clock::time_point next = now + kIdleWait;
  if (!mOutgoing.empty()) return Clock::duration::zero();
  for (const Retry& r : mRetries) next = std::min(next, r.due);
  // The storage's times wait with it for the outputs; the first whole
  // refresh wakes the handler.
  if (mManager->outputsKnown()) {
    if (mReadRetryPending) next = std::min(next, mReadRetryAt);
    next = std::min(next, mNextStorageCheck);
    next = std::min(next, mPartsDue);
  }
  if (mSilent) next = std::min(next, mProbeAt);
  next = std::min(next, mReports.nextDeadline());
  return next - now;
}
