#include "gsmHandler.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "DaemonStatus.h"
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
      mCommands(*manager, &mRules, &mAlarms, &mReplies, *this) {
  debug("GSM HANDLER CREATED\n");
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
      mListingLost = true;
      mManager->set_sms(true);
      continue;
    }
    if (mManager->has_sms() || (mReadRetryPending && Clock::now() >= mReadRetryAt) ||
        Clock::now() >= mNextStorageCheck || Clock::now() >= mPartsDue)
      smsPass();
    if (hung()) continue;
    if (mManager->get_RequestSmsSend()) requestPass();
    if (hung()) continue;
    serviceRetries();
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
    if (mLink->setupModem()) {
      info("modem setup correctly");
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

void cGsmHandler::recover() {
  mPowerCycle(this);
  if (!bringUp()) return;
  // Whatever arrived while the modem hung is read now, and a listing it
  // may have swallowed with it.
  mListingLost = true;
  mReadRetryPending = false;
  mReadRetryPause = mTiming.readRetryFirst;
  mManager->set_sms(true);
}

void cGsmHandler::smsPass() {
  // Cleared before the read: a notice that comes during the pass makes
  // another pass.
  mManager->set_sms(false);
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
    mListingLost = true;
    error("Reading the stored messages failed: trying again in %lld s", secondsOf(mReadRetryPause));
    mReadRetryPending = true;
    mReadRetryAt = Clock::now() + mReadRetryPause;
    mReadRetryPause = std::min(mReadRetryPause * 2, mTiming.readRetryMax);
    return;
  }
  mReadRetryPause = mTiming.readRetryFirst;
  // A reload asked for after this turn's own check (a SIGHUP, then at once
  // an SMS from a number the new directory gives) came before the listing
  // was complete: its messages are judged by the directory in force then,
  // even when the signal has not reached the service thread yet.
  if (mManager->takeGsmReloadOnItsWay()) reloadDirectory();

  // The list holds the messages newest listed first; they are obeyed in the
  // order the modem listed them, so that of "ON" and then "OFF" the later
  // one counts.
  std::vector<Sms*> messages;
  for (Sms* s = list->first(); s != nullptr; s = list->getNext()) messages.push_back(s);
  std::reverse(messages.begin(), messages.end());

  // The modem marks a message read when it lists it.  When the daemon did
  // not get the whole of a listing (a time-out, the line gone, the modem
  // hung), the messages it missed show as read next time although nobody
  // obeyed them.  So only the first listing of the daemon's life (before
  // any failed read) trusts the read marks, as they come from before it;
  // later, a read message is skipped only when this handler listed it
  // already.
  //
  // Past the bound of what it remembers the handler cannot tell a message
  // it obeyed from one it never saw: it trusts the read marks then, since
  // a command obeyed twice (a QUERY answered twice, an output switched
  // back) is worse than one that waits for its sender to send it again.
  bool trustReadMarks = !mListedOnce && !mListingLost;
  if (mListedOverflow) {
    warn("More listed messages are still stored than the %zu remembered: this listing trusts the modem's read marks",
         kMaxListed);
    trustReadMarks = true;
  }
  mListedOnce = true;
  mListingLost = false;
  mListedOverflow = false;
  forgetGone(messages);
  judgeListing(messages, trustReadMarks);
  deleteSmsList(list);
}

