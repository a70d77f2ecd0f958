// modem-sim as users and the driver's tests meet it: the real binary, its
// pseudo-terminal opened raw like a serial port, its operator commands on
// standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "Process.h"
#include "SmsPdu.h"

namespace {

using namespace std::chrono_literals;

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
const std::string kBootReady = "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: READY\r\n\r\nCall Ready\r\n\r\nSMS Ready\r\n";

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
  static const std::regex final(R"((^|\r\n)(OK|ERROR|NO CARRIER|\+CM[ES] ERROR: [^\r\n]+)\r\n$)");
  return std::regex_search(b, final) || (b.size() >= 4 && b.compare(b.size() - 4, 4, "\r\n> ") == 0);
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The simulator started with `args`, plus --no-echo unless they ask for
// --echo and an instant power-up unless they time it; the line opened, the
// modem powered up again (what it said before the line was open is lost)
// and its power-up notices read (kept in `boot`) unless they set --boot.
class Sim {
 public:
  explicit Sim(std::vector<std::string> args = {}) : proc(argv(args)) {
    std::string pty = proc.waitForLine("pty ");
    if (pty.size() > 4) device = pty.substr(4);
    ready = !proc.waitForLine("ready").empty() && !proc.waitForLine("power-up").empty();
    if (ready) fd = openRaw(device);
    if (fd < 0) return;
    proc.send("reset");
    ready = proc.waitCount("power-up", 2, 5s);
    if (has(args, "--boot")) return;
    std::string last = has(args, "--pin")   ? "+CPIN: SIM PIN\r\n"
                       : has(args, "--puk") ? "+CPIN: SIM PUK\r\n"
                                            : "SMS Ready\r\n";
    // The first power-up may still be saying its last when the line is
    // opened: what counts is what follows the reset's "RDY".
    std::string got = readUntil([&](const std::string& b) {
      const size_t rdy = b.rfind("\r\nRDY\r\n");
      return rdy != std::string::npos && b.find(last, rdy) != std::string::npos;
    });
    const size_t rdy = got.rfind("\r\nRDY\r\n");
    boot = rdy == std::string::npos ? got : got.substr(rdy);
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
  std::string readContaining(const std::string& s, std::chrono::milliseconds t = 5s) {
    return readUntil([&](const std::string& b) { return b.find(s) != std::string::npos; }, t);
  }
  // Everything that arrives within `t`.
  std::string readFor(std::chrono::milliseconds t) {
    return readUntil([](const std::string&) { return false; }, t);
  }

  // One command and its whole answer.
  std::string exchange(const std::string& bytes) {
    write(bytes);
    return readUntil(complete);
  }

  // An operator command whose report line must appear.
  void op(const std::string& command, const std::string& report) {
    proc.send(command);
    EXPECT_NE(proc.waitForLine(report), "") << command;
  }

  testsupport::Process proc;
  std::string device;
  bool ready = false;
  int fd = -1;
  std::string boot;

 private:
  static std::vector<std::string> argv(std::vector<std::string> args) {
    if (!has(args, "--echo")) args.insert(args.begin(), "--no-echo");
    if (!has(args, "--boot")) args.insert(args.begin(), {"--boot", "0"});
    if (!has(args, "--ready-delay")) args.insert(args.begin(), {"--ready-delay", "0"});
    args.insert(args.begin(), MODEM_SIM);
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

// One entry of a PDU-mode listing.
struct Listed {
  int index = 0, stat = 0, length = 0;
  std::string pdu;
  smspdu::Message msg;
  bool decoded = false;
};

std::vector<Listed> parseListing(const std::string& reply) {
  static const std::regex entry(R"(\r\n\+CMGL: (\d+),(\d),,(\d+)\r\n([0-9A-Fa-f]*)\r\n)");
  std::vector<Listed> out;
  for (std::sregex_iterator it(reply.begin(), reply.end(), entry), end; it != end; ++it) {
    Listed l;
    l.index = std::stoi((*it)[1]);
    l.stat = std::stoi((*it)[2]);
    l.length = std::stoi((*it)[3]);
    l.pdu = (*it)[4];
    std::string error;
    l.decoded = smspdu::decode(l.pdu, &l.msg, &error);
    out.push_back(l);
  }
  return out;
}

// TPDU octets of a PDU hex with its service-centre prefix.
int tpduOctets(const std::string& hex) {
  return static_cast<int>(hex.size() / 2) - 1 - std::stoi(hex.substr(0, 2), nullptr, 16);
}

TEST(ModemSim, PowersUpAsModemsDo) {
  Sim sim({"--echo"});
  ASSERT_TRUE(sim.ready);
  EXPECT_EQ(sim.boot, kBootReady);
  EXPECT_NE(sim.proc.waitForLine("power-up"), "");
  expectExchanges(sim, {
                           {"AT\r", "AT\r" + kOk},
                           {"AT+CMGF?\r", "AT+CMGF?\r\r\n+CMGF: 0\r\n" + kOk},
                           {"AT+CSQ\r", "AT+CSQ\r\r\n+CSQ: 20,99\r\n" + kOk},
                           {"AT+CPIN=\"1234\"\r", "AT+CPIN=\"1234\"\r" + kError},  // no +CME codes before AT+CMEE
                           {"ATE0\r", "ATE0\r" + kOk},
                           {"AT\r", kOk},
                           {"ATE1\r", kOk},
                           {"AT\r", "AT\r" + kOk},
                       });
  // Text after the prompt is echoed as typed.
  EXPECT_EQ(sim.exchange("AT+CMGF=1\r"), "AT+CMGF=1\r" + kOk);
  EXPECT_EQ(sim.exchange("AT+CMGS=\"+4930\"\r"), "AT+CMGS=\"+4930\"\r\r\n> ");
  EXPECT_EQ(sim.exchange("Hi\x1A"), "Hi\r\n+CMGS: 1\r\n" + kOk);
}

TEST(ModemSim, AnswersTheDriversCommands) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  ASSERT_GE(sim.fd, 0);
  expectExchanges(sim, {
                           {"AT\r", kOk},
                           {"at\r", kOk},
                           {"ATI\r", "\r\nmodem-sim GSM modem simulator\r\nMSIM800 R01.00\r\n" + kOk},
                           {"AT+CMEE=1\r", kOk},
                           {"AT+CSMINS?\r", "\r\n+CSMINS: 0,1\r\n" + kOk},
                           {"AT+CPIN?\r", "\r\n+CPIN: READY\r\n" + kOk},
                           {"AT+CPIN=\"1234\"\r", "\r\n+CME ERROR: 3\r\n"},  // nothing to unlock
                           {"AT+CMEE=2\r", kOk},
                           {"AT+CPIN=\"1234\"\r", "\r\n+CME ERROR: operation not allowed\r\n"},
                           {"AT+COPS?\r", "\r\n+COPS: 0,0,\"SimNet\"\r\n" + kOk},
                           {"AT+COPS=3,2\r", kOk},
                           {"AT+COPS?\r", "\r\n+COPS: 0,2,\"00101\"\r\n" + kOk},
                           {"AT+CREG?\r", "\r\n+CREG: 0,1\r\n" + kOk},
                           {"AT+CFUN?\r", "\r\n+CFUN: 1\r\n" + kOk},
                           {"AT+IPR=115200\r", kOk},
                           {"AT+IPR=12345\r", kError},
                           {"AT+CMGF=1\r", kOk},
                           {"AT+CMGF=2\r", kError},
                           {"AT+CSCS=\"GSM\"\r", kOk},
                           {"AT+CSCS=\"KLINGON\"\r", kError},
                           {"AT+CMGL=\"ALL\"\r", kOk},  // nothing stored
                           {"AT+CMGF=0\r", kOk},
                           {"AT+CMGL=\"ALL\"\r", kError},  // PDU mode takes numbers only
                           {"AT+CMGL=4\r", kOk},
                           {"AT+CPMS?\r", "\r\n+CPMS: \"SM\",0,20,\"SM\",0,20,\"SM\",0,20\r\n" + kOk},
                           {"AT+CSCA?\r", "\r\n+CSCA: \"+491720000000\",145\r\n" + kOk},
                           {"AT+CMGD=3\r", "\r\n+CMS ERROR: 321\r\n"},
                           {"AT+CMGD=99\r", "\r\n+CMS ERROR: 321\r\n"},
                           {"AT+CGMI\r", "\r\nmodem-sim\r\n" + kOk},
                           {"AT+CGMM\r", "\r\nMSIM800\r\n" + kOk},
                           {"AT+CGMR\r", "\r\nMSIM800 R01.00\r\n" + kOk},
                           {"AT+CGSN\r", "\r\n490154203237518\r\n" + kOk},
                           {"AT+CIMI\r", "\r\n001010123456789\r\n" + kOk},
                           // Several commands on one line, one final result; the first error ends it.
                           {"ATE0V1+CMGF?;+CSDH=0\r", "\r\n+CMGF: 0\r\n" + kOk},
                           {"AT+CSQ;+NOSUCH;+CFUN?\r", "\r\n+CSQ: 20,99\r\n" + kError},
                           {"AT+NOSUCH\r", kError},
                           {"HELLO\r", kError},
                           {"AT+CPIN=\"1234\r", kError},  // open quote
                       });
  EXPECT_NE(sim.proc.waitForLine("at AT+CGSN"), "");
  EXPECT_NE(sim.proc.waitForLine("at HELLO"), "");
}

TEST(ModemSim, TestCommandsListTheirParameters) {
  Sim sim({"--slots", "30"});
  ASSERT_TRUE(sim.ready);
  auto answer = [](const std::string& s) { return "\r\n" + s + "\r\n" + kOk; };
  expectExchanges(
      sim, {
               {"AT+CMGF=?\r", answer("+CMGF: (0,1)")},
               {"AT+CNMI=?\r", answer("+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)")},
               {"AT+CPMS=?\r", answer("+CPMS: (\"SM\",\"ME\"),(\"SM\",\"ME\"),(\"SM\",\"ME\")")},
               {"AT+CSCS=?\r", answer("+CSCS: (\"GSM\",\"IRA\",\"UCS2\",\"HEX\")")},
               {"AT+CMGL=?\r", answer("+CMGL: (0-4)")},
               {"AT+CMGD=?\r", answer("+CMGD: (1-30),(0-4)")},
               {"AT+CREG=?\r", answer("+CREG: (0-2)")},
               {"AT+CMEE=?\r", answer("+CMEE: (0-2)")},
               {"AT+CFUN=?\r", answer("+CFUN: (0,1,4),(0,1)")},
               {"AT+CSQ=?\r", answer("+CSQ: (0-31,99),(0-7,99)")},
               {"AT+CPIN=?\r", kOk},
               {"AT+CMGS=?\r", kOk},
               {"AT+NOSUCH=?\r", kError},
               {"AT+CMGF=1\r", kOk},
               {"AT+CMGL=?\r", answer("+CMGL: (\"REC UNREAD\",\"REC READ\",\"STO UNSENT\",\"STO SENT\",\"ALL\")")},
           });
  std::string cops = sim.exchange("AT+COPS=?\r");
  EXPECT_NE(cops.find("+COPS: (2,\"SimNet\",\"SimNet\",\"00101\")"), std::string::npos) << cops;
}

TEST(ModemSim, OptionsForDriverTests) {
  Sim sim({"--no-csmins", "--fail", "AT+CMGF", "--csq", "99,7", "--cops", "0"});
  ASSERT_TRUE(sim.ready);
  expectExchanges(sim, {
                           {"AT+CSMINS?\r", kError},
                           {"AT+CMGF=1\r", kError},
                           {"at+cmgf=1\r", kError},
                           {"AT+CSQ\r", "\r\n+CSQ: 99,7\r\n" + kOk},
                           {"AT+COPS?\r", "\r\n+COPS: 0\r\n" + kOk},
                           {"AT+CSCS=\"GSM\"\r", kOk},
                       });
  Sim ber({"--ber", "3", "--csq", "12,0", "--cmee", "1"});
  ASSERT_TRUE(ber.ready);
  EXPECT_EQ(ber.exchange("AT+CSQ\r"), "\r\n+CSQ: 12,3\r\n" + kOk);
  EXPECT_EQ(ber.exchange("AT+CPIN=\"1\"\r"), "\r\n+CME ERROR: 3\r\n");
}

TEST(ModemSim, PinCounterLeadsToPukAndTheSimWakesUp) {
  Sim sim({"--pin", "4321", "--cmee", "1"});
  ASSERT_TRUE(sim.ready);
  EXPECT_EQ(sim.boot, "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: SIM PIN\r\n");
  const std::string wrong = "\r\n+CME ERROR: 16\r\n";
  expectExchanges(sim, {
                           {"AT+CPIN?\r", "\r\n+CPIN: SIM PIN\r\n" + kOk},
                           {"AT+CMGL=4\r", "\r\n+CMS ERROR: 311\r\n"},
                           {"AT+CIMI\r", "\r\n+CME ERROR: 11\r\n"},
                           {"AT+CPIN=\"1111\"\r", wrong},
                           {"AT+CPIN=\"2222\"\r", wrong},
                           {"AT+CPIN?\r", "\r\n+CPIN: SIM PIN\r\n" + kOk},
                           {"AT+CPIN=\"3333\"\r", wrong},
                           {"AT+CPIN?\r", "\r\n+CPIN: SIM PUK\r\n" + kOk},
                           {"AT+CPIN=\"4321\"\r", wrong},  // the PIN no longer helps
                           {"AT+CMGS=20\r", "\r\n+CMS ERROR: 316\r\n"},
                           {"AT+CPIN=\"00000000\",\"5555\"\r", wrong},
                       });
  for (const char* l : {"pin wrong 2 left", "pin wrong 1 left", "pin wrong 0 left", "puk wrong 9 left"}) {
    EXPECT_NE(sim.proc.waitForLine(l), "") << l;
  }
  // PUK and new PIN the way the driver sends them, with CR LF; the SIM then
  // announces itself and the modem registers.
  sim.write("AT+CPIN=\"12345678\",\"5555\"\r\n");
  EXPECT_EQ(sim.readContaining("SMS Ready\r\n"), kOk + "\r\n+CPIN: READY\r\n\r\nCall Ready\r\n\r\nSMS Ready\r\n");
  EXPECT_NE(sim.proc.waitForLine("puk ok"), "");
  EXPECT_EQ(sim.exchange("AT+CPIN?\r"), "\r\n+CPIN: READY\r\n" + kOk);

  // After a power cycle the new PIN is asked for, and one try is all it takes.
  sim.op("reset", "power-up");
  EXPECT_EQ(sim.readContaining("+CPIN: SIM PIN\r\n"), "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: SIM PIN\r\n");
  EXPECT_EQ(sim.exchange("AT+CMEE=1;+CPIN=\"4321\"\r"), wrong);
  EXPECT_NE(sim.proc.waitForLine("pin wrong 2 left"), "");
  sim.write("AT+CPIN=\"5555\"\r");
  EXPECT_EQ(sim.readContaining("SMS Ready\r\n"), kOk + "\r\n+CPIN: READY\r\n\r\nCall Ready\r\n\r\nSMS Ready\r\n");
  EXPECT_NE(sim.proc.waitForLine("pin ok"), "");
}

TEST(ModemSim, StartsBlockedWithPuk) {
  Sim sim({"--puk", "87654321", "--cmee", "1"});
  ASSERT_TRUE(sim.ready);
  expectExchanges(sim, {
                           {"AT+CPIN?\r", "\r\n+CPIN: SIM PUK\r\n" + kOk},
                           {"AT+CPIN=\"12345678\",\"1234\"\r\n", "\r\n+CME ERROR: 16\r\n"},
                           {"AT+CPIN=\"87654321\",\"1\"\r\n", "\r\n+CME ERROR: 16\r\n"},  // PIN too short
                       });
  sim.write("AT+CPIN=\"87654321\",\"1234\"\r\n");
  EXPECT_EQ(sim.readContaining("SMS Ready\r\n"), kOk + "\r\n+CPIN: READY\r\n\r\nCall Ready\r\n\r\nSMS Ready\r\n");
  EXPECT_EQ(sim.exchange("AT+CPIN?\r"), "\r\n+CPIN: READY\r\n" + kOk);
}

TEST(ModemSim, TextModeSendsAfterThePromptAndCancelsOnEsc) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  EXPECT_EQ(sim.exchange("AT+CMGF=1\r"), kOk);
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
  // Bytes that are no UTF-8 and control characters are shown escaped.
  EXPECT_EQ(sim.exchange("AT+CMGS=\"+4950\"\r"), "\r\n> ");
  EXPECT_EQ(sim.exchange("A\xff\tB\\\x1A"), "\r\n+CMGS: 3\r\n" + kOk);
  EXPECT_NE(sim.proc.waitForLine("sent +4950 A\\xff\\x09B\\\\"), "");

  // In UCS2 the number and the text come as UTF-16 hex.
  EXPECT_EQ(sim.exchange("AT+CSCS=\"UCS2\"\r"), kOk);
  EXPECT_EQ(sim.exchange("AT+CMGS=\"002B0034003900330030\"\r"), "\r\n> ");
  EXPECT_EQ(sim.exchange("041F043E0436043000200031\x1A"), "\r\n+CMGS: 4\r\n" + kOk);
  EXPECT_NE(sim.proc.waitForLine("sent +4930 Пожа 1"), "");
  EXPECT_EQ(sim.exchange("AT+CMGS=\"002B0034\"\r"), "\r\n> ");
  EXPECT_EQ(sim.exchange("04Z\x1A"), "\r\n+CMS ERROR: 305\r\n");
}

// Text-mode AT+CMGW takes the <stat> to store with, and a message of no
// destination when given no parameter.
TEST(ModemSim, TextModeWritesWithAStatOrNoDestination) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  expectExchanges(sim, {{"AT+CMGF=1\r", kOk},
                        {"AT+CMGW=\"+4917\",145,\"STO SENT\"\r", "\r\n> "},
                        {"kept\x1A", "\r\n+CMGW: 1\r\n" + kOk},
                        {"AT+CMGW\r", "\r\n> "},
                        {"draft\x1A", "\r\n+CMGW: 2\r\n" + kOk},
                        {"AT+CMGW=\"+4917\",,\"ALL\"\r", kError},
                        {"AT+CMGS=\"+4917\",145,\"STO SENT\"\r", kError},
                        {"AT+CMGR=1\r", "\r\n+CMGR: \"STO SENT\",\"+4917\",\"\"\r\nkept\r\n" + kOk},
                        {"AT+CMGR=2\r", "\r\n+CMGR: \"STO UNSENT\",\"\",\"\"\r\ndraft\r\n" + kOk}});
}

TEST(ModemSim, TextModeListsStoredMessagesAndMarksThemRead) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  EXPECT_EQ(sim.exchange("AT+CMGF=1\r"), kOk);
  sim.proc.send("sms +491701234567 ON");
  EXPECT_EQ(sim.readContaining("\r\n+CMTI: \"SM\",1\r\n"), "\r\n+CMTI: \"SM\",1\r\n");
  sim.proc.send("sms +4930123 QUERY,\\nplease");  // line breaks come raw in text mode
  EXPECT_EQ(sim.readContaining("\r\n+CMTI: \"SM\",2\r\n"), "\r\n+CMTI: \"SM\",2\r\n");

