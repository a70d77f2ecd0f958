// The real daemon against the object-server simulator, with the sample rule
// file and port table: events switch outputs at once, the daemon follows
// the simulator through a restart, and a server that talks nonsense does
// not bring it down.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "Process.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

std::string sample(const char* name) { return std::string(PELVAD_SOURCE_DIR) + "/etc/" + name; }

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testsupport::freePort();
    listen = "127.0.0.1:" + std::to_string(port);
    std::ifstream in(sample("pelvadriver.xml"), std::ios::binary);
    std::string rules((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string rulesPath = dir.write("rules.xml", rules);
    hardware = dir.write("hardware", "0\n");
    // Debug lines on standard error, so the test can see the daemon's steps.
    conf = dir.write("p.conf", "host=" + listen + "\nioPairFile=" + rulesPath +
                                   "\nlog4cpp.rootCategory=DEBUG, c\n"
                                   "log4cpp.appender.c=ConsoleAppender\n"
                                   "log4cpp.appender.c.target=stderr\n"
                                   "log4cpp.appender.c.layout=BasicLayout\n");
  }

  std::unique_ptr<Process> startSim() {
    auto sim = std::make_unique<Process>(std::vector<std::string>{NAXD_SIM, "--listen", listen, sample("ports.json")});
    EXPECT_FALSE(sim->waitForLine("ready", 10s).empty()) << "naxd-sim did not start";
    return sim;
  }
  std::unique_ptr<Process> startDaemon() {
    return std::make_unique<Process>(std::vector<std::string>{PELVAD, conf},
                                     std::vector<std::string>{"NAX_HARDWARE_FILE=" + hardware});
  }
  // Waits until the daemon has fetched its ports and evaluated them.
  bool waitForFirstPass(Process& d) {
    return !d.waitForLine("Polling Triggers", 15s, true).empty() &&
           !d.waitForLine("Port Siren Already Good", 15s, true).empty();
  }

  TempDir dir;
  int port = 0;
  std::string listen, hardware, conf;
};

TEST_F(Daemon, InputAlarmSwitchesOutputAtOnceAndAgainAfterServerRestart) {
  auto sim = startSim();
  auto daemon = startDaemon();
  ASSERT_TRUE(waitForFirstPass(*daemon));
  EXPECT_GE(daemon->countErr("Not Orvix card... disabling GSM"), 1u);

  // The event path, not the 120 s poll: the set follows within a second or two.
  sim->send("input Door1 set");
  EXPECT_FALSE(sim->waitForLine("set Siren state=1 toggled=4", 2s).empty());
  sim->send("input Door1 clear");
  EXPECT_FALSE(sim->waitForLine("set Siren state=2 toggled=4", 2s).empty());
  // An inverted input: the window opens.
  sim->send("input Window1 clear");
  EXPECT_FALSE(sim->waitForLine("set Siren state=1 toggled=4", 2s).empty());

  // naxd-sim goes away and comes back on the same port with its table at
  // rest: the daemon reconnects, refreshes at once and events work again.
  sim->send("quit");
  ASSERT_TRUE(sim->wait(10s));
  sim = startSim();
  ASSERT_FALSE(daemon->waitForLine("refreshing the ports", 30s, true).empty());
  ASSERT_TRUE(waitForFirstPass(*daemon));
  sim->send("input Door1 set");
  EXPECT_FALSE(sim->waitForLine("set Siren state=1 toggled=4", 2s).empty());
  EXPECT_TRUE(daemon->running());
  sim->send("quit");
}

// Started with its standard descriptors closed, the daemon would take
// descriptor 2 for its connection, and its log lines would reach the object
// server.
TEST_F(Daemon, ClosedStandardDescriptorsKeepTheLogOffTheConnection) {
  auto sim = startSim();
  Process daemon({PELVAD, conf}, {"NAX_HARDWARE_FILE=" + hardware}, {0, 1, 2});
  ASSERT_FALSE(sim->waitForLine("connected", 15s, true).empty());
  // Before or after the first refresh, the door's alarm reaches the siren.
  sim->send("input Door1 set");
  EXPECT_FALSE(sim->waitForLine("set Siren state=1 toggled=4", 15s).empty());
  sim->drain(300ms);
  EXPECT_EQ(sim->countErr("bad line"), 0u);
  EXPECT_EQ(sim->countOut("bad line"), 0u);
  EXPECT_TRUE(daemon.running());
  sim->send("quit");
}

// Accepts one client on `port` and hands its socket out.
class FakeServer {
 public:
  explicit FakeServer(int port) {
    mListen = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    mOk = ::bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(mListen, 4) == 0;
  }
  ~FakeServer() {
    if (mClient >= 0) ::close(mClient);
    if (mListen >= 0) ::close(mListen);
  }
  bool ok() const { return mOk; }
  bool accept(std::chrono::milliseconds timeout) {
    pollfd p{mListen, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    mClient = ::accept(mListen, nullptr, nullptr);
    return mClient >= 0;
  }
  void send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(mClient, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

 private:
  int mListen = -1;
  int mClient = -1;
  bool mOk = false;
};

TEST_F(Daemon, MalformedServerDoesNotBringItDown) {
  auto daemon = startDaemon();
  {
    FakeServer server(port);
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(server.accept(30s));
    server.send("not json at all\n");
    server.send("{\"msg\": 3}\n");
    server.send("{\"msg\": 3, \"objects\": [{\"type\": 99}]}\n");
    server.send("{\"msg\": 3, \"objects\": \"none\"}\n");
    server.send("{\"msg\": 1, \"id\": 999999, \"objects\": [{\"type\": 3, \"label\": 7}]}\n");
    server.send("[1, 2, 3]\n\n\r\n");
    server.send(std::string("\x00\xff\xfe{\"msg\":", 9) + "\n");
    server.send(std::string(2u << 20, 'x') + "\n");  // a line over any sane limit
    server.send("{\"msg\": 3, \"objects\": [{\"type\": 5, \"event\": 2, \"serial\": 1, \"port\": 1, "
                "\"object_type\": 2, \"status\": 1}, {\"type\": 10}]}\n");  // a good one among them
    server.send("{\"msg\": 2, \"objects\": []}\n");
    server.send("{\"msg\": 3, \"objects\": [{\"type\": 5, \"event\": 2, \"serial\": -5, \"port\": 1e99}]}\n");
    // The daemon keeps reading: the good event after all this reaches it.
    ASSERT_FALSE(daemon->waitForLine("Got MSG_EVT:EVENT_PORT", 15s, true).empty());
  }  // the fake server hangs up
  EXPECT_TRUE(daemon->running());

  // The real server takes the port: the daemon connects and works.
  auto sim = startSim();
  ASSERT_TRUE(waitForFirstPass(*daemon));
  sim->send("input Door1 set");
  EXPECT_FALSE(sim->waitForLine("set Siren state=1 toggled=4", 2s).empty());
  EXPECT_TRUE(daemon->running());
  sim->send("quit");
}

}  // namespace