void cGsmHandler::judgeListing(const std::vector<Sms*>& messages, bool trustReadMarks) {
  // Parts of concatenated messages, grouped in the order of their first
  // part in the listing; everything else is handled as it comes.
  struct Group {
    std::string key;
    std::map<int, Sms*> parts;
    int count = 0;
  };
  std::vector<Group> groups;
  const Clock::time_point now = Clock::now();
  for (Sms* sms : messages) {
    const char* id = sms->getId() != nullptr ? sms->getId() : "";
    switch (sms->getKind()) {
      case Sms::BROKEN:
        error("Message %s does not decode (%s): deleted, not obeyed", id, sms->getProblem().c_str());
        deleteEntry(sms);
        continue;
      case Sms::STATUS_REPORT:
        info("Message %s is a delivery report: deleted", id);
        deleteEntry(sms);
        continue;
      case Sms::OUTGOING:
        debug("Message %s is a stored outgoing message: left alone", id);
        continue;
      case Sms::RECEIVED:
        break;
    }
    if (!sms->isPart() || sms->getPart() < 1 || sms->getPart() > sms->getParts()) {
      obey({sms}, sms->getMessage() != nullptr ? sms->getMessage() : "", trustReadMarks);
      continue;
    }
    const std::string key = std::string(sms->getNumber() != nullptr ? sms->getNumber() : "") + '\n' +
                            std::to_string(sms->getRef()) + '\n' + std::to_string(sms->getParts());
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.key == key; });
    if (g == groups.end()) {
      groups.push_back({key, {}, sms->getParts()});
      g = groups.end() - 1;
    }
    if (!g->parts.emplace(sms->getPart(), sms).second) {
      // The same part twice (a resent part, or a forged one): the later
      // copy counts on its own.
      obey({sms}, sms->getMessage() != nullptr ? sms->getMessage() : "", trustReadMarks);
    }
  }

  std::map<std::string, Clock::time_point> since;
  mPartsDue = Clock::time_point::max();
  for (const Group& g : groups) {
    std::vector<Sms*> entries;
    std::string whole;
    for (const auto& p : g.parts) {
      entries.push_back(p.second);
      whole += p.second->getMessage() != nullptr ? p.second->getMessage() : "";
    }
    if (static_cast<int>(g.parts.size()) == g.count) {
      obey(entries, whole, trustReadMarks);
      continue;
    }
    auto seen = mPartsSince.find(g.key);
    const Clock::time_point first = seen != mPartsSince.end() ? seen->second : now;
    if (now - first >= mTiming.partsWait) {
      warn("Concatenated message from %s: %zu of %d parts arrived within %lld s; each is judged on its own",
           entries.front()->getNumber() != nullptr ? entries.front()->getNumber() : "", entries.size(), g.count,
           secondsOf(mTiming.partsWait));
      for (Sms* part : entries) obey({part}, part->getMessage() != nullptr ? part->getMessage() : "", trustReadMarks);
      continue;
    }
    if (seen == mPartsSince.end()) {
      info("Concatenated message from %s: %zu of %d parts here, waiting for the rest",
           entries.front()->getNumber() != nullptr ? entries.front()->getNumber() : "", entries.size(), g.count);
    }
    since[g.key] = first;
    mPartsDue = std::min(mPartsDue, first + mTiming.partsWait);
  }
  // Groups that left the storage some other way are forgotten.
  mPartsSince.swap(since);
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
  // An entry keeps its switch state while its label stays.
  for (cListNode<cgsmMessageInfo>* e = fresh->mHead; e != nullptr; e = e->mNext) {
    for (cListNode<cgsmMessageInfo>* o = mDir->mHead; o != nullptr; o = o->mNext) {
      if (std::strcmp(e->mObject->get_label(), o->mObject->get_label()) == 0) {
        e->mObject->set_state(o->mObject->get_state());
        break;
      }
    }
  }
  deleteGsmInfoList(mDir);
  mDir = fresh;
  cDaemonStatus::instance().setDirectory(n);
  info("Reload: %d directory entries in force", n);
}

void cGsmHandler::progress() { cThreadWatch::instance().busy(mWatchId, kBusyBound); }

void cGsmHandler::obey(const std::vector<Sms*>& entries, const std::string& text, bool trustReadMarks) {
  progress();
  bool fresh = false;
  for (const Sms* sms : entries) {
    if (!sms->getRead() || (!trustReadMarks && !listed(messageKey(sms)))) fresh = true;
  }
  if (fresh) {
    info("New message recieved\n");
    cDaemonStatus::instance().smsReceived();
    mCommands.handle(entries.front()->getNumber(), text.c_str(), mDir);
  }
  for (Sms* sms : entries) {
    sms->setRead(true);
    rememberListed(messageKey(sms));
  }
  // Each message by its own index once handled: a message stored after
  // the read stays for the next pass, and no slot fills up for good.  A
  // hung modem keeps its messages, marked read, for after its set-up.
  for (const Sms* sms : entries) deleteEntry(sms);
}

void cGsmHandler::deleteEntry(const Sms* sms) {
  progress();
  if (hung()) return;
  int index = storageIndex(sms->getId());
  if (index < 0) {
    error("Message with storage index \"%s\" cannot be deleted", sms->getId() != nullptr ? sms->getId() : "");
    return;
  }
  if (mLink->deleteStored(index, sms->getMemory())) forgetListed(messageKey(sms));
}

std::string cGsmHandler::messageKey(const Sms* sms) {
  // Two storages may hold the same index.
  std::string key = sms->getMemory() + '\n';
  for (const char* part : {sms->getId(), sms->getNumber(), sms->getMessage()}) {
    key += part != nullptr ? part : "";
    key += '\n';
  }
  return key;
}

