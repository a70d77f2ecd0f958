// The daemon as a service: the signals that reload and stop it, and the
// thread that keeps the service manager informed (readiness, status line,
// watchdog pings while every watched thread makes progress).
//
//   SIGHUP            the rule file and the message directory are read anew
//   SIGTERM, SIGINT   the daemon stops its threads in order and exits 0
//
// blockSignals() runs first in main(), before any thread starts, so that
// these signals reach the service thread alone (sigtimedwait), never the
// middle of a pass.
//
// Threads: on the main thread, construct before the manager's run(), which
// calls ready() and reloaded() through its handlers, and call finish() once
// run() has returned (a stop signal makes it return); the service thread
// runs from construction until the destructor.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ServiceNotifier.h"
#include "ThreadSafety.h"
#include "cKlog.h"

class GSMIOmanager;

class cService : public cKlog {
 public:
  // The signals above, blocked in the calling thread and so in every thread
  // it starts afterwards.
  static void blockSignals();

  // Starts the service thread for `manager`, which must outlive it.
  explicit cService(GSMIOmanager* manager);
  ~cService() override;

  cService(const cService&) = delete;
  cService& operator=(const cService&) = delete;

  // The manager's ready handler: the daemon serves.  Nothing after a stop.
  void ready(bool gsmEdition) EXCLUDES(mNoteLock);
  // The manager's reload handler: the rules were read anew (or kept).  Says
  // READY again only for a reload that was announced as one.
  void reloaded() EXCLUDES(mNoteLock);
  // After the manager's run() returned: stops the GSM side and the rest in
  // order.  A stop that takes longer than kStopLimit ends the process with
  // status 1 and a log line.
  void finish() EXCLUDES(mFinishLock);

  static constexpr std::chrono::seconds kStopLimit{5};

 private:
  void loop() EXCLUDES(mFinishLock, mNoteLock);
  void tick() EXCLUDES(mNoteLock);
  std::string statusLine() const;

  GSMIOmanager* mManager;
  cServiceNotifier mNotifier;
  std::chrono::milliseconds mPeriod;
  std::atomic<bool> mGsmEdition{false};
  // The order of what the service manager hears: READY before any ping or
  // RELOADING, and STOPPING last.  The main thread's ready and reload
  // notices and the service thread's take this lock to test and send.
  Mutex mNoteLock;
  bool mReady GUARDED_BY(mNoteLock) = false;
  bool mReloadAnnounced GUARDED_BY(mNoteLock) = false;
  std::atomic<bool> mStopping{false};  // written under mNoteLock
  std::atomic<bool> mQuit{false};
  bool mStuckLogged = false;  // service thread only
  std::thread mThread;

  Mutex mFinishLock;
  CondVar mFinished;
  bool mDone GUARDED_BY(mFinishLock) = false;
};
