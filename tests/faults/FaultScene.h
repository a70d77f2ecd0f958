// Fault scenes: the real daemon with the object-server simulator, the modem
// simulator and the files of a temporary directory, each scene breaking one
// of them.  Deadlines are generous; every wait is on a line.
//
// PELVAD_WRAPPER in the environment ("valgrind --error-exitcode=99 ...")
// is put before the daemon's command.  The daemon is stopped with SIGTERM
// at the end of a scene, so that a wrapper can write its summary.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace faults {

using namespace std::chrono_literals;
using testsupport::Process;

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

// A stand-in object server on a loopback port: one client at a time, read
// and written line by line.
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
    closeClient();
    if (mListen >= 0) ::close(mListen);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  bool ok() const { return mOk; }
  bool accept(std::chrono::milliseconds timeout) {
    closeClient();
    pollfd p{mListen, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    mClient = ::accept(mListen, nullptr, nullptr);
    return mClient >= 0;
  }
  bool connected() const { return mClient >= 0; }
  // The next line from the client without its newline, or "" after
  // `timeout` or when it hung up (connected() is false then).
  std::string readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl = mBuf.find('\n');
      if (nl != std::string::npos) {
        std::string line = mBuf.substr(0, nl);
        mBuf.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || mClient < 0) return "";
      pollfd p{mClient, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
      char tmp[65536];
      ssize_t n = ::recv(mClient, tmp, sizeof tmp, 0);
      if (n <= 0) {
        closeClient();
        return "";
      }
      mBuf.append(tmp, static_cast<size_t>(n));
    }
  }
  // The value of the numeric key `key` in a JSON line, or -1.
  static long long field(const std::string& line, const std::string& key) {
    size_t p = line.find("\"" + key + "\":");
    if (p == std::string::npos) return -1;
    return std::atoll(line.c_str() + p + key.size() + 3);
  }
  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(mClient, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void closeClient() {
    if (mClient >= 0) ::close(mClient);
    mClient = -1;
    mBuf.clear();
  }

 private:
  int mListen = -1;
  int mClient = -1;
  bool mOk = false;
  std::string mBuf;
};

class Scene : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testsupport::freePort();
    listen = "127.0.0.1:" + std::to_string(port);
    rules = dir.write("rules.xml", readFile(sample("pelvadriver.xml")));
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
    // it (memcheck) can write its summary.
    if (daemon && daemon->running()) {
      daemon->kill(SIGTERM);
      waitExit(*daemon, 60s);
    }
  }

  // The board edition: with the modem (hardware number 1) or without.
  void orvix(bool modem) { hardware = dir.write("hardware", modem ? "1\n" : "0\n"); }

  // The configuration: the scene's files, debug lines on standard error,
  // and `extra` lines at the end.
  void writeConf(const std::string& extra = "", bool debug = true) {
    std::string level = debug ? "DEBUG" : "INFO";
    conf = dir.write("p.conf", "host=" + listen + "\nioPairFile=" + rules + "\nserialPortName=" + tty +
                                   "\ngsmconfigFile=" + directory + "\nlog4cpp.rootCategory=" + level +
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
    EXPECT_FALSE(waitLine(*sim, "ready", 20s).empty()) << "naxd-sim did not start";
  }
  // Ends naxd-sim as an operator would.
  void quitSim() {
    if (!sim) return;
    sim->send("quit");
    EXPECT_TRUE(waitExit(*sim, 20s));
  }

  // modem-sim on a pseudo-terminal reached through the configured link.
  void startModem(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{MODEM_SIM, "--link", tty};
    argv.insert(argv.end(), args.begin(), args.end());
    modem = std::make_unique<Process>(argv);
    EXPECT_FALSE(waitLine(*modem, "ready", 20s).empty()) << "modem-sim did not start";
  }

  // naxd-sim, modem-sim (with `modemArgs`) and the daemon, until the modem
  // is up and the first pass is done.
  void startServing(std::vector<std::string> modemArgs = {}) {
    startSim();
    startModem(std::move(modemArgs));
    startDaemon();
    ASSERT_TRUE(modemUp());
    ASSERT_TRUE(firstPass());
  }

  void startDaemon() {
    std::vector<std::string> argv = wrapperWords();
    argv.push_back(PELVAD);
    argv.push_back(conf);
    std::vector<std::string> env{"NAX_HARDWARE_FILE=" + hardware};
    env.insert(env.end(), daemonEnv.begin(), daemonEnv.end());
    daemon = std::make_unique<Process>(argv, env);
  }

  // The modem's set-up succeeded once (these two look at every line so
  // far, in whatever order they came).
  bool modemUp(std::chrono::milliseconds timeout = 60s) {
    return waitCount(*daemon, "modem setup correctly", 1, timeout, true);
  }
  // The daemon fetched its ports and evaluated the sample rules.
  bool firstPass(std::chrono::milliseconds timeout = 30s) {
    return waitCount(*daemon, "Port Siren Already Good", 1, timeout, true);
  }
  // An input event still switches an output, and back.
  void rulesServe(Process& sim) {
    size_t on = sim.countOut("set Siren state=1");
    size_t off = sim.countOut("set Siren state=2");
    sim.send("input Door1 set");
    EXPECT_TRUE(waitCount(sim, "set Siren state=1", on + 1, 10s)) << "an input event did not switch the siren";
    sim.send("input Door1 clear");
    EXPECT_TRUE(waitCount(sim, "set Siren state=2", off + 1, 10s)) << "the siren did not go back to rest";
  }

  // The daemon writes its debug lines to a pipe that only a wait on it
  // reads; every wait of a scene reads it too, so it never blocks on a full
  // pipe while the scene waits for a simulator.
  void pumpDaemon(Process& waitingOn) {
    if (daemon && &waitingOn != daemon.get()) daemon->drain(1ms);
  }
  // The next line of `p` (standard error with fromErr) that holds `text`,
  // or "" after `timeout`.
  std::string waitLine(Process& p, const std::string& text, std::chrono::milliseconds timeout = 10s,
                       bool fromErr = false) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::string l = p.waitForLine(text, 20ms, fromErr);
      if (!l.empty()) return l;
      pumpDaemon(p);
      if (std::chrono::steady_clock::now() >= deadline) return "";
    }
  }
  // Waits until `p` has printed `n` lines holding `text` in all; true when
  // it has.
  bool waitCount(Process& p, const std::string& text, size_t n, std::chrono::milliseconds timeout,
                 bool fromErr = false) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      p.drain(20ms);
      pumpDaemon(p);
      size_t have = fromErr ? p.countErr(text) : p.countOut(text);
      if (have >= n) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }
  // Waits for `p` to exit.
  bool waitExit(Process& p, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (p.running()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      p.drain(20ms);
      pumpDaemon(p);
    }
    return true;
  }
  // The next line from `fake`, reading the daemon meanwhile.
  std::string fakeLine(FakeServer& fake, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::string l = fake.readLine(20ms);
      if (!l.empty()) return l;
      if (daemon) daemon->drain(1ms);
      if (std::chrono::steady_clock::now() >= deadline || !fake.connected()) return "";
    }
  }

  static void tail(const char* name, Process* p, bool err, size_t n) {
    if (p == nullptr) return;
    p->drain(100ms);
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

}  // namespace faults
