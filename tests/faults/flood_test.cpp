// Floods and large sites: the real daemon against naxd-sim (or a fake
// server) while an input chatters, a refresh is answered late, thousands of
// rules and ports are in play, or lines of a megabyte come one after the
// other.  Whatever comes, each output ends in the state its rule gives for
// the newest input states, within a second of a burst's end, memory stays
// bounded and the log stays readable.
//
// A burst is checked through a probe: an event of another input sent after
// it, whose output's set reaches the simulator only after every set that
// the burst caused (one connection, one dispatch thread, in order).
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <thread>

#include "Scene.h"

namespace faults {
namespace {

using namespace testsupport;

constexpr int kRuns = 20;

// A site: the scene's own inputs and outputs (IN drives IN-Out), then
// `fillers` more of each with a rule apiece.
struct Site {
  std::vector<std::string> inputs;
  int fillers = 0;

  std::string rules() const {
    std::string r;
    for (const std::string& in : inputs) r += rule(in, in + "Out");
    for (int i = 0; i < fillers; ++i) r += rule("In" + std::to_string(i), "Out" + std::to_string(i));
    return rulesDoc(r);
  }
  std::string ports() const {
    std::string in, out;
    int n = 0;
    auto add = [&](const std::string& input, const std::string& output) {
      ++n;
      in += std::string(in.empty() ? "" : ",") + "{\"label\":\"" + input + "\",\"serial\":1,\"port\":" +
            std::to_string(n) + "}";
      out += std::string(out.empty() ? "" : ",") + "{\"label\":\"" + output + "\",\"serial\":2,\"port\":" +
             std::to_string(n) + "}";
    };
    for (const std::string& l : inputs) add(l, l + "Out");
    for (int i = 0; i < fillers; ++i) add("In" + std::to_string(i), "Out" + std::to_string(i));
    return "{\"inputs\":[" + in + "],\"outputs\":[" + out + "]}";
  }
};

const char* word(bool set) { return set ? "set" : "clear"; }
int stateOf(bool set) { return set ? 1 : 2; }

class Flood : public Scene {
 protected:
  void SetUp() override {
    Scene::SetUp();
    orvix(false);  // the modem plays no part here
  }

  // Writes the site's files and starts the simulator and the daemon, which
  // has fetched its ports and made its first pass once this returns.
  void startSite(const Site& site, bool debugLog = false) {
    rules = dir.write("rules.xml", site.rules());
    ports = dir.write("ports.json", site.ports());
    writeConf("", debugLog);
    startSim();
    startDaemon();
    ASSERT_TRUE(probe(true, 30s)) << "the daemon did not serve its rules";
  }

  // The state of OUTPUT as the last set the simulator got left it; 0 when
  // it got none.
  int lastState(const std::string& output) {
    const std::string head = "set " + output + " state=";
    auto lines = sim->outLines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->rfind(head, 0) == 0) return std::atoi(it->c_str() + head.size());
    return 0;
  }

  // Sends Probe's event and waits for ProbeOut's set.  Every set that the
  // daemon made before it has reached the simulator then.
  bool probe(bool set, std::chrono::milliseconds timeout) {
    const std::string line = "set ProbeOut state=" + std::to_string(stateOf(set));
    size_t before = sim->countOut(line);
    sim->send(std::string("input Probe ") + word(set));
    return sim->waitCount(line, before + 1, timeout);
  }

  // What is left of `span` (stretched under a sanitizer) after `start`,
  // as a timeout for a wait, which stretches it again.
  static std::chrono::milliseconds leftOf(std::chrono::steady_clock::time_point start, std::chrono::milliseconds span) {
    auto left = scaled(span) - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return std::chrono::milliseconds(std::max<long long>(0, static_cast<long long>(left.count() / timeFactor())));
  }

  // Waits for the note that a command's events went out; when it came.
  std::chrono::steady_clock::time_point sent(const std::string& note) {
    EXPECT_FALSE(sim->waitForLine(note, 30s, true).empty()) << note;
    return std::chrono::steady_clock::now();
  }

