// modem-sim as users and the driver's tests meet it: the real binary, its
// pseudo-terminal opened raw like a serial port, its operator commands on
// standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "Process.h"

namespace {

using namespace std::chrono_literals;

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";

int openRaw(const std::string& device) {
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// True when the bytes end with a final result code or with the SMS prompt.
bool complete(const std::string& b) {
  static const std::regex final(R"((^|\r\n)(OK|ERROR|\+CM[ES] ERROR: \d+)\r\n$)");
  return std::regex_search(b, final) || (b.size() >= 4 && b.compare(b.size() - 4, 4, "\r\n> ") == 0);
}

class Sim {
 public:
  explicit Sim(std::vector<std::string> args = {}) : proc(argv(std::move(args))) {
    std::string pty = proc.waitForLine("pty ");
    if (pty.size() > 4) device = pty.substr(4);
    ready = !proc.waitForLine("ready").empty();
    if (ready) fd = openRaw(device);
  }
  ~Sim() {
    if (fd >= 0) ::close(fd);
  }

  void write(const std::string& bytes) { ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  // Reads the line until `done` holds for what arrived; returns it all (or
  // what came before the deadline).
  std::string readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds t = 5s) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + t;
    while (!done(got)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0 || !(p.revents & POLLIN)) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  std::string readContaining(const std::string& s) {
    return readUntil([&](const std::string& b) { return b.find(s) != std::string::npos; });
  }

  // One command and its whole answer.
  std::string exchange(const std::string& bytes) {
    write(bytes);
    return readUntil(complete);
  }

  testsupport::Process proc;
  std::string device;
  bool ready = false;
  int fd = -1;

 private:
  static std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), MODEM_SIM_BIN);
    return args;
  }
};

struct Exchange {
  std::string send;
  std::string reply;
};

void expectExchanges(Sim& sim, const std::vector<Exchange>& table) {
  for (const Exchange& e : table) EXPECT_EQ(sim.exchange(e.send), e.reply) << "sent: " << e.send;
}

TEST(ModemSim, AnswersTheDriversCommands) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  ASSERT_GE(sim.fd, 0);
  expectExchanges(sim, {
                           {"AT\r", kOk},
                           {"at\r", kOk},
                           {"ATI\r", "\r\nmodem-sim GSM modem simulator\r\nMSIM800 R01.00\r\n" + kOk},
                           {"AT+CSMINS?\r", "\r\n+CSMINS: 0,1\r\n" + kOk},
                           {"AT+CPIN?\r", "\r\n+CPIN: READY\r\n" + kOk},
                           {"AT+CPIN=\"1234\"\r", "\r\n+CME ERROR: 3\r\n"},  // nothing to unlock
                           {"AT+CSQ\r", "\r\n+CSQ: 20,0\r\n" + kOk},
                           {"AT+COPS?\r", "\r\n+COPS: 0,0,\"SimNet\"\r\n" + kOk},
                           {"AT+IPR=115200\r", kOk},
                           {"AT+IPR=12345\r", kError},
                           {"AT+CMGF=1\r", kOk},
                           {"AT+CSCS=\"GSM\"\r", kOk},
                           {"AT+CSCS=\"KLINGON\"\r", kError},
                           {"AT+CMGL=\"ALL\"\r", kOk},  // nothing stored
                           {"AT+CMGD=3\r", "\r\n+CMS ERROR: 321\r\n"},
                           {"AT+CMGD=99\r", "\r\n+CMS ERROR: 321\r\n"},
                           {"AT+NOSUCH\r", kError},
                           {"HELLO\r", kError},
                           {"AT+CPIN=\"1234\r", kError},  // open quote
                       });
  EXPECT_NE(sim.proc.waitForLine("at AT+CSQ"), "");
  EXPECT_NE(sim.proc.waitForLine("at HELLO"), "");
}

TEST(ModemSim, OptionsForDriverTests) {
  Sim sim({"--no-csmins", "--fail", "AT+CMGF", "--csq", "99,99", "--cops", "0"});
  ASSERT_TRUE(sim.ready);
  expectExchanges(sim, {
                           {"AT+CSMINS?\r", kError},
                           {"AT+CMGF=1\r", kError},
                           {"at+cmgf=1\r", kError},
                           {"AT+CSQ\r", "\r\n+CSQ: 99,99\r\n" + kOk},
                           {"AT+COPS?\r", "\r\n+COPS: 0\r\n" + kOk},
                           {"AT+CSCS=\"GSM\"\r", kOk},
                       });
}

