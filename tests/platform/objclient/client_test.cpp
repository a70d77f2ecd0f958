// cObjectClient against a scripted server on loopback: replies routed to
// their get, time-outs, dispatch order, listeners that block or call get,
// reconnection and bad lines.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeServer.h"
#include "LogCapture.h"
#include "ObjectProtocol.h"
#include "Process.h"
#include "cObjectClient.h"

using namespace std::chrono_literals;
using objproto::OwnedObjectList;

namespace {

// Polls `pred` until it holds or `timeout` passes (for states that have no
// notification of their own, such as isConnected()).
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + testsupport::scaled(timeout);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// "MSG:KIND/PORT,KIND/PORT..." for a message.
std::string describe(cObjectList* msg) {
  std::string s = std::to_string(msg->getMsgType()) + ":";
  for (cObject* o = msg->first(); o != nullptr; o = msg->next()) {
    int portId = -1;
    if (auto* p = dynamic_cast<cObjectPort*>(o)) portId = p->getPortId();
    if (auto* e = dynamic_cast<cObjectEvent*>(o)) portId = e->getPortId();
    s += std::to_string(o->getType()) + "/" + std::to_string(portId) + ",";
  }
  return s;
}

class Recorder : public cObjectListener {
 public:
  std::function<void(cObjectList*)> onMessage;  // runs before the message is recorded

  void handleObjectAction(cObjectList* msg) override {
    std::string text = describe(msg);
    if (onMessage) onMessage(msg);
    note(text);
  }
  void note(const std::string& text) {
    std::lock_guard<std::mutex> l(mMu);
    mSeen.push_back(text);
    mCv.notify_all();
  }
  bool waitFor(size_t n, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> l(mMu);
    return mCv.wait_for(l, testsupport::scaled(timeout), [&] { return mSeen.size() >= n; });
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> l(mMu);
    return mSeen;
  }

