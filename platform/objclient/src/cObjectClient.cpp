#include "cObjectClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "ClientLocks.h"
#include "ObjectProtocol.h"
#include "cKlog.h"

namespace {

using Clock = std::chrono::steady_clock;

// The wait of start() for the first connection attempt
// (cObjectClient::kConnectTimeoutMs each).
constexpr int kStartWaitMs = 1200;
// Pause between failed attempts: doubles from the first to the last value.
constexpr int kBackoffFirstMs = 100;
constexpr int kBackoffMaxMs = 5000;
constexpr std::chrono::milliseconds kThreadBound{cObjectClient::kThreadBoundMs};
constexpr size_t kReadChunk = 64 * 1024;
// Lines one reply may come in.  A query part fits one line; its answer is a
// few times as long at most, so this only stops a server that never ends.
constexpr unsigned kMaxReplyLines = 64;
// Once the queue drained after holding this much, the memory goes back to
// the system: a burst must not leave the daemon's footprint raised.
constexpr size_t kTrimAfterBytes = 1u << 20;

// The outcome of the calling thread's last get(), and on which client.
thread_local const void* tLastGetClient = nullptr;
thread_local cObjectClient::eGetOutcome tLastGetOutcome = cObjectClient::GET_UNKNOWN;

void noteOutcome(const void* client, cObjectClient::eGetOutcome outcome) {
  tLastGetClient = client;
  tLastGetOutcome = outcome;
}

using PortKey = cObjectPortKey;
using PortKeyHash = cObjectPortKeyHash;

cObjectEvent* portEvent(cObject* o) {
  if (o == nullptr || o->getType() != cObject::OBJ_EVENT) return nullptr;
  auto* ev = static_cast<cObjectEvent*>(o);
  return ev->getEventType() == cObjectEvent::EVENT_PORT ? ev : nullptr;
}
PortKey keyOf(const cObjectEvent& ev) { return {ev.getDeviceSerial(), ev.getPortId(), ev.getObjectType()}; }

// What a waiting message holds in memory, roughly: the bound is in these
// bytes, not in the bytes of its line.
size_t costOf(const cObjectList& msg) {
  constexpr size_t kAllocation = 32;  // allocator overhead of each object
  size_t c = sizeof(cObjectList) + 128 + msg.size() * sizeof(void*);
  for (size_t i = 0; i < msg.size(); ++i) {
    const cObject* o = msg.at(i);
    if (o == nullptr) continue;
    c += kAllocation;
    if (const auto* p = dynamic_cast<const cObjectPort*>(o)) {
      c += sizeof(cObjectDOutput);
      if (p->getPortLabel() != nullptr) c += std::strlen(p->getPortLabel()) + kAllocation;
    } else if (o->getType() == cObject::OBJ_EVENT) {
      c += sizeof(cObjectEvent) + 64;  // and its entry in the merge index
    } else {
      c += sizeof(cObjectOther);
    }
  }
  return c;
}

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
  std::atomic<int> replyTimeoutMs{cObjectClient::kReplyDeadlineMs};

  // One part of a get() waiting for its reply, which may come in lines.
  // Touched under mu while it is in `pending` (the reader fills it); the
  // asking thread's alone once forgotten.
  struct Pending {
    objproto::OwnedObjectList reply;
    bool done = false;    // the last line of the reply came, or the connection is gone
    bool lost = false;    // the connection went before the reply was whole
    bool refused = false; // the reply went over a bound: what came is freed
    unsigned lines = 0;   // reply lines so far
    size_t bytes = 0;     // what `reply` holds, counted in pendingBytes
  };

  // The exchange of cObjectClient::getMany(): fills `answers` and
  // `outcome` (sized by the caller); `pend` and `ids` are the caller's so
  // that what is pending can be forgotten whatever this throws.
  void getMany(const std::vector<cObjectList*>& queries, std::vector<cObjectList*>& answers,
               std::vector<eGetOutcome>& outcome, std::vector<Pending>& pend, std::vector<uint64_t>& ids);

