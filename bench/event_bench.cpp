// The time from naxd-sim sending an input event to it receiving the set of
// the output that the event switches, with the real pelvad in between and
// the sample rules and port table.  One iteration is one such round trip
// (Door1 alternately put into alarm and cleared; Siren follows).  The time
// includes handing the command to naxd-sim through its standard input.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "Process.h"
#include "TempDir.h"

namespace {

void BM_EventToSet(benchmark::State& state) {
  TempDir dir;
  int port = testsupport::freePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  std::string rules = dir.write("rules.xml", "");
  {
    // The sample rule file, copied where a short path can name it.
    std::string src = std::string(PELVAD_SOURCE_DIR) + "/etc/pelvadriver.xml";
    std::ifstream in(src, std::ios::binary);
    std::ofstream(rules, std::ios::binary) << in.rdbuf();
  }
  std::string hardware = dir.write("hw", "0\n");
  std::string conf = dir.write("p.conf", "host=" + listen + "\nioPairFile=" + rules +
                                             "\nlog4cpp.rootCategory=WARN, c\n"
                                             "log4cpp.appender.c=ConsoleAppender\n"
                                             "log4cpp.appender.c.target=stderr\n"
                                             "log4cpp.appender.c.layout=BasicLayout\n");

  testsupport::Process sim({NAXD_SIM, "--listen", listen, std::string(PELVAD_SOURCE_DIR) + "/etc/ports.json"});
  if (sim.waitForLine("ready").empty()) {
    state.SkipWithError("naxd-sim did not start");
    return;
  }
  testsupport::Process daemon({PELVAD, conf}, {"NAX_HARDWARE_FILE=" + hardware});

  // Until the daemon has its ports, an event switches nothing.
  bool up = false;
  for (int i = 0; i < 20 && !up; ++i) {
    sim.send("input Door1 set");
    up = !sim.waitForLine("set Siren state=1", std::chrono::milliseconds(500)).empty();
    if (!up) sim.send("input Door1 clear");
  }
  if (!up) {
    state.SkipWithError("pelvad did not switch Siren");
    return;
  }
  bool alarm = true;
  for (auto _ : state) {
    alarm = !alarm;
    sim.send(alarm ? "input Door1 set" : "input Door1 clear");
    if (sim.waitForLine(alarm ? "set Siren state=1" : "set Siren state=2", std::chrono::seconds(5)).empty()) {
      state.SkipWithError("no set within 5 s");
      break;
    }
    state.PauseTiming();
    daemon.quiet(std::chrono::milliseconds(0));
    state.ResumeTiming();
  }
  sim.send("quit");
}

}  // namespace

BENCHMARK(BM_EventToSet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