 private:
  std::mutex mMu;
  std::condition_variable mCv;
  std::vector<std::string> mSeen;
};

std::string eventLine(int portId, cObject::eObjectStatus status = cObject::OBJ_STATUS_ALARM_SET) {
  cObjectList l(cObjectList::MSG_EVT);
  cObjectEvent ev;
  ev.setEventType(cObjectEvent::EVENT_PORT);
  ev.setDeviceSerial(1);
  ev.setPortId(portId);
  ev.setObjectType(cObject::OBJ_PORT_DIN);
  ev.setStatus(status);
  l.add(&ev);
  return objproto::encodeMessage(cObjectList::MSG_EVT, false, 0, l);
}

// The reply of a board that has every port asked for: inputs as digital
// inputs with port id 1, outputs with port id 10.
std::string answerAll(const objproto::Message& m) {
  if (m.msgType != cObjectList::MSG_GET) return "";
  OwnedObjectList reply(new cObjectList(cObjectList::MSG_REPLY));
  for (size_t i = 0; i < m.objects->size(); ++i) {
    auto* q = dynamic_cast<cObjectPort*>(m.objects->at(i));
    if (q == nullptr) continue;
    cObjectPort* p;
    if (dynamic_cast<cObjectDOutput*>(q) != nullptr) {
      auto* o = new cObjectDOutput();
      o->setPortId(10);
      o->setOutputState(cObject::OBJ_IO_STATE_SET);
      o->setDefaultState(cObject::OBJ_IO_STATE_CLEAR);
      p = o;
    } else {
      p = new cObjectPort(cObject::OBJ_PORT_DIN);
      p->setPortId(1);
      p->setPortType(cObject::OBJ_PORT_DIN);
      p->setPortStatus(cObject::OBJ_STATUS_ALARM_SET);
    }
    p->setPortLabel(q->getPortLabel());
    p->setDeviceSerial(0xA1B2C3D4);
    reply->add(p);
  }
  return objproto::encodeMessage(cObjectList::MSG_REPLY, true, m.id, *reply);
}

cObjectList* labelQuery(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs = {}) {
  auto* q = new cObjectList(cObjectList::MSG_GET);
  for (auto& l : inputs) {
    auto* p = new cObjectPort();
    p->setPortLabel(l.c_str());
    q->add(p);
  }
  for (auto& l : outputs) {
    auto* o = new cObjectDOutput();
    o->setPortLabel(l.c_str());
    q->add(o);
  }
  return q;
}

// Deletes a reply the way the daemon keeps it: objects and list apart.
OwnedObjectList own(cObjectList* l) { return OwnedObjectList(l); }

std::string address(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

TEST(ObjectClient, GetSendsALabelQueryAndReturnsTheRepliedPorts) {
  FakeServer server(0, answerAll);
  ASSERT_TRUE(server.listening());
  cObjectClient client;
  // The integer is the port unless the host names one.
  ASSERT_TRUE(client.start(address(server.port()).c_str(), 1));
  EXPECT_TRUE(client.isConnected());

  OwnedObjectList query(labelQuery({"Door1", "Door2"}, {"Siren"}));
  OwnedObjectList reply = own(client.get(query.get()));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->getMsgType(), cObjectList::MSG_REPLY);
  ASSERT_EQ(reply->size(), 3u);
  auto* door2 = dynamic_cast<cObjectPort*>(reply->at(1));
  ASSERT_NE(door2, nullptr);
  EXPECT_STREQ(door2->getPortLabel(), "Door2");
  EXPECT_EQ(door2->getType(), cObject::OBJ_PORT_DIN);
  EXPECT_EQ(door2->getDeviceSerial(), 0xA1B2C3D4u);
  EXPECT_EQ(door2->getPortStatus(), cObject::OBJ_STATUS_ALARM_SET);
  auto* siren = dynamic_cast<cObjectDOutput*>(reply->at(2));
  ASSERT_NE(siren, nullptr);
  EXPECT_EQ(siren->getOutputState(), cObject::OBJ_IO_STATE_SET);
  EXPECT_EQ(siren->getDefaultState(), cObject::OBJ_IO_STATE_CLEAR);
  EXPECT_EQ(query->size(), 3u);  // the query stays the caller's, untouched

  std::vector<std::string> lines = server.waitForLines(1);
  ASSERT_EQ(lines.size(), 1u);
  objproto::DecodeResult req = objproto::decodeMessage(lines[0]);
  ASSERT_TRUE(req.ok()) << req.error;
  EXPECT_EQ(req.message.msgType, cObjectList::MSG_GET);
  EXPECT_TRUE(req.message.hasId);
  ASSERT_EQ(req.message.objects->size(), 3u);
  EXPECT_EQ(req.message.objects->at(2)->getType(), cObject::OBJ_PORT_DOUT);
}

TEST(ObjectClient, WithoutAServerGetAndSetFailAtOnce) {
  LogCapture log;
  cObjectClient client;
  client.setReplyTimeoutMs(60000);
  EXPECT_FALSE(client.start(address(testsupport::freePort()).c_str(), 60000));
  EXPECT_FALSE(client.isConnected());
  EXPECT_TRUE(log.contains("Cannot connect to the object server"));

  OwnedObjectList query(labelQuery({"Door1"}));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client.get(query.get()), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::scaled(10s)) << "must not wait for the reply time-out";
  cObjectDOutput out;
  out.setPortLabel("Siren");
  EXPECT_EQ(client.set(&out), -1);
  // The client is destroyed while it retries in the background.
}

TEST(ObjectClient, AnAddressItCannotUseIsRefusedWithALogLine) {
  LogCapture log;
  for (const char* bad : {"127.0.0.1:0", "127.0.0.1:70000", "", "host:x1"}) {
    cObjectClient client;
    EXPECT_FALSE(client.start(bad, 60000)) << bad;
    OwnedObjectList query(labelQuery({"Door1"}));
    EXPECT_EQ(client.get(query.get()), nullptr);
  }
  EXPECT_EQ(log.count("Object server address refused"), 4u);
}

TEST(ObjectClient, GetGivesNullAfterTheReplyTimeOutAndALateReplyIsDropped) {
  LogCapture log;
  std::atomic<bool> answer{false};
  FakeServer server(0, [&](const objproto::Message& m) { return answer ? answerAll(m) : std::string(); });
  cObjectClient client;
  client.setReplyTimeoutMs(200);
  ASSERT_TRUE(client.start(address(server.port()).c_str(), 0));
  OwnedObjectList query(labelQuery({"Door1"}));
  EXPECT_EQ(client.get(query.get()), nullptr);
  EXPECT_TRUE(log.contains("No reply from the object server within 200 ms"));

  // The late reply finds nobody waiting; the next get gets its own.
  std::vector<std::string> lines = server.waitForLines(1);
  ASSERT_EQ(lines.size(), 1u);
  objproto::DecodeResult first = objproto::decodeMessage(lines[0]);
  ASSERT_TRUE(first.ok());
  const uint64_t lateId = first.message.id;
  objproto::Message late;
  late.id = lateId;
  late.msgType = cObjectList::MSG_GET;
  late.objects.reset(labelQuery({"Stale"}));
  ASSERT_TRUE(server.send(answerAll(late)));
  answer = true;
  client.setReplyTimeoutMs(10000);
  OwnedObjectList reply = own(client.get(query.get()));
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(reply->size(), 1u);
  EXPECT_STREQ(dynamic_cast<cObjectPort*>(reply->at(0))->getPortLabel(), "Door1");
}