  // One query of an exchange, in parts that each fit a line.
  struct Query {
    objproto::PackResult packed;
    size_t first = 0;  // its first part among all parts
    bool sent = false;
  };
  // The steps of the exchange, in order.  Packs every query; one with an
  // object too long for any line is not sent at all.  The number of parts.
  size_t packQueries(const std::vector<cObjectList*>& queries, std::vector<Query>& qs);
  // Registers every part as pending under an id of its own; false (and
  // the queries not connected) when there is no connection.
  bool registerParts(std::vector<Query>& qs, std::vector<Pending>& pend, std::vector<uint64_t>& ids,
                     std::vector<eGetOutcome>& outcome) EXCLUDES(mu);
  // Sends every part of every query before any answer is waited for; false
  // (the parts forgotten) when the connection failed on the way.
  bool sendParts(const std::vector<cObjectList*>& queries, std::vector<Query>& qs, const std::vector<uint64_t>& ids)
      EXCLUDES(mu, writeMu);
  // How the wait for the answers ended.
  struct Waited {
    bool timedOut = false;
    bool live = false;  // the connection still up: a refused answer counts as none
    int timeoutMs = 0;
  };
  // Waits until every part is whole, the deadline passes or the client
  // stops; the parts are forgotten before it returns.
  Waited awaitParts(const std::vector<Pending>& pend, const std::vector<uint64_t>& ids) EXCLUDES(mu);
  // Puts each query's answer together from its parts, or says why none.
  void collectAnswers(const std::vector<Query>& qs, std::vector<Pending>& pend, const Waited& w,
                      std::vector<cObjectList*>& answers, std::vector<eGetOutcome>& outcome);

  ClientMutex mu;
  ClientCondVar replyCv;  // a Pending became done, or stopping
  ClientCondVar startCv;  // firstAttemptDone
  bool started GUARDED_BY(mu) = false;
  bool firstAttemptDone GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  bool connected GUARDED_BY(mu) = false;
  uint64_t nextId GUARDED_BY(mu) = 0;
  std::map<uint64_t, Pending*> pending GUARDED_BY(mu);
  // What the replies in `pending` hold, bounded like the event queue: a
  // server that sends answer lines for ever must not fill the memory.
  size_t pendingBytes GUARDED_BY(mu) = 0;
  size_t maxPendingBytes GUARDED_BY(mu) = cObjectClient::kDefaultPendingBytes;
  std::vector<cObjectListener*> listeners GUARDED_BY(mu);
  std::function<void()> connectedHandler GUARDED_BY(mu);
  std::function<void()> answerProgress GUARDED_BY(mu);
  // Set before start() and constant from then on: the threads that read
  // them without a lock are started after the last write.
  std::function<void()> overflowHandler;
  cObjectClient::ThreadHooks hooks;
  void busy(int thread, std::chrono::milliseconds bound) {
    if (hooks.busy) hooks.busy(thread, bound);
  }
  void idle(int thread) {
    if (hooks.idle) hooks.idle(thread);
  }
  std::atomic<bool> connectedFlag{false};  // copy of `connected` for isConnected()
  std::atomic<unsigned> connections{0};    // connections that came up so far

  // The socket, for writers and for closing.  The reader reads from the
  // descriptor it connected (readLoop's own copy), never from this field.
  ClientMutex writeMu;
  int fd GUARDED_BY(writeMu) = -1;

