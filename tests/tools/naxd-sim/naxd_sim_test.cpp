// The real naxd-sim binary on a free loopback port, driven through its
// standard input and spoken to by the real cObjectClient.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ObjectProtocol.h"
#include "Process.h"
#include "TempDir.h"
#include "cObjectClient.h"

using namespace std::chrono_literals;
using objproto::OwnedObjectList;

namespace {

// Window leaves out its status and Lamp its type and state, so the expected replies also pin the
// defaults: Window comes back with status 2, Lamp with type 3 and a state equal to its default, 1.
// Window's serial is the largest 32-bit unsigned value, which a signed 32-bit step on the way
// would spoil.
const char* kTable = R"({
  "inputs": [
    {"label": "Door1", "serial": 1, "port": 1, "type": 2, "status": 2},
    {"label": "Window", "serial": 4294967295, "port": 2, "type": 4}
  ],
  "outputs": [
    {"label": "Siren", "serial": 1, "port": 10, "type": 3, "default": 2, "state": 2},
    {"label": "Lamp", "serial": 2, "port": 11, "default": 1}
  ]
})";

// Records each server message as the canonical encoding of its objects.
class Recorder : public cObjectListener {
 public:
  // The text is the message type, a space and the re-encoded line without an id, so a test can
  // compare a whole message with one string, as eventOf() builds it.
  void handleObjectAction(cObjectList* msg) override {
    std::lock_guard<std::mutex> l(mMu);
    mMsgs.push_back(std::to_string(msg->getMsgType()) + " " +
                    objproto::encodeMessage(msg->getMsgType(), false, 0, *msg));
    mCv.notify_all();
  }
  // Called from the handler that connect() installs. It counts connections and never goes back, so
  // a reconnect shows as a count of 2.
  void connected() {
    std::lock_guard<std::mutex> l(mMu);
    ++mConnects;
    mCv.notify_all();
  }
  // True once at least n messages have come since the recorder was made, not since the last call:
  // after waiting for 1, the next message is waited for with 2. False when the scaled time runs
  // out.
  bool waitForMessages(size_t n) {
    std::unique_lock<std::mutex> l(mMu);
    return mCv.wait_for(l, testsupport::scaled(10s), [&] { return mMsgs.size() >= n; });
  }
  bool waitForConnects(int n) {
    std::unique_lock<std::mutex> l(mMu);
    return mCv.wait_for(l, testsupport::scaled(15s), [&] { return mConnects >= n; });
  }
  // Returns a copy made under the lock, so the caller can index it while further messages are
  // being recorded.
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> l(mMu);
    return mMsgs;
  }

 private:
  std::mutex mMu;
  std::condition_variable mCv;
  std::vector<std::string> mMsgs;
  int mConnects = 0;
};

// Gives the string Recorder stores for one port event. The leading "3 " is the number of MSG_EVT
// written out, and must stay in step with the prefix made in handleObjectAction().
std::string eventOf(uint32_t serial, int port, int type, cObject::eObjectStatus status) {
  cObjectEvent ev;
  ev.setEventType(cObjectEvent::EVENT_PORT);
  ev.setDeviceSerial(serial);
  ev.setPortId(port);
  ev.setObjectType(type);
  ev.setStatus(status);
  cObjectList l(cObjectList::MSG_EVT);
  l.add(&ev);
  return "3 " + objproto::encodeMessage(cObjectList::MSG_EVT, false, 0, l);
}