TEST(ObjectClient, RepliesFindTheirGetByIdInAnyOrder) {
  // Holds the first request and answers both, the second first.
  std::mutex mu;
  std::unique_ptr<objproto::Message> held;
  FakeServer server(0, [&](const objproto::Message& m) -> std::string {
    std::lock_guard<std::mutex> l(mu);
    if (!held) {
      held.reset(new objproto::Message());
      held->id = m.id;
      held->msgType = m.msgType;
      held->objects.reset(new cObjectList());
      for (size_t i = 0; i < m.objects->size(); ++i) held->objects->add(m.objects->at(i)->copy());
      return "";
    }
    return answerAll(m) + answerAll(*held);
  });
  cObjectClient client;
  client.setReplyTimeoutMs(15000);
  ASSERT_TRUE(client.start(address(server.port()).c_str(), 0));

  std::string firstLabel;
  std::thread first([&] {
    OwnedObjectList q(labelQuery({"First"}));
    OwnedObjectList r = own(client.get(q.get()));
    if (r && r->size() == 1) firstLabel = dynamic_cast<cObjectPort*>(r->at(0))->getPortLabel();
  });
  ASSERT_EQ(server.waitForLines(1).size(), 1u);
  OwnedObjectList q(labelQuery({"Second"}));
  OwnedObjectList r = own(client.get(q.get()));
  first.join();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_STREQ(dynamic_cast<cObjectPort*>(r->at(0))->getPortLabel(), "Second");
  EXPECT_EQ(firstLabel, "First");
}

TEST(ObjectClient, ConcurrentCallersNeverInterleaveTheirLines) {
  FakeServer server(0, answerAll);
  cObjectClient client;
  client.setReplyTimeoutMs(15000);
  ASSERT_TRUE(client.start(address(server.port()).c_str(), 0));
  const int kThreads = 6, kRounds = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Long labels make each line span several socket writes.
      std::string label = "T" + std::to_string(t) + std::string(4000, 'x');
      for (int i = 0; i < kRounds; ++i) {
        OwnedObjectList q(labelQuery({label}));
        OwnedObjectList r = own(client.get(q.get()));
        if (r && r->size() == 1 && label == dynamic_cast<cObjectPort*>(r->at(0))->getPortLabel()) ++good;
        cObjectDOutput out;
        out.setPortLabel(label.c_str());
        if (client.set(&out) != 0) --good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, kThreads * kRounds);
  std::vector<std::string> lines = server.waitForLines(2 * kThreads * kRounds);
  ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kThreads * kRounds));
  for (auto& l : lines) EXPECT_TRUE(objproto::decodeMessage(l).ok()) << objproto::printable(l, 80);
}

TEST(ObjectClient, SetSendsTheObjectWithoutWaiting) {
  FakeServer server;  // never answers
  cObjectClient client;
  ASSERT_TRUE(client.start(address(server.port()).c_str(), 0));
  cObjectDOutput out;
  out.setPortLabel("Siren");
  out.setDeviceSerial(1);
  out.setPortId(10);
  out.setOutputState(cObject::OBJ_IO_STATE_SET);
  out.setPortToggled(cObjectPort::PORT_TOGGLED_IODRIVER);
  EXPECT_EQ(client.set(&out), 0);
  EXPECT_EQ(client.set(nullptr), -1);

  std::vector<std::string> lines = server.waitForLines(1);
  ASSERT_EQ(lines.size(), 1u);
  objproto::DecodeResult r = objproto::decodeMessage(lines[0]);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.message.msgType, cObjectList::MSG_SET);
  ASSERT_EQ(r.message.objects->size(), 1u);
  EXPECT_EQ(objproto::encodeObject(*r.message.objects->at(0)), objproto::encodeObject(out));
}

