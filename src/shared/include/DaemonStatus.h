// What the daemon's status line says, gathered from the threads that know
// it: the GSM handler (modem, directory, SMS in and out, alarm retries) and
// the manager (rules).  The service thread reads it to build the line that
// `systemctl status` shows.
//
// Threads: every operation may be called from any thread.
#pragma once

#include <ctime>
#include <string>

#include "ThreadSafety.h"

class cDaemonStatus {
 public:
  static cDaemonStatus& instance();

  // Where the object server is sought ("host:port"), for the line's
  // "waiting for naxd at …" while it is not connected.
  void setObjectServer(const std::string& address) EXCLUDES(mLock);
  void setModem(const std::string& state) EXCLUDES(mLock);
  // A modem state that will not change by itself (the SIM refused the PIN,
  // it asks for its PUK): it stands until the next setModem(), and the
  // retries' own text does not cover it.
  void setModemHeld(const std::string& state) EXCLUDES(mLock);
  // "set-up failed, trying again" and the like, unless a held state says
  // more.
  void setModemRetrying(const std::string& state) EXCLUDES(mLock);
  void setRules(int count) EXCLUDES(mLock);
  void setDirectory(int entries) EXCLUDES(mLock);
  void setRetries(size_t waiting) EXCLUDES(mLock);
  void smsReceived() EXCLUDES(mLock);
  // The journal of handled SMS that cannot be written ("" once it can).
  void setJournal(const std::string& unwritable) EXCLUDES(mLock);
  void smsSent() EXCLUDES(mLock);
  // The SIM refused the configured PIN, which is not entered again.
  void setPinRefused(bool refused) EXCLUDES(mLock);
  // The PIN waits for a state directory that can keep the record of its
  // entry.
  void setPinHeld(bool held) EXCLUDES(mLock);
  // How the last alarm's messages fared ("last alarm: 2 sent, ..."; "" for
  // none yet).
  void setLastAlarm(const std::string& summary) EXCLUDES(mLock);
  // Whether the modem's set-up has it route delivery reports at all.
  void setDeliveryReports(bool routed) EXCLUDES(mLock);

  // One line, short enough for `systemctl status`; `objectServer` tells
  // whether the object server is connected.  The daemon serves without its
  // peers, so the line says what it waits for and since when.
  std::string line(bool objectServer, bool gsmEdition) const EXCLUDES(mLock);

 private:
  mutable Mutex mLock;
  std::string mServer GUARDED_BY(mLock) = "its address";
  // When the line first found the object server away; 0 while connected.
  mutable std::time_t mServerAwaySince GUARDED_BY(mLock) = 0;
  std::string mModem GUARDED_BY(mLock) = "starting";
  std::string mJournalUnwritable GUARDED_BY(mLock);
  bool mModemHeld GUARDED_BY(mLock) = false;
  int mRules GUARDED_BY(mLock) = 0;
  int mDirectory GUARDED_BY(mLock) = 0;
  size_t mRetries GUARDED_BY(mLock) = 0;
  std::time_t mLastIn GUARDED_BY(mLock) = 0;
  std::time_t mLastOut GUARDED_BY(mLock) = 0;
  bool mPinRefused GUARDED_BY(mLock) = false;
  bool mPinHeld GUARDED_BY(mLock) = false;
  std::string mLastAlarm GUARDED_BY(mLock);
  bool mReportsUnrouted GUARDED_BY(mLock) = false;
};
