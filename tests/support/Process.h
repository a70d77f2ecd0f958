// A child process for tests: started with pipes on its standard input,
// output and error, killed (with its whole process group) when the object
// goes away.  A thread of its own reads both pipes and reaps the child, so a
// child never blocks on a full pipe while the test waits on something
// else, and a wait for a line is a wait on a condition with a deadline.
//
// Binaries are started through PELVAD_EMULATOR when the build defines one
// (a cross build running under qemu user emulation).  Every deadline given
// to a wait is stretched by timeFactor() (a sanitizer build runs the
// programs several times slower).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef PELVAD_EMULATOR
#define PELVAD_EMULATOR ""
#endif

extern char** environ;

namespace testsupport {

// How much longer than natively the programs may take: PELVAD_TIME_FACTOR
// from the environment when set (a number of at least 1), else 4 under
// ThreadSanitizer and 1 otherwise.
inline double timeFactor() {
  static const double f = [] {
    if (const char* e = std::getenv("PELVAD_TIME_FACTOR")) {
      double v = std::atof(e);
      if (v >= 1) return v;
    }
#if defined(__SANITIZE_THREAD__)
    return 4.0;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return 4.0;
#endif
#endif
    return 1.0;
  }();
  return f;
}
// `d` stretched by timeFactor(): for a deadline or a bound on a duration.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::milliseconds(static_cast<long long>(
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) * timeFactor()));
}

// A TCP port on 127.0.0.1 kept for this test program.  A socket stays
// bound to it, with SO_REUSEADDR and not listening, until the program
// ends: no other program's bind to port 0 and no connection's own port can
// take it (tests run in parallel), while a simulator or FakeServer, which
// bind with SO_REUSEADDR too, can listen on it as often as a scene
// restarts them.  Nothing answers on it until one does: a connection is
// refused, as on a port that is free.
inline int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return -1;
  }
  return ntohs(a.sin_port);  // `s` is kept open on purpose
}

