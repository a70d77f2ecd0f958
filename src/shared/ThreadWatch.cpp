#include "ThreadWatch.h"

#include <algorithm>
#include <cstdio>

namespace {

int64_t nanos(cThreadWatch::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The calling thread's own last busy(): what beat() renews.
thread_local int tBusyId = -1;
thread_local std::chrono::milliseconds tBusyBound{0};

}  // namespace

cThreadWatch& cThreadWatch::instance() {
  static cThreadWatch watch;
  return watch;
}

int cThreadWatch::add(const char* name) {
  MutexLock l(mAddLock);
  const int id = mCount.load(std::memory_order_relaxed);
  if (id >= kMaxThreads) return -1;
  std::snprintf(mSlots[id].name, sizeof mSlots[id].name, "%s", name != nullptr ? name : "");
  mSlots[id].deadline = kIdle;
  // Published after its name: a reader that sees the count sees the name.
  mCount.store(id + 1, std::memory_order_release);
  return id;
}

void cThreadWatch::busy(int id, std::chrono::milliseconds bound) {
  if (id < 0 || id >= kMaxThreads) return;
  const int percent = mPercent.load();
  std::chrono::milliseconds b = bound * percent / 100;
  // Shrunk bounds keep a floor: the seam is for showing a stuck thread, not
  // for catching a busy machine's slow pass.
  if (percent < 100) b = std::max(b, std::min(bound, kScaledFloor));
  mSlots[id].deadline = nanos(Clock::now() + b);
  tBusyId = id;
  tBusyBound = bound;
}

void cThreadWatch::beat() {
  if (tBusyId >= 0) busy(tBusyId, tBusyBound);
}

void cThreadWatch::idle(int id) {
  if (id < 0 || id >= kMaxThreads) return;
  mSlots[id].deadline = kIdle;
  if (tBusyId == id) tBusyId = -1;
}

std::string cThreadWatch::stuck(Clock::time_point now) const {
  const int n = mCount.load(std::memory_order_acquire);
  const int64_t t = nanos(now);
  for (int i = 0; i < n; ++i) {
    if (mSlots[i].deadline.load() < t) return mSlots[i].name;
  }
  return "";
}

void cThreadWatch::reset() {
  MutexLock l(mAddLock);
  for (Slot& s : mSlots) s.deadline = kIdle;
  mCount.store(0, std::memory_order_release);
}