  // Resident and peak memory of the daemon, in KiB.
  long memory(const char* key) {
    std::ifstream in("/proc/" + std::to_string(daemon->pid()) + "/status");
    for (std::string l; std::getline(in, l);)
      if (l.rfind(key, 0) == 0) return std::atol(l.c_str() + std::strlen(key));
    return -1;
  }
};

// A refresh answered late while one input's events pour in: the outputs
// follow the events meanwhile, and the late answer, older than they are,
// does not undo them.
TEST_F(Flood, RefreshAnsweredLateWhileAnInputBursts) {
  startSite(Site{{"Probe", "Door1", "Quiet"}});
  sim->send("delay 500");
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const bool alarm = run % 2 == 0;
    // Seen by the refresh only: its pass sets QuietOut once it is in.
    sim->send(std::string("quiet Quiet ") + word(alarm));
    size_t held = sim->countErr("held for 500 ms");
    size_t quiet = sim->countOut("set QuietOut state=" + std::to_string(stateOf(alarm)));
    sim->send("drop");
    ASSERT_TRUE(sim->waitCount("held for 500 ms", held + 1, 30s, true)) << "no refresh after the reconnection";
    sim->send(std::string("burst Door1 5001 ") + word(alarm));
    auto end = sent("burst of 5001 events");
    ASSERT_TRUE(probe(run % 2 != 0, leftOf(end, 1s)))
        << "the burst was not through within 1 s of its end";
    EXPECT_EQ(lastState("Door1Out"), stateOf(alarm));
    ASSERT_TRUE(sim->waitCount("set QuietOut state=" + std::to_string(stateOf(alarm)), quiet + 1, 30s))
        << "the late refresh did not complete";
    EXPECT_EQ(lastState("Door1Out"), stateOf(alarm)) << "the late answer undid the burst";
  }
}

// Ten thousand rules and more, and a burst longer than any queue would
// hold: the last event decides.
TEST_F(Flood, LongBurstWithTenThousandRules) {
  // Under the board build's emulator the daemon runs many times slower:
  // its timing says nothing about a board's.  The scene runs natively.
  if (emulated())
    GTEST_SKIP() << "timing is not judged under emulation";
  startSite(Site{{"Probe", "Door1"}, 9999});
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const bool alarm = run % 2 == 0;
    sim->send(std::string("burst Door1 12001 ") + word(alarm));
    auto end = sent("burst of 12001 events");
    ASSERT_TRUE(probe(run % 2 != 0, leftOf(end, 1s)))
        << "the burst was not through within 1 s of its end";
    EXPECT_EQ(lastState("Door1Out"), stateOf(alarm));
  }
}

// An input that chatters around a real change of another: the change is
// never lost among the chatter.
TEST_F(Flood, ARealChangeAmidChatterIsKept) {
  startSite(Site{{"Probe", "Chatter", "Real"}});
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const bool alarm = run % 2 == 0;
    sim->send("burst Chatter 3000 clear");
    sim->send(std::string("input Real ") + word(alarm));
    sim->send("burst Chatter 3001 set");
    auto end = sent("burst of 3001 events");
    ASSERT_TRUE(probe(run % 2 != 0, leftOf(end, 1s)))
        << "the bursts were not through within 1 s of their end";
    EXPECT_EQ(lastState("RealOut"), stateOf(alarm)) << "the real change was lost";
    EXPECT_EQ(lastState("ChatterOut"), 1);
  }
}

// A site of 20,000 ports and 20,000 rules: the first refresh, whose query
// and answers are far over one line, completes, and the rules fire.
TEST_F(Flood, TwentyThousandPortsAndRulesAreServed) {
  Site site{{"Probe"}, 19999};
  rules = dir.write("rules.xml", site.rules());
  // In alarm from the start: only the first refresh can tell the daemon.
  std::string table = site.ports();
  size_t at = table.find("\"label\":\"In10000\",\"serial\":1,\"port\":10002}");
  ASSERT_NE(at, std::string::npos);
  table.insert(table.find('}', at), ",\"status\":1");
  ports = dir.write("ports.json", table);
  writeConf("", false);
  startSim();
  startDaemon();
  EXPECT_FALSE(sim->waitForLine("set Out10000 state=1", 60s).empty()) << "the first refresh did not complete";
  for (const char* in : {"In0", "In19998"}) {
    sim->send(std::string("input ") + in + " set");
    EXPECT_FALSE(sim->waitForLine(std::string("set Out") + (in + 2) + " state=1", 10s).empty()) << in;
  }
  EXPECT_TRUE(daemon->running());
}