class Process {
 public:
  // argv[0] is the program path.  env entries ("KEY=VALUE") are added to
  // the test's own environment, replacing a KEY it has.  The standard
  // descriptors named in `closed` (0, 1, 2) are left closed in the child.
  // A host program (`emulate` false: a tool of the build machine, such as
  // gammu) never goes through the emulator.
  Process(std::vector<std::string> argv, std::vector<std::string> env = {}, std::vector<int> closed = {},
          bool emulate = true) {
    std::vector<std::string> full;
    std::istringstream emu(emulate ? PELVAD_EMULATOR : "");
    for (std::string w; emu >> w;) full.push_back(w);
    full.insert(full.end(), argv.begin(), argv.end());
    // Everything the child needs is built before fork(): between fork()
    // and exec() a child of a threaded program may only make system calls.
    std::vector<char*> args;
    for (auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings = environment(env);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int in[2], out[2], err[2], stop[2];
    if (!pipeAbove2(in) || !pipeAbove2(out) || !pipeAbove2(err) || ::pipe2(stop, O_CLOEXEC) != 0) return;
    signal(SIGPIPE, SIG_IGN);
    mPid = fork();
    if (mPid == 0) {
      setpgid(0, 0);
      // The pipes are close-on-exec and above 2, so these copies are the
      // child's only ones, also when the test itself runs without some
      // standard descriptor.
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : closed) close(fd);
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    // Both sides put the child in its own group, as shells do: whichever
    // runs first, the group exists before kill() below signals it, and a
    // signal reaches the child once, never twice.
    if (mPid > 0) setpgid(mPid, mPid);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    mIn = in[1];
    mOut = out[0];
    mErr = err[0];
    mStop[0] = stop[0];
    mStop[1] = stop[1];
    if (mPid < 0) {
      mReaped = mOutEof = mErrEof = true;
      return;
    }
    {
      std::lock_guard<std::mutex> l(registry().lock);
      registry().live.push_back(this);
    }
    mReader = std::thread([this] { readAll(); });
  }

  ~Process() {
    {
      std::lock_guard<std::mutex> l(registry().lock);
      auto& live = registry().live;
      live.erase(std::remove(live.begin(), live.end(), this), live.end());
    }
    kill(SIGKILL);
    if (mReader.joinable()) {
      (void)!::write(mStop[1], "x", 1);
      mReader.join();
    }
    for (int fd : {mIn, mOut, mErr, mStop[0], mStop[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // From now on, waits on this process also end, with nothing found, once
  // `other` has exited without being told to stop (kill() with SIGTERM,
  // SIGINT or SIGKILL): a scene whose daemon died fails at once, not at
  // each of its deadlines.
  void endWaitsIfExits(Process& other) {
    std::lock_guard<std::mutex> l(mMutex);
    mVital = other.mDiedUnasked;
  }

  // The child's process id while it runs, -1 once it has been reaped.
  pid_t pid() {
    std::lock_guard<std::mutex> l(mMutex);
    return mReaped ? -1 : mPid;
  }

  // Writes one line to the child's standard input.
  void send(const std::string& line) {
    std::string l = line + "\n";
    if (mIn >= 0) (void)!::write(mIn, l.data(), l.size());
  }
  void closeInput() {
    if (mIn >= 0) ::close(mIn);
    mIn = -1;
  }

  // Waits until a line of standard output (or of standard error with
  // fromErr) satisfies `pred`; returns it, or "" after `timeout` or once the
  // stream has ended without one.  Each line is offered to `pred` once,
  // in order: the next wait goes on after the line returned.  `pred` runs
  // on the calling thread.
  std::string waitFor(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10), bool fromErr = false) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    size_t& seen = fromErr ? mErrSeen : mOutSeen;
    std::vector<std::string> fresh;
    for (;;) {
      bool ended;
      {
        std::unique_lock<std::mutex> l(mMutex);
        auto& lines = fromErr ? mErrLines : mOutLines;
        mChanged.wait_until(l, deadline, [&] { return seen < lines.size() || streamEnded(fromErr) || abandoned(); });
        fresh.assign(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end());
        ended = streamEnded(fromErr) || abandoned();
      }
      for (const std::string& line : fresh) {
        ++seen;
        if (pred(line)) return line;
      }
      if (ended || std::chrono::steady_clock::now() >= deadline) return "";
    }
  }
  std::string waitForLine(const std::string& substring, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                          bool fromErr = false) {
    return waitFor([&](const std::string& l) { return l.find(substring) != std::string::npos; }, timeout, fromErr);
  }
  // Waits until `n` lines of the stream in all (those of earlier waits
  // too) hold `substring`; true when they do.
  bool waitCount(const std::string& substring, size_t n, std::chrono::milliseconds timeout, bool fromErr = false) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    std::unique_lock<std::mutex> l(mMutex);
    const auto& lines = fromErr ? mErrLines : mOutLines;
    size_t counted = 0, have = 0;
    auto enough = [&] {
      for (; counted < lines.size(); ++counted) have += lines[counted].find(substring) != std::string::npos;
      return have >= n || streamEnded(fromErr) || abandoned();
    };
    mChanged.wait_until(l, deadline, enough);
    return have >= n;
  }

  // "Nothing more happens": a quiet period of `d` (scaled like every
  // deadline) with the child read meanwhile, to follow an event the scene
  // knows must come last (a deletion, a simulator's echo of a marker
  // command), so that a wrong program gets its chance to act once more.
  // Ends early, false, when this child or one of endWaitsIfExits() died
  // unasked: a dead daemon does nothing more, which proves nothing.
  bool quiet(std::chrono::milliseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(d);
    std::unique_lock<std::mutex> l(mMutex);
    mChanged.wait_until(l, deadline, [this] { return abandoned() || (mReaped && !mAsked); });
    return !abandoned() && !(mReaped && !mAsked);
  }
  // True when the lines that hold `substring` stay `n` (those of earlier
  // waits too) through a quiet period of `d`: one more fails at once.
  bool staysAt(const std::string& substring, size_t n, std::chrono::milliseconds d, bool fromErr = false) {
    if (waitCount(substring, n + 1, d, fromErr)) return false;
    return quiet(std::chrono::milliseconds(0)) && count(fromErr ? mErrLines : mOutLines, substring) == n;
  }

  std::vector<std::string> outLines() {
    std::lock_guard<std::mutex> l(mMutex);
    return mOutLines;
  }
  std::vector<std::string> errLines() {
    std::lock_guard<std::mutex> l(mMutex);
    return mErrLines;
  }
  size_t countOut(const std::string& substring) { return count(mOutLines, substring); }
  size_t countErr(const std::string& substring) { return count(mErrLines, substring); }

  // True while the child has not exited.
  bool running() {
    std::lock_guard<std::mutex> l(mMutex);
    return !mReaped;
  }
  // The status waitpid() gave, once the child has exited.
  int exitStatus() {
    std::lock_guard<std::mutex> l(mMutex);
    return mStatus;
  }

  // Signals the process group; SIGKILL also waits until the child is
  // reaped.
  void kill(int sig = SIGTERM) {
    if (sig == SIGTERM || sig == SIGINT || sig == SIGKILL) mAsked = true;
    {
      std::lock_guard<std::mutex> l(mMutex);
      if (mReaped || mPid <= 0) return;
      // The group: the child and whatever it started (a wrapper's child).
      ::kill(-mPid, sig);
    }
    if (sig == SIGKILL) {
      std::unique_lock<std::mutex> l(mMutex);
      mChanged.wait(l, [this] { return mReaped; });
    }
  }

  // Waits for exit up to `timeout`, and then for the rest of its output;
  // true when it exited.
  bool wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    std::unique_lock<std::mutex> l(mMutex);
    mChanged.wait_until(l, deadline, [this] { return mReaped && mOutEof && mErrEof; });
    return mReaped;
  }

 private:
  // A close-on-exec pipe whose ends are not 0, 1 or 2: a test started with
  // a standard descriptor closed would otherwise get that number for a
  // pipe end, and lose it to the dup2() calls in the child.
  static bool pipeAbove2(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] > 2) continue;
      int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      ::close(fds[i]);
      fds[i] = moved;
    }
    return fds[0] >= 0 && fds[1] >= 0;
  }

  // The test's environment with `extra` put in, each replacing its key.
  static std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      std::string key = entry.substr(0, entry.find('=') + 1);
      bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.rfind(key, 0) == 0; });
      if (!replaced) all.push_back(entry);
    }
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // Caller holds mMutex.
  bool streamEnded(bool fromErr) const { return fromErr ? mErrEof : mOutEof; }
  bool abandoned() const { return mVital && *mVital; }

  // Every Process alive, so that one's exit can end the waits of the
  // others (endWaitsIfExits()).  Its lock is taken before a Process's own.
  struct Registry {
    std::mutex lock;
    std::vector<Process*> live;
  };
  static Registry& registry() {
    static Registry r;
    return r;
  }
  // Wakes the waits of every Process, for endWaitsIfExits().
  static void wakeAll() {
    std::lock_guard<std::mutex> r(registry().lock);
    for (Process* p : registry().live) {
      std::lock_guard<std::mutex> l(p->mMutex);
      p->mChanged.notify_all();
    }
  }

  size_t count(const std::vector<std::string>& lines, const std::string& substring) {
    std::lock_guard<std::mutex> l(mMutex);
    size_t n = 0;
    for (auto& line : lines) n += line.find(substring) != std::string::npos;
    return n;
  }

  // The reader thread: both pipes into lines, and the child's exit, until
  // all three are done.
  void readAll() {
    // A descriptor that becomes readable when the child exits; without
    // one (an old kernel or emulator), the exit is looked for every 50 ms.
#ifdef SYS_pidfd_open
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, mPid, 0));
#else
    const int pidfd = -1;
