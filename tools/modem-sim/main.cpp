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
#include <getopt.h>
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

using namespace modemsim;
using Clock = std::chrono::steady_clock;

namespace {

const size_t kMaxOut = 1 << 20;     // bytes held for a line nobody reads
const size_t kMaxInputLine = 8192;  // one operator line
const long kMaxGarbage = 65536;
const long kMaxDelayMs = 600000;

void usage(FILE* f) {
  fprintf(f,
          "usage: modem-sim [--link PATH] [--pin PIN] [--puk PUK] [--no-echo] [--slots N]\n"
          "                 [--storage SM|ME] [--no-cnmi] [--cmee N] [--boot MS]\n"
          "                 [--no-csmins] [--csq RSSI,BER] [--ber BER] [--cops TEXT]\n"
          "                 [--fail CMD]... [--pin-delay MS] [--network-delay MS[-MS]]\n"
          "                 [--iccid DIGITS] [--ready-delay MS]\n"
          "\n"
          "A GSM modem on a pseudo-terminal, as one comes out of the box: echo on,\n"
          "SMS in PDU mode (AT+CMGF=1 for text mode), plain ERROR for a failed\n"
          "command until AT+CMEE=1 or 2, \"RDY\", \"+CFUN: 1\", \"+CPIN: ...\",\n"
          "\"Call Ready\" and \"SMS Ready\" at power-up.  Prints \"pty DEVICE\", then\n"
          "\"ready\"; --link makes PATH a symbolic link to DEVICE.  As on a serial\n"
          "line, what the modem says while no program has the device open is lost.\n"
          "\n"
          "Defaults that changed from earlier versions: echo on (was off), PDU\n"
          "mode (was text mode only), +CSQ: 20,99 (was 20,0), ERROR for a wrong\n"
          "PIN until AT+CMEE=1 (was +CME ERROR: 16 always), power-up notices on the\n"
          "line, and reopen powers the modem up again.  Newer still: what the modem\n"
          "says while nobody has the line open is lost (it was kept for the next\n"
          "user), the SIM and the network take --ready-delay 300 and --boot 800\n"
          "(were 0), and ATD...; answers OK, its end coming later (was NO CARRIER).\n"
          "\n"
          "  --link PATH     symbolic link to the device (a stale link is replaced;\n"
          "                  removed on exit)\n"
          "  --pin PIN       the SIM asks for this PIN (4 to 8 digits) at every\n"
          "                  power-up; without it the SIM is ready.  Three wrong PINs\n"
          "                  make it ask for its PUK, ten wrong PUKs block it\n"
          "  --puk PUK       the SIM's PUK (8 digits, default 12345678); the SIM starts\n"
          "                  blocked, asking for it\n"
          "  --no-echo       echo off at power-up (ATE0/ATE1 switch; --echo, the\n"
          "                  default, is still taken)\n"
          "  --slots N       size of each message storage, SM and ME: 1 to 255\n"
          "                  (default 20)\n"
          "  --storage MEM   SM or ME: the storage received messages go to and\n"
          "                  +CMTI names, and that AT+CMGL reads (default SM)\n"
          "  --no-cnmi       no +CMTI until the client asks with AT+CNMI=...,1 (or 2\n"
          "                  for +CMT); by default new messages are announced\n"
          "  --cmee N        error reporting at power-up: 0 ERROR (default), 1 +CME\n"
          "                  ERROR: CODE, 2 +CME ERROR: TEXT\n"
          "  --boot MS       from a ready SIM to registration, \"Call Ready\" and\n"
          "                  \"SMS Ready\" (default 800)\n"
          "  --ready-delay MS\n"
          "                  from power-up to the SIM's \"+CPIN: ...\" notice, and from\n"
          "                  the OK of a right PIN to \"+CPIN: READY\" (default 300)\n"
          "  --no-csmins     answer AT+CSMINS with ERROR, as modems without it do\n"
          "  --csq R,B       the AT+CSQ answer (default 20,99)\n"
          "  --ber B         bit error rate in the AT+CSQ answer (default 99, as\n"
          "                  idle modems report it; overrides --csq's)\n"
          "  --cops TEXT     the exact text after \"+COPS: \" (default 0,0,\"SimNet\"\n"
          "                  when registered, 0 when not)\n"
          "  --fail CMD      answer ERROR to every command that begins with CMD\n"
          "                  (e.g. AT+CMGF, or AT+CPMS=\"ME\" for a storage that\n"
          "                  cannot be selected); may be given more than once\n"
          "  --imsi IMSI     what AT+CIMI answers (default 001010123456789, a test\n"
          "                  network of no country)\n"
          "  --pin-delay MS  the SIM takes MS milliseconds to judge a PIN (AT+CPIN=);\n"
          "                  the modem answers nothing else meanwhile\n"
          "  --network-delay MS[-MS]\n"
          "                  the network confirms each SMS (+CMGS) after MS, or\n"
          "                  after a time drawn between the two (1000-3000 is a\n"
          "                  realistic cell)\n"
          "  --report delivered|fail|temporary|none\n"
          "                  the network's status report of every SMS that asks for\n"
          "                  one (first octet 0x20): delivered (default), failed for\n"
          "                  good (0x43), phone busy (0x21) then delivered, or none.\n"
          "                  Routed as AT+CNMI's ds says: +CDS: LENGTH and the PDU\n"
          "                  (ds 1), or stored with +CDSI: \"MEM\",INDEX (ds 2)\n"
          "  --report-delay MS\n"
          "                  from the send's +CMGS to its report (default 3000)\n"
          "  --iccid DIGITS  the SIM's ICCID, the AT+CCID answer\n"
          "\n"
          "ATI answers:\n");
  for (size_t i = 0; i < kIdentityLines; ++i) fprintf(f, "  %s\n", kIdentity[i]);
  fprintf(f,
          "\n"
          "Standard input, one command a line:\n"
          "  sms [OPTION]... NUMBER TEXT...\n"
          "                      store a received SMS as a phone codes it: GSM 7-bit\n"
          "                      when the text fits it, else UCS2, in parts when long\n"
          "                      (one \"stored INDEX\" and +CMTI a part; \"full\" for a\n"
          "                      part with no slot).  A NUMBER other than digits with\n"
          "                      an optional + is an alphanumeric sender (up to 11).\n"
          "                      TEXT takes \\n \\r \\t \\\\ \\xHH (a byte) \\u{XXXX}.\n"
          "                      Options: --coding gsm7|ucs2|8bit, --ref N (0 to\n"
          "                      65535), --parts-reversed, --drop-part K, --class N,\n"
          "                      --into SM|ME (the storage it goes to, as a modem\n"
          "                      puts messages in ME while SM is full or not ready)\n"
          "  status NUMBER REF [ST]\n"
          "                      store a status report for message REF (ST: its\n"
          "                      status, default 0 delivered)\n"
          "  pdu HEX [STAT]      store HEX as it stands (STAT 0 to 3, default 0 unread)\n"
          "  ussd TEXT           send a +CUSD notice\n"
          "  creg N              the network: 0 none, 1 home, 2 searching, 3 denied,\n"
          "                      4 unknown, 5 roaming (+CREG notice if AT+CREG=1 or 2\n"
          "                      asked; unless 1 or 5 sending fails: +CMS ERROR: 331)\n"
          "  call NUMBER         ring (RING every 3 s, +CLIP after AT+CLIP=1) until ATH\n"
          "                      or ATA\n"
          "  hangup              the other end of the call hangs up (NO CARRIER)\n"
          "  call-result no-carrier|busy|no-answer|answer [MS]\n"
          "                      how the far end takes the calls dialled from now on\n"
          "                      (ATD...; answers OK at once): NO CARRIER (default),\n"
          "                      BUSY or NO ANSWER after MS (default 2000), or the\n"
          "                      call is taken and lasts until ATH, AT+CHUP or hangup\n"
          "  reset               power the modem off and on: settings back to their\n"
          "                      power-up values, PIN asked again, storages kept\n"
          "  silent on|off       stop / resume every answer (commands still shown)\n"
          "  silent from PREFIX  fall silent at the next command that begins with\n"
          "                      PREFIX (any case), before answering it\n"
          "  delay MS            answer each command MS milliseconds late\n"
          "  late MS             answer only the next command MS milliseconds late\n"
          "  sim busy N          the next N PIN commands find the SIM busy\n"
          "                      (+CME ERROR: 14)\n"
          "  refuse-part K N     the network refuses part K (1: a message in one\n"
          "                      part) of the next N messages (+CMS ERROR: 41)\n"
          "  report delivered|fail|temporary|none\n"
          "                      how the network reports the SMS sent from now on\n"
          "  garbage N           send N random bytes\n"
          "  raw TEXT            send TEXT and CR LF as they stand\n"
          "  reopen              replace the pseudo-terminal (new \"pty DEVICE\") and\n"
          "                      power up again, as a modem that fell off its bus; as\n"
          "                      a USB modem's port, the new line keeps what the\n"
          "                      modem says until a program first opens it\n"
          "  show                list both storages (slot MEM INDEX ...), then slots\n"
          "                      USED/N of the receive storage\n"
          "  quit                end (as do SIGTERM and SIGINT; end of input does not)\n"
          "\n"
          "Standard output: pty DEVICE, ready, power-up, at COMMAND, sent NUMBER TEXT\n"
          "(one a part), sent-whole NUMBER TEXT (a concatenated message complete),\n"
          "rejected WHY, deleted INDEX, stored INDEX, full, routed +CMT|+CDS,\n"
          "cancelled NUMBER, ignored TEXT, pin ok, pin wrong N left, puk ok,\n"
          "puk wrong N left, creg N, call NUMBER, answered, hung up, call ended,\n"
          "dial NUMBER, call result WORD, call connected NUMBER, restart, acknowledged,\n"
          "phonebook INDEX NUMBER NAME, clock TIME, slot ..., slots USED/N; control\n"
          "characters and bytes that are no UTF-8 as \\xHH.\n");
}

bool allDigits(const std::string& s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isHex(const std::string& s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool printableText(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20; });
}

// A whole non-negative number no larger than max, or -1.
long parseCount(const std::string& s, long max) {
  if (!allDigits(s, 1, 9)) return -1;
  long v = std::stol(s);
  return v <= max ? v : -1;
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
    std::string error;
    if (word.empty()) return;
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
        return;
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
    } else if (word == "reset" && args.empty()) {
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
    } else if (word == "sim" && args.size() == 2 && args[0] == "busy" && parseCount(args[1], 1000) >= 0) {
      mModem.simBusy(static_cast<int>(parseCount(args[1], 1000)));
      reportLine("sim busy " + args[1]);
    } else if (word == "refuse-part" && args.size() == 2 && parseCount(args[0], 255) >= 1 &&
               parseCount(args[1], 1000) >= 0) {
      mModem.refusePart(static_cast<int>(parseCount(args[0], 255)), static_cast<int>(parseCount(args[1], 1000)));
      reportLine("refuse-part " + args[0] + " " + args[1]);
    } else if (word == "report" && mModem.setReportMode(arg)) {
      reportLine("report " + arg);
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
      fprintf(stderr, "modem-sim: unknown command: %s (see --help)\n", escape(line).c_str());
    }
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
  int ber = -1;  // --ber wins over --csq's second field, whatever their order
  static const option longOpts[] = {{"link", required_argument, nullptr, 'l'},
                                    {"pin", required_argument, nullptr, 'p'},
                                    {"puk", required_argument, nullptr, 'k'},
                                    {"echo", no_argument, nullptr, 'e'},
                                    {"no-echo", no_argument, nullptr, 'E'},
                                    {"storage", required_argument, nullptr, 'S'},
                                    {"no-cnmi", no_argument, nullptr, 'N'},
                                    {"cmee", required_argument, nullptr, 'C'},
                                    {"boot", required_argument, nullptr, 'b'},
                                    {"ber", required_argument, nullptr, 'B'},
                                    {"slots", required_argument, nullptr, 's'},
                                    {"no-csmins", no_argument, nullptr, 'n'},
                                    {"csq", required_argument, nullptr, 'q'},
                                    {"cops", required_argument, nullptr, 'c'},
                                    {"fail", required_argument, nullptr, 'f'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"imsi", required_argument, nullptr, 'M'},
                                    {"pin-delay", required_argument, nullptr, 'P'},
                                    {"network-delay", required_argument, nullptr, 'D'},
                                    {"iccid", required_argument, nullptr, 'I'},
                                    {"report", required_argument, nullptr, 'R'},
                                    {"report-delay", required_argument, nullptr, 'r'},
                                    {"ready-delay", required_argument, nullptr, 'y'},
                                    {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", longOpts, nullptr)) != -1;) {
    std::string a = optarg ? optarg : "";
    switch (c) {
      case 'l':
        link = a;
        break;
      case 'M':
        if (!allDigits(a, 6, 15)) {
          fprintf(stderr, "modem-sim: --imsi takes 6 to 15 digits\n");
          return 2;
        }
        o.imsi = a;
        break;
      case 'p':
        if (!allDigits(a, 4, 8)) {
          fprintf(stderr, "modem-sim: --pin takes 4 to 8 digits\n");
          return 2;
        }
        o.pin = a;
        o.pinLocked = true;
        break;
      case 'k':
        if (!allDigits(a, 8, 8)) {
          fprintf(stderr, "modem-sim: --puk takes 8 digits\n");
          return 2;
        }
        o.puk = a;
        o.pukLocked = true;
        break;
      case 'e':
        o.echo = true;
        break;
      case 'E':
        o.echo = false;
        break;
      case 'S':
        if (a != "SM" && a != "ME") {
          fprintf(stderr, "modem-sim: --storage takes SM or ME\n");
          return 2;
        }
        o.storage = a;
        break;
      case 'N':
        o.cnmi = false;
        break;
      case 'C':
        o.cmee = static_cast<int>(parseCount(a, 2));
        if (o.cmee < 0) {
          fprintf(stderr, "modem-sim: --cmee takes 0, 1 or 2\n");
          return 2;
        }
        break;
      case 'b':
        o.bootMs = parseCount(a, kMaxDelayMs);
        if (o.bootMs < 0) {
          fprintf(stderr, "modem-sim: --boot takes milliseconds\n");
          return 2;
        }
        break;
      case 'B':
        ber = static_cast<int>(parseCount(a, 99));
        if (ber < 0) {
          fprintf(stderr, "modem-sim: --ber takes 0 to 99\n");
          return 2;
        }
        break;
      case 's':
        o.slots = static_cast<int>(parseCount(a, 255));
        if (o.slots < 1) {
          fprintf(stderr, "modem-sim: --slots takes 1 to 255\n");
          return 2;
        }
        break;
      case 'n':
        o.csmins = false;
        break;
      case 'q': {
        size_t comma = a.find(',');
        if (comma == std::string::npos || parseCount(a.substr(0, comma), 255) < 0 ||
            parseCount(a.substr(comma + 1), 255) < 0) {
          fprintf(stderr, "modem-sim: --csq takes RSSI,BER (e.g. 99,99)\n");
          return 2;
        }
        o.rssi = static_cast<int>(parseCount(a.substr(0, comma), 255));
        o.ber = static_cast<int>(parseCount(a.substr(comma + 1), 255));
        break;
      }
      case 'c':
        if (a.empty() || !printableText(a)) {
          fprintf(stderr, "modem-sim: --cops takes a text without control characters\n");
          return 2;
        }
        o.cops = a;
        break;
      case 'f': {
        std::string norm;
        for (char ch : a) {
          if (ch != ' ') norm += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        if (norm.empty()) {
          fprintf(stderr, "modem-sim: --fail takes a command prefix\n");
          return 2;
        }
        o.fail.push_back(norm);
        break;
      }
      case 'P':
        o.pinDelayMs = parseCount(a, kMaxDelayMs);
        if (o.pinDelayMs < 0) {
          fprintf(stderr, "modem-sim: --pin-delay takes milliseconds\n");
          return 2;
        }
        break;
      case 'D': {
        const size_t dash = a.find('-');
        o.networkMinMs = parseCount(a.substr(0, dash), kMaxDelayMs);
        o.networkMaxMs = dash == std::string::npos ? o.networkMinMs : parseCount(a.substr(dash + 1), kMaxDelayMs);
        if (o.networkMinMs < 0 || o.networkMaxMs < o.networkMinMs) {
          fprintf(stderr, "modem-sim: --network-delay takes MS or MS-MS\n");
          return 2;
        }
        break;
      }
      case 'I':
        if (a.size() < 10 || a.size() > 20 || a.find_first_not_of("0123456789") != std::string::npos) {
          fprintf(stderr, "modem-sim: --iccid takes 10 to 20 digits\n");
          return 2;
        }
        o.iccid = a;
        break;
      case 'R':
        if (a != "delivered" && a != "fail" && a != "temporary" && a != "none") {
          fprintf(stderr, "modem-sim: --report takes delivered, fail, temporary or none\n");
          return 2;
        }
        o.report = a;
        break;
      case 'y':
        o.readyDelayMs = parseCount(a, kMaxDelayMs);
        if (o.readyDelayMs < 0) {
          fprintf(stderr, "modem-sim: --ready-delay takes milliseconds\n");
          return 2;
        }
        break;
      case 'r':
        o.reportDelayMs = parseCount(a, kMaxDelayMs);
        if (o.reportDelayMs < 0) {
          fprintf(stderr, "modem-sim: --report-delay takes milliseconds\n");
          return 2;
        }
        break;
      case 'h':
        usage(stdout);
        return 0;
      default:
        usage(stderr);
        return 2;
    }
  }
  if (optind < argc) {
    usage(stderr);
    return 2;
  }
  if (ber >= 0) o.ber = ber;

  Report report;
  gReport = &report;
  Simulator sim(o, link);
  if (!sim.start()) return 1;
  int rc = sim.run();
  if (!sim.link().empty()) removeLink(sim.link(), sim.device());
  return rc;
}
