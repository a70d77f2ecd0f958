#include "cObjectClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ObjectProtocol.h"
#include "cKlog.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each connection attempt, and the wait of start() for the first one.
constexpr int kConnectTimeoutMs = 1000;
constexpr int kStartWaitMs = 1200;
// Pause between failed attempts: doubles from the first to the last value.
constexpr int kBackoffFirstMs = 100;
constexpr int kBackoffMaxMs = 5000;
// A line that cannot be written whole within this time means a peer that
// stopped reading: the connection is dropped and made again.
constexpr int kSendTimeoutMs = 3000;
// Server messages waiting for a listener that is slow to return.  Past this
// the newest are dropped with a log line rather than growing without end.
constexpr size_t kMaxQueuedMessages = 4096;
constexpr size_t kReadChunk = 64 * 1024;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct cObjectClient::Impl {
  cKlog log{"cObjectClient"};

  // Constant once start() has begun.
  std::string host;
  int port = 0;
  int wakeRead = -1;  // readable once stop() has begun; wakes every poll of the reader
  int wakeWrite = -1;
  std::atomic<int> replyTimeoutMs{3000};

  // A get() waiting for its reply.
  struct Pending {
    objproto::OwnedObjectList reply;
    bool done = false;
  };

  // State below is protected by mu.
  std::mutex mu;
  std::condition_variable replyCv;  // a Pending became done, or stopping
  std::condition_variable startCv;  // firstAttemptDone
  bool started = false;
  bool firstAttemptDone = false;
  bool stopping = false;
  bool connected = false;
  uint64_t nextId = 0;
  std::map<uint64_t, Pending*> pending;
  std::vector<cObjectListener*> listeners;
  std::function<void()> connectedHandler;
  std::atomic<bool> connectedFlag{false};  // copy of `connected` for isConnected()
  std::atomic<unsigned> connections{0};    // connections that came up so far

  // The socket, for writers and for closing.  Protected by writeMu; the
  // reader reads it without the lock, as only the reader closes it.
  std::mutex writeMu;
  int fd = -1;

  // What the dispatch thread hands out, in arrival order.  Protected by qmu.
  struct Item {
    bool connectedNote = false;  // the connection came up: call the connected handler
    objproto::OwnedObjectList msg;
  };
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Item> queue;
  bool qstop = false;
  bool qOverflowLogged = false;

  std::thread reader;
  std::thread dispatcher;

  // ---- reader thread ------------------------------------------------------

  // Waits until the wake pipe is readable or `ms` passed; true when woken.
  bool sleepUnlessWoken(int ms) {
    pollfd p{wakeRead, POLLIN, 0};
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  bool isStopping() {
    std::lock_guard<std::mutex> l(mu);
    return stopping;
  }

  // One attempt over every address of the host; a connected blocking
  // socket, or -1 with `why` set.
  int connectOnce(std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
      why = std::string("cannot resolve: ") + gai_strerror(rc);
      return -1;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    int result = -1;
    why = "no address";
    for (addrinfo* a = res; a != nullptr && result < 0; a = a->ai_next) {
      int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (s < 0) {
        why = std::strerror(errno);
        continue;
      }
      int err = 0;
      if (::connect(s, a->ai_addr, a->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
          err = ETIMEDOUT;
          pollfd p[2] = {{s, POLLOUT, 0}, {wakeRead, POLLIN, 0}};
          for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            int r = ::poll(p, 2, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            if (p[1].revents != 0) {
              err = ECANCELED;
              break;
            }
            socklen_t len = sizeof err;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            break;
          }
        }
      }
      if (err == 0) {
        int flags = ::fcntl(s, F_GETFL);
        ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        result = s;
      } else {
        why = std::strerror(err);
        ::close(s);
      }
      if (Clock::now() >= deadline) break;
    }
    ::freeaddrinfo(res);
    return result;
  }

  void readerMain() {
    int backoff = kBackoffFirstMs;
    bool failing = false;  // the last attempt failed: later failures are logged quietly
    bool first = true;
    while (!isStopping()) {
      std::string why;
      int s = connectOnce(why);
      if (s >= 0) {
        markConnected(s);
      } else if (!isStopping()) {
        if (!failing)
          log.warn("Cannot connect to the object server at %s:%d (%s); retrying in the background", host.c_str(),
                   port, why.c_str());
        else
          log.debug("Cannot connect to the object server at %s:%d (%s)", host.c_str(), port, why.c_str());
      }
      if (first) {
        // start() returns now, with the outcome logged already.
        first = false;
        std::lock_guard<std::mutex> l(mu);
        firstAttemptDone = true;
        startCv.notify_all();
      }
      if (s < 0) {
        failing = true;
        if (sleepUnlessWoken(backoff)) break;
        backoff = std::min(backoff * 2, kBackoffMaxMs);
        continue;
      }
      failing = false;
      backoff = kBackoffFirstMs;
      readLoop(s);
      {
        std::lock_guard<std::mutex> l(writeMu);
        closeFd(fd);
      }
      {
        std::lock_guard<std::mutex> l(mu);
        connected = false;
        connectedFlag = false;
        // Replies of this connection will not come: fail their waiters now.
        for (auto& p : pending) p.second->done = true;
        replyCv.notify_all();
      }
      if (isStopping()) break;
      log.warn("Lost the connection to the object server at %s:%d; reconnecting", host.c_str(), port);
      // A short pause so a server that refuses at once is not hammered.
      if (sleepUnlessWoken(kBackoffFirstMs)) break;
    }
  }

  void markConnected(int s) {
    {
      std::lock_guard<std::mutex> l(writeMu);
      fd = s;
    }
    {
      std::lock_guard<std::mutex> l(mu);
      connected = true;
      connectedFlag = true;
      ++connections;
    }
    log.info("Connected to the object server at %s:%d", host.c_str(), port);
    // Queued before any line of this connection is read, so the handler
    // runs before its messages.
    Item item;
    item.connectedNote = true;
    std::lock_guard<std::mutex> l(qmu);
    queue.push_back(std::move(item));
    qcv.notify_one();
  }

  // Reads lines until the peer closes, the socket fails or stop() begins.
  void readLoop(int s) {
    std::vector<char> buf(kReadChunk);
    objproto::LineReader lines;
    pollfd p[2] = {{s, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        log.error("poll on the object server connection failed: %s", std::strerror(errno));
        return;
      }
      if (p[1].revents != 0) return;
      if (p[0].revents == 0) continue;
      ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        log.warn("Reading from the object server failed: %s", std::strerror(errno));
        return;
      }
      lines.feed(
          buf.data(), static_cast<size_t>(n), [this](const std::string& line) { handleLine(line); },
          [this] {
            log.warn("Dropped a line of more than %zu bytes from the object server", objproto::kMaxLineBytes);
          });
    }
  }

  void handleLine(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;  // blank lines keep nothing
    objproto::DecodeResult r = objproto::decodeMessage(line);
    if (!r.ok()) {
      log.warn("Dropped a message from the object server: %s", r.error.c_str());
      return;
    }
    if (r.message.msgType == cObjectList::MSG_REPLY) {
      std::lock_guard<std::mutex> l(mu);
      auto it = pending.find(r.message.id);
      if (it == pending.end() || it->second->done) {
        log.debug("Dropped reply %llu: no request waits for it", static_cast<unsigned long long>(r.message.id));
        return;
      }
      it->second->reply = std::move(r.message.objects);
      it->second->done = true;
      replyCv.notify_all();
      return;
    }
    std::lock_guard<std::mutex> l(qmu);
    if (queue.size() >= kMaxQueuedMessages) {
      if (!qOverflowLogged)
        log.error("Dropped messages from the object server: %zu wait for the listeners already", queue.size());
      qOverflowLogged = true;
      return;
    }
    qOverflowLogged = false;
    Item item;
    item.msg = std::move(r.message.objects);
    queue.push_back(std::move(item));
    qcv.notify_one();
  }

  // ---- dispatch thread ----------------------------------------------------

  void dispatchMain() {
    for (;;) {
      Item item;
      {
        std::unique_lock<std::mutex> l(qmu);
        qcv.wait(l, [this] { return qstop || !queue.empty(); });
        if (qstop) return;
        item = std::move(queue.front());
        queue.pop_front();
      }
      std::function<void()> handler;
      std::vector<cObjectListener*> targets;
      {
        std::lock_guard<std::mutex> l(mu);
        if (item.connectedNote)
          handler = connectedHandler;
        else
          targets = listeners;
      }
      try {
        if (item.connectedNote) {
          if (handler) handler();
        } else {
          for (cObjectListener* t : targets) {
            item.msg->first();  // each listener walks from the start
            t->handleObjectAction(item.msg.get());
          }
        }
      } catch (const std::exception& e) {
        log.error("A listener of the object server failed: %s", e.what());
      } catch (...) {
        log.error("A listener of the object server failed");
      }
    }
  }

  // ---- writers ------------------------------------------------------------

  // Writes the whole line within kSendTimeoutMs, or drops the connection.
  bool sendLine(const std::string& text) {
    std::lock_guard<std::mutex> l(writeMu);
    if (fd < 0) return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLOUT, 0};
        if (left > 0 && (::poll(&p, 1, static_cast<int>(left)) >= 0 || errno == EINTR)) continue;
        log.warn("The object server has not read for %d ms; dropping the connection", kSendTimeoutMs);
      } else {
        log.warn("Writing to the object server failed (%s); dropping the connection", std::strerror(errno));
      }
      // Part of a line may have gone out: the stream cannot be trusted any
      // more.  The reader sees the shutdown and reconnects.
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    return true;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> l(mu);
      stopping = true;
      replyCv.notify_all();
    }
    if (wakeWrite >= 0) {
      char c = 1;
      (void)!::write(wakeWrite, &c, 1);
    }
    {
      std::lock_guard<std::mutex> l(qmu);
      qstop = true;
      qcv.notify_all();
    }
    if (reader.joinable()) reader.join();
    if (dispatcher.joinable()) dispatcher.join();
    {
      std::lock_guard<std::mutex> l(writeMu);
      closeFd(fd);
    }
    closeFd(wakeRead);
    closeFd(wakeWrite);
  }
};

