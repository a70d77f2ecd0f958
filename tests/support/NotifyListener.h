// A service manager's notification socket, as a test holds it: a datagram
// socket on a fresh path, handed to the daemon as $NOTIFY_SOCKET, whose
// messages ("READY=1", "STATUS=...", "WATCHDOG=1") the test waits for.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

class NotifyListener {
 public:
  NotifyListener() {
    char tmpl[] = "/tmp/pelvad-notify-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    mDir = tmpl;
    mPath = mDir + "/notify";
    mFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", mPath.c_str());
    if (::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(mFd);
      mFd = -1;
    }
  }
  ~NotifyListener() {
    if (mFd >= 0) ::close(mFd);
    ::unlink(mPath.c_str());
    ::rmdir(mDir.c_str());
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool ok() const { return mFd >= 0; }
  const std::string& path() const { return mPath; }

  // The next message, or "" after `timeout`.  Every message is kept.
  std::string next(std::chrono::milliseconds timeout) {
    pollfd p{mFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    mAll.emplace_back(buf, static_cast<size_t>(n));
    return mAll.back();
  }
  // Waits for a message that holds `text`; returns it, or "".
  std::string waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      std::string m = next(left);
      if (m.find(text) != std::string::npos) return m;
    }
  }
  const std::vector<std::string>& all() const { return mAll; }

 private:
  int mFd = -1;
  std::string mDir, mPath;
  std::vector<std::string> mAll;
};

}  // namespace testsupport