// Builds a get with the port objects first and the output objects after them, each carrying just
// its label. The caller owns the list; both callers hand it to an OwnedObjectList at once.
cObjectList* query(const std::vector<std::string>& ports, const std::vector<std::string>& outputs) {
  auto* q = new cObjectList(cObjectList::MSG_GET);
  for (auto& l : ports) {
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

// "LABEL:KIND:SERIAL:PORT:TYPE:STATUS[:DEFAULT:STATE]" for each object.
std::vector<std::string> summary(cObjectList* reply) {
  std::vector<std::string> out;
  // A null reply gives an empty result, the same as a reply without objects; ask() tells the two
  // apart with its own check for null.
  for (size_t i = 0; reply != nullptr && i < reply->size(); ++i) {
    auto* p = dynamic_cast<cObjectPort*>(reply->at(i));
    // A foreign object still takes up a place in the result, so it shows as a mismatch instead of
    // vanishing from the comparison.
    if (p == nullptr) {
      out.push_back("not a port");
      continue;
    }
    // A std::string must not be built from a null pointer, so a missing label gets a text of its
    // own.
    std::string s = std::string(p->getPortLabel() ? p->getPortLabel() : "(none)") + ":" +
                    std::to_string(p->getType()) + ":" + std::to_string(p->getDeviceSerial()) + ":" +
                    std::to_string(p->getPortId()) + ":" + std::to_string(p->getPortType()) + ":" +
                    std::to_string(p->getPortStatus());
    // Outputs are ports as well, so the two extra fields follow the common ones. Lamp gives
    // "Lamp:3:2:11:3:2:1:1": kind 3, serial 2, port 11, type 3, status 2, default 1, state 1.
    if (auto* o = dynamic_cast<cObjectDOutput*>(p))
      s += ":" + std::to_string(o->getDefaultState()) + ":" + std::to_string(o->getOutputState());
    out.push_back(s);
  }
  return out;
}

// Gives each test its own simulator process, port and table file, so a set or an input command in
// one test cannot change what another sees.
class NaxdSim : public ::testing::Test {
 protected:
  void SetUp() override {
    mPort = testsupport::freePort();
    mAddress = "127.0.0.1:" + std::to_string(mPort);
    mTablePath = mDir.write("ports.json", kTable);
    mSim.reset(new testsupport::Process({NAXD_SIM, "--listen", mAddress, mTablePath}));
    // Clients may connect only after this line. A fatal failure here makes gtest skip the test
    // body, so no test runs against a simulator that did not come up.
    ASSERT_EQ(mSim->waitForLine("ready"), "ready");
  }

  // A client with a recorder, connected to the simulator.
  struct Peer {
    // Declared before the client so that it is destroyed after it: the client holds a pointer to
    // the recorder as its listener and another in its connected handler.
    Recorder rec;
    cObjectClient client;
  };
  // Listener and handler are set before start(), so the first connection is counted too. The Peer
  // lives on the heap because both keep the address of its recorder, which must not move when the
  // Peer is returned.
  std::unique_ptr<Peer> connect() {
    std::unique_ptr<Peer> p(new Peer());
    p->client.addListener(&p->rec);
    Recorder* rec = &p->rec;
    p->client.setConnectedHandler([rec] { rec->connected(); });
    p->client.setReplyTimeoutMs(10000);
    // EXPECT and not ASSERT, because gtest's fatal checks can only be used in functions that
    // return void. A failed start is recorded and the test goes on.
    EXPECT_TRUE(p->client.start(mAddress.c_str(), 60000));
    return p;
  }

  // Sends one get and returns the summary of its reply. A null reply is recorded as a failure here
  // and then yields an empty list, so a test that expects an empty list still fails if no reply
  // came.
  std::vector<std::string> ask(cObjectClient& c, const std::vector<std::string>& ports,
                               const std::vector<std::string>& outputs) {
    OwnedObjectList q(query(ports, outputs));
    OwnedObjectList r(c.get(q.get()));
    EXPECT_NE(r, nullptr);
    if (r) {
      EXPECT_EQ(r->getMsgType(), cObjectList::MSG_REPLY);
    }
    return summary(r.get());
  }

  // Members are destroyed in reverse order, so mSim goes first and the directory holding its table
  // goes last.
  TempDir mDir;
  int mPort = 0;
  std::string mAddress;
  std::string mTablePath;
  std::unique_ptr<testsupport::Process> mSim;
};

TEST_F(NaxdSim, AnswersEachAskedLabelFromItsTable) {
  auto peer = connect();
  // Port queries (the daemon's input side) find inputs, and outputs too;
  // unknown labels are left out.
  EXPECT_EQ(ask(peer->client, {"Door1", "Nope", "Window", "Lamp"}, {}),
            (std::vector<std::string>{"Door1:2:1:1:2:2", "Window:4:4294967295:2:4:2", "Lamp:3:2:11:3:2:1:1"}));
  // Output queries find outputs only: an input there would end the asker's
  // intake of the reply.
  EXPECT_EQ(ask(peer->client, {}, {"Siren", "Door1", "Lamp"}),
            (std::vector<std::string>{"Siren:3:1:10:3:2:2:2", "Lamp:3:2:11:3:2:1:1"}));
  // A get that matches nothing is still answered, with an empty reply.
  EXPECT_EQ(ask(peer->client, {"Nope"}, {}), std::vector<std::string>{});
}

TEST_F(NaxdSim, PrintsAndAppliesEachSet) {
  auto peer = connect();
  cObjectDOutput out;
  out.setPortLabel("Siren");
  out.setOutputState(cObject::OBJ_IO_STATE_SET);
  out.setPortToggled(cObjectPort::PORT_TOGGLED_IODRIVER);
  ASSERT_EQ(peer->client.set(&out), 0);
  EXPECT_EQ(mSim->waitForLine("set "), "set Siren state=1 toggled=4");
  // Only the state, the last field, has changed, from 2 to 1; the default before it stays 2.
  // Having waited for the printed line, the test knows the set was handled before it asks.
  EXPECT_EQ(ask(peer->client, {}, {"Siren"}), std::vector<std::string>{"Siren:3:1:10:3:2:2:1"});

  mSim->send("show");
  EXPECT_EQ(mSim->waitForLine("output Siren"), "output Siren serial=1 port=10 type=3 default=2 state=1 toggled=4");

  // A set of an output it does not have is still printed, and noted.
  out.setPortLabel("Ghost");
  // The object is used again with just a new label, so state 1 and toggled 4 are expected once
  // more.
  ASSERT_EQ(peer->client.set(&out), 0);
  EXPECT_EQ(mSim->waitForLine("set "), "set Ghost state=1 toggled=4");
  EXPECT_NE(mSim->waitForLine("set of unknown output Ghost", 5s, true), "");
}

TEST_F(NaxdSim, InputCommandsChangeTheInputAndReachEveryClientAsAnEvent) {
  auto a = connect();
  auto b = connect();
  mSim->send("input Door1 set");
  for (Peer* p : {a.get(), b.get()}) {
    ASSERT_TRUE(p->rec.waitForMessages(1));
    // Door1 has serial 1, port 1 and type 2 in the table; the event must carry these along with
    // the new status.
    EXPECT_EQ(p->rec.messages()[0], eventOf(1, 1, 2, cObject::OBJ_STATUS_ALARM_SET));
  }
  // The command changes the table as well as sending the event: the status is now 1 where the
  // table file had 2.
  EXPECT_EQ(ask(a->client, {"Door1"}, {}), std::vector<std::string>{"Door1:2:1:1:2:1"});

  // Extra blanks between and after the words must not matter.
  mSim->send("input   Window   clear  ");
  for (Peer* p : {a.get(), b.get()}) {
    // The recorder's count runs on, so this event is the second message, at index 1.
    ASSERT_TRUE(p->rec.waitForMessages(2));
    EXPECT_EQ(p->rec.messages()[1], eventOf(4294967295u, 2, 4, cObject::OBJ_STATUS_ALARM_CLEAR));
  }

  mSim->send("input Nope set");
  EXPECT_NE(mSim->waitForLine("no input named Nope", 5s, true), "");
  mSim->send("input Door1 maybe");
  EXPECT_NE(mSim->waitForLine("usage: input LABEL set|clear", 5s, true), "");
  mSim->send("show");
  EXPECT_EQ(mSim->waitForLine("input Door1"), "input Door1 serial=1 port=1 type=2 status=1");
  EXPECT_EQ(a->rec.messages().size(), 2u);  // the refused commands sent nothing
}

TEST_F(NaxdSim, SurvivesClientsThatSendGarbage) {
  auto peer = connect();
  {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(mPort));
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Each line is refused for a reason of its own: no JSON, a get without an id, a get for an
    // object that is not a port, a set of something that is no output, and a message type the
    // simulator does not take from clients.
    std::string junk = "garbage\n{\"msg\":0,\"objects\":[]}\n{\"msg\":0,\"id\":1,\"objects\":[{\"type\":10}]}\n"
                       "{\"msg\":2,\"objects\":[{\"type\":2,\"label\":\"Door1\"}]}\n{\"msg\":3,\"objects\":[]}\n";
    // Ten bytes over the longest line allowed, so the limit on length is what rejects it, before
    // its content counts.
    junk += std::string(objproto::kMaxLineBytes + 10, '[') + "\n";
    // The length is given because the text holds a zero byte; without it the string would end
    // there and lose its newline.
    junk += std::string("\xFF\xFE\x00\n", 4);
    ASSERT_EQ(::send(s, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
    ::shutdown(s, SHUT_WR);
    char buf[4096];
    // The sending side is already shut, so the loop throws away what comes back until the
    // simulator closes its end too.
    while (::recv(s, buf, sizeof buf, 0) > 0) {
    }
    ::close(s);
  }
  // The counts below are exact, so they are taken only after the simulator has finished with this
  // client.
  EXPECT_NE(mSim->waitForLine("disconnected", 10s, true), "");
  EXPECT_TRUE(mSim->running());
  // The seven junk lines are all accounted for: three bad ones here, then one for each of the next
  // four checks.
  EXPECT_EQ(mSim->countErr("dropped a bad line"), 3u);  // garbage, get without id, the bytes
  EXPECT_EQ(mSim->countErr("dropped a line of more than"), 1u);
  EXPECT_EQ(mSim->countErr("is not a port"), 1u);
  EXPECT_EQ(mSim->countErr("not a labelled output"), 1u);
  EXPECT_EQ(mSim->countErr("message of type 3 ignored"), 1u);
  EXPECT_EQ(mSim->countOut("set "), 0u);
  // The client that was connected all along is still served, and Door1 is as the table had it.
  EXPECT_EQ(ask(peer->client, {"Door1"}, {}), std::vector<std::string>{"Door1:2:1:1:2:2"});
}

TEST_F(NaxdSim, SendsRawLinesAndDropsClientsOnCommand) {
  auto peer = connect();
  // Without this wait the commands could run before the client is there to receive the lines.
  ASSERT_TRUE(peer->rec.waitForConnects(1));
  mSim->send("send this is not JSON");
  mSim->send("send {\"msg\":3,\"objects\":[{\"type\":10}]}");
  ASSERT_TRUE(peer->rec.waitForMessages(1));
  // The first message recorded is the one from the second command: the client passed over the line
  // that is not JSON and kept reading.
  EXPECT_EQ(peer->rec.messages()[0], "3 {\"msg\":3,\"objects\":[{\"type\":10}]}\n");

  mSim->send("drop");
  ASSERT_TRUE(peer->rec.waitForConnects(2));  // the client comes back by itself
  EXPECT_EQ(ask(peer->client, {"Door1"}, {}), std::vector<std::string>{"Door1:2:1:1:2:2"});
}

TEST_F(NaxdSim, EndOfInputDoesNotEndItButQuitAndSignalsDo) {
  mSim->closeInput();
  EXPECT_NE(mSim->waitForLine("standard input closed", 5s, true), "");
  auto peer = connect();
  EXPECT_EQ(ask(peer->client, {"Door1"}, {}).size(), 1u);
  mSim->kill(SIGTERM);
  ASSERT_TRUE(mSim->wait(10s));
  // WIFEXITED is true only for a process that exited by itself, so SIGTERM must be caught and
  // turned into a normal exit with status 0.
  EXPECT_TRUE(WIFEXITED(mSim->exitStatus()));
  EXPECT_EQ(WEXITSTATUS(mSim->exitStatus()), 0);

  testsupport::Process again({NAXD_SIM, "--listen", mAddress, mTablePath});
  ASSERT_EQ(again.waitForLine("ready"), "ready");  // takes the same port back at once
  again.send("quit");
  ASSERT_TRUE(again.wait(10s));
  EXPECT_TRUE(WIFEXITED(again.exitStatus()));
  EXPECT_EQ(WEXITSTATUS(again.exitStatus()), 0);
}

TEST(NaxdSimStart, RefusesATableItCannotReadNamingTheFileAndTheFault) {
  TempDir dir;
  struct Case {
    const char* text;  // NULL: no such file
    // A piece of the expected message; the test looks for it, and for the path, in the one line
    // about the port table.
    const char* fault;
  };
  const Case cases[] = {
      {nullptr, "cannot open: No such file or directory"},
      {"", "not JSON"},
      {"{\"inputs\": [", "not JSON"},
      {"[]", "must be a JSON object"},
      {"{\"inputs\": {}}", "\"inputs\" must be an array"},
      {"{\"input\": []}", "unknown key \"input\""},
      {"{\"inputs\": [7]}", "inputs[0] must be an object"},
      {"{\"inputs\": [{\"serial\": 1, \"port\": 1}]}", "inputs[0]: \"label\" is missing"},
      {"{\"inputs\": [{\"label\": \"\", \"serial\": 1, \"port\": 1}]}", "non-empty string"},
      {"{\"inputs\": [{\"label\": \"A\", \"port\": 1}]}", "inputs[0]: \"serial\" is missing"},
      {"{\"inputs\": [{\"label\": \"A\", \"serial\": -1, \"port\": 1}]}", "\"serial\" must be an integer from 0"},
      {"{\"inputs\": [{\"label\": \"A\", \"serial\": 1, \"port\": 1, \"stat\": 2}]}", "unknown key \"stat\""},
      {"{\"inputs\": [{\"label\": \"A\", \"serial\": 1, \"port\": 1, \"status\": 9}]}", "\"status\" must be"},
      {"{\"outputs\": [{\"label\": \"S\", \"serial\": 1, \"port\": 1, \"state\": 7}]}", "outputs[0]: \"state\""},
      {"{\"outputs\": [{\"label\": \"S\", \"serial\": 1, \"port\": \"10\"}]}", "outputs[0]: \"port\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir.path() + "/table" + std::to_string(n++) + ".json";
    // write() takes a name within the directory, so the directory and the slash are cut off:
    // "DIR/table1.json" becomes "table1.json". For the null text nothing is written and the path
    // names no file.
    if (c.text != nullptr) dir.write(path.substr(dir.path().size() + 1), c.text);
    SCOPED_TRACE(path);
    testsupport::Process sim({NAXD_SIM, "--listen", "127.0.0.1:" + std::to_string(testsupport::freePort()), path});
    ASSERT_TRUE(sim.wait(10s));
    EXPECT_TRUE(WIFEXITED(sim.exitStatus()));
    EXPECT_EQ(WEXITSTATUS(sim.exitStatus()), 1);
    std::string line = sim.waitForLine("port table", 2s, true);
    EXPECT_NE(line.find(path), std::string::npos) << line;
    EXPECT_NE(line.find(c.fault), std::string::npos) << line;
    // The table is checked before the simulator reports itself ready, so a bad one must never get
    // that far.
    EXPECT_EQ(sim.countOut("ready"), 0u);
  }
}

TEST(NaxdSimStart, RefusesABadCommandLineOrAddress) {
  TempDir dir;
  std::string table = dir.write("ports.json", kTable);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  // Status 2 stands for a wrong command line, 1 for an address that cannot be listened on. The
  // last two cases also cover both spellings, "--listen ADDR" and "--listen=ADDR".
  const Case cases[] = {
      {{}, 2, "usage: naxd-sim"},
      {{"--frobnicate", table}, 2, "unknown option --frobnicate"},
      {{table, table}, 2, "more than one port table"},
      {{"--listen", "127.0.0.1:0", table}, 1, "cannot listen on 127.0.0.1:0"},
      {{"--listen=127.0.0.1:http", table}, 1, "cannot listen on 127.0.0.1:http"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{NAXD_SIM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::Process sim(argv);
    ASSERT_TRUE(sim.wait(10s));
    EXPECT_EQ(WEXITSTATUS(sim.exitStatus()), c.status) << c.text;
    EXPECT_NE(sim.waitForLine(c.text, 2s, true), "") << c.text;
  }
}

}  // namespace

namespace {

// A bare connection to the simulator that reads its lines as they come.
class RawPeer {
 public:
  explicit RawPeer(int port) {
    mFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // A constructor has no return value, so the outcome is kept for ok(), which the test checks
    // before going on.
    mOk = ::connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawPeer() { ::close(mFd); }
  bool ok() const { return mOk; }
  // The result is dropped on purpose, and the "!" keeps the compiler from warning about it; a
  // failed send shows up as lines that never come. MSG_NOSIGNAL turns a closed connection into an
  // error instead of a SIGPIPE that would end the test program.
  void send(const std::string& text) { (void)!::send(mFd, text.data(), text.size(), MSG_NOSIGNAL); }
  // Reads until `n` lines came in all or `timeout` passed.
  std::vector<std::string> lines(size_t n, std::chrono::milliseconds timeout = 20s) {
    // One deadline for the whole call: each poll gets only the time left, so a slow trickle of
    // data cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (mLines.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{mFd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[65536];
      ssize_t got = ::recv(mFd, buf, sizeof buf, 0);
      if (got <= 0) break;
      mReader.feed(buf, static_cast<size_t>(got), [&](const std::string& l) { mLines.push_back(l); }, [] {});
    }
    return mLines;
  }

 private:
  int mFd = -1;
  bool mOk = false;
  // Kept between reads, so that a line cut off at the end of one recv can be completed by the
  // next.
  objproto::LineReader mReader;
  std::vector<std::string> mLines;
};

}  // namespace

// A burst is one event message per event, alternating, the last as asked;
// delayed replies come late, after the events sent meanwhile.  A delayed
// reply holds the ports as they were when the get came, as a slow server's
// stale answer does.
TEST_F(NaxdSim, BurstsAlternateToTheStatusAskedAndDelayedRepliesComeLate) {
  RawPeer peer(mPort);
  ASSERT_TRUE(peer.ok());
  ASSERT_NE(mSim->waitForLine("client 1 connected", 10s, true), "");
  mSim->send("delay 400");
  // The delay must be in force before the get is sent, or the reply could come at once.
  ASSERT_NE(mSim->waitForLine("replies go 400 ms late", 10s, true), "");
  // Taken before the get goes out, so the time measured can only be longer than the simulator's
  // own delay, never shorter.
  auto asked = std::chrono::steady_clock::now();
  peer.send("{\"msg\":0,\"id\":5,\"objects\":[{\"type\":1,\"label\":\"Door1\"}]}\n");
  mSim->send("burst Door1 1001 set");
  // 1001 events and one reply.
  std::vector<std::string> got = peer.lines(1002);
  ASSERT_EQ(got.size(), 1002u);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 400ms);
  for (size_t i = 0; i < 1001; ++i) {
    objproto::DecodeResult r = objproto::decodeMessage(got[i]);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.message.objects->size(), 1u);
    auto* ev = dynamic_cast<cObjectEvent*>(r.message.objects->at(0));
    ASSERT_NE(ev, nullptr);
    // The statuses alternate and the last, at index 1000, must be the one asked for. As 1000 is
    // even, each even index is a set and each odd one a clear.
    EXPECT_EQ(ev->getStatus(), i % 2 == 0 ? cObject::OBJ_STATUS_ALARM_SET : cObject::OBJ_STATUS_ALARM_CLEAR) << i;
  }
  // The reply (made when the get came, sent late) comes after the events.
  EXPECT_NE(got[1001].find("\"id\":5"), std::string::npos);

  for (const char* bad : {"burst Door1 0 set", "burst Door1 2 maybe", "burst Door1", "delay -1", "delay x"}) {
    mSim->send(bad);
    EXPECT_NE(mSim->waitForLine("usage:", 5s, true), "") << bad;
  }
  // The command is well formed but the label is unknown, so it gets the message about the name and
  // not the usage line.
  mSim->send("burst Nope 3 set");
  EXPECT_NE(mSim->waitForLine("no input named Nope", 5s, true), "");
}

// A site whose answer does not fit one line: the client's query goes in
// parts, and so does each answer; every port comes back, in query order.
TEST(NaxdSimLarge, AnswersASiteOfTwentyThousandPortsInParts) {
  TempDir dir;
  std::string table = "{\"inputs\":[";
  std::vector<std::string> labels;
  // The port number equals the index, so a returned object can be checked against its place in the
  // query.
  for (int i = 0; i < 20000; ++i) {
    std::string l = "Input-with-a-long-label-" + std::to_string(i);
    labels.push_back(l);
    table += (i > 0 ? "," : "") + std::string("{\"label\":\"") + l + "\",\"serial\":7,\"port\":" + std::to_string(i) +
             "}";
  }
  table += "]}";
  const int port = testsupport::freePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  testsupport::Process sim({NAXD_SIM, "--listen", address, dir.write("big.json", table)});
  ASSERT_EQ(sim.waitForLine("ready"), "ready");
  cObjectClient client;
  ASSERT_TRUE(client.start(address.c_str(), 60000));
  OwnedObjectList q(query(labels, {}));
  OwnedObjectList r(client.get(q.get()));
  ASSERT_NE(r, nullptr);
  // The client joins the parts into one list, so the caller sees a single reply of 20000 ports.
  ASSERT_EQ(r->size(), labels.size());
  // Checks eleven ports, 0, 1999 and so on up to 19990. A part lost or out of order would shift
  // the labels and port numbers after it.
  for (size_t i = 0; i < labels.size(); i += 1999) {
    auto* p = dynamic_cast<cObjectPort*>(r->at(i));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getPortLabel(), labels[i]);
    EXPECT_EQ(p->getPortId(), static_cast<int>(i));
  }
  // Shows that the answer really was split, and that the test did not pass with a single line.
  EXPECT_NE(sim.waitForLine("parts", 5s, true), "");
}