TEST(ObjectClient, ServerMessagesReachEveryListenerOnceInOrder) {
  FakeServer server;
  cObjectClient client;
  Recorder a, b;
  client.addListener(&a);
  client.addListener(&b);
  ASSERT_TRUE(client.start(address(server.port()).c_str(), 0));
  ASSERT_TRUE(server.waitForAccepts(1));

  // One burst: many events, a message of another type, an access object.
  std::string burst;
  const int kEvents = 300;
  for (int i = 0; i < kEvents; ++i) burst += eventLine(i);
  burst += "{\"msg\":2,\"objects\":[]}\n";
  burst += "{\"msg\":3,\"objects\":[{\"type\":10},{\"type\":5,\"event\":2,\"port\":7}]}\n";
  ASSERT_TRUE(server.send(burst));

  for (Recorder* r : {&a, &b}) {
    ASSERT_TRUE(r->waitFor(kEvents + 2));
    std::vector<std::string> seen = r->seen();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kEvents + 2));
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ(seen[i], "3:5/" + std::to_string(i) + ",") << i;
    EXPECT_EQ(seen[kEvents], "2:");
    EXPECT_EQ(seen[kEvents + 1], "3:10/-1,5/7,");
  }
}

TEST(ObjectClient, AListenerMayCallGetFromInsideItsCall) {
  FakeServer server(0, answerAll);
  cObjectClient client;
  Recorder rec;
  std::string got;
  rec.onMessage = [&](cObjectList*) {
    OwnedObjectList q(labelQuery({"Door1"}));
    OwnedObjectList r = own(client.get(q.get()));
    got = r && r->size() == 1 ? "reply" : "none";
  };
  client.addListener(&rec);
  ASSERT_TRUE(client.start(address(server.port()).c_str(), 0));
  ASSERT_TRUE(server.waitForAccepts(1));
  ASSERT_TRUE(server.send(eventLine(1)));
  ASSERT_TRUE(rec.waitFor(1));
  EXPECT_EQ(got, "reply");
}

// The daemon's shape: a thread holds a lock and waits for a reply while the
// listener of an event waits for that lock.
TEST(ObjectClient, ABlockedListenerDoesNotHoldBackReplies) {
  FakeServer server(0, answerAll);
  cObjectClient client;
  client.setReplyTimeoutMs(15000);
  Recorder rec;
  std::mutex portListLock;
  std::atomic<bool> entered{false};
  rec.onMessage = [&](cObjectList*) {
    entered = true;
    std::lock_guard<std::mutex> l(portListLock);
  };
  client.addListener(&rec);
  ASSERT_TRUE(client.start(address(server.port()).c_str(), 0));
  ASSERT_TRUE(server.waitForAccepts(1));

  std::unique_lock<std::mutex> held(portListLock);
  ASSERT_TRUE(server.send(eventLine(1) + eventLine(2)));
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  OwnedObjectList q(labelQuery({"Door1"}));
  OwnedObjectList r = own(client.get(q.get()));
  EXPECT_NE(r, nullptr);
  held.unlock();
  ASSERT_TRUE(rec.waitFor(2));
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{"3:5/1,", "3:5/2,"}));
}

TEST(ObjectClient, ReconnectsWhenTheServerComesBackAndAnnouncesEachConnection) {
  LogCapture log;
  const int port = testsupport::freePort();
  cObjectClient client;
  Recorder rec;
  client.addListener(&rec);
  client.setConnectedHandler([&] { rec.note("connected"); });
  // Started before the server exists, as the daemon may be.
  EXPECT_FALSE(client.start(address(port).c_str(), 0));
  OwnedObjectList q(labelQuery({"Door1"}));

  auto greeting = [] { return eventLine(5); };  // sent the moment a client is accepted
  {
    FakeServer server(port, answerAll, greeting);
    ASSERT_TRUE(server.listening());
    ASSERT_TRUE(rec.waitFor(2));
    OwnedObjectList r = own(client.get(q.get()));
    EXPECT_NE(r, nullptr);
  }
  ASSERT_TRUE(eventually([&] { return !client.isConnected(); }));
  EXPECT_EQ(client.get(q.get()), nullptr);
  // The flag drops just before the log line is written, on the reader thread.
  EXPECT_TRUE(eventually([&] { return log.contains("Lost the connection to the object server"); }));
  {
    FakeServer server(port, answerAll, greeting);
    ASSERT_TRUE(server.listening());
    ASSERT_TRUE(rec.waitFor(4));
    OwnedObjectList r = own(client.get(q.get()));
    EXPECT_NE(r, nullptr);
  }
  // The connected handler runs before each connection's first message.
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{"connected", "3:5/5,", "connected", "3:5/5,"}));
}