  const std::string ts = R"("\d\d/\d\d/\d\d,\d\d:\d\d:\d\d[+-]\d\d")";
  auto listing = [&](const char* first, const char* second) {
    return std::regex(std::string(R"(\r\n\+CMGL: 1,"REC )") + first + R"(","\+491701234567","",)" + ts +
                      R"(\r\nON\r\n\r\n\+CMGL: 2,"REC )" + second + R"(","\+4930123","",)" + ts +
                      R"(\r\nQUERY,\nplease\r\n\r\nOK\r\n)");
  };
  std::string first = sim.exchange("AT+CMGL=\"ALL\"\r");
  EXPECT_TRUE(std::regex_match(first, listing("UNREAD", "UNREAD"))) << first;
  std::string again = sim.exchange("AT+CMGL=\"ALL\"\r");
  EXPECT_TRUE(std::regex_match(again, listing("READ", "READ"))) << again;

  EXPECT_EQ(sim.exchange("AT+CMGD=1\r"), kOk);
  EXPECT_NE(sim.proc.waitForLine("deleted 1"), "");
  EXPECT_EQ(sim.exchange("AT+CMGD=1\r"), "\r\n+CMS ERROR: 321\r\n");

  sim.proc.send("sms --coding ucs2 +4940 Пожар");  // the freed first slot is taken again
  EXPECT_EQ(sim.readContaining("+CMTI"), "\r\n+CMTI: \"SM\",1\r\n");
  std::string unread = sim.exchange("AT+CMGL=\"REC UNREAD\"\r");
  EXPECT_TRUE(std::regex_search(unread, std::regex(R"(\+CMGL: 1,"REC UNREAD","\+4940","",)" + ts + "\r\nПожар\r\n")))
      << unread;
  EXPECT_EQ(unread.find("+CMGL: 2,"), std::string::npos) << unread;
  // The same in the UCS2 character set: number and text as UTF-16 hex.
  EXPECT_EQ(sim.exchange("AT+CSCS=\"UCS2\"\r"), kOk);
  std::string hex = sim.exchange("AT+CMGR=1\r");
  EXPECT_TRUE(std::regex_search(
      hex, std::regex(R"(\+CMGR: "REC READ","002B0034003900340030","",)" + ts + "\r\n041F043E043604300440\r\n")))
      << hex;
}

TEST(ModemSim, PduModeListsWhatAPhoneReceives) {
  Sim sim({"--slots", "10"});
  ASSERT_TRUE(sim.ready);
  sim.op("sms +491701234567 Pump 1 ON", "stored 1");
  sim.op("sms +4930 Пожар LOW", "stored 2");  // not in the GSM alphabet: UCS2
  const std::string longText = std::string(200, 'a') + std::string(200, 'b');
  sim.op("sms --ref 77 +4940 " + longText, "stored 5");
  sim.op("sms AlarmCo Line\\none \\u{20AC}", "stored 6");
  std::string notices = sim.readContaining("+CMTI: \"SM\",6\r\n");
  EXPECT_NE(notices.find("+CMTI: \"SM\",5"), std::string::npos) << "one notice a part";

  std::vector<Listed> l = parseListing(sim.exchange("AT+CMGL=4\r"));
  ASSERT_EQ(l.size(), 6u);
  for (const Listed& e : l) {
    EXPECT_TRUE(e.decoded) << e.pdu;
    EXPECT_EQ(e.stat, 0) << e.index;
    EXPECT_EQ(e.length, tpduOctets(e.pdu)) << e.index;
    EXPECT_EQ(e.msg.type, smspdu::Type::Deliver);
  }
  EXPECT_EQ(l[0].msg.number, "+491701234567");
  EXPECT_EQ(l[0].msg.coding, smspdu::Coding::Gsm7);
  EXPECT_EQ(l[0].msg.text, "Pump 1 ON");
  EXPECT_EQ(l[1].msg.coding, smspdu::Coding::Ucs2);
  EXPECT_EQ(l[1].msg.text, "Пожар LOW");
  std::string whole;
  for (int i = 2; i < 5; ++i) {
    EXPECT_TRUE(l[i].msg.concat.present);
    EXPECT_EQ(l[i].msg.concat.ref, 77);
    EXPECT_EQ(l[i].msg.concat.part, i - 1);
    EXPECT_EQ(l[i].msg.concat.parts, 3);
    whole += l[i].msg.text;
  }
  EXPECT_EQ(whole, longText);
  EXPECT_EQ(l[5].msg.numberType, smspdu::NumberType::Alphanumeric);
  EXPECT_EQ(l[5].msg.number, "AlarmCo");
  EXPECT_EQ(l[5].msg.text, "Line\none €");

  // Listed once, read from then on; AT+CMGR shows the same PDU.
  EXPECT_EQ(parseListing(sim.exchange("AT+CMGL=0\r")).size(), 0u);
  EXPECT_EQ(parseListing(sim.exchange("AT+CMGL=1\r")).size(), 6u);
  EXPECT_EQ(sim.exchange("AT+CMGR=2\r"),
            "\r\n+CMGR: 1,," + std::to_string(l[1].length) + "\r\n" + l[1].pdu + "\r\n" + kOk);

  // Parts out of order and a part that never comes, for reassembly tests.
  EXPECT_EQ(sim.exchange("AT+CMGD=1,4\r"), kOk);
  sim.op("sms --parts-reversed --drop-part 2 --ref 300 +4950 " + longText, "stored 2");
  l = parseListing(sim.exchange("AT+CMGL=4\r"));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].msg.concat.part, 3);
  EXPECT_EQ(l[1].msg.concat.part, 1);
  EXPECT_TRUE(l[0].msg.concat.wideRef);
  EXPECT_EQ(l[0].msg.concat.ref, 300);
}