TEST(ModemSim, ThreeWrongPinsAskForThePuk) {
  Sim sim({"--pin", "4321"});
  ASSERT_TRUE(sim.ready);
  const std::string wrong = "\r\n+CME ERROR: 16\r\n";
  expectExchanges(sim, {
                           {"AT+CPIN?\r", "\r\n+CPIN: SIM PIN\r\n" + kOk},
                           {"AT+CMGL=\"ALL\"\r", "\r\n+CMS ERROR: 311\r\n"},
                           {"AT+CPIN=\"1111\"\r", wrong},
                           {"AT+CPIN=\"2222\"\r", wrong},
                           {"AT+CPIN?\r", "\r\n+CPIN: SIM PIN\r\n" + kOk},
                           {"AT+CPIN=\"3333\"\r", wrong},
                           {"AT+CPIN?\r", "\r\n+CPIN: SIM PUK\r\n" + kOk},
                           {"AT+CPIN=\"4321\"\r", wrong},  // the PIN no longer helps
                           {"AT+CMGS=\"+4930\"\r", "\r\n+CMS ERROR: 316\r\n"},
                           // PUK and new PIN the way the driver sends them, with CR LF.
                           {"AT+CPIN=\"12345678\",\"5555\"\r\n", kOk},
                           {"AT\r", kOk},
                           {"AT+CPIN?\r", "\r\n+CPIN: READY\r\n" + kOk},
                       });
}

TEST(ModemSim, StartsBlockedWithPuk) {
  Sim sim({"--puk", "87654321"});
  ASSERT_TRUE(sim.ready);
  expectExchanges(sim, {
                           {"AT+CPIN?\r", "\r\n+CPIN: SIM PUK\r\n" + kOk},
                           {"AT+CPIN=\"12345678\",\"1234\"\r\n", "\r\n+CME ERROR: 16\r\n"},
                           {"AT+CPIN=\"87654321\",\"1\"\r\n", "\r\n+CME ERROR: 16\r\n"},  // PIN too short
                           {"AT+CPIN=\"87654321\",\"1234\"\r\n", kOk},
                           {"AT+CPIN?\r", "\r\n+CPIN: READY\r\n" + kOk},
                       });
}

TEST(ModemSim, SendsAnSmsAfterThePromptAndCancelsOnEsc) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  EXPECT_EQ(sim.exchange("AT+CMGS=\"+491701234567\"\r"), "\r\n> ");
  EXPECT_EQ(sim.exchange("Alarm input 3 LOW\x1A"), "\r\n+CMGS: 1\r\n" + kOk);
  EXPECT_NE(sim.proc.waitForLine("sent +491701234567 Alarm input 3 LOW"), "");

  EXPECT_EQ(sim.exchange("AT+CMGS=\"+4930\",129\r"), "\r\n> ");
  EXPECT_EQ(sim.exchange("second\x1A"), "\r\n+CMGS: 2\r\n" + kOk);

  EXPECT_EQ(sim.exchange("AT+CMGS=\"+4940\"\r"), "\r\n> ");
  EXPECT_EQ(sim.exchange("never mind\x1B"), kOk);
  EXPECT_NE(sim.proc.waitForLine("cancelled +4940"), "");
  EXPECT_EQ(sim.exchange("AT\r"), kOk);  // back in command mode
  EXPECT_EQ(sim.proc.countOut("sent +4940"), 0u);

  EXPECT_EQ(sim.exchange("AT+CMGS=+4930\r"), kError);  // the number needs its quotes
}

TEST(ModemSim, ListsStoredMessagesAndMarksThemRead) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  sim.proc.send("sms +491701234567 ON");
  EXPECT_EQ(sim.readContaining("\r\n+CMTI: \"SM\",1\r\n"), "\r\n+CMTI: \"SM\",1\r\n");
  sim.proc.send("sms +4930123 QUERY, please");
  EXPECT_EQ(sim.readContaining("\r\n+CMTI: \"SM\",2\r\n"), "\r\n+CMTI: \"SM\",2\r\n");

  const std::string ts = R"("\d\d/\d\d/\d\d,\d\d:\d\d:\d\d[+-]\d\d")";
  auto listing = [&](const char* first, const char* second) {
    return std::regex(std::string(R"(\r\n\+CMGL: 1,"REC )") + first + R"(","\+491701234567","",)" + ts +
                      R"(\r\nON\r\n\r\n\+CMGL: 2,"REC )" + second + R"(","\+4930123","",)" + ts +
                      R"(\r\nQUERY, please\r\n\r\nOK\r\n)");
  };
  std::string first = sim.exchange("AT+CMGL=\"ALL\"\r");
  EXPECT_TRUE(std::regex_match(first, listing("UNREAD", "UNREAD"))) << first;
  std::string again = sim.exchange("AT+CMGL=\"ALL\"\r");
  EXPECT_TRUE(std::regex_match(again, listing("READ", "READ"))) << again;

  EXPECT_EQ(sim.exchange("AT+CMGD=1\r"), kOk);
  EXPECT_NE(sim.proc.waitForLine("deleted 1"), "");
  EXPECT_EQ(sim.exchange("AT+CMGD=1\r"), "\r\n+CMS ERROR: 321\r\n");
  std::string rest = sim.exchange("AT+CMGL=\"ALL\"\r");
  EXPECT_EQ(rest.find("+CMGL: 1,"), std::string::npos) << rest;
  EXPECT_NE(rest.find("+CMGL: 2,\"REC READ\""), std::string::npos) << rest;

  sim.proc.send("sms +4940 refill");  // the freed first slot is taken again
  EXPECT_EQ(sim.readContaining("+CMTI"), "\r\n+CMTI: \"SM\",1\r\n");
  std::string unread = sim.exchange("AT+CMGL=\"REC UNREAD\"\r");
  EXPECT_NE(unread.find("+CMGL: 1,\"REC UNREAD\",\"+4940\""), std::string::npos) << unread;
  EXPECT_EQ(unread.find("+CMGL: 2,"), std::string::npos) << unread;
}

