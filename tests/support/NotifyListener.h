// A service manager's notification socket, as a test holds it: a datagram
// socket on a fresh path, handed to the daemon as $NOTIFY_SOCKET, whose
// messages ("READY=1", "STATUS=...", "WATCHDOG=1") the test waits for.  A
// thread of its own reads the socket all the time, as a service manager
// does: a sender never waits on a full queue.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"

namespace testsupport {

class NotifyListener {
 public:
  NotifyListener() {
    mPath = mDir.file("notify");
    mFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", mPath.c_str());
    if (::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(mFd);
      mFd = -1;
      return;
    }
    if (::pipe(mStop) != 0) return;
    mReader = std::thread([this] { read(); });
  }
  ~NotifyListener() {
    if (mReader.joinable()) {
      (void)!::write(mStop[1], "x", 1);
      mReader.join();
    }
    for (int fd : mStop) {
      if (fd >= 0) ::close(fd);
    }
    if (mFd >= 0) ::close(mFd);
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool ok() const { return mFd >= 0; }
  const std::string& path() const { return mPath; }

  // The next message not handed out yet, or "" after `timeout`.  The
  // caller says which kind of span it passes: a deadline for an event is
  // stretched with scaled() (Process.h) as every wait of the tests is; a
  // span of the daemon's own clock (a watchdog period) or a window that
  // judges time is passed as it is.
  std::string next(std::chrono::milliseconds timeout) {
    return nextBefore(std::chrono::steady_clock::now() + timeout);
  }
  // Waits for a message that holds `text`; returns it, or "".  `timeout`
  // as for next().
  std::string waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::string m = nextBefore(deadline);
      if (m.empty() || m.find(text) != std::string::npos) return m;
    }
  }
  // Every message so far.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> l(mLock);
    return mAll;
  }

 private:
  std::string nextBefore(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> l(mLock);
    if (!mCv.wait_until(l, deadline, [this] { return !mQueue.empty(); })) return "";
    std::string m = mQueue.front();
    mQueue.pop_front();
    return m;
  }

  void read() {
    for (;;) {
      pollfd p[2] = {{mFd, POLLIN, 0}, {mStop[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      char buf[4096];
      ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> l(mLock);
      mAll.emplace_back(buf, static_cast<size_t>(n));
      mQueue.push_back(mAll.back());
      mCv.notify_all();
    }
  }

  int mFd = -1;
  int mStop[2] = {-1, -1};
  TempDir mDir;  // under TMPDIR, removed with the socket
  std::string mPath;
  std::thread mReader;
  std::mutex mLock;
  std::condition_variable mCv;
  std::vector<std::string> mAll;     // guarded by mLock
  std::deque<std::string> mQueue;    // guarded by mLock
};

}  // namespace testsupport