cObjectClient::cObjectClient() : mImpl(new Impl()) {}

cObjectClient::~cObjectClient() { mImpl->stop(); }

void cObjectClient::addListener(cObjectListener* listener) {
  if (listener == nullptr) return;
  std::lock_guard<std::mutex> l(mImpl->mu);
  mImpl->listeners.push_back(listener);
}

void cObjectClient::setConnectedHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> l(mImpl->mu);
  mImpl->connectedHandler = std::move(handler);
}

bool cObjectClient::start(const char* host, int port) {
  Impl& d = *mImpl;
  {
    std::lock_guard<std::mutex> l(d.mu);
    if (d.started) {
      d.log.warn("start called again; the client is already started");
      return d.connected;
    }
    d.started = true;
  }
  std::string error;
  if (!objproto::splitHostPort(host != nullptr ? host : "", port, d.host, d.port, error)) {
    d.log.error("Object server address refused: %s", error.c_str());
    return false;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    d.log.error("Cannot make the client's wake pipe: %s", std::strerror(errno));
    return false;
  }
  d.wakeRead = p[0];
  d.wakeWrite = p[1];
  d.dispatcher = std::thread([&d] { d.dispatchMain(); });
  d.reader = std::thread([&d] { d.readerMain(); });

  std::unique_lock<std::mutex> l(d.mu);
  d.startCv.wait_for(l, std::chrono::milliseconds(kStartWaitMs), [&d] { return d.firstAttemptDone; });
  return d.connected;
}

