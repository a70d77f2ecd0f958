#include "Service.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "DaemonStatus.h"
#include "GSMIOmanager.h"
#include "ThreadWatch.h"
#include "XmlRead.h"

namespace {

sigset_t serviceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void cService::blockSignals() {
  sigset_t set = serviceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

cService::cService(GSMIOmanager* manager) : cKlog("cService"), mManager(manager) {
  // A SIGHUP still pending was sent before anything the GSM handler lists
  // from now on.
  mManager->setReloadPendingProbe([] {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGHUP) == 1;
  });
  // Pings three times a period, so that one late tick costs nothing; the
  // status line is kept current as often without a watchdog.
  const auto period = mNotifier.watchdogPeriod();
  mPeriod = period.count() > 0
                ? std::max(std::chrono::milliseconds(100), std::chrono::duration_cast<std::chrono::milliseconds>(period / 3))
                : std::chrono::milliseconds(5000);
  if (period.count() > 0) {
    info("Service watchdog every %lld ms: pings while every thread makes progress",
         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(period).count()));
  }
  mThread = std::thread([this] { loop(); });
}

cService::~cService() {
  mQuit = true;
  // Wakes the service thread out of its wait.
  pthread_kill(mThread.native_handle(), SIGHUP);
  mThread.join();
}

std::string cService::statusLine() const {
  return cDaemonStatus::instance().line(mManager->objectServerConnected(), mGsmEdition);
}

void cService::ready(bool gsmEdition) {
  mGsmEdition = gsmEdition;
  {
    MutexLock l(mNoteLock);
    // A stop that came first is the last word.
    if (mStopping) return;
    mReady = true;
    mNotifier.status(statusLine());
    mNotifier.ready();
  }
  info("Serving: configuration and rules read, threads running");
}

void cService::loop() {
  const sigset_t set = serviceSignals();
  while (!mQuit) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(mPeriod.count() / 1000);
    t.tv_nsec = static_cast<long>(mPeriod.count() % 1000) * 1000000L;
    const int sig = sigtimedwait(&set, nullptr, &t);
    if (mQuit) break;
    if (sig == SIGHUP) {
      // The GSM handler first, before a line is written: an SMS sent right
      // after the signal must be judged by the new directory.
      mManager->requestGsmReload();
      {
        MutexLock l(mNoteLock);
        if (mStopping) continue;
        // Before READY the service manager knows no reload: the files are
        // read anew all the same, but nothing is announced, and the ready
        // notice stays the one the start sends.
        if (mReady) {
          mNotifier.reloading();
          mReloadAnnounced = true;
        }
      }
      info("SIGHUP: reading the rule file and the message directory anew");
      // The main loop reads the rules (and says so through reloaded()), the
      // GSM handler the directory; both keep serving meanwhile.
      mManager->requestRulesReload();
    } else if (sig == SIGTERM || sig == SIGINT) {
      {
        MutexLock l(mNoteLock);
        if (mStopping.exchange(true)) continue;
        mNotifier.stopping();
      }
      info("%s: stopping", sig == SIGTERM ? "SIGTERM" : "SIGINT");
      // A rule file or directory being read anew ends at once.
      xmlread::stopReading();
      mManager->stop();
      // The main thread stops the rest; if it cannot in time, the process
      // ends all the same rather than hang the service manager's stop.
      MutexLock l(mFinishLock);
      if (!mFinished.wait_for(mFinishLock, kStopLimit, [this]() REQUIRES(mFinishLock) { return mDone; })) {
        error("The daemon did not stop within %lld s: ending it", static_cast<long long>(kStopLimit.count()));
        _exit(1);
      }
      continue;
    }
    tick();
  }
}

void cService::tick() {
  if (mStopping) return;
  const std::string stuck = cThreadWatch::instance().stuck();
  if (!stuck.empty()) {
    // No more pings: the service manager restarts the daemon.
    if (!mStuckLogged) error("Thread \"%s\" makes no progress: watchdog pings stop", stuck.c_str());
    mStuckLogged = true;
    return;
  }
  if (mStuckLogged) info("Every thread makes progress again: watchdog pings go on");
  mStuckLogged = false;
  MutexLock l(mNoteLock);
  if (!mReady || mStopping) return;
  mNotifier.ping();
  mNotifier.status(statusLine());
}

void cService::reloaded() {
  MutexLock l(mNoteLock);
  if (mStopping || !mReady) return;
  mNotifier.status(statusLine());
  if (!mReloadAnnounced) return;
  mReloadAnnounced = false;
  mNotifier.reloaded();
}

void cService::finish() {
  mStopping = true;
  // The GSM side first: it ends what the modem is doing and leaves it at
  // its command prompt; then the manager with its client and queue.
  mManager->stopGsm();
  delete mManager;
  MutexLock l(mFinishLock);
  mDone = true;
  mFinished.notify_all();
}