TEST(ModemSim, StatusReportsAndRawPdusAreStoredAsGiven) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  sim.op("status +491701234567 42 0", "stored 1");
  const std::string junk = "07911326040000F0FFFF";  // a header that promises more than there is
  sim.op("pdu " + junk, "stored 2");
  sim.op("pdu 00 1", "stored 3");
  EXPECT_EQ(sim.readContaining("+CMTI: \"SM\",2\r\n"), "\r\n+CMTI: \"SM\",2\r\n") << "a status report has no +CMTI";

  std::vector<Listed> l = parseListing(sim.exchange("AT+CMGL=4\r"));
  ASSERT_EQ(l.size(), 3u);
  ASSERT_TRUE(l[0].decoded);
  EXPECT_EQ(l[0].msg.type, smspdu::Type::StatusReport);
  EXPECT_EQ(l[0].msg.messageRef, 42);
  EXPECT_EQ(l[0].msg.number, "+491701234567");
  EXPECT_EQ(l[1].pdu, junk);
  EXPECT_FALSE(l[1].decoded);
  EXPECT_EQ(l[1].length, 2);
  EXPECT_EQ(l[2].stat, 1);
  EXPECT_EQ(l[2].length, 0);
  // Text mode shows what it can.
  EXPECT_EQ(sim.exchange("AT+CMGF=1\r"), kOk);
  std::string text = sim.exchange("AT+CMGR=2\r");
  EXPECT_EQ(text, "\r\n+CMGR: \"REC READ\",\"\",\"\",\"\"\r\n" + junk + "\r\n" + kOk);
  sim.proc.send("pdu 0G");
  EXPECT_NE(sim.proc.waitForLine("unknown command: pdu 0G", 5s, true), "");
  sim.proc.send("sms +4930 bad\\q");
  EXPECT_NE(sim.proc.waitForLine("unknown escape \\q", 5s, true), "");
}

