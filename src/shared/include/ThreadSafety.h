// Locks that the compiler checks.
//
// Clang's thread-safety analysis (-Wthread-safety, and -Wthread-safety-beta
// for the lock order) reads the attributes below and rejects, at compile
// time, a guarded member touched without its lock, a function that needs a
// lock called without it, a lock taken twice or left held, and two locks
// taken against their declared order.  Other compilers see empty macros.
//
// How this code uses them:
//   - a lock is a Mutex (or a PosixMutex where the lock must be a
//     pthread_mutex_t), taken with a MutexLock (PosixMutexLock) for a scope;
//   - every member it guards is GUARDED_BY(lock) (PT_GUARDED_BY for what a
//     pointer points to);
//   - a function that expects its caller to hold a lock says REQUIRES(lock),
//     one that takes the lock itself may say EXCLUDES(lock);
//   - the order between two locks is ACQUIRED_BEFORE on the first;
//   - a condition variable is a CondVar, whose waits name the Mutex held;
//     a predicate is a lambda annotated REQUIRES(lock), so that its body is
//     checked too;
//   - a holder that must do more when it locks (a flag read at lock time,
//     say) is a SCOPED_CAPABILITY class of its own, whose constructor is
//     ACQUIRE(x) and destructor RELEASE(), calling functions annotated
//     ACQUIRE(x)/RELEASE(x); a function cannot return a held scoped lock.
// Where the analysis cannot follow (a lock handed between threads by
// design), NO_THREAD_SAFETY_ANALYSIS goes on the narrowest function, with a
// comment saying why.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define PELVA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELVA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PELVA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PELVA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PELVA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PELVA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) PELVA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PELVA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) PELVA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) PELVA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PELVA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PELVA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) PELVA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PELVA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) PELVA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PELVA_THREAD_ANNOTATION(no_thread_safety_analysis)

class CondVar;

// A std::mutex the analysis knows.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mMu.lock(); }
  void unlock() RELEASE() { mMu.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mMu.try_lock(); }

  // Tells the analysis that this thread holds the lock where it cannot see
  // it (checks nothing at run time).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

  // For code that must lock the std::mutex itself; the analysis does not
  // see what is done through it.
  std::mutex& native() { return mMu; }

 private:
  friend class CondVar;
  std::mutex mMu;
};

// A lock that must stay a POSIX mutex: the pthread_mutex_t inside, the
// holder annotated.
class CAPABILITY("mutex") PosixMutex {
 public:
  PosixMutex() { pthread_mutex_init(&mMu, nullptr); }
  ~PosixMutex() { pthread_mutex_destroy(&mMu); }
  PosixMutex(const PosixMutex&) = delete;
  PosixMutex& operator=(const PosixMutex&) = delete;

  void lock() ACQUIRE() { pthread_mutex_lock(&mMu); }
  void unlock() RELEASE() { pthread_mutex_unlock(&mMu); }
  bool try_lock() TRY_ACQUIRE(true) { return pthread_mutex_trylock(&mMu) == 0; }
  void assertHeld() const ASSERT_CAPABILITY(this) {}

  // For a call that needs the POSIX handle itself; the analysis does not
  // see what is done through it.
  pthread_mutex_t* native() { return &mMu; }

 private:
  pthread_mutex_t mMu;
};

// Holds `M` (a Mutex or a PosixMutex) from construction to the end of its
// scope; may let it go and take it again in between.
template <class M>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M& mu) ACQUIRE(mu) : mMu(mu) { mMu.lock(); }
  ~ScopedLock() RELEASE() {
    if (mHeld) mMu.unlock();
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  void unlock() RELEASE() {
    mMu.unlock();
    mHeld = false;
  }
  void lock() ACQUIRE() {
    mMu.lock();
    mHeld = true;
  }

 private:
  M& mMu;
  bool mHeld = true;
};

using MutexLock = ScopedLock<Mutex>;
using PosixMutexLock = ScopedLock<PosixMutex>;

// A condition variable over a Mutex: every wait names the Mutex, which the
// caller holds (through a MutexLock or otherwise) and holds again when the
// wait returns.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mu) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted l(mu);
    mCv.wait(l.lock);
  }
  template <class Pred>
  void wait(Mutex& mu, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted l(mu);
    mCv.wait(l.lock, pred);
  }
  // False when `deadline` passed first.
  template <class C, class D>
  bool wait_until(Mutex& mu, const std::chrono::time_point<C, D>& deadline) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted l(mu);
    return mCv.wait_until(l.lock, deadline) == std::cv_status::no_timeout;
  }
  // The predicate's last value.
  template <class C, class D, class Pred>
  bool wait_until(Mutex& mu, const std::chrono::time_point<C, D>& deadline, Pred pred) REQUIRES(mu)
      NO_THREAD_SAFETY_ANALYSIS {
    Adopted l(mu);
    return mCv.wait_until(l.lock, deadline, pred);
  }
  template <class R, class P, class Pred>
  bool wait_for(Mutex& mu, const std::chrono::duration<R, P>& d, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted l(mu);
    return mCv.wait_for(l.lock, d, pred);
  }

  void notify_one() { mCv.notify_one(); }
  void notify_all() { mCv.notify_all(); }

 private:
  // The caller's hold, lent to the wait and never unlocked by it.
  struct Adopted {
    explicit Adopted(Mutex& mu) : lock(mu.mMu, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable mCv;
};
