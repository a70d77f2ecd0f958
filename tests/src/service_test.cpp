// The service manager's side of the daemon: notifications on a socket of
// the test's own, and the thread watch that decides whether to ping.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "ManagerHarness.h"
#include "NotifyListener.h"
#include "Process.h"
#include "Service.h"
#include "ServiceNotifier.h"
#include "ThreadWatch.h"

namespace {

using testsupport::scaled;

using namespace std::chrono_literals;

class Environment {
 public:
  Environment(const char* name, const std::string& value) : mName(name) {
    const char* old = std::getenv(name);
    mHad = old != nullptr;
    if (mHad) mOld = old;
    setenv(name, value.c_str(), 1);
  }
  ~Environment() {
    if (mHad) {
      setenv(mName.c_str(), mOld.c_str(), 1);
    } else {
      unsetenv(mName.c_str());
    }
  }

 private:
  std::string mName, mOld;
  bool mHad = false;
};

TEST(ServiceNotifier, TellsTheManagerWhatHappensAndNothingWithoutOne) {
  testsupport::NotifyListener manager;
  ASSERT_TRUE(manager.ok());
  {
    Environment socket("NOTIFY_SOCKET", manager.path());
    Environment period("WATCHDOG_USEC", "4000000");
    Environment pid("WATCHDOG_PID", std::to_string(getpid()));
    cServiceNotifier n;
    EXPECT_TRUE(n.enabled());
    EXPECT_EQ(n.watchdogPeriod(), 4s);
    n.ready();
    EXPECT_EQ(manager.next(scaled(2s)), "READY=1");
    n.status("object server: connected\nmodem: up");
    EXPECT_EQ(manager.next(scaled(2s)), "STATUS=object server: connected modem: up");
    n.status("object server: connected\nmodem: up");  // unchanged: not sent again
    n.ping();
    EXPECT_EQ(manager.next(scaled(2s)), "WATCHDOG=1");
    n.reloading();
    EXPECT_EQ(manager.next(scaled(2s)), "RELOADING=1");
    n.stopping();
    EXPECT_EQ(manager.next(scaled(2s)), "STOPPING=1");
  }
  {
    // A period meant for another process is none of this one's.
    Environment socket("NOTIFY_SOCKET", manager.path());
    Environment period("WATCHDOG_USEC", "4000000");
    Environment pid("WATCHDOG_PID", "1");
    EXPECT_EQ(cServiceNotifier().watchdogPeriod(), 0s);
  }
  unsetenv("NOTIFY_SOCKET");
  cServiceNotifier none;
  EXPECT_FALSE(none.enabled());
  none.ready();
  none.ping();
  EXPECT_EQ(manager.next(200ms), "");
}

// What the service manager hears, in order: nothing from a reload that
// ends before the daemon is ready (it knows of no reload), no pings before
// READY, pings after it, and no READY again for a reload never announced.
TEST(Service, ReadyComesOnceAndFirstAndPingsFollowIt) {
  cService::blockSignals();  // the service thread's wake-up signal is its own
  testsupport::NotifyListener manager;
  ASSERT_TRUE(manager.ok());
  Environment socket("NOTIFY_SOCKET", manager.path());
  Environment period("WATCHDOG_USEC", "300000");
  Environment pid("WATCHDOG_PID", std::to_string(getpid()));
  ManagerHarness h;
  h.make(rulesDoc(""));
  {
    cService service(h.m.get());
    service.reloaded();
    EXPECT_EQ(manager.next(500ms), "") << "before READY";
    service.ready(false);
    EXPECT_EQ(manager.waitFor("READY=1", scaled(2s)), "READY=1");
    EXPECT_EQ(manager.waitFor("WATCHDOG=1", scaled(2s)), "WATCHDOG=1");
    service.reloaded();
    EXPECT_EQ(manager.waitFor("READY=1", 500ms), "") << "a READY for a reload never announced";
  }
  unsetenv("NOTIFY_SOCKET");
}

TEST(ThreadWatch, AThreadPastItsBoundIsNamedAnIdleOneNever) {
  cThreadWatch w;
  int main = w.add("main loop");
  int gsm = w.add("GSM handler");
  const auto now = cThreadWatch::Clock::now();
  EXPECT_EQ(w.stuck(now + 24h), "");  // idle threads wait as long as they like
  w.busy(gsm, 2s);
  EXPECT_EQ(w.stuck(now), "");
  EXPECT_EQ(w.stuck(now + 3s), "GSM handler");
  w.busy(gsm, 10s);  // progress: a new bound
  EXPECT_EQ(w.stuck(now + 3s), "");
  w.idle(gsm);
  w.busy(main, 1s);
  EXPECT_EQ(w.stuck(now + 2s), "main loop");
  // 16 threads are watched at most.
  for (int i = 2; i < 16; ++i) EXPECT_GE(w.add("x"), 0);
  EXPECT_EQ(w.add("one too many"), -1);
  w.busy(-1, 1s);  // ignored
}

TEST(ThreadWatch, IsSafeFromManyThreads) {
  cThreadWatch w;
  std::thread reader([&] {
    for (int i = 0; i < 20000; ++i) (void)w.stuck();
  });
  std::thread writers[4];
  for (auto& t : writers) {
    t = std::thread([&] {
      int id = w.add("worker");
      for (int i = 0; i < 20000; ++i) {
        w.busy(id, 1h);
        w.idle(id);
      }
    });
  }
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_EQ(w.stuck(), "");
}

}  // namespace