#endif
    std::string outBuf, errBuf;
    bool outOpen = true, errOpen = true, reaped = false;
    while (outOpen || errOpen || !reaped) {
      pollfd p[4] = {{outOpen ? mOut : -1, POLLIN, 0},
                     {errOpen ? mErr : -1, POLLIN, 0},
                     {mStop[0], POLLIN, 0},
                     {reaped ? -1 : pidfd, POLLIN, 0}};
      if (::poll(p, 4, pidfd >= 0 || reaped ? -1 : 50) < 0 && errno != EINTR) break;
      if (p[2].revents != 0) break;
      std::vector<std::string> outNew, errNew;
      const bool outWas = outOpen, errWas = errOpen;
      if (p[0].revents != 0) outOpen = readInto(mOut, outBuf, outNew);
      if (p[1].revents != 0) errOpen = readInto(mErr, errBuf, errNew);
      int status = 0;
      const bool exited =
          !reaped && (pidfd < 0 || p[3].revents != 0) && ::waitpid(mPid, &status, WNOHANG) == mPid;
      if (outNew.empty() && errNew.empty() && outWas == outOpen && errWas == errOpen && !exited) continue;
      {
        std::lock_guard<std::mutex> l(mMutex);
        mOutLines.insert(mOutLines.end(), outNew.begin(), outNew.end());
        mErrLines.insert(mErrLines.end(), errNew.begin(), errNew.end());
        mOutEof = !outOpen;
        mErrEof = !errOpen;
        if (exited) {
          reaped = mReaped = true;
          mStatus = status;
        }
        mChanged.notify_all();
      }
      if (exited && !mAsked) {
        *mDiedUnasked = true;
        wakeAll();
      }
    }
    if (pidfd >= 0) ::close(pidfd);
    if (!reaped) {
      // Only a failing poll() gets here: the exit is still reported.
      int status = 0;
      ::waitpid(mPid, &status, 0);
      std::lock_guard<std::mutex> l(mMutex);
      mReaped = mOutEof = mErrEof = true;
      mStatus = status;
      mChanged.notify_all();
    }
  }
  // Reads what `fd` holds into `buf`, moving its whole lines to `lines`;
  // false at the end of the stream (a last line without its newline is
  // taken too).
  static bool readInto(int fd, std::string& buf, std::vector<std::string>& lines) {
    char tmp[65536];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n > 0) buf.append(tmp, static_cast<size_t>(n));
    size_t start = 0, nl;
    while ((nl = buf.find('\n', start)) != std::string::npos) {
      lines.push_back(buf.substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    if (n > 0) return true;
    if (!buf.empty()) lines.push_back(buf);
    buf.clear();
    return false;
  }

  pid_t mPid = -1;
  int mIn = -1, mOut = -1, mErr = -1;
  int mStop[2] = {-1, -1};
  std::thread mReader;

  std::mutex mMutex;
  std::condition_variable mChanged;
  // Guarded by mMutex: what the reader thread has seen.
  std::vector<std::string> mOutLines, mErrLines;
  bool mOutEof = false, mErrEof = false, mReaped = false;
  int mStatus = 0;

  // Set once the child has exited without kill() asking it to stop; a
  // waiter of endWaitsIfExits() holds it too.
  std::atomic<bool> mAsked{false};
  std::shared_ptr<std::atomic<bool>> mDiedUnasked = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> mVital;  // guarded by mMutex

  // The calling thread's place in each stream for waitFor().
  size_t mOutSeen = 0, mErrSeen = 0;
};

}  // namespace testsupport