  // What the dispatch thread hands out, in arrival order.
  struct Item {
    bool connectedNote = false;  // the connection came up: call the connected handler
    objproto::OwnedObjectList msg;
  };
  // Items carry their cost; port events that wait are indexed by port, so
  // a newer event of the same port is merged into them.
  struct Queued {
    Item item;
    size_t cost = 0;
  };
  ClientMutex qmu;
  ClientCondVar qcv;
  std::deque<Queued> queue GUARDED_BY(qmu);
  std::unordered_map<PortKey, cObjectEvent*, PortKeyHash> waitingPorts GUARDED_BY(qmu);
  size_t queuedBytes GUARDED_BY(qmu) = 0;
  size_t peakBytes GUARDED_BY(qmu) = 0;  // since the queue was last empty
  size_t maxMessages GUARDED_BY(qmu) = cObjectClient::kDefaultQueueMessages;
  size_t maxBytes GUARDED_BY(qmu) = cObjectClient::kDefaultQueueBytes;
  bool qstop GUARDED_BY(qmu) = false;
  // A burst of drops lasts until the queue is empty again.
  bool inOverflow GUARDED_BY(qmu) = false;
  size_t droppedInBurst GUARDED_BY(qmu) = 0;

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
    ClientLock l(mu);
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
    auto deadline = Clock::now() + std::chrono::milliseconds(cObjectClient::kConnectTimeoutMs);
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
      // A connection attempt ends on its own time-out (and the name's
      // look-up on the resolver's).
      busy(0, kThreadBound);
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
        ClientLock l(mu);
        firstAttemptDone = true;
        startCv.notify_all();
      }
      if (s < 0) {
        failing = true;
        idle(0);
        if (sleepUnlessWoken(backoff)) break;
        backoff = std::min(backoff * 2, kBackoffMaxMs);
        continue;
      }
      failing = false;
      backoff = kBackoffFirstMs;
      readLoop(s);
      {
        ClientLock l(writeMu);
        closeFd(fd);
      }
      {
        ClientLock l(mu);
        connected = false;
        connectedFlag = false;
        // Replies of this connection will not come: fail their waiters now.
        for (auto& p : pending) {
          if (!p.second->done) p.second->lost = true;
          p.second->done = true;
        }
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
      ClientLock l(writeMu);
      fd = s;
    }
    {
      ClientLock l(mu);
      connected = true;
      connectedFlag = true;
      ++connections;
    }
    log.info("Connected to the object server at %s:%d", host.c_str(), port);
    // Queued before any line of this connection is read, so the handler
    // runs before its messages.
    Queued q;
    q.item.connectedNote = true;
    ClientLock l(qmu);
    queue.push_back(std::move(q));
    qcv.notify_one();
  }

  // Reads lines until the peer closes, the socket fails or stop() begins.
  void readLoop(int s) {
    std::vector<char> buf(kReadChunk);
    objproto::LineReader lines;
    pollfd p[2] = {{s, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    for (;;) {
      idle(0);
      int r = ::poll(p, 2, -1);
      // A line is read and queued in no time; a listener's pass runs on the
      // dispatcher.
      busy(0, kThreadBound);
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
      try {
        lines.feed(
            buf.data(), static_cast<size_t>(n), [this](const std::string& line) { handleLine(line); },
            [this] {
              if (badLine())
                log.warn("Dropped a line of more than %zu bytes from the object server", objproto::kMaxLineBytes);
            });
      } catch (const std::bad_alloc&) {
        outOfMemory(lines);
      }
    }
    endBadBurst();
  }

  // A line that found no memory to be read or decoded is lost, and with it
  // the answers that wait: they are refused now and freed, rather than
  // left to time out holding what came; what is left of the chunk read is
  // dropped too (a broken line after it fails to decode and is told as
  // bad).  The connection and the messages after it go on.
  void outOfMemory(objproto::LineReader& lines) {
    lines = objproto::LineReader();
    size_t refused = 0;
    {
      ClientLock l(mu);
      for (auto& p : pending) {
        if (p.second->done) continue;
        freeReply(*p.second);
        p.second->refused = true;
        p.second->lost = true;
        p.second->done = true;
        ++refused;
      }
      replyCv.notify_all();
    }
    log.error("Out of memory while reading a line from the object server: the line is dropped, and %zu waiting "
              "answer part%s refused",
              refused, refused == 1 ? "" : "s");
  }

  // Bad lines of a burst (up to the next sound one) are logged with their
  // reason the first few times and counted after that, so a server that
  // sends nothing but garbage cannot drown the log.  Reader thread only.
  static constexpr unsigned kBadLinesTold = 10;
  unsigned badLines = 0;
  bool badLine() { return ++badLines <= kBadLinesTold; }
  void endBadBurst() {
    if (badLines > kBadLinesTold)
      log.warn("%u more bad lines from the object server were dropped", badLines - kBadLinesTold);
    badLines = 0;
  }

  // A reply line in the shape this protocol writes ({"msg":1,"id":N,...)
  // whose get waits no more (refused, timed out): dropped without
  // decoding, so a server that sends such lines for ever costs little.
  // The id of a line that begins as this protocol writes a reply, if any.
  static bool replyIdOf(const std::string& line, uint64_t& id) {
    static const char kPrefix[] = "{\"msg\":1,\"id\":";
    if (line.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return false;
    id = 0;
    size_t i = sizeof kPrefix - 1;
    const size_t digitsFrom = i;
    for (; i < line.size() && i < digitsFrom + 20 && line[i] >= '0' && line[i] <= '9'; ++i) id = id * 10 + (line[i] - '0');
    return i != digitsFrom && i < line.size() && (line[i] == ',' || line[i] == '}');
  }

  bool unwantedReply(const std::string& line) {
    uint64_t id = 0;
    if (!replyIdOf(line, id)) return false;
    ClientLock l(mu);
    auto it = pending.find(id);
    return it == pending.end() || it->second->done;
  }

  void handleLine(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;  // blank lines keep nothing
    if (unwantedReply(line)) {
      log.debug("Dropped a reply line of %zu bytes: no request waits for it", line.size());
      return;
    }
    objproto::DecodeResult r = objproto::decodeMessage(line);
    if (!r.ok()) {
      if (badLine()) log.warn("Dropped a message from the object server: %s", r.error.c_str());
      refuseReplyOf(line);
      return;
    }
    endBadBurst();
    if (r.message.msgType == cObjectList::MSG_REPLY) {
      ClientLock l(mu);
      auto it = pending.find(r.message.id);
      if (it == pending.end() || it->second->done) {
        log.debug("Dropped reply %llu: no request waits for it", static_cast<unsigned long long>(r.message.id));
        return;
      }
      takeReplyLine(r.message.id, *it->second, r.message);
      replyCv.notify_all();
      return;
    }
    enqueue(std::move(r.message.objects));
  }

  // A part of a reply that could not be read leaves the rest no whole
  // answer: the reply is refused, as one over its bounds is, rather than
  // taken without the ports that part held.
  void refuseReplyOf(const std::string& line) {
    uint64_t id = 0;
    if (!replyIdOf(line, id)) return;
    ClientLock l(mu);
    auto it = pending.find(id);
    if (it == pending.end() || it->second->done) return;
    log.error("Reply %llu: a part could not be read: the answer is refused", static_cast<unsigned long long>(id));
    Pending& p = *it->second;
    freeReply(p);
    p.refused = true;
    p.lost = true;
    p.done = true;
    replyCv.notify_all();
  }

  // One line of the reply `id` for its waiting part (under mu).  A reply
  // over its line or byte bound is refused: what it held is freed at once,
  // and its later lines find no waiter.
  void takeReplyLine(uint64_t id, Pending& p, objproto::Message& line) REQUIRES(mu) {
    const size_t cost = costOf(*line.objects);
    const char* over = nullptr;
    if (p.lines >= kMaxReplyLines)
      over = "lines";
    else if (pendingBytes + cost > maxPendingBytes)
      over = "bytes";
    if (over != nullptr) {
      if (over[0] == 'l')
        log.error("Reply %llu has more than %u lines: the answer is refused", static_cast<unsigned long long>(id),
                  kMaxReplyLines);
      else
        log.error("Reply %llu would hold more than the %zu bytes that may wait for answers: the answer is refused",
                  static_cast<unsigned long long>(id), maxPendingBytes);
      freeReply(p);
      p.refused = true;
      p.lost = true;
      p.done = true;
      return;
    }
    if (!p.reply)
      p.reply = std::move(line.objects);
    else
      p.reply->takeAll(*line.objects);
    p.bytes += cost;
    pendingBytes += cost;
    ++p.lines;
    p.done = !line.more;
  }

  // Frees what a waiting part holds and takes it off the pending bytes
  // (under mu).
  void freeReply(Pending& p) REQUIRES(mu) {
    pendingBytes -= std::min(pendingBytes, p.bytes);
    p.bytes = 0;
    p.reply.reset();  // its deleter frees the objects
  }

  // The parts `ids` wait no more; what their replies hold is the caller's
  // from now on, and no longer counted (under mu).
  void forgetPending(const std::vector<uint64_t>& ids) REQUIRES(mu) {
    for (uint64_t id : ids) {
      auto it = pending.find(id);
      if (it == pending.end()) continue;
      pendingBytes -= std::min(pendingBytes, it->second->bytes);
      it->second->bytes = 0;
      pending.erase(it);
    }
  }

  // Merges the port events of `msg` into those that wait already (under
  // qmu), removing them from `msg`; the ports of the events that stay are
  // added to the index and listed in `added`.
  void mergePortEvents(cObjectList& msg, std::vector<PortKey>& added) REQUIRES(qmu) {
    bool merged = false;
    for (size_t i = 0; i < msg.size(); ++i) {
      cObjectEvent* ev = portEvent(msg.at(i));
      if (ev == nullptr) continue;
      PortKey k = keyOf(*ev);
      auto it = waitingPorts.find(k);
      if (it == waitingPorts.end()) {
        waitingPorts.emplace(k, ev);
        added.push_back(k);
        continue;
      }
      if (it->second != ev) {
        it->second->setStatus(ev->getStatus());
        merged = true;
      }
    }
    if (!merged) return;
    // deleteIf() calls the test here, under qmu still: the analysis does
    // not follow the lambda into it.
    msg.deleteIf([this](cObject* o) NO_THREAD_SAFETY_ANALYSIS {
      cObjectEvent* ev = portEvent(o);
      if (ev == nullptr) return false;
      auto it = waitingPorts.find(keyOf(*ev));
      return it != waitingPorts.end() && it->second != ev;
    });
  }

  void enqueue(objproto::OwnedObjectList msg) {
    bool dropped = false;
    bool burstBegins = false;
    size_t waiting = 0;
    size_t bytes = 0;
    {
      ClientLock l(qmu);
      const bool hadObjects = msg->size() > 0;
      std::vector<PortKey> added;
      if (msg->getMsgType() == cObjectList::MSG_EVT) mergePortEvents(*msg, added);
      if (hadObjects && msg->size() == 0) return;  // every event went into one that waits
      size_t cost = costOf(*msg);
      if (queue.size() >= maxMessages || queuedBytes + cost > maxBytes) {
        for (const PortKey& k : added) waitingPorts.erase(k);
        dropped = true;
        burstBegins = !inOverflow;
        inOverflow = true;
        ++droppedInBurst;
        waiting = queue.size();
        bytes = queuedBytes;
      } else {
        Queued q;
        q.item.msg = std::move(msg);
        q.cost = cost;
        queue.push_back(std::move(q));
        queuedBytes += cost;
        peakBytes = std::max(peakBytes, queuedBytes);
        qcv.notify_one();
      }
    }
    if (!dropped) return;
    if (burstBegins)
      log.error("Dropping messages from the object server: %zu messages (%zu bytes) wait for the listeners already; "
                "the ports will be fetched anew",
                waiting, bytes);
    if (overflowHandler) overflowHandler();
  }

  // ---- dispatch thread ----------------------------------------------------

  void dispatchMain() {
    for (;;) {
      Item item;
      size_t droppedTotal = 0;
      bool trim = false;
      {
        idle(1);
        ClientLock l(qmu);
        qcv.wait(qmu, [this]() REQUIRES(qmu) { return qstop || !queue.empty(); });
        if (qstop) return;
        // One message to the listeners: an evaluation pass, or a refresh's
        // answer taken in.
        busy(1, kThreadBound);
        Queued q = std::move(queue.front());
        queue.pop_front();
        queuedBytes -= q.cost;
        item = std::move(q.item);
        // Out of the index before the lock goes: nothing merges into a
        // message that the listeners may be reading.
        if (item.msg) {
          for (size_t i = 0; i < item.msg->size(); ++i) {
            cObjectEvent* ev = portEvent(item.msg->at(i));
            if (ev == nullptr) continue;
            auto it = waitingPorts.find(keyOf(*ev));
            if (it != waitingPorts.end() && it->second == ev) waitingPorts.erase(it);
          }
        }
        if (queue.empty()) {
          if (inOverflow) droppedTotal = droppedInBurst;
          inOverflow = false;
          droppedInBurst = 0;
          trim = peakBytes >= kTrimAfterBytes;
          peakBytes = 0;
          if (trim) std::unordered_map<PortKey, cObjectEvent*, PortKeyHash>().swap(waitingPorts);
        }
      }
      if (droppedTotal > 0)
        log.warn("The listeners caught up: %zu messages from the object server were dropped in all", droppedTotal);
      std::function<void()> handler;
      std::vector<cObjectListener*> targets;
      {
        ClientLock l(mu);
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
      if (trim) {
        item.msg.reset();
#ifdef __GLIBC__
        malloc_trim(0);
#endif
      }
    }
  }

  // ---- writers ------------------------------------------------------------

  // Writes the whole line within kSendTimeoutMs, or drops the connection.
  bool sendLine(const std::string& text) {
    ClientLock l(writeMu);
    if (fd < 0) return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(cObjectClient::kSendTimeoutMs);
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
        log.warn("The object server has not read for %d ms; dropping the connection",
                 cObjectClient::kSendTimeoutMs);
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
      ClientLock l(mu);
      stopping = true;
      replyCv.notify_all();
    }
    if (wakeWrite >= 0) {
      char c = 1;
      (void)!::write(wakeWrite, &c, 1);
    }
    {
      ClientLock l(qmu);
      qstop = true;
      qcv.notify_all();
    }
    if (reader.joinable()) reader.join();
    if (dispatcher.joinable()) dispatcher.join();
    {
      ClientLock l(writeMu);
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
  ClientLock l(mImpl->mu);
  mImpl->listeners.push_back(listener);
}

void cObjectClient::setConnectedHandler(std::function<void()> handler) {
  ClientLock l(mImpl->mu);
  mImpl->connectedHandler = std::move(handler);
}

void cObjectClient::setThreadHooks(ThreadHooks hooks) {
  ClientLock l(mImpl->mu);
  mImpl->hooks = std::move(hooks);
}

bool cObjectClient::start(const char* host, int port) {
  Impl& d = *mImpl;
  {
    ClientLock l(d.mu);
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

  ClientLock l(d.mu);
  d.startCv.wait_for(d.mu, std::chrono::milliseconds(kStartWaitMs), [&d]() REQUIRES(d.mu) { return d.firstAttemptDone; });
  return d.connected;
}

cObjectList* cObjectClient::get(cObjectList* query) {
  std::vector<eGetOutcome> outcome;
  std::vector<cObjectList*> answer = getMany({query}, &outcome);
  noteOutcome(this, outcome[0]);
  return answer[0];
}

namespace {

void freeAnswers(std::vector<cObjectList*>& answers) {
  for (cObjectList*& a : answers) {
    if (a == nullptr) continue;
    a->deleteObjects();
    delete a;
    a = nullptr;
  }
}

// getMany() of a stand-in that answers get() itself: one query after the
// other through it.
void askOneByOne(cObjectClient& client, const std::vector<cObjectList*>& queries, std::vector<cObjectList*>& answers,
                 std::vector<cObjectClient::eGetOutcome>& outcome) {
  try {
    for (size_t q = 0; q < queries.size(); ++q) {
      answers[q] = client.get(queries[q]);
      const cObjectClient::eGetOutcome why = client.lastGetOutcome();
      outcome[q] = answers[q] != nullptr ? cObjectClient::GET_ANSWERED
                   : why == cObjectClient::GET_ANSWERED || why == cObjectClient::GET_UNKNOWN
                       ? cObjectClient::GET_UNANSWERED
                       : why;
    }
  } catch (...) {
    // The answers got before are freed; the caller sees what the stand-in threw.
    freeAnswers(answers);
    throw;
  }
}

}  // namespace

std::vector<cObjectList*> cObjectClient::getMany(const std::vector<cObjectList*>& queries,
                                                 std::vector<eGetOutcome>* outcomes) {
  const size_t count = queries.size();
  std::vector<cObjectList*> answers(count, nullptr);
  std::vector<eGetOutcome> outcome(count, GET_NOT_SENT);
  if (typeid(*this) != typeid(cObjectClient)) {
    askOneByOne(*this, queries, answers, outcome);
  } else {
    // Out of memory while a query is packed, sent or its answer put
    // together ends this exchange alone: its parts wait no more, whatever
    // came is freed, and the caller sees queries not sent.  `pend` outlives
    // the attempt, since the reader may write into it until it is forgotten.
    std::vector<Impl::Pending> pend;
    std::vector<uint64_t> ids;
    try {
      mImpl->getMany(queries, answers, outcome, pend, ids);
    } catch (const std::bad_alloc&) {
      {
        ClientLock l(mImpl->mu);
        mImpl->forgetPending(ids);
      }
      pend.clear();
      mImpl->log.error("Out of memory while asking the object server: the %zu queries are dropped, as not sent",
                       count);
      freeAnswers(answers);
      outcome.assign(count, GET_NOT_SENT);
    }
  }
  if (outcomes != nullptr) *outcomes = outcome;
  return answers;
}

void cObjectClient::Impl::getMany(const std::vector<cObjectList*>& queries, std::vector<cObjectList*>& answers,
                                  std::vector<eGetOutcome>& outcome, std::vector<Pending>& pend,
                                  std::vector<uint64_t>& ids) {
  std::vector<Query> qs(queries.size());
  const size_t parts = packQueries(queries, qs);
  pend.resize(parts);
  ids.assign(parts, 0);
  if (!registerParts(qs, pend, ids, outcome)) return;
  // What was not answered counts as not sent.
  if (!sendParts(queries, qs, ids)) return;
  const Waited w = awaitParts(pend, ids);
  collectAnswers(qs, pend, w, answers, outcome);
}

size_t cObjectClient::Impl::packQueries(const std::vector<cObjectList*>& queries, std::vector<Query>& qs) {
  size_t parts = 0;
  for (size_t q = 0; q < queries.size(); ++q) {
    if (queries[q] == nullptr) continue;
    qs[q].packed = objproto::packObjects(*queries[q]);
    if (!qs[q].packed.oversized.empty()) {
      const cObject* o = queries[q]->at(qs[q].packed.oversized.front());
      log.error("A query object of %zu bytes is over the line limit of %zu bytes: the query is not sent",
                objproto::encodeObject(*o).size(), objproto::kMaxLineBytes);
      continue;
    }
    qs[q].sent = true;
    qs[q].first = parts;
    parts += qs[q].packed.groups.size();
  }
  return parts;
}

bool cObjectClient::Impl::registerParts(std::vector<Query>& qs, std::vector<Pending>& pend, std::vector<uint64_t>& ids,
                                        std::vector<eGetOutcome>& outcome) {
  ClientLock l(mu);
  if (!connected || stopping) {
    for (size_t q = 0; q < qs.size(); ++q)
      if (qs[q].sent) outcome[q] = GET_NOT_CONNECTED;
    return false;
  }
  for (size_t i = 0; i < pend.size(); ++i) {
    ids[i] = ++nextId;
    pending[ids[i]] = &pend[i];
  }
  return true;
}

bool cObjectClient::Impl::sendParts(const std::vector<cObjectList*>& queries, std::vector<Query>& qs,
                                    const std::vector<uint64_t>& ids) {
  for (size_t q = 0; q < qs.size(); ++q) {
    if (!qs[q].sent) continue;
    const size_t n = qs[q].packed.groups.size();
    for (size_t g = 0; g < n; ++g) {
      std::string text =
          objproto::encodeLine(cObjectList::MSG_GET, true, ids[qs[q].first + g], false, qs[q].packed.groups[g]);
      qs[q].packed.groups[g].clear();
      qs[q].packed.groups[g].shrink_to_fit();
      if (!sendLine(text)) {
        {
          ClientLock l(mu);
          forgetPending(ids);
        }
        if (n > 1) log.warn("Part %zu of %zu of a query was not sent: the connection failed", g + 1, n);
        return false;
      }
    }
    if (n > 1) log.debug("A query of %zu objects went as %zu gets", queries[q]->size(), n);
  }
  return true;
}

cObjectClient::Impl::Waited cObjectClient::Impl::awaitParts(const std::vector<Pending>& pend,
                                                            const std::vector<uint64_t>& ids) {
  // One deadline for the whole answer, every part of every query: a server
  // that dribbles its lines cannot hold the caller longer than this, however
  // many lines a part may have.  Each part that comes whole is progress.
  Waited w;
  w.timeoutMs = replyTimeoutMs.load();
  const auto deadline = Clock::now() + std::chrono::milliseconds(w.timeoutMs);
  auto partsDone = [&pend]() REQUIRES(mu) {
    size_t n = 0;
    for (const Pending& p : pend) n += p.done;
    return n;
  };
  ClientLock l(mu);
  const std::function<void()> progress = answerProgress;
  for (;;) {
    const size_t seen = partsDone();
    if (seen == pend.size() || stopping) break;
    if (!replyCv.wait_until(mu, deadline, [&]() REQUIRES(mu) { return stopping || partsDone() != seen; })) {
      w.timedOut = true;
      break;
    }
    if (progress && !stopping) {
      l.unlock();
      progress();
      l.lock();
    }
  }
  forgetPending(ids);
  w.live = connected && !stopping;
  return w;
}

void cObjectClient::Impl::collectAnswers(const std::vector<Query>& qs, std::vector<Pending>& pend, const Waited& w,
                                         std::vector<cObjectList*>& answers, std::vector<eGetOutcome>& outcome) {
  for (size_t q = 0; q < qs.size(); ++q) {
    if (!qs[q].sent) continue;
    const size_t n = qs[q].packed.groups.size();
    size_t missing = 0;
    bool lost = false;
    bool refused = false;
    for (size_t g = 0; g < n; ++g) {
      const Pending& p = pend[qs[q].first + g];
      missing += !p.done;
      lost = lost || p.lost || !p.reply;
      refused = refused || p.refused;
    }
    if (missing == 0 && !lost) {
      objproto::OwnedObjectList answer = std::move(pend[qs[q].first].reply);
      for (size_t g = 1; g < n; ++g) answer->takeAll(*pend[qs[q].first + g].reply);
      answers[q] = answer.release();
      outcome[q] = GET_ANSWERED;
      continue;
    }
    if (w.timedOut && missing > 0) {
      if (n > 1)
        log.warn("No reply from the object server within %d ms to %zu of the %zu parts of a query: "
                 "the whole answer is refused", w.timeoutMs, missing, n);
      else
        log.warn("No reply from the object server within %d ms: the answer is refused", w.timeoutMs);
    }
    outcome[q] = refused ? GET_REFUSED : (w.timedOut && missing > 0) || w.live ? GET_UNANSWERED : GET_NOT_CONNECTED;
  }
}

cObjectClient::eGetOutcome cObjectClient::lastGetOutcome() const {
  return tLastGetClient == this ? tLastGetOutcome : GET_UNKNOWN;
}

void cObjectClient::setOverflowHandler(std::function<void()> handler) {
  ClientLock l(mImpl->mu);
  mImpl->overflowHandler = std::move(handler);
}

void cObjectClient::setQueueLimits(size_t messages, size_t bytes) {
  ClientLock l(mImpl->qmu);
  mImpl->maxMessages = messages > 0 ? messages : 1;
  mImpl->maxBytes = bytes;
}

void cObjectClient::setPendingLimit(size_t bytes) {
  ClientLock l(mImpl->mu);
  mImpl->maxPendingBytes = bytes;
}

int cObjectClient::set(cObject* obj) {
  Impl& d = *mImpl;
  if (obj == nullptr) return -1;
  {
    ClientLock l(d.mu);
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

void cObjectClient::setAnswerProgressHandler(std::function<void()> handler) {
  ClientLock l(mImpl->mu);
  mImpl->answerProgress = std::move(handler);
}

void cObjectClient::cancel() {
  Impl& d = *mImpl;
  {
    ClientLock l(d.mu);
    d.stopping = true;
    d.replyCv.notify_all();
    d.startCv.notify_all();
  }
  // Ends the reader's poll: a connection attempt or the back-off between
  // two.  The pipe is only closed by the destructor.
  if (d.wakeWrite >= 0) {
    char c = 1;
    (void)!::write(d.wakeWrite, &c, 1);
  }
}
