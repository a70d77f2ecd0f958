// Client of the object server: newline-delimited JSON over TCP
// (docs/object-protocol.md).
//
// Threads: a connector/reader thread owns the socket, reconnecting with
// back-off (100 ms doubling to 5 s), and hands each reply to the get() that
// waits for it; a dispatch thread calls the listeners' handleObjectAction
// once per other server message, in order.  A listener that blocks delays
// only later messages, never the replies that get() waits for.  get(),
// set() and isConnected() may be called from any thread, also from inside
// handleObjectAction.  Lines of different threads never interleave.
//
// What waits for the dispatch thread is bounded by the number of ports, not
// by the rate at which the server sends: a port event (EVENT_PORT) whose
// port already has an event waiting is merged into that one, which takes
// the newer status in its place, so the order between ports stays and
// every listener sees each port's newest status.  Other messages keep their
// order.  The queue is bounded in messages and in bytes as well; a message
// that finds no room is dropped, the overflow handler is called so that its
// owner can fetch the ports anew, and the drop is logged once per burst.
//
// Bad lines from the server (not JSON, wrong fields, over 1 MiB) are logged
// under the category "cObjectClient" and dropped; the connection stays.
//
// The destructor stops and joins both threads.  It must not run while
// another thread is inside a call of this client, nor from a listener.
#pragma once

#include <cstddef>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "cObject.h"

class cObjectListener {
 public:
  // One call per server message; `msg` stays the client's.
  virtual void handleObjectAction(cObjectList* msg) = 0;
  virtual ~cObjectListener() = default;
};

class cObjectClient {
 public:
  cObjectClient();
  // The operations are virtual so that tests can stand a fake in its place.
  virtual ~cObjectClient();

  cObjectClient(const cObjectClient&) = delete;
  cObjectClient& operator=(const cObjectClient&) = delete;

  // Before start().
  virtual void addListener(cObjectListener* listener);

  // Called on the reader thread after every server message that had to be
  // dropped for want of room (see above): what the listeners saw is then
  // incomplete until the ports are fetched anew.  Must return quickly and
  // must not call get().  Before start().
  virtual void setOverflowHandler(std::function<void()> handler);

  // Bounds of what waits for the listeners: messages, and bytes of memory
  // they hold (an estimate).  Before start().
  static constexpr size_t kDefaultQueueMessages = 65536;
  static constexpr size_t kDefaultQueueBytes = 16u << 20;
  void setQueueLimits(size_t messages, size_t bytes);

  // Bound of what replies hold while their get() waits for the rest, in
  // the same bytes: a reply that would go over it is refused and freed.
  // The default holds two full registry answers with room to spare.
  // Before start().
  static constexpr size_t kDefaultPendingBytes = 32u << 20;
  void setPendingLimit(size_t bytes);

  // Called on the dispatch thread each time a connection comes up, before
  // any message of that connection is dispatched.  May call get().  Before
  // start().
  virtual void setConnectedHandler(std::function<void()> handler);

  // Progress of the client's two threads (0: the reader, 1: the dispatcher),
  // for a watchdog: `busy` when a thread works and must be done within the
  // bound, `idle` before it waits for the server or for messages.  Set
  // before start(); either may be empty.
  struct ThreadHooks {
    std::function<void(int thread, std::chrono::milliseconds bound)> busy;
    std::function<void(int thread)> idle;
  };
  virtual void setThreadHooks(ThreadHooks hooks);

  // Connects to `host` on TCP port `port`; "HOST:PORT" in `host` names the
  // port itself.  The first attempt is made before returning (bounded to
  // about a second); afterwards the client keeps (re)connecting in the
  // background.  True when the first attempt connected.
  virtual bool start(const char* host, int port);

  // Asks for the current data of the ports named by the label-only objects
  // in `query`.  A query too long for one line goes as several gets, and
  // the answer is all their replies in query order.  A new list owned by
  // the caller, or NULL when not connected, when the query could not be
  // sent, or when the answer did not come whole (every part) within the
  // reply deadline.  `query` stays the caller's.
  virtual cObjectList* get(cObjectList* query);

  // How the calling thread's last get() on this client ended.  GET_REFUSED:
  // the server answered, but more than one answer may hold (too many
  // lines, or more bytes than may wait for the caller); what came was freed.
  enum eGetOutcome { GET_ANSWERED, GET_NOT_CONNECTED, GET_NOT_SENT, GET_UNANSWERED, GET_UNKNOWN, GET_REFUSED };

  // get() for several queries at once: every part of every query is sent
  // before any answer is waited for, so their round trips overlap.  One
  // answer (or NULL) per query, in order, and in `outcomes` (if given) how
  // each ended.  A class that stands in for the client by overriding get()
  // is asked the queries one after the other through it.
  std::vector<cObjectList*> getMany(const std::vector<cObjectList*>& queries,
                                    std::vector<eGetOutcome>* outcomes = nullptr);
  // GET_UNKNOWN when this thread made no get() on this client.
  virtual eGetOutcome lastGetOutcome() const;

  // Sends the object to the server in a set message without waiting for
  // any answer.  0 when written, -1 when not connected or the write failed
  // (a line that cannot be written within 3 s drops the connection).
  virtual int set(cObject* obj);

  virtual bool isConnected() const;

  // How many connections came up since start(), counted before the
  // connected handler of each is called: a caller that noted the count when
  // it last fetched data can tell whether a connected notice is news.
  virtual unsigned connectionCount() const;

  // Bounds of the client's own waits, milliseconds: one connection attempt,
  // and the write of one line to a peer that stopped reading.  The reader
  // and the dispatcher each come back within kThreadBoundMs of waking.
  static constexpr int kConnectTimeoutMs = 1000;
  static constexpr int kSendTimeoutMs = 3000;
  static constexpr int kThreadBoundMs = 25000;

  // The deadline of a whole answer of get() or getMany() (all its parts,
  // all their lines), milliseconds from the moment the query is sent; any
  // thread.  Kept below the watchdog bound of the threads that ask.
  static constexpr int kReplyDeadlineMs = 20000;
  void setReplyTimeoutMs(int ms);

  // Called on the thread of a get() or getMany() each time one part of its
  // answer has come whole, for a watchdog's progress mark.  Before start().
  void setAnswerProgressHandler(std::function<void()> handler);

  // For a daemon that stops: ends every wait of get() (NULL, not
  // connected) and the reader's connection attempts at once; nothing is
  // asked or sent afterwards.  Any thread; the destructor still joins.
  virtual void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};