TEST(ModemSim, PduModeSendsWhatDecodes) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  auto send = [&](const smspdu::OutPdu& p) {
    EXPECT_EQ(sim.exchange("AT+CMGS=" + std::to_string(p.tpduLength) + "\r"), "\r\n> ");
    return sim.exchange(p.hex + "\x1A");
  };
  std::vector<smspdu::OutPdu> one = smspdu::encodeSubmit("+491701234567", "Pump 1 STATE:HIGH\nПожар", 0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(send(one[0]), "\r\n+CMGS: 1\r\n" + kOk);
  EXPECT_NE(sim.proc.waitForLine("sent +491701234567 Pump 1 STATE:HIGH\\x0aПожар"), "");

  // A long message: one "sent" a part, and the whole once the last came.
  std::vector<smspdu::OutPdu> parts = smspdu::encodeSubmit("+4930", std::string(300, 'x') + "END", 9);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(send(parts[1]), "\r\n+CMGS: 2\r\n" + kOk);
  EXPECT_EQ(sim.proc.countOut("sent-whole"), 0u);
  EXPECT_EQ(send(parts[0]), "\r\n+CMGS: 3\r\n" + kOk);
  EXPECT_NE(sim.proc.waitForLine("sent-whole +4930 " + std::string(300, 'x') + "END"), "");
  EXPECT_EQ(sim.proc.countOut("sent +4930 "), 2u);

  // A length that disagrees with the PDU, a PDU that does not decode, and
  // text where a PDU belongs are all refused, and said so.
  const std::string bad = "\r\n+CMS ERROR: 304\r\n";
  EXPECT_EQ(sim.exchange("AT+CMGS=" + std::to_string(one[0].tpduLength + 1) + "\r"), "\r\n> ");
  EXPECT_EQ(sim.exchange(one[0].hex + "\x1A"), bad);
  EXPECT_NE(sim.proc.waitForLine("rejected PDU"), "");
  EXPECT_EQ(sim.exchange("AT+CMGS=10\r"), "\r\n> ");
  EXPECT_EQ(sim.exchange("0011000B91\x1A"), bad);
  EXPECT_EQ(sim.exchange("AT+CMGS=10\r"), "\r\n> ");
  EXPECT_EQ(sim.exchange("Pump 1 ON\x1A"), bad);
  EXPECT_EQ(sim.exchange("AT+CMGS=\"+4930\"\r"), kError);  // a text-mode command in PDU mode
  EXPECT_EQ(sim.exchange("AT+CMGS=10\r"), "\r\n> ");
  EXPECT_EQ(sim.exchange("0011\x1B"), kOk);
  EXPECT_EQ(sim.proc.countOut("sent "), 3u);
}

