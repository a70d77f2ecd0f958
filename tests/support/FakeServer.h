// A stand-in object server on a loopback port, for scenes that must say
// what the real one never would: one client at a time, read and written
// line by line.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Process.h"

namespace testsupport {

class FakeServer {
 public:
  explicit FakeServer(int port) {
    mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    mOk = ::bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(mListen, 4) == 0;
  }
  ~FakeServer() {
    closeClient();
    if (mListen >= 0) ::close(mListen);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  bool ok() const { return mOk; }
  // Takes the next client, hanging up on the one before.
  bool accept(std::chrono::milliseconds timeout) {
    closeClient();
    pollfd p{mListen, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(scaled(timeout).count())) != 1) return false;
    mClient = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
    return mClient >= 0;
  }
  bool connected() const { return mClient >= 0; }
  // The next line from the client without its newline, or "" after
  // `timeout` (stretched as a Process's) or when it hung up (connected()
  // is false then).
  std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return readLineUntil(std::chrono::steady_clock::now() + scaled(timeout));
  }
  std::string readLineUntil(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      size_t nl = mBuf.find('\n');
      if (nl != std::string::npos) {
        std::string line = mBuf.substr(0, nl);
        mBuf.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || mClient < 0) return "";
      pollfd p{mClient, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
      char tmp[65536];
      ssize_t n = ::recv(mClient, tmp, sizeof tmp, 0);
      if (n <= 0) {
        closeClient();
        return "";
      }
      mBuf.append(tmp, static_cast<size_t>(n));
    }
  }
  // The value of the numeric key `key` in a JSON line, or -1.
  static long long field(const std::string& line, const std::string& key) {
    size_t p = line.find("\"" + key + "\":");
    if (p == std::string::npos) return -1;
    return std::atoll(line.c_str() + p + key.size() + 3);
  }
  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(mClient, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void closeClient() {
    if (mClient >= 0) ::close(mClient);
    mClient = -1;
    mBuf.clear();
  }

 private:
  int mListen = -1;
  int mClient = -1;
  bool mOk = false;
  std::string mBuf;
};

}  // namespace testsupport
