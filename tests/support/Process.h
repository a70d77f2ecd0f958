// A child process for integration tests: started with pipes on its standard
// input, output and error, read line by line with a deadline, killed (with
// its whole process group) when the object goes away.
//
// Binaries are started through PELVAD_EMULATOR when the build defines one
// (a cross build running under qemu user emulation).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef PELVAD_EMULATOR
#define PELVAD_EMULATOR ""
#endif

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

class Process {
 public:
  // argv[0] is the program path.  env entries ("KEY=VALUE") are added to
  // the test's own environment.  The standard descriptors named in `closed`
  // (0, 1, 2) are left closed in the child.  A host program (`emulate`
  // false: a tool of the build machine, such as gammu) never goes through
  // the emulator.
  Process(std::vector<std::string> argv, std::vector<std::string> env = {}, std::vector<int> closed = {},
          bool emulate = true) {
    std::vector<std::string> full;
    std::istringstream emu(emulate ? PELVAD_EMULATOR : "");
    for (std::string w; emu >> w;) full.push_back(w);
    full.insert(full.end(), argv.begin(), argv.end());

    int in[2], out[2], err[2];
    if (!pipeAbove2(in) || !pipeAbove2(out) || !pipeAbove2(err)) return;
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
      for (auto& e : env) putenv(strdup(e.c_str()));
      std::vector<char*> args;
      for (auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    mIn = in[1];
    mOut = out[0];
    mErr = err[0];
    fcntl(mOut, F_SETFL, O_NONBLOCK);
    fcntl(mErr, F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
  }

  ~Process() { kill(SIGKILL); }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return mPid; }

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
  // fromErr) satisfies `pred`; returns it, or "" after `timeout`.  Lines
  // read on the way are kept in outLines()/errLines().
  std::string waitFor(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5), bool fromErr = false) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t& seen = fromErr ? mErrSeen : mOutSeen;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mMutex);
        auto& lines = fromErr ? mErrLines : mOutLines;
        for (; seen < lines.size(); ++seen) {
          if (pred(lines[seen])) return lines[seen++];
        }
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return "";
      pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
  }
  std::string waitForLine(const std::string& substring, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                          bool fromErr = false) {
    return waitFor([&](const std::string& l) { return l.find(substring) != std::string::npos; }, timeout, fromErr);
  }

  // Reads whatever is there for up to `d`, without waiting for a line.
  void drain(std::chrono::milliseconds d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline)
      pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  }

  std::vector<std::string> outLines() {
    std::lock_guard<std::mutex> l(mMutex);
    return mOutLines;
  }
  std::vector<std::string> errLines() {
    std::lock_guard<std::mutex> l(mMutex);
    return mErrLines;
  }
  size_t countOut(const std::string& substring) {
    size_t n = 0;
    for (auto& l : outLines()) n += l.find(substring) != std::string::npos;
    return n;
  }
  size_t countErr(const std::string& substring) {
    size_t n = 0;
    for (auto& l : errLines()) n += l.find(substring) != std::string::npos;
    return n;
  }

  // True while the child has not exited.
  bool running() {
    if (mPid <= 0) return false;
    int status;
    pid_t r = waitpid(mPid, &status, WNOHANG);
    if (r == mPid) {
      mStatus = status;
      mPid = -1;
      return false;
    }
    return true;
  }
  int exitStatus() const { return mStatus; }

  // Signals the process group; SIGKILL also reaps the child.
  void kill(int sig = SIGTERM) {
    if (mPid > 0) {
      ::kill(-mPid, sig);
      ::kill(mPid, sig);
      if (sig == SIGKILL) {
        int status;
        waitpid(mPid, &status, 0);
        mStatus = status;
        mPid = -1;
      }
    }
    if (sig == SIGKILL) {
      for (int* fd : {&mIn, &mOut, &mErr}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
      }
    }
  }

  // Waits for exit up to `timeout`; true when it exited.
  bool wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      drain(std::chrono::milliseconds(20));
    }
    return true;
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

  void pump(std::chrono::milliseconds wait) {
    pollfd p[2] = {{mOut, POLLIN, 0}, {mErr, POLLIN, 0}};
    // Never negative: poll() would take that for "wait for ever".
    int ms = static_cast<int>(std::max<long long>(0, std::min<long long>(wait.count(), 100)));
    if (mOut < 0 && mErr < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return;
    }
    if (::poll(p, 2, ms) <= 0) return;
    readInto(mOut, mOutBuf, mOutLines);
    readInto(mErr, mErrBuf, mErrLines);
  }
  void readInto(int fd, std::string& buf, std::vector<std::string>& lines) {
    if (fd < 0) return;
    char tmp[4096];
    for (;;) {
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
    }
    size_t pos;
    std::lock_guard<std::mutex> l(mMutex);
    while ((pos = buf.find('\n')) != std::string::npos) {
      lines.push_back(buf.substr(0, pos));
      buf.erase(0, pos + 1);
    }
  }

  pid_t mPid = -1;
  int mStatus = 0;
  int mIn = -1, mOut = -1, mErr = -1;
  std::string mOutBuf, mErrBuf;
  std::mutex mMutex;
  std::vector<std::string> mOutLines, mErrLines;
  size_t mOutSeen = 0, mErrSeen = 0;
};

}  // namespace testsupport
