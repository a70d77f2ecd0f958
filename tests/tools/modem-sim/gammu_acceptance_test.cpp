// Stock AT clients take modem-sim for a phone: Debian's gammu identifies
// it, reads its SIM, network, phonebook, clock and battery, dials, lists,
// sends and deletes messages; python3-gammu, gammu-smsd and smstools' smsd
// run against it as they run against a modem.  A client that is missing
// skips its test on a developer's machine and fails it in CI, which
// installs them all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Process.h"

namespace {

using namespace std::chrono_literals;

const char* const kGammu = "/usr/bin/gammu";

// Whether `path` can run; CI must have it (.ci/run installs `package`).
bool have(const char* path) { return access(path, X_OK) == 0; }
bool inCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string(ci) != "false";
}
#define REQUIRE_TOOL(path, package)                                                                       \
  do {                                                                                                    \
    if (!have(path)) {                                                                                    \
      if (inCi()) FAIL() << path << " is missing: CI installs the Debian package " << package;          \
      GTEST_SKIP() << path << " is not installed (Debian package " << package << ")";                     \
    }                                                                                                     \
  } while (0)

// The files of `dir`, by name.  readdir64: a 32-bit program under user
// emulation gets the host's 64-bit directory offsets, which the 32-bit
// readdir refuses (EOVERFLOW) as the end of the folder.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent64* e = readdir64(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class GammuAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL(kGammu, "gammu");
    char tmpl[] = "/tmp/modem-sim-gammu.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::ofstream rc(dir + "/gammurc");
    rc << "[gammu]\ndevice = " << dir << "/tty\nconnection = at115200\nlogformat = textall\nlogfile = " << dir
       << "/gammu.log\n";
  }
  void TearDown() override {
    for (auto& c : clients) {
      c->kill(SIGTERM);
      c->wait(10s);
    }
    clients.clear();
    sim.reset();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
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

  // A long-running client (a spooler) started on the test's files; ended
  // at the end of the test.
  testsupport::Process& client(std::vector<std::string> args) {
    clients.push_back(std::make_unique<testsupport::Process>(args, std::vector<std::string>{}, std::vector<int>{},
                                                             /*emulate=*/false));
    return *clients.back();
  }
  std::string mkdir(const std::string& name) {
    std::string path = dir + "/" + name;
    ::mkdir(path.c_str(), 0700);
    return path;
  }

  std::string dir;
  std::unique_ptr<testsupport::Process> sim;
  std::vector<std::unique_ptr<testsupport::Process>> clients;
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

TEST_F(GammuAcceptance, DialsAndReadsPhonebookClockAndBattery) {
  startSim();
  sim->send("call-result no-answer 500");
  ASSERT_NE(sim->waitForLine("call-result"), "");
  gammu({"dialvoice", "+491701234567"});
  EXPECT_NE(sim->waitForLine("dial T+491701234567;"), "");  // gammu dials with tone
  EXPECT_NE(sim->waitForLine("call result NO ANSWER"), "");

  std::string book = gammu({"getallmemory", "SM"});
  expectIn(book, "+491720000100");
  expectIn(book, "\"Service\"");
  expectIn(book, "\"Mailbox\"");

  // The modem's clock runs as the host's until set.
  char year[16];
  const time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  std::snprintf(year, sizeof year, "%d", 1900 + t.tm_year);
  expectIn(gammu({"getdatetime"}), year);
  expectIn(gammu({"battery"}), "85 percent");
}

TEST_F(GammuAcceptance, SendsWithAReportAndResets) {
  startSim({"--report-delay", "300"});
  gammu({"sendsms", "TEXT", "+491701234567", "-report", "-text", "Pump 1 STATE:HIGH"});
  EXPECT_NE(sim->waitForLine("sent +491701234567 Pump 1 STATE:HIGH"), "");
  EXPECT_NE(sim->waitForLine("report +491701234567 ref 1 status 0"), "") << "no report was asked for";
  std::string all = gammu({"getallsms"});
  expectIn(all, "SMS status report");
  expectIn(all, "Delivered");

  gammu({"reset", "SOFT"});
  EXPECT_NE(sim->waitForLine("restart"), "");
  EXPECT_TRUE(sim->waitCount("power-up", 2, 10s));
  expectIn(gammu({"getsecuritystatus"}), "Nothing to enter.");
}

// python3-gammu asks the SIM's state right after it gave the PIN: the OK
// comes first, the SIM's notice later, and the question in between is
// answered.
TEST_F(GammuAcceptance, PythonGammuAsksRightAfterThePin) {
  REQUIRE_TOOL("/usr/bin/python3", "python3");
  if (std::system("/usr/bin/python3 -c 'import gammu' 2>/dev/null") != 0) {
    if (inCi()) FAIL() << "python3-gammu is missing: CI installs it";
    GTEST_SKIP() << "python3-gammu is not installed";
  }
  startSim({"--pin", "1234"});
  const std::string script =
      "import gammu, sys\n"
      "sm = gammu.StateMachine()\n"
      "sm.SetConfig(0, {'Device': sys.argv[1], 'Connection': 'at115200'})\n"
      "sm.Init()\n"
      "print('before', sm.GetSecurityStatus())\n"
      "sm.EnterSecurityCode('PIN', '1234')\n"
      "print('after', sm.GetSecurityStatus(), flush=True)\n"
      // Ended here, without the commands gammu sends when it closes: the
      // SIM's "+CPIN: READY" and then "Call Ready" come while gammu goes
      // on talking, and gammu hangs on a notice that comes before the echo
      // of its command, as it does on a modem.
      "import os\n"
      "os._exit(0)\n";
  testsupport::Process py({"/usr/bin/python3", "-u", "-c", script, dir + "/tty"}, {}, {}, /*emulate=*/false);
  ASSERT_TRUE(py.wait(60s)) << "python3-gammu hung";
  std::string out;
  for (const std::string& l : py.outLines()) out += l + "\n";
  for (const std::string& l : py.errLines()) out += l + "\n";
  EXPECT_TRUE(WIFEXITED(py.exitStatus()) && WEXITSTATUS(py.exitStatus()) == 0) << out;
  expectIn(out, "before PIN");
  expectIn(out, "after None");
}

TEST_F(GammuAcceptance, GammuSmsdReceivesAndSends) {
  REQUIRE_TOOL("/usr/bin/gammu-smsd", "gammu-smsd");
  startSim();
  const std::string inbox = mkdir("inbox"), outbox = mkdir("outbox"), sent = mkdir("sent"), error = mkdir("error");
  std::ofstream(dir + "/smsdrc") << "[gammu]\ndevice = " << dir << "/tty\nconnection = at115200\n"
                                 << "[smsd]\nservice = files\nlogfile = " << dir << "/smsd.log\ndebuglevel = 1\n"
                                 << "inboxpath = " << inbox << "/\noutboxpath = " << outbox << "/\nsentsmspath = " << sent
                                 << "/\nerrorsmspath = " << error << "/\ncheckbattery = 0\nstatusfrequency = 0\n"
                                 << "receivefrequency = 1\ncommtimeout = 1\nsendtimeout = 10\n";
  testsupport::Process& smsd = client({"/usr/bin/gammu-smsd", "-c", dir + "/smsdrc"});
  sim->endWaitsIfExits(smsd);
  // The spooler reads the message, files it and deletes it from the modem.
  sim->send("sms +491701234567 Pump 1 ON");
  ASSERT_NE(sim->waitForLine("stored 1"), "");
  ASSERT_NE(sim->waitForLine("deleted 1", 60s), "") << slurp(dir + "/smsd.log");
  std::vector<std::string> in = filesIn(inbox);
  ASSERT_EQ(in.size(), 1u) << slurp(dir + "/smsd.log");
  EXPECT_NE(in[0].find("+491701234567"), std::string::npos) << in[0];
  EXPECT_EQ(slurp(inbox + "/" + in[0]), "Pump 1 ON");

  testsupport::Process inject({"/usr/bin/gammu-smsd-inject", "-c", dir + "/smsdrc", "TEXT", "+491701234567", "-text",
                               "Pump 1 STATE:HIGH"},
                              {}, {}, /*emulate=*/false);
  ASSERT_TRUE(inject.wait(30s));
  EXPECT_NE(sim->waitForLine("sent +491701234567 Pump 1 STATE:HIGH", 60s), "") << slurp(dir + "/smsd.log");
}

TEST_F(GammuAcceptance, SmstoolsReceivesAndSends) {
  REQUIRE_TOOL("/usr/sbin/smsd", "smstools");
  startSim();
  // Booted before smsd comes: it takes a notice at its start-up for
  // "Unexpected input", as it does on a real modem.
  ASSERT_NE(sim->waitForLine("creg 1"), "");
  const std::string incoming = mkdir("incoming"), outgoing = mkdir("outgoing"), checked = mkdir("checked"),
                    failed = mkdir("failed"), sentDir = mkdir("sent");
  std::ofstream(dir + "/smsd.conf") << "devices = GSM1\noutgoing = " << outgoing << "\nchecked = " << checked
                                    << "\nincoming = " << incoming << "\nfailed = " << failed << "\nsent = " << sentDir
                                    << "\nlogfile = " << dir << "/smsd.log\nloglevel = 7\ninfofile = " << dir
                                    << "/smsd.working\npidfile = " << dir << "/smsd.pid\ndelaytime = 1\n"
                                    << "\n[GSM1]\ndevice = " << dir << "/tty\nincoming = yes\nbaudrate = 115200\n";
  testsupport::Process& smsd = client({"/usr/sbin/smsd", "-t", "-c" + dir + "/smsd.conf"});
  sim->endWaitsIfExits(smsd);
  sim->send("sms +491701234567 Pump 1 ON");
  ASSERT_NE(sim->waitForLine("stored 1"), "");
  ASSERT_NE(sim->waitForLine("deleted 1", 60s), "") << slurp(dir + "/smsd.log");
  std::vector<std::string> in = filesIn(incoming);
  ASSERT_EQ(in.size(), 1u) << slurp(dir + "/smsd.log");
  const std::string msg = slurp(incoming + "/" + in[0]);
  expectIn(msg, "From: 491701234567");
  expectIn(msg, "\n\nPump 1 ON");

  std::ofstream(dir + "/out.tmp") << "To: 491701234567\n\nPump 1 STATE:HIGH\n";
  ASSERT_EQ(rename((dir + "/out.tmp").c_str(), (outgoing + "/alarm").c_str()), 0);
  EXPECT_NE(sim->waitForLine("sent +491701234567 Pump 1 STATE:HIGH", 60s), "") << slurp(dir + "/smsd.log");
  // Nothing the modem said puzzled it.
  EXPECT_EQ(slurp(dir + "/smsd.log").find("Unexpected input"), std::string::npos) << slurp(dir + "/smsd.log");
}

}  // namespace