TEST(ModemSim, FullStorageRefusesTheMessage) {
  Sim sim({"--slots", "2"});
  ASSERT_TRUE(sim.ready);
  sim.proc.send("sms +491 one");
  sim.proc.send("sms +492 two");
  sim.proc.send("sms +493 three");
  EXPECT_NE(sim.proc.waitForLine("full"), "");
  std::string line = sim.exchange("AT\r");  // anything sent before the answer is here now
  EXPECT_NE(line.find("+CMTI: \"SM\",2"), std::string::npos) << line;
  EXPECT_EQ(line.find("+CMTI: \"SM\",3"), std::string::npos) << line;
  std::string list = sim.exchange("AT+CMGL=\"ALL\"\r");
  EXPECT_EQ(list.find("three"), std::string::npos) << list;
}

TEST(ModemSim, EchoOnAndOff) {
  Sim sim({"--echo"});
  ASSERT_TRUE(sim.ready);
  expectExchanges(sim, {
                           {"AT\r", "AT\r" + kOk},
                           {"AT+CSQ\r", "AT+CSQ\r\r\n+CSQ: 20,0\r\n" + kOk},
                           {"AT+CMGS=\"+4930\"\r", "AT+CMGS=\"+4930\"\r\r\n> "},
                           {"Hi\x1A", "Hi\r\n+CMGS: 1\r\n" + kOk},
                           {"ATE0\r", "ATE0\r" + kOk},
                           {"AT\r", kOk},
                           {"ATE1\r", kOk},
                           {"AT\r", "AT\r" + kOk},
                       });
}

TEST(ModemSim, CommandsSplitAcrossReadsAndSeveralInOneRead) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  sim.write("AT+C");
  // The operator's "show" is answered only after the line's bytes so far
  // were read: the rest of the command then arrives in a read of its own.
  sim.proc.send("show");
  ASSERT_NE(sim.proc.waitForLine("slots 0/20"), "");
  EXPECT_EQ(sim.exchange("PIN?\r"), "\r\n+CPIN: READY\r\n" + kOk);

  sim.write("AT\rAT+CSQ\rAT+NOSUCH\rAT+COPS?\r");
  std::string all = sim.readContaining("SimNet\"\r\n" + kOk);
  EXPECT_EQ(all, kOk + "\r\n+CSQ: 20,0\r\n" + kOk + kError + "\r\n+COPS: 0,0,\"SimNet\"\r\n" + kOk);
}

TEST(ModemSim, SurvivesOverlongCommandsAndGarbage) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  EXPECT_EQ(sim.exchange("AT+CMGS=\"" + std::string(2000, '9') + "\"\r"), kError);
  EXPECT_EQ(sim.exchange("AT\r"), kOk);

  std::mt19937 random(42);
  std::string junk(8192, '\0');
  for (char& c : junk) c = static_cast<char>(random());
  sim.write(junk);
  // ESC leaves a text prompt, should the junk have opened one; ATE0 undoes
  // an ATE1 in it.
  sim.write("\x1B\rATE0\r");
  std::string got = sim.readUntil([](const std::string& b) { return b.size() >= 6 && b.rfind(kOk) == b.size() - 6; });
  EXPECT_EQ(got.rfind(kOk), got.size() - kOk.size());
  EXPECT_TRUE(sim.proc.running());
  EXPECT_EQ(sim.exchange("AT+CPIN?\r"), "\r\n+CPIN: READY\r\n" + kOk);
}

// A test that talks to the line for a long time without reading standard
// output must not stall the modem behind a full pipe.
TEST(ModemSim, KeepsAnsweringWhenStandardOutputIsNotRead) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  const std::string cmd = "AT+CSCS=\"" + std::string(480, 'x') + "\"\r";  // a long "at" line each
  for (int i = 0; i < 400; ++i) ASSERT_EQ(sim.exchange(cmd), kError) << "command " << i;
  sim.write("AT+CSQ\r");
  EXPECT_NE(sim.proc.waitForLine("at AT+CSQ", 10s), "");  // the held lines all come through
}