// The network reports what asks for a report, routed as AT+CNMI's ds
// says: handed over with +CDS (ds 1) or stored with +CDSI (ds 2).
TEST(ModemSim, SendsAskingForAReportGetOneAsTheClientRoutesIt) {
  Sim sim({"--report-delay", "200"});
  ASSERT_TRUE(sim.ready);
  auto send = [&](const smspdu::OutPdu& p) {
    EXPECT_EQ(sim.exchange("AT+CMGS=" + std::to_string(p.tpduLength) + "\r"), "\r\n> ");
    return sim.exchange(p.hex + "\x1A");
  };
  EXPECT_EQ(sim.exchange("AT+CNMI=2,1,0,1,0\r"), kOk);
  EXPECT_EQ(send(smspdu::encodeSubmit("+491701234567", "asks", 0, true)[0]), "\r\n+CMGS: 1\r\n" + kOk);
  // "+CDS: <length>" and the PDU on a line of its own.
  const std::string cds = sim.readUntil(
      [](const std::string& b) {
        const size_t at = b.find("+CDS: ");
        return at != std::string::npos && std::count(b.begin() + static_cast<std::ptrdiff_t>(at), b.end(), '\n') >= 2;
      },
      5s);
  ASSERT_EQ(cds.rfind("\r\n+CDS: ", 0), 0u) << cds;
  const size_t start = cds.find('\n', 2) + 1;
  const std::string pdu = cds.substr(start, cds.find('\r', start) - start);
  smspdu::Message m;
  std::string why;
  ASSERT_TRUE(smspdu::decode(pdu, &m, &why)) << why << cds;
  EXPECT_EQ(cds.substr(8, cds.find('\r', 8) - 8), std::to_string(pdu.size() / 2 - 1 - std::stoul(pdu.substr(0, 2), nullptr, 16))) << "TPDU length";
  EXPECT_EQ(m.type, smspdu::Type::StatusReport);
  EXPECT_EQ(m.messageRef, 1);
  EXPECT_EQ(m.status, 0);
  EXPECT_NE(sim.proc.waitForLine("routed +CDS"), "");

  sim.proc.send("report fail");
  EXPECT_NE(sim.proc.waitForLine("report fail"), "");
  EXPECT_EQ(sim.exchange("AT+CNMI=2,1,0,2,0\r"), kOk);
  EXPECT_EQ(send(smspdu::encodeSubmit("+491701234567", "asks", 0, false)[0]), "\r\n+CMGS: 2\r\n" + kOk);
  EXPECT_EQ(send(smspdu::encodeSubmit("+491701234567", "asks", 0, true)[0]), "\r\n+CMGS: 3\r\n" + kOk);
  EXPECT_EQ(sim.readContaining("+CDSI: \"SM\",1\r\n", 5s), "\r\n+CDSI: \"SM\",1\r\n");
  std::vector<Listed> l = parseListing(sim.exchange("AT+CMGL=4\r"));
  ASSERT_EQ(l.size(), 1u) << "a message that asked for none got a report";
  EXPECT_EQ(l[0].msg.messageRef, 3);
  EXPECT_EQ(l[0].msg.status, 0x43);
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
  EXPECT_EQ(sim.exchange("AT+CPMS?\r"), "\r\n+CPMS: \"SM\",2,2,\"SM\",2,2,\"SM\",2,2\r\n" + kOk);
  smspdu::OutPdu p = smspdu::encodeSubmit("+4930", "draft", 0)[0];
  EXPECT_EQ(sim.exchange("AT+CMGW=" + std::to_string(p.tpduLength) + "\r"), "\r\n> ");
  EXPECT_EQ(sim.exchange(p.hex + "\x1A"), "\r\n+CMS ERROR: 322\r\n");
  // The other storage has room, once the client picks it.
  EXPECT_EQ(sim.exchange("AT+CPMS=\"ME\",\"ME\",\"ME\"\r"), "\r\n+CPMS: 0,2,0,2,0,2\r\n" + kOk);
  EXPECT_EQ(sim.exchange("AT+CMGW=" + std::to_string(p.tpduLength) + "\r"), "\r\n> ");
  EXPECT_EQ(sim.exchange(p.hex + "\x1A"), "\r\n+CMGW: 1\r\n" + kOk);
  std::vector<Listed> l = parseListing(sim.exchange("AT+CMGL=4\r"));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].stat, 2);
  EXPECT_EQ(l[0].msg.text, "draft");
}

TEST(ModemSim, StorageAndNoticeSettings) {
  {
    Sim sim({"--storage", "ME"});
    ASSERT_TRUE(sim.ready);
    sim.op("sms +4930 hello", "stored 1");
    EXPECT_EQ(sim.readContaining("+CMTI: \"ME\",1\r\n"), "\r\n+CMTI: \"ME\",1\r\n");
    EXPECT_EQ(sim.exchange("AT+CPMS?\r"), "\r\n+CPMS: \"ME\",1,20,\"ME\",1,20,\"ME\",1,20\r\n" + kOk);
    EXPECT_EQ(parseListing(sim.exchange("AT+CMGL=4\r")).size(), 1u);
    EXPECT_EQ(sim.exchange("AT+CPMS=\"SM\"\r"), "\r\n+CPMS: 0,20,1,20,1,20\r\n" + kOk);
    EXPECT_EQ(sim.exchange("AT+CMGL=4\r"), kOk);
    EXPECT_EQ(sim.exchange("AT+CPMS=\"XX\"\r"), "\r\n+CMS ERROR: 302\r\n");
  }
  {
    Sim sim({"--no-cnmi"});
    ASSERT_TRUE(sim.ready);
    EXPECT_EQ(sim.exchange("AT+CNMI?\r"), "\r\n+CNMI: 2,0,0,0,0\r\n" + kOk);
    sim.op("sms +4930 quiet", "stored 1");
    EXPECT_EQ(sim.exchange("AT\r"), kOk) << "no +CMTI before AT+CNMI";
    EXPECT_EQ(sim.exchange("AT+CNMI=2,1,0,0,0\r"), kOk);
    sim.op("sms +4930 loud", "stored 2");
    EXPECT_EQ(sim.readContaining("+CMTI: \"SM\",2\r\n"), "\r\n+CMTI: \"SM\",2\r\n");
    // mt=2: handed over at once, not stored.
    EXPECT_EQ(sim.exchange("AT+CNMI=2,2\r"), kOk);
    sim.op("sms +4930 direct", "routed +CMT");
    const std::regex form(R"(\r\n\+CMT: ,(\d+)\r\n([0-9A-F]+)\r\n)");
    std::string cmt = sim.readUntil([&](const std::string& b) { return std::regex_search(b, form); });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(cmt, m, form)) << cmt;
    smspdu::Message msg;
    std::string error;
    ASSERT_TRUE(smspdu::decode(m[2], &msg, &error)) << error;
    EXPECT_EQ(msg.text, "direct");
    EXPECT_EQ(std::stoi(m[1]), tpduOctets(m[2]));
    EXPECT_EQ(sim.exchange("AT+CPMS?\r"), "\r\n+CPMS: \"SM\",2,20,\"SM\",2,20,\"SM\",2,20\r\n" + kOk);
    EXPECT_EQ(sim.exchange("AT+CNMI=2,1,1\r"), "\r\n+CMS ERROR: 303\r\n");
  }
}

TEST(ModemSim, RegistrationFollowsTheNetworkAndCfun) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  expectExchanges(sim, {{"AT+CREG=1\r", kOk}, {"AT+CREG?\r", "\r\n+CREG: 1,1\r\n" + kOk}});
  sim.proc.send("creg 2");
  EXPECT_EQ(sim.readContaining("+CREG: 2\r\n"), "\r\n+CREG: 2\r\n");
  expectExchanges(sim, {
                           {"AT+CREG?\r", "\r\n+CREG: 1,2\r\n" + kOk},
                           {"AT+COPS?\r", "\r\n+COPS: 0\r\n" + kOk},
                       });
  smspdu::OutPdu p = smspdu::encodeSubmit("+4930", "no network", 0)[0];
  EXPECT_EQ(sim.exchange("AT+CMGS=" + std::to_string(p.tpduLength) + "\r"), "\r\n> ");
  EXPECT_EQ(sim.exchange(p.hex + "\x1A"), "\r\n+CMS ERROR: 331\r\n");
  EXPECT_NE(sim.proc.waitForLine("rejected no network"), "");

  EXPECT_EQ(sim.exchange("AT+CREG=2\r"), kOk);
  sim.proc.send("creg 5");
  EXPECT_EQ(sim.readContaining("+CREG: 5,\"00A1\",\"1B2C\"\r\n"), "\r\n+CREG: 5,\"00A1\",\"1B2C\"\r\n");
  EXPECT_EQ(sim.exchange("AT+CREG?\r"), "\r\n+CREG: 2,5,\"00A1\",\"1B2C\"\r\n" + kOk);
  EXPECT_EQ(sim.exchange("AT+COPS?\r"), "\r\n+COPS: 0,0,\"SimNet\"\r\n" + kOk);
  // Flight mode drops the network; full function brings it back.
  EXPECT_EQ(sim.exchange("AT+CFUN=4\r"), "\r\n+CREG: 0\r\n" + kOk);
  EXPECT_EQ(sim.exchange("AT+CFUN?\r"), "\r\n+CFUN: 4\r\n" + kOk);
  sim.write("AT+CFUN=1\r");
  EXPECT_EQ(sim.readContaining("1B2C\"\r\n"), kOk + "\r\n+CREG: 5,\"00A1\",\"1B2C\"\r\n");
}

