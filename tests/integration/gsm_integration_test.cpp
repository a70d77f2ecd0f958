// The whole daemon on the edition with the modem: pelvad against naxd-sim
// and modem-sim, with the sample configuration, rule file, directory and
// port table.  Alarm SMS, SMS commands (ON, QUERY, an unlisted sender, a
// burst), and a modem that stays silent while the outputs go on switching.
#include <gtest/gtest.h>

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

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char* kFire1 = "+15550100001";
const char* kFire2 = "+15550100002";
const char* kPump = "+15550100003";

// Reads the process's output until `n` lines hold `text`; false on time-out.
bool waitForCount(Process& p, const std::string& text, size_t n, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (p.countOut(text) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    p.drain(100ms);
  }
  return true;
}

class WholeDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    listen = "127.0.0.1:" + std::to_string(testsupport::freePort());
    tty = dir.file("tty");
    std::string rules = dir.write("rules.xml", readFile(sample("pelvadriver.xml")));
    std::string gsm = dir.write("gsm.xml", readFile(sample("gsmconnections.xml")));
    hardware = dir.write("hardware", "1\n");
    conf = dir.write("p.conf", "host=" + listen + "\nioPairFile=" + rules + "\nserialPortName=" + tty +
                                   "\ngsmconfigFile=" + gsm +
                                   "\nsimPin=1234\n"
                                   "log4cpp.rootCategory=INFO, c\n"
                                   "log4cpp.appender.c=ConsoleAppender\n"
                                   "log4cpp.appender.c.target=stderr\n"
                                   "log4cpp.appender.c.layout=BasicLayout\n"
                                   "log4cpp.category.GSMIOmanager=DEBUG\n"
                                   "log4cpp.category.gsm_handler_tread=DEBUG\n");
    naxd = std::make_unique<Process>(std::vector<std::string>{NAXD_SIM, "--listen", listen, sample("ports.json")});
    ASSERT_FALSE(naxd->waitForLine("ready", 10s).empty()) << "naxd-sim did not start";
    modem = std::make_unique<Process>(
        std::vector<std::string>{MODEM_SIM, "--link", tty, "--pin", "1234", "--slots", "40"});
    ASSERT_FALSE(modem->waitForLine("ready", 10s).empty()) << "modem-sim did not start";
  }
  void TearDown() override {
    if (daemon) {
      EXPECT_TRUE(daemon->running()) << "pelvad ended";
    }
  }

  void startDaemon() {
    daemon = std::make_unique<Process>(std::vector<std::string>{PELVAD, conf},
                                       std::vector<std::string>{"NAX_HARDWARE_FILE=" + hardware});
  }
  bool daemonSays(const std::string& text, std::chrono::seconds t = 30s) {
    return !daemon->waitForLine(text, t, true).empty();
  }
  // The next line of modem-sim that holds `text`.
  bool modemSays(const std::string& text, std::chrono::seconds t = 10s) {
    return !modem->waitForLine(text, t).empty();
  }
  bool naxdSays(const std::string& text, std::chrono::seconds t = 10s) {
    return !naxd->waitForLine(text, t).empty();
  }

  TempDir dir;
  std::string listen, tty, hardware, conf;
  std::unique_ptr<Process> naxd, modem, daemon;
};

TEST_F(WholeDaemon, AlarmsAndSmsCommands) {
  startDaemon();
  ASSERT_TRUE(daemonSays("Orvix card"));
  ASSERT_TRUE(daemonSays("Port Siren Already Good"));
  ASSERT_TRUE(daemonSays("modem setup correctly", 60s));

  // Both smoke detectors: the Fire alarm goes to each of its numbers, once.
  naxd->send("input Smoke1 set");
  naxd->send("input Smoke2 set");
  EXPECT_TRUE(modemSays(std::string("sent ") + kFire1 + " Fire alarm LOW"));
  EXPECT_TRUE(modemSays(std::string("sent ") + kFire2 + " Fire alarm LOW"));
  // More passes while they stay in alarm send nothing more (counted below,
  // after the handler has served the requests these passes queued).
  naxd->send("input Door1 set");
  EXPECT_TRUE(naxdSays("set Siren state=1 toggled=4"));
  naxd->send("input Door1 clear");
  EXPECT_TRUE(naxdSays("set Siren state=2 toggled=4"));

  // ON from a listed number switches the rule that names the entry.
  modem->send(std::string("sms ") + kPump + " Pump 1 ON");
  EXPECT_TRUE(naxdSays("set PumpRelay state=1 toggled=4"));
  EXPECT_TRUE(modemSays("deleted "));
  modem->send(std::string("sms ") + kPump + " Pump 1 QUERY");
  EXPECT_TRUE(modemSays(std::string("sent ") + kPump + " Pump 1 STATE:HIGH"));
  EXPECT_TRUE(modemSays("deleted "));
  // The same from an unlisted number changes nothing, and is deleted too.
  modem->send("sms +15550100099 Pump 1 OFF");
  EXPECT_TRUE(modemSays("deleted "));
  modem->send("sms +15550100099 Pump 1 QUERY");
  EXPECT_TRUE(modemSays("deleted "));
  modem->send(std::string("sms ") + kPump + " Pump 1 QUERY");
  EXPECT_TRUE(modemSays(std::string("sent ") + kPump + " Pump 1 STATE:HIGH"));
  EXPECT_TRUE(modemSays("deleted "));
  EXPECT_EQ(naxd->countOut("set PumpRelay state=2"), 0u);
  EXPECT_EQ(modem->countOut("sent +15550100099"), 0u);

  // A burst of 30, and one more that comes while the daemon works on it.
  size_t deletedBefore = modem->countOut("deleted ");
  for (int i = 0; i < 30; ++i) modem->send(std::string("sms ") + kPump + " Pump 1 QUERY");
  EXPECT_TRUE(modemSays(std::string("sent ") + kPump + " Pump 1 STATE:HIGH"));
  modem->send(std::string("sms ") + kPump + " Pump 1 OFF");
  EXPECT_TRUE(naxdSays("set PumpRelay state=2 toggled=4", 30s));
  EXPECT_TRUE(waitForCount(*modem, "deleted ", deletedBefore + 31, 30s));
  EXPECT_EQ(modem->countOut("Pump 1 STATE:"), 2u + 30u);
  EXPECT_EQ(modem->countOut("full"), 0u);
  modem->send("show");
  EXPECT_TRUE(modemSays("slots 0/40"));

  EXPECT_EQ(modem->countOut("Fire alarm LOW"), 2u);
}

TEST_F(WholeDaemon, SilentModemDoesNotStopTheOutputs) {
  modem->send("silent on");
  startDaemon();
  ASSERT_TRUE(daemonSays("Orvix card"));
  ASSERT_TRUE(daemonSays("Port Siren Already Good"));
  // The handler is busy with its first set-up, which takes half a minute of
  // time-outs: events are served all the same.
  naxd->send("input Door1 set");
  EXPECT_TRUE(naxdSays("set Siren state=1 toggled=4"));
  EXPECT_EQ(daemon->countErr("modem setup incorrectly"), 0u);

  ASSERT_TRUE(daemonSays("no GSM power pulse", 120s));
  EXPECT_TRUE(daemonSays("modem setup incorrectly---may be power issue toggling power 0", 5s));
  naxd->send("input Door1 clear");
  EXPECT_TRUE(naxdSays("set Siren state=2 toggled=4"));
}

}  // namespace