TEST(ModemSim, UssdAndOperatorNotices) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  sim.write("AT+CUSD=1,\"*100#\"\r");
  EXPECT_EQ(sim.readContaining(",15\r\n"), kOk + "\r\n+CUSD: 0,\"Answer to *100#\",15\r\n");
  sim.proc.send("ussd Balance 5,00 EUR");
  EXPECT_EQ(sim.readContaining(",15\r\n"), "\r\n+CUSD: 0,\"Balance 5,00 EUR\",15\r\n");
  sim.proc.send("raw +CREG: 1");
  EXPECT_EQ(sim.readContaining("\r\n"), "+CREG: 1\r\n");
  sim.proc.send("garbage 300");
  EXPECT_EQ(sim.readUntil([](const std::string& b) { return b.size() >= 300; }).size(), 300u);
}

TEST(ModemSim, SilentAndDelayedAnswers) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  sim.proc.send("silent on");
  ASSERT_NE(sim.proc.waitForLine("silent on"), "");
  sim.write("AT+CSQ\r");
  EXPECT_NE(sim.proc.waitForLine("at AT+CSQ"), "");  // read, shown, not answered
  sim.proc.send("sms +4930 while silent");
  ASSERT_NE(sim.proc.waitForLine("stored 1"), "");
  sim.proc.send("silent off");
  ASSERT_NE(sim.proc.waitForLine("silent off"), "");
  EXPECT_EQ(sim.exchange("AT\r"), kOk);  // nothing of the silent time comes first

  sim.proc.send("delay 50");
  ASSERT_NE(sim.proc.waitForLine("delay 50"), "");
  sim.write("AT+CSQ\rAT\r");
  EXPECT_EQ(sim.readContaining(kOk + kOk), "\r\n+CSQ: 20,0\r\n" + kOk + kOk);
}

// The daemon opens and closes the device as it likes, the line can be
// replaced, and only quit or a signal ends the simulator.
class ModemSimLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/modem-sim-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    link = dir + "/ttyGSM";
  }
  void TearDown() override {
    ::unlink(link.c_str());
    ::rmdir(dir.c_str());
  }
  std::string target(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }
  std::string dir, link;
};

TEST_F(ModemSimLifecycle, LinkReopenEndOfInputAndSignal) {
  ASSERT_EQ(symlink("/dev/nonexistent-stale", link.c_str()), 0);
  Sim sim({"--link", link});
  ASSERT_TRUE(sim.ready);
  EXPECT_EQ(target(link), sim.device);

  // Device closed and opened again by its user.
  ::close(sim.fd);
  sim.fd = openRaw(link);
  ASSERT_GE(sim.fd, 0);
  EXPECT_EQ(sim.exchange("AT\r"), kOk);

  // End of standard input ends nothing.
  sim.proc.closeInput();
  EXPECT_EQ(sim.exchange("AT\r"), kOk);
  EXPECT_TRUE(sim.proc.running());

  sim.proc.kill(SIGTERM);
  EXPECT_TRUE(sim.proc.wait(5s));
  EXPECT_TRUE(WIFEXITED(sim.proc.exitStatus()) && WEXITSTATUS(sim.proc.exitStatus()) == 0);
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
}

TEST_F(ModemSimLifecycle, ReopenReplacesTheLine) {
  Sim sim({"--link", link});
  ASSERT_TRUE(sim.ready);
  sim.proc.send("reopen");
  std::string second = sim.proc.waitForLine("pty ");
  ASSERT_NE(second, "");
  EXPECT_EQ(target(link), second.substr(4));
  // The old line is gone for its user...
  pollfd p{sim.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_TRUE(p.revents & (POLLHUP | POLLERR));
  ::close(sim.fd);
  // ...and the path leads to the new one.
  sim.fd = openRaw(link);
  ASSERT_GE(sim.fd, 0);
  EXPECT_EQ(sim.exchange("AT\r"), kOk);
  sim.proc.send("quit");
  EXPECT_TRUE(sim.proc.wait(5s));
}

TEST_F(ModemSimLifecycle, LeavesAFileThatIsNoLinkAlone) {
  int f = ::open(link.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(f, 0);
  ::close(f);
  testsupport::Process proc({MODEM_SIM_BIN, "--link", link});
  EXPECT_TRUE(proc.wait(5s));
  EXPECT_TRUE(WIFEXITED(proc.exitStatus()) && WEXITSTATUS(proc.exitStatus()) == 1);
  EXPECT_EQ(proc.countOut("ready"), 0u);
  struct stat st {};
  EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode));
}

}  // namespace
