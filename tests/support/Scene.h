// Scenes on the real programs: pelvad with the object-server simulator
// (naxd-sim), the modem simulator (modem-sim) on a pseudo-terminal, and
// its files in a temporary directory: the example site's rules
// (RuleFile.h), the sample message directory and port table.  A scene
// changes what it needs (a file, the configuration, the edition, a
// simulator's options), starts the programs and waits on their lines; each
// program is read on a thread of its own (Process.h), so a scene waits for
// whichever it likes.  Deadlines are generous and stretched under a
// sanitizer; every wait is on a line.
//
// PELVAD_WRAPPER in the environment ("valgrind --error-exitcode=99 ...")
// is put before the daemon's command.  The daemon is stopped with SIGTERM
// at the end of a scene, so that a wrapper can write its summary.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "FakeServer.h"
#include "ModemSimArgs.h"
#include "Process.h"
#include "RuleFile.h"
#include "TempDir.h"

namespace testsupport {

using namespace std::chrono_literals;

// A sample file of etc/.
inline std::string sample(const char* name) { return std::string(PELVAD_SOURCE_DIR) + "/etc/" + name; }

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> wrapperWords() {
  std::vector<std::string> words;
  const char* w = std::getenv("PELVAD_WRAPPER");
  std::istringstream in(w != nullptr ? w : "");
  for (std::string s; in >> s;) words.push_back(s);
  return words;
}

// Lines of `lines` that hold `text`.
inline size_t count(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// True when the tests run the programs under the board build's emulator.
inline bool emulated() { return std::string(PELVAD_EMULATOR).find_first_not_of(' ') != std::string::npos; }

class Scene : public ::testing::Test {
 protected:
  void SetUp() override {
    port = freePort();
    listen = "127.0.0.1:" + std::to_string(port);
    rules = dir.write("rules.xml", siteRules());
    directory = dir.write("dir.xml", readFile(sample("gsmconnections.xml")));
    ports = dir.write("ports.json", readFile(sample("ports.json")));
    tty = dir.file("tty");
    orvix(true);
    writeConf();
  }

  void TearDown() override {
    if (HasFailure()) {
      tail("pelvad (standard error)", daemon.get(), true, 120);
      tail("naxd-sim", sim.get(), false, 30);
      tail("modem-sim", modem.get(), false, 60);
    }
    // The daemon ends on SIGTERM, so a wrapper or an emulator that checks
    // it (memcheck) can write its summary, and a sanitizer its report of
    // the stop.
    if (daemon && daemon->running()) {
      daemon->kill(SIGTERM);
      daemon->wait(60s);
    }
    // A sanitizer's report in any program fails the scene, also when the
    // scene itself saw nothing wrong.
    for (auto [name, p] : {std::pair<const char*, Process*>{"pelvad", daemon.get()}, {"naxd-sim", sim.get()},
                           {"modem-sim", modem.get()}}) {
      if (p == nullptr) continue;
      const std::string report = sanitizerReport(p->errLines());
      if (!report.empty()) ADD_FAILURE() << name << " has a sanitizer report:\n" << report;
    }
  }

  // The lines from the first sanitizer report of `lines` on, at most 200;
  // "" when there is none.
  static std::string sanitizerReport(const std::vector<std::string>& lines) {
    std::string report;
    size_t taken = 0;
    for (const std::string& l : lines) {
      if (report.empty() && l.find("WARNING: ThreadSanitizer") == std::string::npos &&
          l.find("ERROR: AddressSanitizer") == std::string::npos && l.find("runtime error: ") == std::string::npos)
        continue;
      if (++taken > 200) break;
      report += l + "\n";
    }
    return report;
  }

  // The board edition: with the modem (hardware number 1) or without.
  void orvix(bool modem) { hardware = dir.write("hardware", modem ? "1\n" : "0\n"); }

  // The configuration: the scene's files (its scratch folder as the state
  // directory, never the host's), debug lines on standard error, and
  // `extra` lines at the end.
  void writeConf(const std::string& extra = "", bool debug = true) {
    std::string level = debug ? "DEBUG" : "INFO";
    conf = dir.write("p.conf", "host=" + listen + "\nioPairFile=" + rules + "\nserialPortName=" + tty +
                                   "\ngsmconfigFile=" + directory + "\nstateDirectory=" + dir.file("state") +
                                   "\nlog4cpp.rootCategory=" + level +
                                   ", c\n"
                                   "log4cpp.appender.c=ConsoleAppender\n"
                                   "log4cpp.appender.c.target=stderr\n"
                                   "log4cpp.appender.c.layout=BasicLayout\n" +
                                   extra);
  }

  // naxd-sim on the configured port, with the scene's port table or `table`.
  void startSim(const std::string& table = "") {
    sim.reset();
    sim = std::make_unique<Process>(
        std::vector<std::string>{NAXD_SIM, "--listen", listen, table.empty() ? ports : table});
    if (daemon) sim->endWaitsIfExits(*daemon);
    EXPECT_FALSE(sim->waitForLine("ready", 20s).empty()) << "naxd-sim did not start";
  }
  // Ends naxd-sim as an operator would.
  void quitSim() {
    if (!sim) return;
    sim->send("quit");
    EXPECT_TRUE(sim->wait(20s));
  }

  // modem-sim on a pseudo-terminal reached through the configured link,
  // its SIM and network up at once unless the scene times them.
  void startModem(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--link", tty});
    std::vector<std::string> argv = instantModem(args);
    modem = std::make_unique<Process>(argv);
    if (daemon) modem->endWaitsIfExits(*daemon);
    EXPECT_FALSE(modem->waitForLine("ready", 20s).empty()) << "modem-sim did not start";
  }

  // The daemon on the scene's configuration, its standard descriptors
  // `closed` (0, 1, 2) left closed.
  void startDaemon(std::vector<int> closed = {}) {
    std::vector<std::string> argv = wrapperWords();
    argv.push_back(PELVAD);
    argv.push_back(conf);
    daemon = std::make_unique<Process>(argv, daemonEnvironment(), closed);
    // A daemon that dies ends every wait of the scene at once.
    for (Process* p : {sim.get(), modem.get()}) {
      if (p != nullptr) p->endWaitsIfExits(*daemon);
    }
  }

  // What the daemon's environment adds to the test's: the board edition,
  // and the defaults the configuration falls back to kept in the scene:
  // its own folder (def-rules.xml, def-tty, def-dir.xml, def-state, none of
  // them written) and its own object server.  The modem's power line is a
  // device of the scene's that is not there, never the board's.  For a
  // scene that starts the daemon in a way of its own too.
  std::vector<std::string> daemonEnvironment() const {
    std::vector<std::string> env{"NAX_HARDWARE_FILE=" + hardware, "PELVAD_TEST_DEFAULT_DIR=" + dir.path(),
                                 "PELVAD_TEST_DEFAULT_HOST=" + listen, "PELVAD_TEST_GPIO_DEVICE=" + dir.file("gpio")};
    env.insert(env.end(), daemonEnv.begin(), daemonEnv.end());
    return env;
  }

  // naxd-sim, modem-sim (with `modemArgs`) and the daemon, until the modem
  // is up, the first pass is done and the first read is answered: the line
  // is idle for whatever the scene does to it next.
  void startServing(std::vector<std::string> modemArgs = {}) {
    startSim();
    startModem(std::move(modemArgs));
    startDaemon();
    ASSERT_TRUE(modemUp());
    ASSERT_TRUE(firstPass());
    ASSERT_TRUE(firstReadAnswered());
  }

  // The modem's set-up succeeded once (these two look at every line so
  // far, in whatever order they came).
  bool modemUp(std::chrono::milliseconds timeout = 60s) {
    return daemon->waitCount("modem setup correctly", 1, timeout, true);
  }
  // The daemon's first read after the set-up was answered: it lists each
  // storage the modem offers (modem-sim's ME, then SM) before the line is
  // idle.  "modem setup correctly" comes before that read, so a scene that
  // silences or disturbs the line waits for this instead.  The simulator
  // answers a command in the step that reports it, so no command given to
  // it afterwards (silent on) can take that answer away.  Later waits for
  // the modem's lines go on after the second listing.
  bool firstReadAnswered(std::chrono::milliseconds timeout = 30s) {
    int listings = 0;
    return !modem->waitFor([&](const std::string& l) { return l == "at AT+CMGL=4" && ++listings == 2; }, timeout)
                .empty();
  }
  // The daemon fetched its ports and evaluated the example rules.
  bool firstPass(std::chrono::milliseconds timeout = 30s) {
    return daemon->waitCount("Port Siren Already Good", 1, timeout, true);
  }
  // An input event still switches an output, and back.
  void rulesServe(Process& server) {
    size_t on = server.countOut("set Siren state=1");
    size_t off = server.countOut("set Siren state=2");
    server.send("input Door1 set");
    EXPECT_TRUE(server.waitCount("set Siren state=1", on + 1, 10s)) << "an input event did not switch the siren";
    server.send("input Door1 clear");
    EXPECT_TRUE(server.waitCount("set Siren state=2", off + 1, 10s)) << "the siren did not go back to rest";
  }

  static void tail(const char* name, Process* p, bool err, size_t n) {
    if (p == nullptr) return;
    auto lines = err ? p->errLines() : p->outLines();
    std::printf("---- last lines of %s\n", name);
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
      std::printf("%s\n", lines[i].substr(0, 300).c_str());
  }

  TempDir dir;
  std::vector<std::string> daemonEnv;  // NAME=VALUE for the daemon, beside its own
  int port = 0;
  std::string listen, rules, directory, ports, tty, hardware, conf;
  std::unique_ptr<Process> sim, modem, daemon;
};

}  // namespace testsupport