TEST(ObjectClient, MalformedAndOverlongLinesAreDroppedWithALogLine) {
  LogCapture log;
  FakeServer server(0, answerAll);
  cObjectClient client;
  Recorder rec;
  client.addListener(&rec);
  ASSERT_TRUE(client.start(address(server.port()).c_str(), 0));
  ASSERT_TRUE(server.waitForAccepts(1));

  const std::string bad[] = {
      "garbage\n",
      "{\"msg\":3}\n",
      "{\"msg\":3,\"objects\":[{\"type\":99}]}\n",
      "{\"msg\":1,\"id\":123456,\"objects\":[]}\n",  // a reply nobody asked for
      std::string("\xFF\x00\x01\n", 4),
      "\n\r\n   \n",  // blank lines are skipped
  };
  for (const std::string& b : bad) ASSERT_TRUE(server.send(b));
  // Over a megabyte with no newline, sent in pieces, then the line's end.
  std::string chunk(256 * 1024, 'x');
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(server.send(chunk));
  ASSERT_TRUE(server.send("still the same line\n" + eventLine(42)));

  ASSERT_TRUE(rec.waitFor(1));
  OwnedObjectList q(labelQuery({"Door1"}));
  OwnedObjectList r = own(client.get(q.get()));  // the connection still works both ways
  EXPECT_NE(r, nullptr);
  EXPECT_EQ(rec.seen(), std::vector<std::string>{"3:5/42,"});
  EXPECT_EQ(log.count("Dropped a message from the object server"), 4u);
  EXPECT_EQ(log.count("Dropped a line of more than 1048576 bytes"), 1u);
  EXPECT_TRUE(client.isConnected());
  for (const std::string& line : log.lines())
    if (line.find("Dropped") != std::string::npos) {
      EXPECT_EQ(line.rfind("cObjectClient", 0), 0u) << line;
    }

  // A long burst of garbage: the first few with their reason, then a count
  // once a sound line ends the burst.
  log.clear();
  std::string garbage;
  for (int i = 0; i < 5000; ++i) garbage += "garbage " + std::to_string(i) + "\n";
  ASSERT_TRUE(server.send(garbage + eventLine(43)));
  ASSERT_TRUE(rec.waitFor(2));
  EXPECT_EQ(log.count("Dropped a message from the object server"), 10u);
  EXPECT_EQ(log.count("4990 more bad lines from the object server were dropped"), 1u);
}

// A hung server must not stall the daemon's writers: the write gives up,
// the connection is dropped and made again.
TEST(ObjectClient, AServerThatStopsReadingIsDroppedAndReconnected) {
  LogCapture log;
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);

  cObjectClient client;
  std::atomic<int> connects{0};
  client.setConnectedHandler([&] { ++connects; });
  ASSERT_TRUE(client.start(address(ntohs(a.sin_port)).c_str(), 0));
  int peer = ::accept(ls, nullptr, nullptr);  // accepted, never read
  ASSERT_GE(peer, 0);

  std::string big(64 * 1024, 'x');
  cObjectDOutput out;
  out.setPortLabel(big.c_str());
  int rc = 0;
  for (int i = 0; i < 4000 && rc == 0; ++i) rc = client.set(&out);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(log.contains("The object server has not read for 3000 ms"));
  // The listen backlog completes the new connection without an accept.
  EXPECT_TRUE(eventually([&] { return connects.load() == 2; }));
  ::close(peer);
  ::close(ls);
}

namespace {

// "PORT=STATUS,..." for the port events of a message; "other" for the rest.
std::string statuses(cObjectList* msg) {
  std::string s;
  for (cObject* o = msg->first(); o != nullptr; o = msg->next()) {
    auto* e = dynamic_cast<cObjectEvent*>(o);
    s += e != nullptr ? std::to_string(e->getPortId()) + "=" + std::to_string(e->getStatus()) : std::string("other");
    s += ",";
  }
  return s;
}

// A listener that is held inside its first call until released.
struct HeldListener : cObjectListener {
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  bool entered = false;
  std::vector<std::string> seen;
  void handleObjectAction(cObjectList* msg) override {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return !held; });
    seen.push_back(statuses(msg));
    cv.notify_all();
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, testsupport::scaled(15s), [&] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    held = false;
    cv.notify_all();
  }
  std::vector<std::string> waitSeen(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, testsupport::scaled(15s), [&] { return seen.size() >= n; });
    return seen;
  }
};

