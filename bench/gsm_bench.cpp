// The whole daemon on the modem edition: pelvad between naxd-sim and
// modem-sim, with the sample port table and directory, and the log at its
// default level (INFO), as on a board.
//
//   BM_SmsCommandToSet    from handing "sms NUMBER Pump 1 ON|OFF" to modem-sim
//                         (which stores it and sends "+CMTI: " at once) to
//                         naxd-sim printing the set of PumpRelay.
//   BM_EventToAlarmSms    from handing "input Smoke2 set" to naxd-sim (Smoke1
//                         being in alarm) to modem-sim printing the alarm's
//                         first "sent" line; the entry is armed again by an
//                         SMS ON between iterations, outside the timing.
//   BM_IdleCpu            CPU time (user + system, all threads) of pelvad
//                         over 60 s with the modem up and nothing to do;
//                         reported as the counter cpu_s.
// Each time includes handing the command to a simulator through its
// standard input.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "Process.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

std::string sample(const char* name) { return std::string(PELVAD_SOURCE_DIR) + "/etc/" + name; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The sample rules, and one that lets "Fire alarm ON" arm the Fire entry
// again without sending (its action names no port).
std::string benchRules() {
  std::string r = readFile(sample("pelvadriver.xml"));
  const std::string arm = R"(  <connection>
    <trigger operation="OR"><detail dev_type="IO" io_label="Fire"/></trigger>
    <action><detail dev_type="IO" io_label="NoSuchOutput"/></action>
  </connection>
</io_connections>)";
  r.replace(r.rfind("</io_connections>"), std::string("</io_connections>").size(), arm);
  return r;
}

class Rig {
 public:
  bool start() {
    std::string listen = "127.0.0.1:" + std::to_string(testsupport::freePort());
    std::string tty = dir.file("tty");
    std::string conf = dir.write(
        "p.conf", "host=" + listen + "\nioPairFile=" + dir.write("rules.xml", benchRules()) +
                      "\nserialPortName=" + tty + "\ngsmconfigFile=" +
                      dir.write("gsm.xml", readFile(sample("gsmconnections.xml"))) +
                      "\nlog4cpp.rootCategory=INFO, c\nlog4cpp.appender.c=ConsoleAppender\n"
                      "log4cpp.appender.c.target=stderr\nlog4cpp.appender.c.layout=BasicLayout\n");
    naxd = std::make_unique<Process>(std::vector<std::string>{NAXD_SIM, "--listen", listen, sample("ports.json")});
    if (naxd->waitForLine("ready", 10s).empty()) return fail("naxd-sim did not start");
    modem = std::make_unique<Process>(std::vector<std::string>{MODEM_SIM, "--link", tty});
    if (modem->waitForLine("ready", 10s).empty()) return fail("modem-sim did not start");
    daemon = std::make_unique<Process>(std::vector<std::string>{PELVAD, conf},
                                       std::vector<std::string>{"NAX_HARDWARE_FILE=" + dir.write("hw", "1\n")});
    if (daemon->waitForLine("modem setup correctly", 60s, true).empty()) return fail("the modem did not come up");
    // The first SMS pass and request pass after the set-up.
    daemon->quiet(1s);
    return true;
  }
  // Reads what the three wrote, so that no pipe fills.
  void drain() {
    naxd->quiet(0ms);
    modem->quiet(0ms);
    daemon->quiet(0ms);
  }
  bool fail(const char* why) {
    error = why;
    return false;
  }

  TempDir dir;
  std::unique_ptr<Process> naxd, modem, daemon;
  std::string error;
};

void BM_SmsCommandToSet(benchmark::State& state) {
  Rig rig;
  if (!rig.start()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  bool on = false;
  for (auto _ : state) {
    on = !on;
    rig.modem->send(on ? "sms +15550100003 Pump 1 ON" : "sms +15550100003 Pump 1 OFF");
    if (rig.naxd->waitForLine(on ? "set PumpRelay state=1" : "set PumpRelay state=2", 5s).empty()) {
      state.SkipWithError("no set within 5 s");
      break;
    }
    state.PauseTiming();
    // The message is deleted before the next one comes.
    rig.modem->waitForLine("deleted ", 5s);
    rig.drain();
    state.ResumeTiming();
  }
}

void BM_EventToAlarmSms(benchmark::State& state) {
  Rig rig;
  if (!rig.start()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  rig.naxd->send("input Smoke1 set");
  for (auto _ : state) {
    state.PauseTiming();
    rig.naxd->send("input Smoke2 clear");
    rig.modem->send("sms +15550100001 Fire alarm ON");
    rig.modem->waitForLine("deleted ", 5s);
    rig.drain();
    state.ResumeTiming();
    rig.naxd->send("input Smoke2 set");
    if (rig.modem->waitForLine("sent +15550100001 Fire alarm LOW", 5s).empty()) {
      state.SkipWithError("no alarm SMS within 5 s");
      break;
    }
    state.PauseTiming();
    rig.modem->waitForLine("sent +15550100002 Fire alarm LOW", 5s);
    state.ResumeTiming();
  }
}

// utime + stime of `pid`, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_IdleCpu(benchmark::State& state) {
  Rig rig;
  if (!rig.start()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  double used = 0;
  for (auto _ : state) {
    double before = cpuSeconds(rig.daemon->pid());
    std::this_thread::sleep_for(60s);  // the span of wall time the CPU is measured over
    used = cpuSeconds(rig.daemon->pid()) - before;
  }
  state.counters["cpu_s"] = used;
}

}  // namespace

BENCHMARK(BM_SmsCommandToSet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_EventToAlarmSms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_IdleCpu)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK_MAIN();