TEST(ModemSim, RingsUntilAnsweredOrGivenUp) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  sim.op("call +491701234567", "call +491701234567");
  EXPECT_EQ(sim.readContaining("RING\r\n"), "\r\nRING\r\n");  // no +CLIP until asked for
  EXPECT_EQ(sim.exchange("AT+CLIP=1\r"), kOk);
  EXPECT_EQ(sim.readContaining("145,\"\",0,\"\",0\r\n"),
            "\r\nRING\r\n\r\n+CLIP: \"+491701234567\",145,\"\",0,\"\",0\r\n");
  EXPECT_EQ(sim.exchange("ATH\r"), kOk);
  EXPECT_NE(sim.proc.waitForLine("hung up"), "");
  EXPECT_EQ(sim.readFor(3500ms), "") << "rang on after ATH";

  sim.op("call 0301234", "call 0301234");
  EXPECT_EQ(sim.readContaining("129,\"\",0,\"\",0\r\n"), "\r\nRING\r\n\r\n+CLIP: \"0301234\",129,\"\",0,\"\",0\r\n");
  sim.op("hangup", "call ended");
  EXPECT_EQ(sim.readContaining("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
  EXPECT_EQ(sim.exchange("ATA\r"), "\r\nNO CARRIER\r\n");

  // With S0 set the modem answers by itself at that ring, as ATA would.
  EXPECT_EQ(sim.exchange("ATS0=2\r"), kOk);
  sim.op("call +4930", "call +4930");
  const std::string ring = "\r\nRING\r\n\r\n+CLIP: \"+4930\",145,\"\",0,\"\",0\r\n";
  EXPECT_EQ(sim.readContaining("OK\r\n", 8s), ring + ring + kOk);
  EXPECT_NE(sim.proc.waitForLine("answered"), "");
  EXPECT_EQ(sim.exchange("AT+CLCC\r"), "\r\n+CLCC: 1,1,0,0,0,\"+4930\",145\r\n" + kOk);
}

TEST(ModemSim, ResetRestoresPowerUpSettingsAndKeepsTheStorage) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  sim.op("sms +4930 kept", "stored 1");
  EXPECT_EQ(sim.readContaining("+CMTI: \"SM\",1\r\n"), "\r\n+CMTI: \"SM\",1\r\n");
  expectExchanges(sim, {{"AT+CMGF=1;+CMEE=2;+CNMI=2,0;+CREG=1;+CSCS=\"UCS2\"\r", kOk}, {"ATE1\r", kOk}});
  sim.op("reset", "power-up");
  std::string boot = sim.readContaining("SMS Ready\r\n");
  EXPECT_NE(boot.find(kBootReady), std::string::npos) << boot;
  expectExchanges(sim, {
                           {"AT+CMGF?\r", "\r\n+CMGF: 0\r\n" + kOk},  // --no-echo is this modem's power-up state
                           {"AT+CPIN=\"1\"\r", kError},
                           {"AT+CNMI?\r", "\r\n+CNMI: 2,1,0,0,0\r\n" + kOk},
                           {"AT+CREG?\r", "\r\n+CREG: 0,1\r\n" + kOk},
                           {"AT+CSCS?\r", "\r\n+CSCS: \"GSM\"\r\n" + kOk},
                           {"AT+CPMS?\r", "\r\n+CPMS: \"SM\",1,20,\"SM\",1,20,\"SM\",1,20\r\n" + kOk},
                       });
  // AT+CFUN=1,1 restarts the modem just as well.
  EXPECT_EQ(sim.exchange("AT+CMGF=1\r"), kOk);
  EXPECT_EQ(sim.exchange("AT+CFUN=1,1\r"), kOk);
  EXPECT_EQ(sim.readContaining("SMS Ready\r\n"), kBootReady);
  EXPECT_EQ(sim.exchange("AT+CMGF?\r"), "\r\n+CMGF: 0\r\n" + kOk);
}