// An answer split as a server splits one that is too long for a line.
std::string answerInParts(const objproto::Message& m) {
  if (m.msgType != cObjectList::MSG_GET) return "";
  OwnedObjectList reply(new cObjectList(cObjectList::MSG_REPLY));
  for (size_t i = 0; i < m.objects->size(); ++i) {
    auto* q = dynamic_cast<cObjectPort*>(m.objects->at(i));
    auto* p = new cObjectPort(cObject::OBJ_PORT_DIN);
    p->setPortLabel(q->getPortLabel());
    p->setPortId(static_cast<int>(i));
    reply->add(p);
  }
  objproto::PackResult packed = objproto::packObjects(*reply, 64 * 1024);
  std::string text;
  for (size_t g = 0; g < packed.groups.size(); ++g)
    text += objproto::encodeLine(cObjectList::MSG_REPLY, true, m.id, g + 1 < packed.groups.size(), packed.groups[g]);
  return text;
}

}  // namespace

// Events of a port that wait for a held listener become one, in the place
// of the first, with the newest status; other messages keep their order.
TEST(ObjectClient, WaitingEventsOfAPortMergeIntoOneWithTheNewestStatus) {
  FakeServer server(0, answerAll);
  cObjectClient client;
  HeldListener held;
  client.addListener(&held);
  ASSERT_TRUE(client.start(address(server.port()).c_str(), 0));
  ASSERT_TRUE(server.waitForAccepts(1));

  ASSERT_TRUE(server.send(eventLine(99)));
  ASSERT_TRUE(held.waitEntered());
  std::string burst;
  const auto S = cObject::OBJ_STATUS_ALARM_SET;
  const auto C = cObject::OBJ_STATUS_ALARM_CLEAR;
  burst += eventLine(1, S) + eventLine(2, S) + eventLine(1, C);
  burst += "{\"msg\":3,\"objects\":[{\"type\":10}]}\n";
  // A chattering port, then a message with two ports: one that waits
  // already (merged away from here) and a new one (stays).
  for (int i = 0; i < 5000; ++i) burst += eventLine(3, i % 2 == 0 ? S : C);
  burst += "{\"msg\":3,\"objects\":[{\"type\":5,\"event\":2,\"serial\":1,\"port\":2,\"object_type\":2,\"status\":2},"
           "{\"type\":5,\"event\":2,\"serial\":1,\"port\":4,\"object_type\":2,\"status\":1}]}\n";
  burst += eventLine(1, S);
  ASSERT_TRUE(server.send(burst));
  // The burst is in once a reply that the server sent after it came.
  OwnedObjectList q(labelQuery({"Door1"}));
  ASSERT_NE(own(client.get(q.get())), nullptr);
  held.release();
  std::vector<std::string> seen = held.waitSeen(6);
  EXPECT_EQ(seen, (std::vector<std::string>{"99=1,", "1=1,", "2=2,", "other,", "3=2,", "4=1,"}));
}

TEST(ObjectClient, WhatFindsNoRoomIsDroppedReportedAndLoggedOncePerBurst) {
  LogCapture log;
  FakeServer server;
  cObjectClient client;
  client.setQueueLimits(3, 1u << 20);
  std::atomic<int> overflows{0};
  client.setOverflowHandler([&] { ++overflows; });
  HeldListener held;
  client.addListener(&held);
  ASSERT_TRUE(client.start(address(server.port()).c_str(), 0));
  ASSERT_TRUE(server.waitForAccepts(1));

  const std::string access = "{\"msg\":3,\"objects\":[{\"type\":10}]}\n";
  for (int burst = 0; burst < 2; ++burst) {
    SCOPED_TRACE(burst);
    ASSERT_TRUE(server.send(eventLine(99)));
    ASSERT_TRUE(held.waitEntered());
    // Three fit; of the ten other messages eight are dropped, but an event
    // of a port that waits already still merges when the queue is full.
    std::string lines = eventLine(7);
    for (int i = 0; i < 10; ++i) lines += access;
    lines += eventLine(7, cObject::OBJ_STATUS_ALARM_CLEAR);
    ASSERT_TRUE(server.send(lines));
    ASSERT_TRUE(eventually([&] { return overflows.load() >= 8 * (burst + 1); }));
    EXPECT_EQ(log.count("Dropping messages from the object server"), static_cast<size_t>(burst + 1));
    held.release();
    std::vector<std::string> seen = held.waitSeen(4 * (burst + 1));
    ASSERT_EQ(seen.size(), static_cast<size_t>(4 * (burst + 1)));
    EXPECT_EQ(seen[4 * burst + 1], "7=2,");
    ASSERT_TRUE(eventually([&] {
      return log.count("8 messages from the object server were dropped in all") == static_cast<size_t>(burst + 1);
    }));
    std::lock_guard<std::mutex> l(held.mu);
    held.held = true;
    held.entered = false;
  }
  EXPECT_EQ(overflows.load(), 16);
}