bool cGsmHandler::listed(const std::string& key) const {
  return std::find(mListed.begin(), mListed.end(), key) != mListed.end();
}

void cGsmHandler::rememberListed(const std::string& key) {
  if (listed(key)) return;
  if (mListed.size() >= kMaxListed) {
    // Dropping an older key would let that message, still stored and
    // marked read, be obeyed again: the next listing trusts read marks.
    mListedOverflow = true;
    return;
  }
  mListed.push_back(key);
}

void cGsmHandler::forgetGone(const std::vector<Sms*>& listing) {
  std::vector<std::string> keys, memories;
  for (const Sms* sms : listing) {
    keys.push_back(messageKey(sms));
    memories.push_back(sms->getMemory());
  }
  // A key begins with its storage's name: keys of storages that this
  // listing did not show are kept for the listing that does.
  auto gone = [&](const std::string& key) {
    const std::string memory = key.substr(0, key.find('\n'));
    return std::find(memories.begin(), memories.end(), memory) != memories.end() &&
           std::find(keys.begin(), keys.end(), key) == keys.end();
  };
  mListed.erase(std::remove_if(mListed.begin(), mListed.end(), gone), mListed.end());
}

void cGsmHandler::forgetListed(const std::string& key) {
  auto it = std::find(mListed.begin(), mListed.end(), key);
  if (it != mListed.end()) mListed.erase(it);
}

void cGsmHandler::requestPass() {
  debug("SEND REQUEST RECIEVED");
  // Cleared before the pass, which queues no request itself: a request that
  // comes during the pass makes another one.
  mManager->set_RequestSmsSend(false);
  mManager->alarmPass(mDir, &mAlarms);
}

bool cGsmHandler::AlarmSender::sendSMS(const char* number, const char* text) {
  mH.progress();
  if (!mH.hung() && mH.mLink->sendSMS(number, text)) {
    cDaemonStatus::instance().smsSent();
    return true;
  }
  mH.queueRetry(number, text, mH.mTiming.alarmRetries);
  return false;
}

bool cGsmHandler::ReplySender::sendSMS(const char* number, const char* text) {
  mH.progress();
  if (mH.hung() || !mH.mLink->sendSMS(number, text)) return false;
  cDaemonStatus::instance().smsSent();
  return true;
}

void cGsmHandler::queueRetry(const char* number, const char* text, int triesLeft) {
  if (triesLeft <= 0) {
    error("Alarm SMS \"%s\" to %s could not be sent: given up", text, number);
    return;
  }
  if (mRetries.size() >= kMaxRetries) {
    error("Too many alarm SMS to try again: the one to %s is dropped", mRetries.front().number.c_str());
    mRetries.pop_front();
  }
  warn("Alarm SMS to %s failed: trying again in %lld s (%d more tries)", number, secondsOf(mTiming.alarmRetry),
       triesLeft);
  mRetries.push_back({number, text, triesLeft, Clock::now() + mTiming.alarmRetry});
  cDaemonStatus::instance().setRetries(mRetries.size());
}

void cGsmHandler::serviceRetries() {
  // One due retry after another, in the order they fell due; an SMS
  // command that arrives meanwhile goes first.
  while (!mRetries.empty() && !stopping() && !mManager->has_sms() && !hung()) {
    auto it = std::min_element(mRetries.begin(), mRetries.end(),
                               [](const Retry& a, const Retry& b) { return a.due < b.due; });
    if (it->due > Clock::now()) return;
    Retry r = *it;
    mRetries.erase(it);
    cDaemonStatus::instance().setRetries(mRetries.size());
    if (mLink->sendSMS(r.number.c_str(), r.text.c_str())) {
      cDaemonStatus::instance().smsSent();
      info("Alarm SMS to %s sent on a later try", r.number.c_str());
      continue;
    }
    queueRetry(r.number.c_str(), r.text.c_str(), r.triesLeft - 1);
  }
}

cGsmHandler::Clock::duration cGsmHandler::nextWait() const {
  Clock::time_point now = Clock::now();
  Clock::time_point next = now + kIdleWait;
  for (const Retry& r : mRetries) next = std::min(next, r.due);
  if (mReadRetryPending) next = std::min(next, mReadRetryAt);
  next = std::min(next, mNextStorageCheck);
  next = std::min(next, mPartsDue);
  return next - now;
}
