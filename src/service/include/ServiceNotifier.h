// The daemon's side of the service manager's notification protocol
// (systemd's sd_notify): readiness, a status line, watchdog pings, and the
// news that it reloads or stops.  Started by anything else ($NOTIFY_SOCKET
// unset), every call does nothing and the daemon runs as before.
//
// Threads: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <string>

#include "ThreadSafety.h"
#include "cKlog.h"

class cServiceNotifier : public cKlog {
 public:
  // Reads the environment once.
  cServiceNotifier();

  // True when a service manager listens.
  bool enabled() const { return mEnabled; }
  // The watchdog period the manager set (WatchdogSec=), zero without one.
  std::chrono::microseconds watchdogPeriod() const { return mWatchdog; }

  void ready();
  // One line for `systemctl status`; sent only when it changed.
  void status(const std::string& line) EXCLUDES(mStatusLock);
  void ping();
  void reloading();
  // After a reload: ready again, with a fresh status.
  void reloaded();
  void stopping();

 private:
  void send(const std::string& state);

  bool mEnabled = false;
  std::chrono::microseconds mWatchdog{0};
  // The service thread's ticks and the main thread's ready and reload
  // lines both send the status.
  Mutex mStatusLock;
  std::string mLastStatus GUARDED_BY(mStatusLock);
};