TEST(ObjectClient, TheQueueIsBoundedInBytesToo) {
  FakeServer server(0, answerAll);
  cObjectClient client;
  client.setQueueLimits(100, 2000);
  std::atomic<int> overflows{0};
  client.setOverflowHandler([&] { ++overflows; });
  HeldListener held;
  client.addListener(&held);
  ASSERT_TRUE(client.start(address(server.port()).c_str(), 0));
  ASSERT_TRUE(server.waitForAccepts(1));
  ASSERT_TRUE(server.send(eventLine(99)));
  ASSERT_TRUE(held.waitEntered());
  std::string many = "{\"msg\":3,\"objects\":[{\"type\":10}";
  for (int i = 0; i < 99; ++i) many += ",{\"type\":10}";
  ASSERT_TRUE(server.send(many + "]}\n" + eventLine(5)));
  OwnedObjectList q(labelQuery({"Door1"}));
  ASSERT_NE(own(client.get(q.get())), nullptr);
  EXPECT_EQ(overflows.load(), 1);
  held.release();
  EXPECT_EQ(held.waitSeen(2), (std::vector<std::string>{"99=1,", "5=1,"}));
}

TEST(ObjectClient, AQueryOverTheLineLimitGoesInPartsAndItsAnswerIsWhole) {
  FakeServer server(0, answerInParts);
  cObjectClient client;
  ASSERT_TRUE(client.start(address(server.port()).c_str(), 0));

  std::vector<std::string> labels;
  for (int i = 0; i < 30000; ++i) {
    std::string l = "L" + std::to_string(i);
    labels.push_back(l + std::string(31 - l.size(), 'x'));
  }
  OwnedObjectList q(labelQuery(labels));
  OwnedObjectList r = own(client.get(q.get()));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(client.lastGetOutcome(), cObjectClient::GET_ANSWERED);
  ASSERT_EQ(r->size(), labels.size());
  for (size_t i = 0; i < labels.size(); i += 997) {
    EXPECT_STREQ(static_cast<cObjectPort*>(r->at(i))->getPortLabel(), labels[i].c_str());
  }
  std::vector<std::string> lines = server.waitForLines(3);
  ASSERT_GE(lines.size(), 3u);
  for (const std::string& l : lines) EXPECT_LE(l.size(), 1048576u);  // a line of 1 MiB at most
}

TEST(ObjectClient, AQueryWithAPartUnansweredOrAnObjectOverTheLimitFails) {
  LogCapture log;
  // Answers the first get only.
  std::atomic<int> gets{0};
  FakeServer server(0, [&](const objproto::Message& m) { return ++gets == 1 ? answerInParts(m) : std::string(); });
  cObjectClient client;
  client.setReplyTimeoutMs(300);
  ASSERT_TRUE(client.start(address(server.port()).c_str(), 0));

  std::vector<std::string> labels(20000, std::string(31, 'y'));
  OwnedObjectList q(labelQuery(labels));
  EXPECT_EQ(client.get(q.get()), nullptr);
  EXPECT_EQ(client.lastGetOutcome(), cObjectClient::GET_UNANSWERED);
  EXPECT_TRUE(log.contains("parts of a query"));

  std::string huge(objproto::kMaxLineBytes, 'z');
  OwnedObjectList big(labelQuery({"Door1", huge}));
  // The first query's later parts may still be on their way (a slow,
  // instrumented build): count once the line has gone quiet.
  size_t before = server.waitForLines(0, 0ms).size();
  for (size_t now; (now = server.waitForLines(before + 1, 1500ms).size()) != before;) before = now;
  EXPECT_EQ(client.get(big.get()), nullptr);
  EXPECT_EQ(client.lastGetOutcome(), cObjectClient::GET_NOT_SENT);
  EXPECT_TRUE(log.contains("over the line limit of 1048576 bytes: the query is not sent"));
  std::vector<std::string> after = server.waitForLines(before + 1, 200ms);
  EXPECT_EQ(after.size(), before) << (after.empty() ? std::string() : after.back().substr(0, 200));

  // Another thread's outcome is its own.
  std::thread([&] { EXPECT_EQ(client.lastGetOutcome(), cObjectClient::GET_UNKNOWN); }).join();
}