cObjectList* cObjectClient::get(cObjectList* query) {
  Impl& d = *mImpl;
  if (query == nullptr) return nullptr;
  Impl::Pending pend;
  uint64_t id;
  {
    std::lock_guard<std::mutex> l(d.mu);
    if (!d.connected || d.stopping) return nullptr;
    id = ++d.nextId;
    d.pending[id] = &pend;
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> l(d.mu);
    d.pending.erase(id);
  };
  std::string text = objproto::encodeMessage(cObjectList::MSG_GET, true, id, *query);
  if (text.size() - 1 > objproto::kMaxLineBytes) {
    d.log.error("A query of %zu objects is over the line limit; not sent", query->size());
    forget();
    return nullptr;
  }
  if (!d.sendLine(text)) {
    forget();
    return nullptr;
  }
  int timeoutMs = d.replyTimeoutMs.load();
  std::unique_lock<std::mutex> l(d.mu);
  bool answered = d.replyCv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return pend.done || d.stopping; });
  d.pending.erase(id);
  if (!answered) d.log.warn("No reply from the object server within %d ms", timeoutMs);
  return pend.reply.release();
}

int cObjectClient::set(cObject* obj) {
  Impl& d = *mImpl;
  if (obj == nullptr) return -1;
  {
    std::lock_guard<std::mutex> l(d.mu);
    if (!d.connected || d.stopping) return -1;
  }
  cObjectList one(cObjectList::MSG_SET);
  one.add(obj);  // not owned: the list never deletes by itself
  std::string text = objproto::encodeMessage(cObjectList::MSG_SET, false, 0, one);
  return d.sendLine(text) ? 0 : -1;
}

bool cObjectClient::isConnected() const { return mImpl->connectedFlag.load(); }

unsigned cObjectClient::connectionCount() const { return mImpl->connections.load(); }

void cObjectClient::setReplyTimeoutMs(int ms) { mImpl->replyTimeoutMs = ms > 0 ? ms : 1; }