// The SIM speaks a moment after the modem, and a PIN opens it only after
// its OK; registration and "Call Ready"/"SMS Ready" follow later still.
// Each interval is measured from an instant before its cause (the reset,
// the command): the notice can only come later than its delay after it,
// however slow the line.  Whether the next command is answered before the
// SIM's notice is a race against the delay, so the delays are stretched as
// the tests' deadlines are.
TEST(ModemSim, SlowBootAnnouncesItselfLater) {
  const auto boot = testsupport::scaled(400ms), ready = testsupport::scaled(300ms);
  auto t0 = std::chrono::steady_clock::now();
  Sim sim({"--boot", std::to_string(boot.count()), "--ready-delay", std::to_string(ready.count()), "--pin", "1234"});
  ASSERT_TRUE(sim.ready);
  EXPECT_EQ(sim.readContaining("+CFUN: 1\r\n"), "\r\nRDY\r\n\r\n+CFUN: 1\r\n");
  EXPECT_EQ(sim.readContaining("+CPIN: SIM PIN\r\n"), "\r\n+CPIN: SIM PIN\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, ready);
  // Nothing but the OK right after the PIN: a client's next command is
  // answered before the SIM's notice.
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sim.exchange("AT+CPIN=\"1234\"\r"), kOk);
  EXPECT_EQ(sim.exchange("AT+CREG?\r"), "\r\n+CREG: 0,0\r\n" + kOk);
  EXPECT_EQ(sim.readContaining("+CPIN: READY\r\n"), "\r\n+CPIN: READY\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, ready);
  EXPECT_EQ(sim.exchange("AT+CREG?\r"), "\r\n+CREG: 0,2\r\n" + kOk);  // searching
  EXPECT_EQ(sim.readContaining("SMS Ready\r\n"), "\r\nCall Ready\r\n\r\nSMS Ready\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, ready + boot);
  EXPECT_EQ(sim.exchange("AT+CREG?\r"), "\r\n+CREG: 0,1\r\n" + kOk);
}

// A voice call the client dials: OK at once, its end later as a notice,
// as the operator's call-result chose; the call listed while it lasts.
TEST(ModemSim, DialledCallsEndWithANoticeAfterTheirOk) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  struct Case {
    const char* result;
    const char* notice;
    const char* cause;
  };
  for (const Case& c : {Case{"busy 200", "BUSY", "User busy"}, Case{"no-answer 200", "NO ANSWER", "No user responding"},
                        Case{"no-carrier 200", "NO CARRIER", "Call rejected"}}) {
    sim.op(std::string("call-result ") + c.result, std::string("call-result ") + c.result);
    EXPECT_EQ(sim.exchange("ATD+491701234567;\r"), kOk) << c.result;
    EXPECT_EQ(sim.exchange("AT+CLCC\r"), "\r\n+CLCC: 1,0,3,0,0,\"+491701234567\",145\r\n" + kOk);
    EXPECT_EQ(sim.exchange("AT+CPAS\r"), "\r\n+CPAS: 4\r\n" + kOk);
    EXPECT_EQ(sim.readContaining(std::string(c.notice) + "\r\n"), std::string("\r\n") + c.notice + "\r\n");
    expectExchanges(sim, {{"AT+CLCC\r", kOk},
                          {"AT+CPAS\r", "\r\n+CPAS: 0\r\n" + kOk},
                          {"AT+CEER\r", std::string("\r\n+CEER: ") + c.cause + "\r\n" + kOk}});
  }
  // A call-result given while a call is dialled is for the calls after it.
  sim.op("call-result busy 200", "call-result busy 200");
  EXPECT_EQ(sim.exchange("ATD111;\r"), kOk);
  sim.op("call-result answer 100", "call-result answer 100");
  EXPECT_EQ(sim.readContaining("BUSY\r\n"), "\r\nBUSY\r\n");
  // Taken by the far end, it lasts until the client hangs up.  What a dial
  // string does not know ('-', blanks) is left out of the number.
  EXPECT_EQ(sim.exchange("ATD 0 30-12 34;\r"), kOk);
  EXPECT_NE(sim.proc.waitForLine("call connected 0301234"), "");
  expectExchanges(sim, {{"AT+CLCC\r", "\r\n+CLCC: 1,0,0,0,0,\"0301234\",129\r\n" + kOk},
                        {"ATD0301234;\r", kError},  // one call at a time (no +CME codes before AT+CMEE)
                        {"AT+CHUP\r", kOk},
                        {"AT+CLCC\r", kOk},
                        {"AT+CEER\r", "\r\n+CEER: Normal call clearing\r\n" + kOk},
                        {"ATD0301234\r", "\r\nNO CARRIER\r\n"},  // a data call: no such service
                        {"ATD-();\r", kError},    // nothing left to dial
                        {"ATD+49+1;\r", kError},  // '+' only in front
                        {"ATD>1;\r", kError}});   // no dialling from a phonebook
  EXPECT_EQ(sim.readFor(300ms), "") << "a notice after the call was hung up";
  // An incoming call is listed as such.
  sim.op("call +4930", "call +4930");
  EXPECT_EQ(sim.readContaining("RING\r\n"), "\r\nRING\r\n");
  EXPECT_EQ(sim.exchange("AT+CLCC\r"), "\r\n+CLCC: 1,1,4,0,0,\"+4930\",145\r\n" + kOk);
  // Only the dial strings taken were reported as dialled.
  std::vector<std::string> dialled;
  for (const std::string& l : sim.proc.outLines()) {
    if (l.rfind("dial ", 0) == 0) dialled.push_back(l);
  }
  EXPECT_EQ(dialled, (std::vector<std::string>{"dial +491701234567;", "dial +491701234567;", "dial +491701234567;",
                                               "dial 111;", "dial 030-1234;", "dial 0301234"}));
  EXPECT_EQ(sim.exchange("ATA\r"), kOk);
  EXPECT_EQ(sim.exchange("AT+CLCC\r"), "\r\n+CLCC: 1,1,0,0,0,\"+4930\",145\r\n" + kOk);
  sim.op("hangup", "call ended");
  EXPECT_EQ(sim.readContaining("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
}

TEST(ModemSim, PhonebookClockBatteryAndRegisters) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  expectExchanges(sim, {
                           {"AT+CPBS=?\r", "\r\n+CPBS: (\"SM\")\r\n" + kOk},
                           {"AT+CPBS=\"SM\"\r", kOk},
                           {"AT+CPBS?\r", "\r\n+CPBS: \"SM\",2,50\r\n" + kOk},
                           {"AT+CPBR=?\r", "\r\n+CPBR: (1-50),40,18\r\n" + kOk},
                           {"AT+CPBR=1,50\r",
                            "\r\n+CPBR: 1,\"+491720000100\",145,\"Service\"\r\n\r\n+CPBR: 2,\"22000\",129,\"Mailbox\"\r\n" +
                                kOk},
                           {"AT+CPBW=,\"+4930123\",145,\"Site office\"\r", kOk},
                           {"AT+CPBR=3\r", "\r\n+CPBR: 3,\"+4930123\",145,\"Site office\"\r\n" + kOk},
                           {"AT+CPBW=3\r", kOk},
                           {"AT+CPBR=3\r", kOk},
                           {"AT+CMEE=1\r", kOk},
                           {"AT+CPBR=51\r", "\r\n+CME ERROR: 21\r\n"},
                           // Index 0 is no slot, in a read or a write; only an
                           // omitted index takes the first free one.
                           {"AT+CPBR=0\r", "\r\n+CME ERROR: 21\r\n"},
                           {"AT+CPBR=1,0\r", "\r\n+CME ERROR: 21\r\n"},
                           {"AT+CPBW=0,\"777\",129,\"zero\"\r", "\r\n+CME ERROR: 21\r\n"},
                           {"AT+CPBW=0\r", "\r\n+CME ERROR: 21\r\n"},
                           {"AT+CPBR=3\r", kOk},
                           // 40 digits at most, the '+' not counted.
                           {"AT+CPBW=4,\"" + std::string(41, '1') + "\"\r", "\r\n+CME ERROR: 26\r\n"},
                           {"AT+CPBW=4,\"+" + std::string(40, '1') + "\"\r", kOk},
                           {"AT+CPBW=4\r", kOk},
                           {"AT+CPBW=4,\"12\",129,\"A name far too long for it\"\r", "\r\n+CME ERROR: 24\r\n"},
                           {"AT+CPBW=4,\"12a\"\r", kError},
                           {"AT+CCLK=\"24/02/29,23:59:58+08\"\r", kOk},
                           {"AT+CCLK=\"24/02/30,12:00:00+00\"\r", "\r\n+CME ERROR: 50\r\n"},
                           {"AT+CBC\r", "\r\n+CBC: 0,85\r\n" + kOk},
                           {"AT+CPAS\r", "\r\n+CPAS: 0\r\n" + kOk},
                           {"AT+GCAP\r", "\r\n+GCAP: +CGSM\r\n" + kOk},
                           {"AT+CSCB=0,\"0-999\",\"0-3\"\r", kOk},
                           {"AT+CSCB?\r", "\r\n+CSCB: 0,\"0-999\",\"0-3\"\r\n" + kOk},
                           {"AT+CNMA\r", "\r\n+CMS ERROR: 340\r\n"},  // nothing to acknowledge
                           {"ATS3?\r", "\r\n013\r\n" + kOk},
                           {"ATS4?;S5?;S7?\r", "\r\n010\r\n\r\n008\r\n\r\n050\r\n" + kOk},
                           {"ATS0=2\r", kOk},
                           {"ATS0?\r", "\r\n002\r\n" + kOk},
                           {"ATS99?\r", kError},
                           {"ATS3=300\r", kError},
                       });
  // The clock runs from what it was set to, in its zone.
  const std::string now = sim.exchange("AT+CCLK?\r");
  EXPECT_TRUE(now.rfind("\r\n+CCLK: \"24/02/29,23:59:5", 0) == 0 || now.rfind("\r\n+CCLK: \"24/03/01,00:00:0", 0) == 0)
      << now;
  EXPECT_NE(now.find("+08\"\r\n"), std::string::npos) << now;
  // Numeric result codes: a number and CR; information text without the
  // line before it.
  for (const Exchange& e : std::vector<Exchange>{{"ATV0\r", "0\r"},
                                                 {"AT+CSQ\r", "+CSQ: 20,99\r\n0\r"},
                                                 {"AT+NOSUCH\r", "4\r"},
                                                 {"AT+CPBR=51\r", "+CME ERROR: 21\r"},
                                                 {"ATV1\r", kOk}}) {
    sim.write(e.send);
    EXPECT_EQ(sim.readUntil([&](const std::string& b) { return b.size() >= e.reply.size(); }), e.reply) << e.send;
  }
  // Another line end: S3 frames the commands.
  EXPECT_EQ(sim.exchange("ATS3=10\r"), kOk);
  sim.write("AT\r");
  EXPECT_EQ(sim.readFor(200ms), "") << "CR still ended a line";
  EXPECT_EQ(sim.exchange("\n"), kOk);
}

// A stored message sent with AT+CMSS goes the way of one sent with
// AT+CMGS: through the network, its reference, its report.
TEST(ModemSim, SendsAStoredMessage) {
  Sim sim({"--report-delay", "100"});
  ASSERT_TRUE(sim.ready);
  smspdu::OutPdu p = smspdu::encodeSubmit("+491701234567", "Stored alarm", 0, true)[0];
  EXPECT_EQ(sim.exchange("AT+CNMI=2,1,0,2,0\r"), kOk);
  EXPECT_EQ(sim.exchange("AT+CMGW=" + std::to_string(p.tpduLength) + "\r"), "\r\n> ");
  EXPECT_EQ(sim.exchange(p.hex + "\x1A"), "\r\n+CMGW: 1\r\n" + kOk);
  EXPECT_EQ(sim.exchange("AT+CMSS=1\r"), "\r\n+CMSS: 1\r\n" + kOk);
  EXPECT_NE(sim.proc.waitForLine("sent +491701234567 Stored alarm"), "");
  EXPECT_EQ(sim.readContaining("+CDSI: \"SM\",2\r\n"), "\r\n+CDSI: \"SM\",2\r\n");
  EXPECT_EQ(sim.exchange("AT+CMSS=1,\"+4930\"\r"), "\r\n+CMSS: 2\r\n" + kOk);
  EXPECT_NE(sim.proc.waitForLine("sent +4930 Stored alarm"), "");
  EXPECT_EQ(sim.readContaining("+CDSI: \"SM\",3\r\n"), "\r\n+CDSI: \"SM\",3\r\n") << "the report asked for was lost";
  expectExchanges(sim, {{"AT+CMSS=2\r", "\r\n+CMS ERROR: 302\r\n"},  // a report is nothing to send
                        {"AT+CMSS=9\r", "\r\n+CMS ERROR: 321\r\n"}});
  // Routed at once with acknowledgement asked for, a message waits for
  // AT+CNMA; only once.
  expectExchanges(sim, {{"AT+CSMS=1\r", "\r\n+CSMS: 1,1,1\r\n" + kOk}, {"AT+CNMI=2,2\r", kOk}});
  sim.op("sms +4930 routed", "routed +CMT");
  EXPECT_NE(sim.readContaining("\r\n+CMT: ,"), "");
  sim.readFor(100ms);
  expectExchanges(sim, {{"AT+CNMA\r", kOk}, {"AT+CNMA\r", "\r\n+CMS ERROR: 340\r\n"}});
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
  EXPECT_EQ(all, kOk + "\r\n+CSQ: 20,99\r\n" + kOk + kError + "\r\n+COPS: 0,0,\"SimNet\"\r\n" + kOk);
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

TEST(ModemSim, SilentDelayedAndLateAnswers) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  sim.op("silent on", "silent on");
  sim.write("AT+CSQ\r");
  EXPECT_NE(sim.proc.waitForLine("at AT+CSQ"), "");  // read, shown, not answered
  sim.op("sms +4930 while silent", "stored 1");
  sim.op("silent off", "silent off");
  EXPECT_EQ(sim.exchange("AT\r"), kOk);  // nothing of the silent time comes first

  sim.op("delay 50", "delay 50");
  sim.write("AT+CSQ\rAT\r");
  EXPECT_EQ(sim.readContaining(kOk + kOk), "\r\n+CSQ: 20,99\r\n" + kOk + kOk);
  sim.op("delay 0", "delay 0");

  // `late` holds back the next answer only, and what follows waits behind it.
  sim.op("late 600", "late 600");
  auto t0 = std::chrono::steady_clock::now();
  sim.write("AT+CSQ\r");
  EXPECT_EQ(sim.readFor(300ms), "");
  sim.write("AT+CFUN?\r");
  EXPECT_EQ(sim.readContaining("+CFUN: 1\r\n" + kOk), "\r\n+CSQ: 20,99\r\n" + kOk + "\r\n+CFUN: 1\r\n" + kOk);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 550ms);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sim.exchange("AT\r"), kOk);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::scaled(300ms));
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

  // Device closed and opened again by its user.  What the modem said
  // meanwhile, and what the user left unread, is gone, as on a wire.
  sim.write("AT\r");
  ASSERT_NE(sim.proc.waitForLine("at AT"), "");
  ::close(sim.fd);
  sim.op("sms +4930 while closed", "stored 1");
  sim.fd = openRaw(link);
  ASSERT_GE(sim.fd, 0);
  EXPECT_EQ(sim.readFor(300ms), "");
  EXPECT_EQ(sim.exchange("AT\r"), kOk);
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

