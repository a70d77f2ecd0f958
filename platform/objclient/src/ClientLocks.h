// The client's locks, in a form that clang's thread-safety analysis checks
// (-Wthread-safety): a member marked GUARDED_BY(lock) touched without that
// lock, or a function marked REQUIRES(lock) called without it, stops the
// build.  Other compilers see empty macros.
//
// Private to this library: its public header shows no lock (the state sits
// behind cObjectClient's Impl), so these names never meet the daemon's own
// in one translation unit.
//
// How the client uses them: a lock is a ClientMutex, held for a scope with
// a ClientLock; a condition variable is a ClientCondVar, whose waits name
// the ClientMutex the caller holds; a predicate is a lambda marked
// REQUIRES(lock), so that its body is checked too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define OBJC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OBJC_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) OBJC_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY OBJC_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) OBJC_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) OBJC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) OBJC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OBJC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) OBJC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS OBJC_THREAD_ANNOTATION(no_thread_safety_analysis)

class ClientCondVar;

// A std::mutex the analysis knows.
class CAPABILITY("mutex") ClientMutex {
 public:
  ClientMutex() = default;
  ClientMutex(const ClientMutex&) = delete;
  ClientMutex& operator=(const ClientMutex&) = delete;

  void lock() ACQUIRE() { mMu.lock(); }
  void unlock() RELEASE() { mMu.unlock(); }

 private:
  friend class ClientCondVar;
  std::mutex mMu;
};

// Holds a ClientMutex from construction to the end of its scope; may let
// it go and take it again in between.
class SCOPED_CAPABILITY ClientLock {
 public:
  explicit ClientLock(ClientMutex& mu) ACQUIRE(mu) : mMu(mu) { mMu.lock(); }
  ~ClientLock() RELEASE() {
    if (mHeld) mMu.unlock();
  }
  ClientLock(const ClientLock&) = delete;
  ClientLock& operator=(const ClientLock&) = delete;

  void unlock() RELEASE() {
    mMu.unlock();
    mHeld = false;
  }
  void lock() ACQUIRE() {
    mMu.lock();
    mHeld = true;
  }

 private:
  ClientMutex& mMu;
  bool mHeld = true;
};

// A condition variable over a ClientMutex, which the caller holds and holds
// again when a wait returns.  The waits themselves are outside the
// analysis: it cannot see the standard library's unlock and relock.
class ClientCondVar {
 public:
  ClientCondVar() = default;
  ClientCondVar(const ClientCondVar&) = delete;
  ClientCondVar& operator=(const ClientCondVar&) = delete;

  template <class Pred>
  void wait(ClientMutex& mu, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted l(mu);
    mCv.wait(l.lock, pred);
  }
  // The predicate's last value.
  template <class C, class D, class Pred>
  bool wait_until(ClientMutex& mu, const std::chrono::time_point<C, D>& deadline, Pred pred) REQUIRES(mu)
      NO_THREAD_SAFETY_ANALYSIS {
    Adopted l(mu);
    return mCv.wait_until(l.lock, deadline, pred);
  }
  template <class R, class P, class Pred>
  bool wait_for(ClientMutex& mu, const std::chrono::duration<R, P>& d, Pred pred) REQUIRES(mu)
      NO_THREAD_SAFETY_ANALYSIS {
    Adopted l(mu);
    return mCv.wait_for(l.lock, d, pred);
  }

  void notify_one() { mCv.notify_one(); }
  void notify_all() { mCv.notify_all(); }

 private:
  // The caller's hold, lent to the wait and never unlocked by it.
  struct Adopted {
    explicit Adopted(ClientMutex& mu) : lock(mu.mMu, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable mCv;
};
