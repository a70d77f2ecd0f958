/*
 * Turns the daemon's state changes into sd_notify messages. All go through send(), which drops
 * them when the constructor found no notification socket; status() also holds back a repeated
 * line.
 */
#include "ServiceNotifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

cServiceNotifier::cServiceNotifier() : cKlog("cServiceNotifier") {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  mEnabled = socket != nullptr && socket[0] != '\0';
  uint64_t usec = 0;
  // Also checks that the period is meant for this process (WATCHDOG_PID).
  if (mEnabled && sd_watchdog_enabled(0, &usec) > 0) mWatchdog = std::chrono::microseconds(usec);
}

void cServiceNotifier::send(const std::string& state) {
  if (!mEnabled) return;
  // The 0 leaves NOTIFY_SOCKET in the environment, so that later calls still find it.
  int r = sd_notify(0, state.c_str());
  if (r < 0) debug("Notification to the service manager failed (%d)", r);
}

void cServiceNotifier::ready() { send("READY=1"); }

void cServiceNotifier::status(const std::string& line) {
  if (!mEnabled) return;
  {
    MutexLock l(mStatusLock);
    if (line == mLastStatus) return;
    mLastStatus = line;
  }
  // One line: a line break would end the field.
  std::string clean = line;
  for (char& c : clean) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  send("STATUS=" + clean);
}

void cServiceNotifier::ping() { send("WATCHDOG=1"); }
void cServiceNotifier::reloading() { send("RELOADING=1"); }
// The protocol ends a reload with the same READY=1 that announces the start.
void cServiceNotifier::reloaded() { send("READY=1"); }
void cServiceNotifier::stopping() { send("STOPPING=1"); }
