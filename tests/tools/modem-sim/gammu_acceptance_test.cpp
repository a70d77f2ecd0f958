// A stock AT client, Debian's gammu, takes modem-sim for a phone: it
// identifies it, reads its SIM and network state, lists, sends and deletes
// messages, and prints what the simulator holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Process.h"

namespace {

using namespace std::chrono_literals;

const char* const kGammu = "/usr/bin/gammu";

class GammuAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kGammu, X_OK) != 0) GTEST_SKIP() << kGammu << " is not installed (Debian package gammu)";
    char tmpl[] = "/tmp/modem-sim-gammu.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::ofstream rc(dir + "/gammurc");
    rc << "[gammu]\ndevice = " << dir << "/tty\nconnection = at115200\nlogformat = textall\nlogfile = " << dir
       << "/gammu.log\n";
  }
  void TearDown() override {
    sim.reset();
    if (dir.empty()) return;
    for (const char* f : {"/gammurc", "/gammu.log", "/tty"}) ::unlink((dir + f).c_str());
    ::rmdir(dir.c_str());
  }

  void startSim(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {MODEM_SIM, "--link", dir + "/tty"});
    sim = std::make_unique<testsupport::Process>(args);
    ASSERT_NE(sim->waitForLine("ready", 10s), "") << "modem-sim did not start";
  }

  // Runs gammu with `args`; its standard output, all of it.  A failure
  // shows the end of gammu's own log, which holds the whole conversation.
  std::string gammu(std::vector<std::string> args) {
    args.insert(args.begin(), {kGammu, "-c", dir + "/gammurc"});
    testsupport::Process g(args, {}, {}, /*emulate=*/false);
    bool ended = g.wait(60s);
    std::string out;
    for (const std::string& l : g.outLines()) out += l + "\n";
    bool ok = ended && WIFEXITED(g.exitStatus()) && WEXITSTATUS(g.exitStatus()) == 0;
    EXPECT_TRUE(ok) << "gammu " << args[3] << (ended ? " failed" : " hung") << ":\n" << out << logTail();
    return out;
  }

  std::string logTail() {
    std::ifstream log(dir + "/gammu.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(log, l);) lines.push_back(l);
    std::string tail;
    for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
    return tail;
  }

  void expectIn(const std::string& out, const std::string& s) {
    EXPECT_NE(out.find(s), std::string::npos) << "missing: " << s << "\nin:\n" << out;
  }

  std::string dir;
  std::unique_ptr<testsupport::Process> sim;
};

TEST_F(GammuAcceptance, IdentifiesTheModemAndItsNetwork) {
  startSim();
  std::string id = gammu({"identify"});
  expectIn(id, "Manufacturer         : modem-sim");
  expectIn(id, "Firmware             : MSIM800 R01.00");
  expectIn(id, "IMEI                 : 490154203237518");
  expectIn(id, "SIM IMSI             : 001010123456789");
  expectIn(gammu({"getsecuritystatus"}), "Nothing to enter.");
  std::string net = gammu({"networkinfo"});
  expectIn(net, "Network state        : home network");
  expectIn(net, "LAC 00A1, CID 1B2C");
  expectIn(net, "Name in phone        : \"SimNet\"");
}

TEST_F(GammuAcceptance, SeesTheSimAskForItsPin) {
  startSim({"--pin", "1234"});
  expectIn(gammu({"getsecuritystatus"}), "Waiting for PIN.");
  gammu({"entersecuritycode", "PIN", "1234"});
  EXPECT_NE(sim->waitForLine("pin ok"), "");
  expectIn(gammu({"getsecuritystatus"}), "Nothing to enter.");
}

TEST_F(GammuAcceptance, ListsSendsAndDeletesMessages) {
  startSim();
  const std::string longText = "Tank 3 level report: " + std::string(150, '=') + " end of the first part? no, " +
                               std::string(150, '-') + " and so on to the end.";
  sim->send("sms +491701234567 Pump 1 ON");
  sim->send("sms +4930123 Пожар LOW");
  sim->send("sms AlarmCo Line one\\nline two");
  sim->send("sms --ref 42 +4940 " + longText);
  ASSERT_NE(sim->waitForLine("stored 6"), "");

  std::string all = gammu({"getallsms"});
  expectIn(all, "Remote number        : \"+491701234567\"");
  expectIn(all, "\nPump 1 ON\n");
  expectIn(all, "Coding               : Unicode (no compression)");
  expectIn(all, "\nПожар LOW\n");
  expectIn(all, "Remote number        : \"AlarmCo\"");
  expectIn(all, "\nLine one\nline two\n");
  expectIn(all, "Concatenated (linked) message, ID (8 bit) 42, part 3 of 3");
  expectIn(all, "6 SMS parts in 6 SMS sequences");
  // Put together, the parts give the text back.
  std::string each = gammu({"geteachsms"});
  expectIn(each, "\n" + longText + "\n");
  expectIn(each, "6 SMS parts in 4 SMS sequences");

  gammu({"sendsms", "TEXT", "+491701234567", "-text", "Pump 1 STATE:HIGH"});
  EXPECT_NE(sim->waitForLine("sent +491701234567 Pump 1 STATE:HIGH"), "");
  gammu({"sendsms", "TEXT", "+491701234567", "-unicode", "-text", "Пожар LOW"});
  EXPECT_NE(sim->waitForLine("sent +491701234567 Пожар LOW"), "");
  gammu({"sendsms", "TEXT", "+4930", "-len", std::to_string(longText.size()), "-text", longText});
  EXPECT_NE(sim->waitForLine("sent-whole +4930 " + longText), "");

  gammu({"deleteallsms", "1"});
  for (int i = 1; i <= 6; ++i) EXPECT_NE(sim->waitForLine("deleted " + std::to_string(i)), "") << i;
  sim->send("show");
  EXPECT_EQ(sim->waitForLine("slots "), "slots 0/20");
  expectIn(gammu({"getallsms"}), "0 SMS parts in 0 SMS sequences");
}

}  // namespace