// Lines of a megabyte of events of the site's ports, one after the other,
// with ten thousand rules: what the daemon holds stays bounded, and it
// gives the memory back once they are handled.
TEST_F(Flood, MegabyteEventLinesKeepMemoryBounded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory back on purpose: no figure to judge.
  GTEST_SKIP() << "resident memory means nothing under a sanitizer";
#endif
  if (!wrapperWords().empty()) GTEST_SKIP() << "resident memory means nothing under " << wrapperWords()[0];
  startSite(Site{{"Probe", "Door1"}, 9999});
  const long before = memory("VmRSS:");
  ASSERT_GT(before, 0);
  // The fillers' inputs (ports 3 on), each told again it is clear.
  std::string line = "send {\"msg\":3,\"objects\":[";
  for (int i = 0; line.size() < (1u << 20) - 200; ++i)
    line += std::string(i ? "," : "") + "{\"type\":5,\"event\":2,\"serial\":1,\"port\":" +
            std::to_string(3 + i % 9999) + ",\"object_type\":2,\"status\":2}";
  line += "]}";
  // Ten at a time, so the simulator's own bound on what a client leaves
  // unread is never reached.
  for (int round = 0; round < 25; ++round) {
    for (int i = 0; i < 10; ++i) sim->send(line);
    ASSERT_TRUE(probe(round % 2 != 0, 120s)) << "the daemon did not get through the lines";
  }
  EXPECT_EQ(sim->countErr("does not read what it is sent"), 0u);
  const long peak = memory("VmHWM:");
  const long after = memory("VmRSS:");
  std::printf("resident memory: %ld KiB before, %ld KiB at most, %ld KiB after\n", before, peak, after);
  EXPECT_LT(peak - before, 64L * 1024) << "the lines were held beyond the queue's bound";
  EXPECT_LT(after - before, 16L * 1024) << "the memory was not given back";
}

// A flood of 100,000 events a second: the log keeps a few lines a second.
TEST_F(Flood, LogOfAFloodStaysReadable) {
  // Under the board build's emulator the daemon runs many times slower:
  // its timing says nothing about a board's.  The scene runs natively.
  if (emulated())
    GTEST_SKIP() << "timing is not judged under emulation";
  Site site{{"Probe", "Door1"}};
  rules = dir.write("rules.xml",
                    rulesDoc(rule("Probe", "ProbeOut") + rule("Door1", "Door1Out") + rule("Door1", "Fire", "GSM")));
  ports = dir.write("ports.json", site.ports());
  writeConf("", false);
  startSim();
  startDaemon();
  ASSERT_TRUE(probe(true, 30s));
  EXPECT_TRUE(daemon->quiet(200ms));
  const size_t before = daemon->errLines().size();
  const auto start = std::chrono::steady_clock::now();
  for (int second = 0; second < 3; ++second) {
    sim->send(std::string("burst Door1 100000 ") + word(second % 2 == 0));
    sent("burst of 100000 events");
    ASSERT_TRUE(probe(second % 2 != 0, 30s));
  }
  // The summaries of the last window too (the log's own window is 2 s).
  EXPECT_TRUE(daemon->quiet(2500ms));
  const auto lines = daemon->errLines();
  size_t logged = lines.size() - before;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu log lines for 300,000 events in %.1f s\n", logged, seconds);
  // A few lines a second: under 100 for the few seconds the flood lasts
  // natively, and as many more as a sanitizer makes it last longer.
  EXPECT_LT(logged, std::max<size_t>(100, static_cast<size_t>(20 * seconds)));
  EXPECT_EQ(count(lines, "Sms send request"), 0u) << "send requests on the edition without the modem";
}

// More rules than the rule list holds: one line says how many were dropped
// and from where; the rest run.
TEST_F(Flood, RulesBeyondCapacityAreToldOfOnce) {
  std::string text = rule("Probe", "ProbeOut");
  for (int i = 0; i < 70000; ++i) text += rule("In" + std::to_string(i % 100), "Out" + std::to_string(i % 100));
  rules = dir.write("rules.xml", rulesDoc(text));
  ports = dir.write("ports.json", Site{{"Probe"}}.ports());
  writeConf("", false);
  startSim();
  startDaemon();
  ASSERT_TRUE(probe(true, 60s));
  EXPECT_EQ(count(daemon->errLines(), "4466 rules more than the 65535 it can keep"), 1u);
  EXPECT_EQ(count(daemon->errLines(), "list full"), 0u);
}

// ---------------------------------------------------------------- directory

class FloodGsm : public Scene {};

