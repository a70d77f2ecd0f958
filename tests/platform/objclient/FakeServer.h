// A scripted object server for the client tests: listens on 127.0.0.1,
// serves one client at a time on its own thread, records every line it
// reads and answers through an optional responder.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ObjectProtocol.h"

class FakeServer {
 public:
  // Given a decoded request, the raw text to send back ("" for nothing).
  using Responder = std::function<std::string(const objproto::Message&)>;
  // Raw text sent to each client as soon as it is accepted.
  using Greeting = std::function<std::string()>;

  // Listens on `port`, or on a free port when 0.
  explicit FakeServer(int port = 0, Responder responder = nullptr, Greeting greeting = nullptr)
      : mResponder(std::move(responder)), mGreeting(std::move(greeting)) {
    mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(mListen, 4) != 0) {
      ::close(mListen);
      mListen = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len);
    mPort = ntohs(a.sin_port);
    if (::pipe(mWake) != 0) return;
    mThread = std::thread([this] { run(); });
  }

  ~FakeServer() {
    if (mWake[1] >= 0) (void)!::write(mWake[1], "x", 1);
    if (mThread.joinable()) mThread.join();
    for (int fd : {mListen, mClient, mWake[0], mWake[1]})
      if (fd >= 0) ::close(fd);
  }

  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  bool listening() const { return mListen >= 0; }
  int port() const { return mPort; }

  // Sends raw bytes to the current client; false when there is none.
  bool send(const std::string& text) {
    std::lock_guard<std::mutex> l(mWriteMu);
    if (mClientForWrites < 0) return false;
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::send(mClientForWrites, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Waits until `n` lines were read in all, or `timeout`; the lines so far.
  std::vector<std::string> waitForLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mMu);
    mCv.wait_for(l, timeout, [&] { return mLines.size() >= n; });
    return mLines;
  }

  // Waits until `n` clients were accepted in all.
  bool waitForAccepts(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mMu);
    return mCv.wait_for(l, timeout, [&] { return mAccepts >= n; });
  }

 private:
  void run() {
    for (;;) {
      pollfd p[3] = {{mWake[0], POLLIN, 0}, {mListen, POLLIN, 0}, {mClient, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      if (p[0].revents != 0) return;
      if (p[1].revents != 0) {
        int c = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          dropClient();
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          mClient = c;
          mReader = objproto::LineReader();
          {
            std::lock_guard<std::mutex> l(mWriteMu);
            mClientForWrites = c;
          }
          if (mGreeting) send(mGreeting());
          std::lock_guard<std::mutex> l(mMu);
          ++mAccepts;
          mCv.notify_all();
        }
      }
      if (mClient >= 0 && p[2].revents != 0) {
        char buf[65536];
        ssize_t n = ::recv(mClient, buf, sizeof buf, 0);
        if (n <= 0) {
          dropClient();
          continue;
        }
        mReader.feed(
            buf, static_cast<size_t>(n), [this](const std::string& line) { onLine(line); }, [] {});
      }
    }
  }

  void onLine(const std::string& line) {
    {
      std::lock_guard<std::mutex> l(mMu);
      mLines.push_back(line);
      mCv.notify_all();
    }
    if (!mResponder) return;
    objproto::DecodeResult r = objproto::decodeMessage(line);
    if (!r.ok()) return;
    std::string answer = mResponder(r.message);
    if (!answer.empty()) send(answer);
  }

  void dropClient() {
    std::lock_guard<std::mutex> l(mWriteMu);
    if (mClient >= 0) ::close(mClient);
    mClient = -1;
    mClientForWrites = -1;
  }

  Responder mResponder;
  Greeting mGreeting;
  int mListen = -1;
  int mPort = 0;
  int mWake[2] = {-1, -1};
  int mClient = -1;  // server thread only
  objproto::LineReader mReader;
  std::mutex mWriteMu;
  int mClientForWrites = -1;  // guarded by mWriteMu
  std::mutex mMu;
  std::condition_variable mCv;
  std::vector<std::string> mLines;  // guarded by mMu
  int mAccepts = 0;                 // guarded by mMu
  std::thread mThread;
};
