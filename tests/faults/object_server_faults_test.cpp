// The object server misbehaves: absent at start, gone or hanging in the
// middle of a refresh or of an event pass, sending malformed and huge
// lines, answering with objects of the wrong kind.  The daemon reconnects,
// neither crashes nor locks up, and its rules work again once a sound
// server is back.
#include "Scene.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace faults {
namespace {

using namespace testsupport;

// The sample port table as a server answers its two queries.
const char* kInputs =
    "{\"type\":2,\"label\":\"Door1\",\"serial\":1,\"port\":1,\"port_type\":2,\"status\":2,\"toggled\":0},"
    "{\"type\":2,\"label\":\"Window1\",\"serial\":1,\"port\":2,\"port_type\":2,\"status\":1,\"toggled\":0},"
    "{\"type\":2,\"label\":\"Smoke1\",\"serial\":1,\"port\":3,\"port_type\":2,\"status\":2,\"toggled\":0},"
    "{\"type\":2,\"label\":\"Smoke2\",\"serial\":1,\"port\":4,\"port_type\":2,\"status\":2,\"toggled\":0}";
const char* kOutputs =
    "{\"type\":3,\"label\":\"Siren\",\"serial\":1,\"port\":10,\"port_type\":3,\"status\":2,\"toggled\":0,"
    "\"state\":2,\"default\":2},"
    "{\"type\":3,\"label\":\"PumpRelay\",\"serial\":1,\"port\":11,\"port_type\":3,\"status\":2,\"toggled\":0,"
    "\"state\":2,\"default\":2}";
const char* kDoor1Set = "{\"msg\":3,\"objects\":[{\"type\":5,\"event\":2,\"serial\":1,\"port\":1,\"object_type\":2,\"status\":1}]}\n";
const char* kDoor1Clear = "{\"msg\":3,\"objects\":[{\"type\":5,\"event\":2,\"serial\":1,\"port\":1,\"object_type\":2,\"status\":2}]}\n";

std::string reply(long long id, const std::string& objects) {
  return "{\"msg\":1,\"id\":" + std::to_string(id) + ",\"objects\":[" + objects + "]}\n";
}
bool isOutputQuery(const std::string& get) { return get.find("\"type\":3") != std::string::npos; }

class ServerFault : public Scene {
 protected:
  void SetUp() override {
    Scene::SetUp();
    orvix(false);  // the modem plays no part here
  }
  // The next line from the daemon that `wanted` accepts (others on the way
  // are skipped), or "" when none comes within `timeout`: the daemon's other
  // lines, such as the gets of a retried refresh, never keep a wait going.
  template <class Pred>
  std::string nextLine(FakeServer& s, Pred wanted, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    for (;;) {
      std::string l = s.readLineUntil(deadline);
      if (l.empty() || wanted(l)) return l;
    }
  }
  std::string nextGet(FakeServer& s) {
    return nextLine(s, [](const std::string& l) { return FakeServer::field(l, "msg") == 0; });
  }
  // Answers one refresh (two gets) as the sample table.
  bool serveRefresh(FakeServer& s) {
    for (int i = 0; i < 2; ++i) {
      std::string get = nextGet(s);
      if (get.empty()) return false;
      s.send(reply(FakeServer::field(get, "id"), isOutputQuery(get) ? kOutputs : kInputs));
    }
    return true;
  }
  std::string sirenSet(FakeServer& s) {
    return nextLine(s, [](const std::string& l) {
      return FakeServer::field(l, "msg") == 2 && l.find("\"label\":\"Siren\"") != std::string::npos;
    });
  }
  // The sample table with Door1 in alarm: the state a restarted server
  // reports when the door opened while it was away.
  std::string doorOpenTable() {
    std::string t = readFile(ports);
    size_t p = t.find("\"Door1\",   \"serial\": 1, \"port\": 1, \"type\": 2, \"status\": 2");
    EXPECT_NE(p, std::string::npos);
    if (p != std::string::npos) t[t.find("\"status\": 2", p) + 10] = '1';
    return dir.write("door-open.json", t);
  }
};

TEST_F(ServerFault, AbsentAtStartIsWaitedFor) {
  startDaemon();
  ASSERT_FALSE(daemon->waitForLine("Cannot connect to the object server", 20s, true).empty());
  // Several attempts fail while it stays away.
  EXPECT_TRUE(daemon->waitCount("Cannot connect to the object server", 3, 20s, true));
  EXPECT_TRUE(daemon->running());
  startSim();
  ASSERT_TRUE(firstPass());
  rulesServe(*sim);
}

// The server goes away after `answered` of the two gets of a refresh.
class GoneDuringRefresh : public ServerFault, public ::testing::WithParamInterface<int> {};

TEST_P(GoneDuringRefresh, ReconnectsAndRefreshesAtOnce) {
  startDaemon();
  {
    FakeServer fake(port);
    ASSERT_TRUE(fake.ok());
    ASSERT_TRUE(fake.accept(30s));
    for (int i = 0; i < GetParam(); ++i) {
      std::string get = nextGet(fake);
      ASSERT_FALSE(get.empty());
      fake.send(reply(FakeServer::field(get, "id"), isOutputQuery(get) ? kOutputs : kInputs));
    }
    ASSERT_FALSE(nextGet(fake).empty());
  }  // gone, with a get unanswered
  ASSERT_FALSE(daemon->waitForLine("Lost the connection to the object server", 20s, true).empty());
  startSim(doorOpenTable());
  // The refresh right after the reconnection finds the door open.
  EXPECT_FALSE(sim->waitForLine("set Siren state=1", 30s).empty());
  sim->send("input Door1 clear");
  EXPECT_FALSE(sim->waitForLine("set Siren state=2", 10s).empty());
  rulesServe(*sim);
  EXPECT_TRUE(daemon->running());
}
INSTANTIATE_TEST_SUITE_P(Gets, GoneDuringRefresh, ::testing::Values(0, 1));

TEST_F(ServerFault, HangingDuringRefreshThenAnsweringAgain) {
  daemonEnv.push_back("PELVAD_TEST_REPLY_DEADLINE_MS=3000");  // not the product's 20 s
  startDaemon();
  FakeServer fake(port);
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE(fake.accept(30s));
  // Both gets of the first refresh go unanswered until they time out.
  std::string first = nextGet(fake);
  ASSERT_FALSE(first.empty());
  std::string second = nextGet(fake);
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(daemon->waitCount("No reply from the object server", 2, 20s, true));
  // The server wakes up: its late answers are dropped, and from now on it
  // answers at once.
  fake.send(reply(FakeServer::field(first, "id"), kInputs));
  fake.send(reply(FakeServer::field(second, "id"), kOutputs));
  // The daemon does not wait for its 120 s turn to fetch its ports again.
  ASSERT_TRUE(serveRefresh(fake)) << "no refresh after the failed one";
  fake.send(kDoor1Set);
  std::string l = sirenSet(fake);
  EXPECT_NE(l.find("\"state\":1"), std::string::npos) << "the event did not switch the siren: " << l;
  EXPECT_TRUE(daemon->running());
}

TEST_F(ServerFault, GoneInTheMiddleOfAnEventPass) {
  startSim();
  startDaemon();
  ASSERT_TRUE(firstPass());
  // A burst of events, and the server quits right behind them.
  for (int i = 0; i < 200; ++i) sim->send(i % 2 == 0 ? "input Door1 set" : "input Door1 clear");
  sim->send("input Door1 set");
  quitSim();
  ASSERT_FALSE(daemon->waitForLine("Lost the connection to the object server", 20s, true).empty());
  EXPECT_TRUE(daemon->running());

  // Back with the door open: the refresh after the reconnection drives the
  // siren without any event.
  startSim(doorOpenTable());
  EXPECT_FALSE(sim->waitForLine("set Siren state=1", 30s).empty());
  sim->send("input Door1 clear");
  EXPECT_FALSE(sim->waitForLine("set Siren state=2", 10s).empty());
  rulesServe(*sim);
}

TEST_F(ServerFault, MalformedAndHugeLinesOnAWorkingConnection) {
  startDaemon();
  FakeServer fake(port);
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE(fake.accept(30s));
  ASSERT_TRUE(serveRefresh(fake));
  ASSERT_TRUE(firstPass());

  std::string manyEvents = "{\"msg\":3,\"objects\":[";
  for (int i = 0; i < 100000; ++i)
    manyEvents += std::string(i ? "," : "") + "{\"type\":5,\"event\":2,\"serial\":7,\"port\":" + std::to_string(i) +
                  ",\"object_type\":2,\"status\":1}";
  manyEvents += "]}\n";
  std::string nearLimit = "{\"msg\":3,\"pad\":\"" + std::string((1u << 20) - 64, 'p') + "\",\"objects\":[]}\n";
  std::string deep = "{\"msg\":3,\"objects\":[" + std::string(10000, '[') + std::string(10000, ']') + "]}\n";
  const std::vector<std::string> bad = {
      "not json at all\n",
      "{\"msg\": 3}\n",
      "{\"msg\": 3, \"objects\": [{\"type\": 99}]}\n",
      "{\"msg\": 3, \"objects\": \"none\"}\n",
      "{\"msg\": 1, \"id\": 999999, \"objects\": [{\"type\": 3, \"label\": 7}]}\n",
      "[1, 2, 3]\n\n\r\n",
      std::string("\x00\xff\xfe{\"msg\":", 9) + "\n",
      std::string(2u << 20, 'x') + "\n",  // no JSON, over the line limit
      // A sound event among objects of another kind.
      "{\"msg\": 3, \"objects\": [{\"type\": 5, \"event\": 2, \"serial\": 1, \"port\": 1, "
      "\"object_type\": 2, \"status\": 1}, {\"type\": 10}]}\n",
      "{\"msg\": 2, \"objects\": []}\n",
      "{\"msg\": 3, \"objects\": [{\"type\": 5, \"event\": 2, \"serial\": -5, \"port\": 1e99}]}\n",
      manyEvents,                                   // over the line limit: dropped whole
      nearLimit,                                    // under it: read, nothing in it
      deep,                                         // nested far too deep
      std::string(3u << 20, '{') + "\n",            // a huge line that never closes
      "{\"msg\":1,\"id\":424242,\"objects\":[]}\n",  // a reply nobody asked for
      "{\"msg\":3,\"objects\":[{\"type\":5,\"event\":2,\"serial\":1,\"port\":1,\"object_type\":2,\"status\":0}]}\n",
      "{\"msg\":3,\"objects\":[{\"type\":5,\"event\":2,\"serial\":1,\"port\":1,\"object_type\":2,\"status\":255}]}\n",
      "{\"msg\":3,\"objects\":[{\"type\":5,\"event\":2,\"serial\":1,\"port\":1,\"object_type\":2,\"status\":-1}]}\n",
      "{\"msg\":3,\"objects\":[{\"type\":5,\"event\":2,\"serial\":4294967296,\"port\":1}]}\n",
      "{\"msg\":3,\"objects\":[{\"type\":2,\"label\":\"" + std::string(5000, 'L') + "\",\"serial\":1,\"port\":1}]}\n",
      "{\"msg\":3,\"objects\":[{\"type\":5,\"event\":2,\"serial\":1,\"port\":1,\"object_type\":2,\"status\":1,"
      "\"label\":\"%s%n%x\"}]}\n",
      "\xff\xfe\xfd\n",
      "{\"msg\":3,\"objects\":[],\"x\":\"\\ud800\"}\n",
      "{\"msg\":2,\"objects\":[" + std::string(kOutputs) + "]}\n",  // a set, from the server
      "{\"msg\":0,\"id\":1,\"objects\":[]}\n",                    // a get, from the server
  };
  for (const std::string& line : bad) ASSERT_TRUE(fake.send(line));
  // Still reading, on the same connection: the newest sound event of Door1
  // above (the one with the odd extra key) puts the siren on, however the
  // events before it were merged, and the next one puts it to rest.
  std::string l = sirenSet(fake);
  EXPECT_NE(l.find("\"state\":1"), std::string::npos) << "no set after the bad lines: " << l;
  fake.send(kDoor1Clear);
  l = sirenSet(fake);
  EXPECT_NE(l.find("\"state\":2"), std::string::npos) << "the siren did not go back to rest: " << l;
  EXPECT_TRUE(daemon->waitCount("Dropped a line of more than", 3, 10s, true));
  EXPECT_TRUE(daemon->waitCount("Dropped a message from the object server", 6, 10s, true));
  EXPECT_TRUE(daemon->running());
}

TEST_F(ServerFault, AnswersWithObjectsOfAnotherKind) {
  startDaemon();
  {
    FakeServer fake(port);
    ASSERT_TRUE(fake.ok());
    ASSERT_TRUE(fake.accept(30s));
    const std::string event = "{\"type\":5,\"event\":2,\"serial\":1,\"port\":1,\"object_type\":2,\"status\":1}";
    const std::string device = "{\"type\":0}";
    const std::string access = "{\"type\":10}";
    // Refresh 1: outputs for the inputs, inputs for the outputs.  Refresh 2
    // (after a reconnection): events, devices and access objects, some
    // after sound ports.
    std::string get = nextGet(fake);
    ASSERT_FALSE(get.empty());
    fake.send(reply(FakeServer::field(get, "id"), isOutputQuery(get) ? kInputs : kOutputs));
    get = nextGet(fake);
    ASSERT_FALSE(get.empty());
    fake.send(reply(FakeServer::field(get, "id"), isOutputQuery(get) ? kInputs : kOutputs));
    ASSERT_FALSE(daemon->waitForLine("Polling Triggers", 20s, true).empty());
    fake.send(kDoor1Set);  // a port the registry does not hold
    ASSERT_TRUE(fake.accept(30s));
    get = nextGet(fake);
    ASSERT_FALSE(get.empty());
    fake.send(reply(FakeServer::field(get, "id"), event + "," + device + "," + access));
    get = nextGet(fake);
    ASSERT_FALSE(get.empty());
    fake.send(reply(FakeServer::field(get, "id"), std::string(kOutputs) + "," + event + "," + device));
    fake.send(kDoor1Set);
    ASSERT_FALSE(daemon->waitForLine("Got MSG_EVT:EVENT_PORT", 20s, true).empty());
  }
  // The answers are taken once both have come, maybe after the event.
  EXPECT_TRUE(daemon->waitCount("is not a port", 1, 20s, true));
  EXPECT_TRUE(daemon->waitCount("is not an output", 1, 20s, true));
  EXPECT_TRUE(daemon->running());
  // A sound server: the rules work.
  size_t passes = daemon->countErr("Port Siren Already Good");
  startSim();
  ASSERT_TRUE(daemon->waitCount("Port Siren Already Good", passes + 1, 30s, true));
  rulesServe(*sim);
}

// A refresh the server answers late, in half, over its bounds or never:
// the registry stays as the last complete answer left it, and events go on
// switching the outputs, each within a second, while the refresh waits and
// after it failed.
class FailedRefresh : public ServerFault, public ::testing::WithParamInterface<const char*> {};

TEST_P(FailedRefresh, KeepsTheRegistryAndEventsSwitchOutputs) {
  // A deadline the 4 s delay overruns (the product's is 20 s).
  daemonEnv.push_back("PELVAD_TEST_REPLY_DEADLINE_MS=3000");
  startSim();
  startDaemon();
  ASSERT_TRUE(firstPass());
  sim->send(GetParam());
  daemon->kill(SIGHUP);  // a reload, and the refresh that follows it
  ASSERT_FALSE(daemon->waitForLine("Reload: reading the rule file", 20s, true).empty());
  size_t on = sim->countOut("set Siren state=1");
  sim->send("input Door1 set");
  EXPECT_TRUE(sim->waitCount("set Siren state=1", on + 1, 1s)) << "no siren while the refresh waits";
  ASSERT_FALSE(daemon->waitForLine("Refresh failed: the registry keeps the", 20s, true)
                   .empty());
  size_t off = sim->countOut("set Siren state=2");
  sim->send("input Door1 clear");
  EXPECT_TRUE(sim->waitCount("set Siren state=2", off + 1, 1s)) << "the siren stayed on after the failed refresh";
  EXPECT_TRUE(daemon->running());
}
INSTANTIATE_TEST_SUITE_P(Answers, FailedRefresh,
                         ::testing::Values("delay 4000", "answer cut", "answer badpart", "answer refuse",
                                           "answer never"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           const std::string n = i.param;
                           if (n == "delay 4000") return std::string("Late");
                           if (n == "answer cut") return std::string("Cut");
                           if (n == "answer badpart") return std::string("PartUnreadable");
                           if (n == "answer refuse") return std::string("Refused");
                           return std::string("Never");
                         });

// Two reloads that rename every port of a 30,000-rule site: the registry
// holds only what the rules in force name, so the last rule's ports are
// still fetched after them (90,000 labels would overflow a registry that
// never forgets one), and the last rule's event switches its output.
TEST_F(ServerFault, TwoRenamingReloadsOfThirtyThousandRules) {
  constexpr int kRules = 30000;
  auto site = [&](int round) {
    std::string r = "<io_connections>\n";
    const std::string tag = "R" + std::to_string(round);
    for (int i = 0; i < kRules; ++i)
      r += "<connection><trigger><detail dev_type=\"IO\" io_label=\"" + tag + "C" + std::to_string(i) +
           "\"/></trigger><action><detail dev_type=\"IO\" io_label=\"" + tag + "O" + std::to_string(i) +
           "\"/></action></connection>\n";
    return r + "</io_connections>\n";
  };
  // The ports of the last round.  Its last output stands away from rest, so
  // the pass after the refresh that fetched it moves it back: the sign that
  // the last reload's ports are in.
  std::string table = "{\"inputs\":[";
  for (int i = 0; i < kRules; ++i)
    table += std::string(i > 0 ? "," : "") + "{\"label\":\"R2C" + std::to_string(i) +
             "\",\"serial\":1,\"port\":" + std::to_string(i) + ",\"type\":2,\"status\":2}";
  table += "],\"outputs\":[";
  for (int i = 0; i < kRules; ++i)
    table += std::string(i > 0 ? "," : "") + "{\"label\":\"R2O" + std::to_string(i) + "\",\"serial\":2,\"port\":" +
             std::to_string(i) + ",\"type\":3,\"default\":2,\"state\":" + (i == kRules - 1 ? "1" : "2") + "}";
  table += "]}\n";
  dir.write("rules.xml", site(0));
  writeConf("", false);  // a line a rule would be the test's time
  startSim(dir.write("site.json", table));
  startDaemon();
  ASSERT_FALSE(daemon->waitForLine("Connected to the object server", 30s, true).empty());
  for (int round = 1; round <= 2; ++round) {
    // Replaced whole, as an editor saves it: a signal may bring a second
    // reload of the file before it is replaced again.
    {
      std::ofstream(rules + ".new", std::ios::binary) << site(round);
    }
    ASSERT_EQ(std::rename((rules + ".new").c_str(), rules.c_str()), 0);
    daemon->kill(SIGHUP);
    ASSERT_TRUE(daemon->waitCount("Reload: 30000 rules in force", round, 60s, true)) << "reload " << round;
  }
  ASSERT_FALSE(sim->waitForLine("set R2O29999 state=2", 60s).empty()) << "the last rule's ports were not fetched";
  EXPECT_EQ(daemon->countErr("labels more than"), 0u);
  sim->send("input R2C29999 set");
  EXPECT_FALSE(sim->waitForLine("set R2O29999 state=1", 10s).empty()) << "the last rule's event switched nothing";
}

// A server that answers a refresh with lines of 1 MiB that say more
// follows, for ever: the answer is refused at its bound and freed, the
// lines after it are dropped unread, and the daemon's memory stays within
// a few times the bound while events go on switching outputs.
TEST_F(ServerFault, AnAnswerThatNeverEndsKeepsMemoryBounded) {
  startSim();
  startDaemon();
  ASSERT_TRUE(firstPass());
  sim->send("answer endless 1048576");
  daemon->kill(SIGHUP);
  ASSERT_FALSE(daemon->waitForLine("the answer is refused", 30s, true).empty());
  // The server goes on sending while the events come.
  rulesServe(*sim);
  ASSERT_FALSE(daemon->waitForLine("Refresh failed: the registry keeps the", 20s, true).empty());
  rulesServe(*sim);
  long rssKiB = 0;
  {
    std::ifstream status("/proc/" + std::to_string(daemon->pid()) + "/status");
    for (std::string l; std::getline(status, l);)
      if (l.rfind("VmHWM:", 0) == 0) rssKiB = std::atol(l.c_str() + 6);
  }
  std::printf("pelvad peak resident memory under an endless answer: %ld KiB\n", rssKiB);
  // 32 MiB may wait for answers, and a line of 1 MiB is read at a time.
  // A sanitizer's or a wrapper's own keeping of freed memory says nothing.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (wrapperWords().empty()) {
    EXPECT_LT(rssKiB, 160 * 1024);
  }
#endif
  EXPECT_TRUE(daemon->running());
}

}  // namespace
}  // namespace faults
