// Client of the object server.
//
// Threads: a connector/reader thread owns the socket, reconnecting with
// back-off; a dispatch thread calls the listeners' handleObjectAction once
// per server message, in order.  A listener that blocks delays only later
// messages, never the replies that get() waits for.  get() and set() may be
// called from any thread, also from inside handleObjectAction.
#pragma once

#include <functional>
#include <memory>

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

  // Called on the dispatch thread each time a connection comes up, before
  // any message of that connection is dispatched.  Before start().
  virtual void setConnectedHandler(std::function<void()> handler);

  // Connects to `host` on TCP port `port`; "HOST:PORT" in `host` names the
  // port itself.  The first attempt is made before returning (bounded to
  // about a second); afterwards the client keeps (re)connecting in the
  // background.  True when the first attempt connected.
  virtual bool start(const char* host, int port);

  // Asks for the current data of the ports named by the label-only objects
  // in `query`.  A new list owned by the caller, or NULL when not connected
  // or when no reply came within the reply time-out.  `query` stays the
  // caller's.
  virtual cObjectList* get(cObjectList* query);

  // Sends the object to the server without waiting.  0 when queued for
  // sending, -1 when not connected.
  virtual int set(cObject* obj);

  virtual bool isConnected() const;

  // Reply time-out of get(), milliseconds (default 3000).
  void setReplyTimeoutMs(int ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};
