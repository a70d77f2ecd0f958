// Progress of the daemon's long-lived threads, for a watchdog that means
// something: the service manager is pinged only while every watched thread
// is either idle where it should wait (a semaphore, a descriptor, a
// condition with nothing due) or busy within the bound of what it does.  A
// thread stuck in a call for longer than its bound stops the pings, and
// the service manager restarts the daemon.
//
// A thread registers once (add()), then says busy(bound) when it wakes to
// work and again as it makes progress, and idle() before it waits for work.
// Bounds are generous: they cover the longest legitimate wait of what the
// thread does (a modem's text command, a power pulse), not its usual time.
//
// Threads: every operation may be called from any thread without a lock;
// add() before the thread starts to work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "ThreadSafety.h"

class cThreadWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxThreads = 16;

  // The daemon's one watch.
  static cThreadWatch& instance();

  // A new watched thread, idle until it says otherwise; -1 when full.
  int add(const char* name) EXCLUDES(mAddLock);
  // The thread works and comes back (busy again, or idle) within `bound`.
  void busy(int id, std::chrono::milliseconds bound);
  // The thread waits for work where it should: no bound.
  void idle(int id);
  // Code deep in a call (a modem command that waits for the network) says
  // that the calling thread is still making progress: busy again with the
  // bound of its own last busy(); nothing when it last said idle() or is
  // not watched.
  void beat();
  // The thread has ended: no longer watched.
  void remove(int id) { idle(id); }

  // Bounds shrink to `percent` of what the threads give: a test seam, so
  // that a scene can show a stuck thread without waiting minutes.
  // Shrunk, a bound stays at kScaledFloor at least (or its own value).
  void scaleBounds(int percent) { mPercent = percent > 0 ? percent : 100; }
  static constexpr std::chrono::milliseconds kScaledFloor{2000};

  // The name of a thread past its bound at `now`, or "" when all are well.
  std::string stuck(Clock::time_point now = Clock::now()) const;

  // For tests: every thread forgotten.
  void reset() EXCLUDES(mAddLock);

 private:
  static constexpr int64_t kIdle = INT64_MAX;

  struct Slot {
    char name[32] = {};
    std::atomic<int64_t> deadline{kIdle};  // steady-clock nanoseconds
  };
  Mutex mAddLock;  // one add() (or reset()) at a time
  Slot mSlots[kMaxThreads];
  std::atomic<int> mCount{0};
  std::atomic<int> mPercent{100};
};
