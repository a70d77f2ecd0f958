/*
 * Collects what the daemon's threads report and renders it as one line of text. The setters store
 * their values under mLock, and line() holds the same lock for the whole build, so the values it
 * joins belong to one moment. Only the connection state and the edition come from its caller. Zero
 * times and empty strings mean there is nothing to report yet.
 */
#include "DaemonStatus.h"

namespace {

std::string clock(std::time_t t) {
  if (t == 0) return "-";
  char buf[16];
  std::tm tm{};
  // localtime_r fills this function's own tm; localtime would use a static buffer that other
  // threads may overwrite.
  localtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

cDaemonStatus& cDaemonStatus::instance() {
  static cDaemonStatus status;
  return status;
}

void cDaemonStatus::setObjectServer(const std::string& address) {
  MutexLock l(mLock);
  mServer = address;
}

void cDaemonStatus::setModem(const std::string& state) {
  MutexLock l(mLock);
  mModem = state;
  // An ordinary state ends a hold, so setModemRetrying() can show its text again.
  mModemHeld = false;
}

void cDaemonStatus::setModemHeld(const std::string& state) {
  MutexLock l(mLock);
  mModem = state + " (needs attention)";
  mModemHeld = true;
}

void cDaemonStatus::setModemRetrying(const std::string& state) {
  MutexLock l(mLock);
  if (!mModemHeld) mModem = state;
}

void cDaemonStatus::setRules(int count) {
  MutexLock l(mLock);
  mRules = count;
}

void cDaemonStatus::setDirectory(int entries) {
  MutexLock l(mLock);
  mDirectory = entries;
}

void cDaemonStatus::setRetries(size_t waiting) {
  MutexLock l(mLock);
  mRetries = waiting;
}

void cDaemonStatus::setJournal(const std::string& unwritable) {
  MutexLock l(mLock);
  mJournalUnwritable = unwritable;
}

void cDaemonStatus::smsReceived() {
  MutexLock l(mLock);
  mLastIn = std::time(nullptr);
}

void cDaemonStatus::smsSent() {
  MutexLock l(mLock);
  mLastOut = std::time(nullptr);
}

void cDaemonStatus::setPinRefused(bool refused) {
  MutexLock l(mLock);
  mPinRefused = refused;
}

void cDaemonStatus::setPinHeld(bool held) {
  MutexLock l(mLock);
  mPinHeld = held;
}

void cDaemonStatus::setLastAlarm(const std::string& summary) {
  MutexLock l(mLock);
  mLastAlarm = summary;
}

void cDaemonStatus::setDeliveryReports(bool routed) {
  MutexLock l(mLock);
  mReportsUnrouted = !routed;
}

std::string cDaemonStatus::line(bool objectServer, bool gsmEdition) const {
  MutexLock l(mLock);
  std::string s;
  if (objectServer) {
    mServerAwaySince = 0;
    s = "naxd connected";
  } else {
    // Only the first call that finds the server away sets the time, and later calls keep it. It is
    // thus the time of a line() call, not of the disconnect itself.
    if (mServerAwaySince == 0) mServerAwaySince = std::time(nullptr);
    s = "waiting for naxd at " + mServer + " since " + clock(mServerAwaySince);
  }
  s += "; " + std::to_string(mRules) + " rules";
  // Without a modem the line ends here, so a stored last alarm is left out too.
  if (!gsmEdition) return s + "; no modem on this edition";
  s += "; modem " + mModem;
  if (mPinRefused) s += " (SIM REFUSED THE PIN: correct simPin)";
  if (mPinHeld) s += " (PIN NOT ENTERED: it waits for a writable state directory)";
  if (mReportsUnrouted) s += " (DELIVERY REPORTS NOT SEEN: the modem routes none)";
  s += "; " + std::to_string(mDirectory) + " directory entries";
  s += "; SMS in " + clock(mLastIn) + ", out " + clock(mLastOut);
  if (mRetries > 0) s += "; " + std::to_string(mRetries) + " alarms waiting to retry";
  if (!mJournalUnwritable.empty()) s += "; SMS journal " + mJournalUnwritable + " NOT written";
  if (!mLastAlarm.empty()) s += "; " + mLastAlarm;
  return s;
}