// A server that never ends its answer: every line says more follows.  The
// reply is refused at its line bound, or at once at its byte bound, and the
// get fails with GET_REFUSED while the connection stays.
TEST(ObjectClient, AnAnswerThatNeverEndsIsRefusedAtItsLineOrByteBound) {
  struct Case {
    const char* name;
    size_t pendingLimit;
    const char* logged;
  } cases[] = {{"lines", cObjectClient::kDefaultPendingBytes, "has more than 64 lines: the answer is refused"},
               {"bytes", 2000, "bytes that may wait for answers: the answer is refused"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeServer server(0, [](const objproto::Message& m) {
      if (m.msgType != cObjectList::MSG_GET) return std::string();
      OwnedObjectList reply(new cObjectList(cObjectList::MSG_REPLY));
      for (int i = 0; i < 20; ++i) {
        auto* p = new cObjectPort(cObject::OBJ_PORT_DIN);
        p->setPortLabel(("L" + std::to_string(i)).c_str());
        reply->add(p);
      }
      objproto::PackResult packed = objproto::packObjects(*reply);
      std::string text;
      for (int line = 0; line < 100; ++line)
        text += objproto::encodeLine(cObjectList::MSG_REPLY, true, m.id, true, packed.groups[0]);
      return text;
    });
    cObjectClient client;
    client.setReplyTimeoutMs(5000);
    client.setPendingLimit(c.pendingLimit);
    ASSERT_TRUE(client.start(address(server.port()).c_str(), 0));
    OwnedObjectList q(labelQuery({"L0"}));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.get(q.get()), nullptr);
    EXPECT_EQ(client.lastGetOutcome(), cObjectClient::GET_REFUSED);
    // Refused as the bound is crossed, not at the reply time-out: judged
    // against those 5 s, so not stretched.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(log.count(c.logged), 1u);
    EXPECT_TRUE(client.isConnected());
  }
}

namespace {
// A part of an answer that cannot be read (a bad value, a line cut short)
// leaves no whole answer: the get is refused, never answered with the
// ports of the other parts alone.
TEST(ObjectClient, AnAnswerWithAPartThatCannotBeReadIsRefused) {
  const char* const badParts[] = {",\"more\":true,\"objects\":[{\"type\":2,\"label\":\"L1\",\"status\":9}]}\n",
                                  ",\"more\":true,\"objects\":[{\"type\":2,\"lab\n"};
  for (const char* bad : badParts) {
    SCOPED_TRACE(bad);
    LogCapture log;
    FakeServer server(0, [bad](const objproto::Message& m) {
      if (m.msgType != cObjectList::MSG_GET) return std::string();
      auto part = [&m](const char* label, bool more) {
        OwnedObjectList reply(new cObjectList(cObjectList::MSG_REPLY));
        auto* p = new cObjectPort(cObject::OBJ_PORT_DIN);
        p->setPortLabel(label);
        reply->add(p);
        return objproto::encodeLine(cObjectList::MSG_REPLY, true, m.id, more, objproto::packObjects(*reply).groups[0]);
      };
      return part("L0", true) + "{\"msg\":1,\"id\":" + std::to_string(m.id) + bad + part("L2", false);
    });
    cObjectClient client;
    ASSERT_TRUE(client.start(address(server.port()).c_str(), 0));
    OwnedObjectList q(labelQuery({"L0", "L1", "L2"}));
    EXPECT_EQ(client.get(q.get()), nullptr);
    EXPECT_EQ(client.lastGetOutcome(), cObjectClient::GET_REFUSED);
    EXPECT_EQ(log.count("a part could not be read: the answer is refused"), 1u);
    EXPECT_TRUE(client.isConnected());
  }
}

}  // namespace
