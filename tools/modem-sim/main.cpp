// modem-sim: a GSM modem on a pseudo-terminal, for trying and testing the
// daemon without hardware.  One thread, one poll() loop over standard input
// (the operator), the pseudo-terminal master (the line) and a signal
// descriptor; it sleeps in poll() whenever nothing is due: a held-back
// answer, or a timed notice of the modem (power-up, registration, RING).
//
// It starts as modems come out of the box, which is not how earlier
// versions of it started: echo on, SMS in PDU mode, AT+CSQ's bit error rate
// 99, plain ERROR where +CME ERROR needs AT+CMEE, power-up notices on the
// line, and reopen powers the modem up again.  Received messages are stored
// as PDUs, as a phone codes them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "PtyLine.h"
#include "SimModem.h"
#include "SimOptions.h"

using namespace modemsim;
using Clock = std::chrono::steady_clock;

namespace {

const size_t kMaxOut = 1 << 20;     // bytes held for a line nobody reads
const size_t kMaxInputLine = 8192;  // one operator line
const long kMaxGarbage = 65536;

bool isHex(const std::string& s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Standard output, one whole line at a time.  When it is a pipe or a socket
// its reader may fall behind (a test reads it only while it waits for a
// line): lines then wait here, bounded, and poll() says when the pipe takes
// them, so that a full pipe never stops the modem from answering.
class Report {
 public:
  static constexpr size_t kMax = 1 << 20;

  Report() {
    struct stat st {};
    if (fstat(1, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
      mFlags = fcntl(1, F_GETFL);
      if (mFlags >= 0) fcntl(1, F_SETFL, mFlags | O_NONBLOCK);
    }
  }
  ~Report() {
    flush();
    if (mFlags >= 0) fcntl(1, F_SETFL, mFlags);
  }

  void line(const std::string& text) {
    if (mBroken) return;
    if (mBuf.size() + text.size() + 1 > kMax) {
      if (!mDropped) fprintf(stderr, "modem-sim: standard output is not read; lines dropped\n");
      mDropped = true;
      return;
    }
    mDropped = false;
    mBuf += text;
    mBuf += '\n';
    flush();
  }

  void flush() {
    while (!mBuf.empty() && !mBroken) {
      ssize_t n = ::write(1, mBuf.data(), mBuf.size());
      if (n > 0) {
        mBuf.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;
      } else {
        mBroken = true;  // nobody will ever read it: carry on without
        mBuf.clear();
      }
    }
  }

  bool pending() const { return !mBuf.empty(); }

 private:
  int mFlags = -1;
  std::string mBuf;
  bool mDropped = false;
  bool mBroken = false;
};

Report* gReport = nullptr;

void reportLine(const std::string& line) { gReport->line(line); }

class Simulator : public Sink {
 public:
  Simulator(const Options& options, std::string link) : mModem(options, *this), mLink(std::move(link)) {}

  bool start() {
    std::string error;
    if (!mLine.open(error)) {
      fprintf(stderr, "modem-sim: %s\n", error.c_str());
      return false;
    }
    if (!mLink.empty() && !makeLink(mLink, mLine.device(), error)) {
      fprintf(stderr, "modem-sim: %s\n", error.c_str());
      return false;
    }
    reportLine("pty " + mLine.device());
    return true;
  }

  // The modem powers up once the line is there; what it says before anyone
  // opens the line is lost, as on a real one.
  void powerUp() { mModem.powerUp(); }

  int run();

  // Sink.
  void answer(const std::string& bytes) override {
    long ms = mDelayMs + mLateMs;
    mLateMs = 0;
    if (ms == 0 && mPending.empty()) {
      queue(bytes);
      return;
    }
    Clock::time_point due = Clock::now() + std::chrono::milliseconds(ms);
    if (!mPending.empty()) due = std::max(due, mPending.back().due);
    mPending.push_back({due, bytes});
  }
  void answerAfter(const std::string& bytes, long ms) override {
    mLateMs += ms;
    answer(bytes);
  }
  void send(const std::string& bytes) override { queue(bytes); }
  void report(const std::string& line) override { reportLine(line); }
  long long nowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  }

 private:
  struct Pending {
    Clock::time_point due;
    std::string bytes;
  };

  void queue(const std::string& bytes) {
    // Opens and closes not yet taken are taken first: a client that opened
    // the line and wrote at once must get its answer, and one that closed
    // it gets nothing more.
    takeLineEvents();
    if (!mLine.held()) return;  // nobody on the line: the bytes are gone, as on a wire
    if (mOut.size() + bytes.size() > kMaxOut) {
      if (!mDropWarned) fprintf(stderr, "modem-sim: nobody reads the line; output dropped\n");
      mDropWarned = true;
      return;
    }
    mDropWarned = false;
    mOut += bytes;
    flush();
  }

  void flush() {
    while (!mOut.empty()) {
      ssize_t n = ::write(mLine.master(), mOut.data(), mOut.size());
      if (n > 0) {
        mOut.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;  // poll() says when the line takes more
      } else {
        fprintf(stderr, "modem-sim: write to line: %s\n", strerror(errno));
        mOut.clear();
      }
    }
  }

  void takeLineEvents() {
    if (mLine.refresh()) mOut.clear();  // the last user left: nobody takes these
  }

  void sendDue() {
    Clock::time_point now = Clock::now();
    while (!mPending.empty() && mPending.front().due <= now) {
      if (!mModem.silent()) queue(mPending.front().bytes);
      mPending.pop_front();
    }
  }

  void readLine() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(mLine.master(), buf, sizeof buf);
      if (n > 0) {
        mModem.feed(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EIO) hangup();
      return;
    }
  }

  // The master hangs up while nobody holds the slave: the normal end of a
  // user's session.  Only with our own holder (no watch) is it a fault,
  // and then a new line is made.
  void hangup() {
    if (mLine.watch() >= 0) {
      takeLineEvents();
      return;
    }
    fprintf(stderr, "modem-sim: line hung up; opening a new one\n");
    reopen();
  }

  void reopen() {
    std::string error;
    mModem.lineReset();
    mOut.clear();
    mPending.clear();
    if (!mLine.open(error, /*keepUntilOpened=*/true)) {
      fprintf(stderr, "modem-sim: %s\n", error.c_str());
      mRunning = false;
      return;
    }
    if (!mLink.empty()) {
      if (!makeLink(mLink, mLine.device(), error)) fprintf(stderr, "modem-sim: %s\n", error.c_str());
    }
    reportLine("pty " + mLine.device());
    mModem.powerUp();
  }

  void readInput() {
    char buf[4096];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      mInputOpen = false;  // the simulator goes on without an operator
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (!mInputTooLong) operatorCommand(mInput);
        mInput.clear();
        mInputTooLong = false;
      } else if (mInput.size() < kMaxInputLine) {
        mInput += c;
      } else if (!mInputTooLong) {
        fprintf(stderr, "modem-sim: input line over %zu bytes ignored\n", kMaxInputLine);
        mInputTooLong = true;
      }
    }
  }

  // "sms [OPTION]... NUMBER TEXT...": false with a message on standard error.
  bool smsCommand(std::string arg) {
    IncomingSms sms;
    for (;;) {
      size_t sp = arg.find(' ');
      std::string word = arg.substr(0, sp);
      if (word.compare(0, 2, "--") != 0) break;
      std::string rest = sp == std::string::npos ? "" : arg.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string value = rest.substr(0, sp2);
      std::string after = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
      if (word == "--parts-reversed") {
        sms.reversed = true;
        arg = rest;
      } else if (word == "--coding" && (value == "gsm7" || value == "ucs2" || value == "8bit")) {
        sms.coding = value;
        arg = after;
      } else if (word == "--ref" && parseCount(value, 65535) >= 0) {
        sms.ref = static_cast<int>(parseCount(value, 65535));
        arg = after;
      } else if (word == "--drop-part" && parseCount(value, 255) >= 1) {
        sms.dropPart = static_cast<int>(parseCount(value, 255));
        arg = after;
      } else if (word == "--class" && parseCount(value, 3) >= 0) {
        sms.messageClass = static_cast<int>(parseCount(value, 3));
        arg = after;
      } else if (word == "--into" && (value == "SM" || value == "ME")) {
        sms.into = value;
        arg = after;
      } else {
        fprintf(stderr, "modem-sim: sms: bad option %s\n", escape(word).c_str());
        return false;
      }
    }
    size_t sp = arg.find(' ');
    sms.sender = arg.substr(0, sp);
    std::string text = sp == std::string::npos ? "" : arg.substr(sp + 1);
    std::string error;
    if (sms.sender.empty() || !printableText(sms.sender + text)) {
      fprintf(stderr, "modem-sim: usage: sms [OPTION]... NUMBER TEXT... (control characters as escapes)\n");
      return false;
    }
    if (!unescape(text, sms.text, error) || !mModem.incomingSms(sms, error)) {
      fprintf(stderr, "modem-sim: sms: %s\n", error.c_str());
      return false;
    }
    return true;
  }

  void operatorCommand(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t sp = line.find(' ');
    std::string word = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    std::vector<std::string> args;
    for (size_t p = 0; p < arg.size();) {
      size_t q = arg.find(' ', p);
      if (q == std::string::npos) q = arg.size();
      if (q > p) args.push_back(arg.substr(p, q - p));
      p = q + 1;
    }
    if (word.empty()) return;
    if (!networkEvent(word, arg, args) && !modemControl(word, arg, args)) {
      fprintf(stderr, "modem-sim: unknown command: %s (see --help)\n", escape(line).c_str());
    }
  }

  // What reaches the modem from the network: messages, reports, USSD,
  // registration, calls and how the network treats what is sent.  False
  // for a word or arguments it does not take.
  bool networkEvent(const std::string& word, const std::string& arg, const std::vector<std::string>& args) {
    std::string error;
    if (word == "sms") {
      smsCommand(arg);
    } else if (word == "status" && (args.size() == 2 || args.size() == 3) && parseCount(args[1], 255) >= 0 &&
               (args.size() == 2 || parseCount(args[2], 255) >= 0)) {
      int st = args.size() == 3 ? static_cast<int>(parseCount(args[2], 255)) : 0;
      if (!mModem.statusReport(args[0], static_cast<int>(parseCount(args[1], 255)), st, error)) {
        fprintf(stderr, "modem-sim: status: %s\n", error.c_str());
      }
    } else if (word == "pdu" && (args.size() == 1 || args.size() == 2) && isHex(args[0]) &&
               (args.size() == 1 || parseCount(args[1], 3) >= 0)) {
      mModem.storePdu(args[0], args.size() == 2 ? static_cast<int>(parseCount(args[1], 3)) : 0);
    } else if (word == "ussd") {
      if (!printableText(arg)) {
        fprintf(stderr, "modem-sim: usage: ussd TEXT\n");
        return true;
      }
      mModem.ussdNotice(arg);
    } else if (word == "creg" && args.size() == 1 && parseCount(args[0], 5) >= 0) {
      mModem.setRegistration(static_cast<int>(parseCount(args[0], 5)));
    } else if (word == "call" && args.size() == 1 && printableText(args[0]) && args[0].find('"') == std::string::npos) {
      mModem.call(args[0]);
    } else if (word == "hangup" && args.empty()) {
      mModem.hangup();
    } else if (word == "call-result" && (args.size() == 1 || (args.size() == 2 && parseCount(args[1], kMaxDelayMs) >= 0)) &&
               mModem.setCallResult(args[0], args.size() == 2 ? parseCount(args[1], kMaxDelayMs) : 2000)) {
      reportLine("call-result " + arg);
    } else if (word == "sim" && args.size() == 2 && args[0] == "busy" && parseCount(args[1], 1000) >= 0) {
      mModem.simBusy(static_cast<int>(parseCount(args[1], 1000)));
      reportLine("sim busy " + args[1]);
    } else if (word == "refuse-part" && args.size() == 2 && parseCount(args[0], 255) >= 1 &&
               parseCount(args[1], 1000) >= 0) {
      mModem.refusePart(static_cast<int>(parseCount(args[0], 255)), static_cast<int>(parseCount(args[1], 1000)));
      reportLine("refuse-part " + args[0] + " " + args[1]);
    } else if (word == "report" && mModem.setReportMode(arg)) {
      reportLine("report " + arg);
    } else {
      return false;
    }
    return true;
  }

  // What the operator does to the modem and its line: power, silence,
  // delays, stray bytes, a new line, the storages' listing and the end.
  bool modemControl(const std::string& word, const std::string& arg, const std::vector<std::string>& args) {
    if (word == "reset" && args.empty()) {
      mPending.clear();  // answers not yet out die with the power
      mModem.powerUp();
    } else if (word == "silent" && (arg == "on" || arg == "off")) {
      mModem.setSilent(arg == "on");
      reportLine("silent " + arg);
    } else if (word == "silent" && args.size() == 2 && args[0] == "from" && printableText(args[1])) {
      std::string prefix = args[1];
      for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      mModem.silentFrom(prefix);
      reportLine("silent from " + escape(prefix));
    } else if (word == "delay" && parseCount(arg, kMaxDelayMs) >= 0) {
      mDelayMs = parseCount(arg, kMaxDelayMs);
      reportLine("delay " + std::to_string(mDelayMs));
    } else if (word == "late" && parseCount(arg, kMaxDelayMs) >= 0) {
      mLateMs = parseCount(arg, kMaxDelayMs);
      reportLine("late " + std::to_string(mLateMs));
    } else if (word == "garbage" && parseCount(arg, kMaxGarbage) >= 0) {
      std::string bytes(static_cast<size_t>(parseCount(arg, kMaxGarbage)), '\0');
      std::uniform_int_distribution<int> byte(0, 255);
      for (char& b : bytes) b = static_cast<char>(byte(mRandom));
      queue(bytes);
    } else if (word == "raw") {
      queue(arg + "\r\n");
    } else if (word == "reopen" && arg.empty()) {
      reopen();
    } else if (word == "show" && arg.empty()) {
      mModem.showStorage();
    } else if (word == "quit" && arg.empty()) {
      mRunning = false;
    } else {
      return false;
    }
    return true;
  }

  SimModem mModem;
  PtyLine mLine;
  const std::string mLink;
  std::string mOut;              // bytes waiting for the line to take them
  std::deque<Pending> mPending;  // delayed answers, in order
  long mDelayMs = 0;
  long mLateMs = 0;  // the next answer only
  bool mDropWarned = false;
  bool mInputOpen = true;
  std::string mInput;
  bool mInputTooLong = false;
  bool mRunning = true;
  std::mt19937 mRandom{std::random_device{}()};

 public:
  const std::string& link() const { return mLink; }
  const std::string& device() const { return mLine.device(); }
};