// A directory of 100,000 identical entries is one entry: one QUERY, one
// reply; the log tells of the merge once, not once an entry.
TEST_F(FloodGsm, RepeatedEntriesAnswerOnce) {
  std::string text = "<gsm_connections>\n";
  for (int i = 0; i < 100000; ++i)
    text += "<Label name=\"Pump1\"><message value=\"Pump 1\"/><number value=\"+15550100003\"/></Label>\n";
  directory = dir.write("dir.xml", text + "</gsm_connections>\n");
  writeConf("", false);
  startSim();
  startModem();
  startDaemon();
  ASSERT_TRUE(modemUp());
  modem->send("sms +15550100003 Pump 1 QUERY");
  ASSERT_FALSE(modem->waitForLine("sent +15550100003 Pump 1 STATE:", 60s).empty());
  // Deleted once it has been handled by every entry it matched.
  ASSERT_TRUE(modem->waitCount("deleted ", 1, 60s));
  EXPECT_EQ(modem->countOut("sent +15550100003"), 1u);
  EXPECT_EQ(daemon->countErr("99999 entries repeat an earlier one"), 1u);
  EXPECT_LT(daemon->errLines().size(), 200u);
}

// A number listed ten times in one entry gets each alarm once.
TEST_F(FloodGsm, NumberListedTenTimesGetsTheAlarmOnce) {
  std::string fire = "<Label name=\"Fire\"><message value=\"Fire alarm\"/>";
  for (int i = 0; i < 10; ++i) fire += "<number value=\"+15550100001\"/>";
  directory = dir.write("dir.xml", "<gsm_connections>" + fire +
                                       "</Label><Label name=\"Pump1\"><message value=\"Pump 1\"/>"
                                       "<number value=\"+15550100003\"/></Label></gsm_connections>\n");
  writeConf("", false);
  startSim();
  startModem();
  startDaemon();
  ASSERT_TRUE(modemUp());
  sim->send("input Smoke1 set");
  sim->send("input Smoke2 set");
  ASSERT_FALSE(modem->waitForLine("sent +15550100001 Fire alarm LOW", 60s).empty());
  // The GSM side handles one thing after the other: once this is answered,
  // every alarm SMS has gone.
  modem->send("sms +15550100003 Pump 1 QUERY");
  ASSERT_FALSE(modem->waitForLine("sent +15550100003 Pump 1 STATE:", 60s).empty());
  EXPECT_EQ(modem->countOut("sent +15550100001"), 1u);
}

// A thousand outputs switching for 10 s: the log says so in a few lines a
// second per kind of line, not in one line per switch, and the outputs
// still follow.
TEST_F(Flood, AThousandOutputsSwitchingKeepTheLogShort) {
  startSite(Site{{"Probe"}, 999});
  const size_t before = daemon->errLines().size();
  const auto start = std::chrono::steady_clock::now();
  bool alarm = true;
  size_t bursts = 0;
  while (std::chrono::steady_clock::now() - start < 10s) {
    for (int i = 0; i < 1000; i += 10) {
      sim->send("burst In" + std::to_string((i + bursts) % 1000) + " 11 " + word(alarm));
    }
    ++bursts;
    alarm = !alarm;
    std::this_thread::sleep_for(20ms);  // the flood's own pace, not a wait for the daemon
  }
  ASSERT_TRUE(probe(false, 30s)) << "the daemon fell behind the flood";
  const size_t lines = daemon->errLines().size() - before;
  const size_t sets = sim->countOut("set Out");
  std::printf("%zu outputs set, %zu log lines in 10 s\n", sets, lines);
  EXPECT_GT(sets, 1000u);
  // Twenty lines a kind per 2 s window and its summary: some hundred lines
  // (103 when measured, for 12,672 switches), where one per switch made
  // 116,473.  The windows are the daemon's: a slow build works the flood
  // off over a longer span, so the bound is per second of the daemon's own
  // log time (its layout's first field), a tenth of a second of switches.
  const std::vector<std::string> all = daemon->errLines();
  long first = 0, last = 0;
  for (size_t i = before; i < all.size(); ++i) {
    const long t = std::atol(all[i].c_str());
    if (t <= 0) continue;
    if (first == 0) first = t;
    last = t;
  }
  const size_t seconds = static_cast<size_t>(last - first + 1);
  std::printf("over %zu s of the daemon's time\n", seconds);
  EXPECT_LT(lines, 30u * seconds);
  EXPECT_GE(daemon->countErr("Setting \u2026: "), 3u) << "no flood summary";
}

}  // namespace
}  // namespace faults
