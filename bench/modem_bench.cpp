// Modem driver timings against modem-sim on a pseudo-terminal.
//
//   SetupModem      the whole set-up sequence (3 s of it a fixed wait)
//   AtCommandRaw    one "AT+IPR=115200" written and its "OK" read by hand:
//                   the simulator's own answer time
//   AtCommandStack  the same command through Modem, CmdHandler and the
//                   receiver thread; the difference to AtCommandRaw is the
//                   driver's overhead
//   SendSms100      Gsm::sendSMS of a 100-character text (PDU mode, the
//                   length with its prompt, the PDU)
//   AlarmToEveryNumber/N/D
//                   one alarm text to N numbers, one after another, on an
//                   instant network (D 0) and on a realistic one (D 1: each
//                   send confirmed after 1-3 s); the time per number is the
//                   network's, and the daemon adds nothing that grows with N
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "GSM.h"
#include "Modem.h"
#include "Process.h"
#include "serialDriver.h"

namespace {

// modem-sim with its output thrown away (a benchmark runs thousands of
// commands, and each is reported on standard output), reached by a link.
class Sim {
 public:
  explicit Sim(const std::string& args = "") {
    char tmpl[] = "/tmp/modem-bench-XXXXXX";
    mDir = mkdtemp(tmpl);
    mLink = mDir + "/modem";
    mProc = std::make_unique<testsupport::Process>(std::vector<std::string>{
        "/bin/sh", "-c", std::string("exec ") + MODEM_SIM + " --link " + mLink + " " + args + " >/dev/null"});
    struct stat st;
    for (int i = 0; i < 500 && stat(mLink.c_str(), &st) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Sim() {
    mProc.reset();
    unlink(mLink.c_str());
    rmdir(mDir.c_str());
  }
  const char* device() const { return mLink.c_str(); }

 private:
  std::string mDir, mLink;
  std::unique_ptr<testsupport::Process> mProc;
};

void SetupModem(benchmark::State& state) {
  Sim sim;
  Gsm gsm;
  if (!gsm.initialiseGsm(sim.device(), "1234")) {
    state.SkipWithError("no modem-sim");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(gsm.setupModem());
}
BENCHMARK(SetupModem)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void AtCommandRaw(benchmark::State& state) {
  Sim sim;
  serialDriver line(sim.device());
  char cmd[] = "AT+IPR=115200\r";
  for (auto _ : state) {
    line.send(cmd, static_cast<int>(std::strlen(cmd)));
    std::string got;
    while (got.find("OK\r\n") == std::string::npos) {
      pollfd p{line.getFD(), POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) {
        state.SkipWithError("no answer");
        return;
      }
      char buf[64];
      ssize_t n = read(line.getFD(), buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
}
BENCHMARK(AtCommandRaw)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond)->UseRealTime();

void AtCommandStack(benchmark::State& state) {
  Sim sim;
  Modem modem(nullptr);
  if (!modem.init(new serialDriver(sim.device()))) {
    state.SkipWithError("no modem-sim");
    return;
  }
  for (auto _ : state) {
    if (modem.qSetBaudRate() != ErrStat::OK) {
      state.SkipWithError("command failed");
      return;
    }
  }
}
BENCHMARK(AtCommandStack)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond)->UseRealTime();

void SendSms100(benchmark::State& state) {
  Sim sim;
  Gsm gsm;
  if (!gsm.initialiseGsm(sim.device(), "1234")) {
    state.SkipWithError("no modem-sim");
    return;
  }
  const std::string text(100, 'x');
  for (auto _ : state) {
    if (!gsm.sendSMS("+4917012345", text.c_str())) {
      state.SkipWithError("send failed");
      return;
    }
  }
}
BENCHMARK(SendSms100)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();

void AlarmToEveryNumber(benchmark::State& state) {
  Sim sim(state.range(1) != 0 ? "--network-delay 1000-3000" : "");
  Gsm gsm;
  if (!gsm.initialiseGsm(sim.device(), "1234")) {
    state.SkipWithError("no modem-sim");
    return;
  }
  double ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < state.range(0); ++i) {
      const std::string number = "+4917012" + std::to_string(1000 + i);
      if (!gsm.sendSMS(number.c_str(), "Fire alarm LOW")) {
        state.SkipWithError("send failed");
        return;
      }
    }
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ms_per_number"] = ms / static_cast<double>(state.range(0) * state.iterations());
}
BENCHMARK(AlarmToEveryNumber)
    ->ArgsProduct({{1, 10, 64}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