int Simulator::run() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int sigFd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigFd < 0) {
    fprintf(stderr, "modem-sim: signalfd: %s\n", strerror(errno));
    return 1;
  }
  reportLine("ready");
  powerUp();

  while (mRunning) {
    pollfd fds[5] = {{sigFd, POLLIN, 0},
                     {mLine.pollable() ? mLine.master() : -1, static_cast<short>(POLLIN | (mOut.empty() ? 0 : POLLOUT)), 0},
                     {mInputOpen ? 0 : -1, POLLIN, 0},
                     {gReport->pending() ? 1 : -1, POLLOUT, 0},
                     {mLine.watch(), POLLIN, 0}};
    int timeout = -1;
    if (!mPending.empty()) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(mPending.front().due - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, wait));
    }
    if (mModem.nextDue() >= 0) {
      long long wait = std::max<long long>(0, mModem.nextDue() - nowMs());
      timeout = timeout < 0 ? static_cast<int>(wait) : std::min(timeout, static_cast<int>(wait));
    }
    int r = poll(fds, 5, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "modem-sim: poll: %s\n", strerror(errno));
      break;
    }
    if (fds[0].revents) break;  // SIGTERM or SIGINT
    // Opens and closes first: they happened before what the line and the
    // operator say now.
    if (fds[4].revents) takeLineEvents();
    // A program that opened, wrote and closed before we looked (its open
    // may have been taken while we answered): a modem takes the command
    // all the same, and its answer goes nowhere.
    if (!mLine.pollable() && mLine.readable()) readLine();
    if (fds[1].revents & POLLIN) readLine();
    if ((fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN)) hangup();
    if (fds[1].revents & POLLOUT) flush();
    if (fds[2].revents) readInput();
    if (fds[3].revents) gReport->flush();
    sendDue();
    mModem.tick();
  }
  ::close(sigFd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Started with a standard descriptor closed, the pseudo-terminal would
  // take its number and be read as the operator's input.
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  Options o;
  std::string link;
  const int exitCode = parseCommandLine(argc, argv, o, link);
  if (exitCode >= 0) return exitCode;

  Report report;
  gReport = &report;
  Simulator sim(o, link);
  if (!sim.start()) return 1;
  int rc = sim.run();
  if (!sim.link().empty()) removeLink(sim.link(), sim.device());
  return rc;
}