// Programs that open the line while the modem is not looking (stopped
// here, so that both opens come before it looks) are two holders: the
// kernel tells one open event for both, and a count of events would lose
// the second one's answers when the first closes.
TEST(ModemSim, EveryHolderOfTheLineIsServedWhileItHoldsIt) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  sim.proc.kill(SIGSTOP);
  const int first = openRaw(sim.device), second = openRaw(sim.device);
  sim.proc.kill(SIGCONT);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const int own = sim.fd;
  sim.fd = second;
  EXPECT_EQ(sim.exchange("AT\r"), kOk);
  ::close(own);
  EXPECT_EQ(sim.exchange("AT\r"), kOk);
  ::close(first);
  EXPECT_EQ(sim.exchange("AT\r"), kOk);
  // The last holder gone, what the modem says is lost as on a wire.
  ::close(second);
  sim.op("sms +4930 while closed", "stored 1");
  sim.fd = openRaw(sim.device);
  ASSERT_GE(sim.fd, 0);
  EXPECT_EQ(sim.exchange("AT\r"), kOk);
}

// A program that opens the line, writes a command and closes it before the
// modem looks (stopped here, so that all three come first): the bytes
// reached the modem, which takes the command at once as on a UART, and its
// answer is lost with the program.
TEST(ModemSim, ACommandFromAProgramThatLeftAtOnceIsTakenAndItsAnswerLost) {
  Sim sim;
  ASSERT_TRUE(sim.ready);
  sim.op("sms +4930 hello", "stored 1");
  EXPECT_NE(sim.readContaining("+CMTI: \"SM\",1\r\n"), "");
  ::close(sim.fd);
  sim.proc.kill(SIGSTOP);
  const int fd = openRaw(sim.device);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "AT+CMGD=1\r", 10), 10);
  ::close(fd);
  sim.proc.kill(SIGCONT);
  EXPECT_NE(sim.proc.waitForLine("deleted 1"), "");
  // The report comes while the command runs, before its answer: an
  // operator command's report, taken in a later turn, follows the answer.
  sim.op("show", "slots 0/");
  sim.fd = openRaw(sim.device);
  ASSERT_GE(sim.fd, 0);
  EXPECT_EQ(sim.exchange("AT\r"), kOk);
}

TEST_F(ModemSimLifecycle, ReopenReplacesTheLineAndPowersUp) {
  Sim sim({"--link", link});
  ASSERT_TRUE(sim.ready);
  sim.op("sms +4930 before", "stored 1");
  sim.proc.send("reopen");
  std::string second = sim.proc.waitForLine("pty ");
  ASSERT_NE(second, "");
  EXPECT_EQ(target(link), second.substr(4));
  // The old line is gone for its user...
  pollfd p{sim.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_TRUE(p.revents & (POLLHUP | POLLERR));
  ::close(sim.fd);
  // ...and the path leads to the new one, where the modem starts afresh
  // with its storage.  Its power-up notices waited for the first user, as
  // a USB modem's port keeps them; once that user closed the line it is a
  // line as any other.
  sim.fd = openRaw(link);
  ASSERT_GE(sim.fd, 0);
  EXPECT_EQ(sim.readContaining("SMS Ready\r\n"), kBootReady);
  ::close(sim.fd);
  sim.op("sms +4930 while closed", "stored 2");
  sim.fd = openRaw(link);
  ASSERT_GE(sim.fd, 0);
  EXPECT_EQ(sim.readFor(300ms), "");
  EXPECT_EQ(sim.exchange("AT+CPMS?\r"), "\r\n+CPMS: \"SM\",2,20,\"SM\",2,20,\"SM\",2,20\r\n" + kOk);
  sim.proc.send("quit");
  EXPECT_TRUE(sim.proc.wait(5s));
}

TEST_F(ModemSimLifecycle, LeavesAFileThatIsNoLinkAlone) {
  int f = ::open(link.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(f, 0);
  ::close(f);
  testsupport::Process proc({MODEM_SIM, "--link", link});
  EXPECT_TRUE(proc.wait(5s));
  EXPECT_TRUE(WIFEXITED(proc.exitStatus()) && WEXITSTATUS(proc.exitStatus()) == 1);
  EXPECT_EQ(proc.countOut("ready"), 0u);
  struct stat st {};
  EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode));
}

}  // namespace
