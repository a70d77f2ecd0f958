// pelvad_soak: the whole daemon under a long load, on the simulators.
//
// It writes a rule file of --rules rules, a port table and a message
// directory, starts naxd-sim, modem-sim and pelvad, and then sends
// --events port events (input changes, in chunks, each chunk closed by a
// "tick" input whose output shows that the daemon has handled everything
// before it) and --sms SMS commands (in rounds, one command per directory
// entry and round, so that the order within an entry is known).  At the end
// it checks that
//   - every SMS command was stored, handled and deleted exactly once: one
//     deletion per message, one reply per QUERY with the entry's state at
//     that point, one set per ON or OFF that changes its output;
//   - every output of the board is in the state its rule gives for the
//     final inputs;
//   - the daemon's resident memory at the end is within --rss-slack KiB of
//     its value after the first 10% of the run.
// It prints its figures and "soak: PASS" (exit 0) or "soak: FAIL" (exit 1).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Process.h"
#include "RuleFile.h"
#include "TempDir.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace testsupport;

namespace {

struct Options {
  long events = 100000;
  long sms = 1000;
  int rules = 1000;
  int inputs = 200;
  int entries = 20;
  int chunk = 500;
  long rssSlackKiB = 1024;
  unsigned seed = 1;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](long min, long max, long& out) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < min || v > max) return false;
      out = v;
      return true;
    };
    long v = 0;
    if (a == "--events" && value(1, 100000000, v)) {
      o.events = v;
    } else if (a == "--sms" && value(0, 1000000, v)) {
      o.sms = v;
    } else if (a == "--rules" && value(100, 100000, v)) {
      o.rules = static_cast<int>(v);
    } else if (a == "--rss-slack" && value(0, 1 << 20, v)) {
      o.rssSlackKiB = v;
    } else if (a == "--seed" && value(0, 1 << 30, v)) {
      o.seed = static_cast<unsigned>(v);
    } else {
      std::fprintf(stderr,
                   "usage: pelvad_soak [--events N] [--sms N] [--rules N] [--rss-slack KIB] [--seed N]\n"
                   "  defaults: 100000 events, 1000 SMS commands, 1000 rules, 1024 KiB\n");
      return false;
    }
  }
  return true;
}

// One rule of the board: two inputs combined, each maybe inverted.
struct Rule {
  int a, b;
  bool invA, invB, andOp;
};

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string two(int k) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", k);
  return b;
}

class Soak {
 public:
  explicit Soak(const Options& o) : mO(o), mRandom(o.seed) {}

  int run();

 private:
  // ---- files
  void writeFiles();
  std::string number(int entry) const { return "+1555020" + two(entry) + "00"; }

  // ---- the three processes, read as they talk
  void pump(std::chrono::milliseconds wait);
  // Pumps until `done` or the deadline; false on the deadline.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout, const char* what);
  void onSim(const std::string& line);
  void onModem(const std::string& line);

  // ---- load
  void toggleTick();
  void sendChunk(long n);
  void sendRound();
  void sampleRss();

  bool check();

  const Options mO;
  std::mt19937 mRandom;
  TempDir mDir;
  std::unique_ptr<Process> mSim, mModem, mDaemon;

  int mIoRules = 0;
  std::vector<Rule> mRules;
  std::vector<int> mStatus;  // per input: 1 in alarm, 2 at rest

  // Tick: its output follows it, so its set closes a chunk.
  bool mTick = false;
  long mTickSets = 0;

  // SMS: per entry the position in its command cycle and its state.
  std::vector<int> mCycle;
  std::vector<int> mEntryState;  // 1 after ON, 0 after OFF
  std::vector<int> mOutState;    // the entry's output: 1 or 2
  std::map<std::string, std::vector<std::string>> mExpectedReplies;  // by number
  std::map<std::string, size_t> mRepliesSeen;
  long mSmsSent = 0, mQueries = 0, mSmsSetsExpected = 0;
  long mStored = 0, mDeleted = 0, mFull = 0, mReplies = 0, mBadReplies = 0, mSmsSets = 0;
  long mEventsSent = 0;

  std::map<std::string, int> mShown;  // output label -> state, from "show"
  bool mShowDone = false;

  long mRss10 = -1, mRssEnd = -1, mRssMax = 0;
  double mEventSeconds = 0, mTotalSeconds = 0;
};

void Soak::writeFiles() {
  const int tickRules = 1;
  const int smsRules = mO.entries;
  mIoRules = mO.rules - tickRules - smsRules;
  std::uniform_int_distribution<int> input(0, mO.inputs - 1), coin(0, 1), quarter(0, 3);
  std::string rules;
  for (int i = 0; i < mIoRules; ++i) {
    Rule r{input(mRandom), input(mRandom), quarter(mRandom) == 0, quarter(mRandom) == 0, coin(mRandom) == 1};
    mRules.push_back(r);
    rules += connection(trigger(r.andOp ? "AND" : "OR", detail("In" + std::to_string(r.a), r.invA) +
                                                            detail("In" + std::to_string(r.b), r.invB)),
                        "Out" + std::to_string(i));
  }
  for (int k = 0; k < mO.entries; ++k)
    rules += connection(trigger("OR", detail("Sw" + std::to_string(k))), "SmsOut" + std::to_string(k));
  rules += connection(trigger("OR", detail("Tick")), "TickOut");
  mDir.write("rules.xml", rulesDoc(rules));

  std::ostringstream ports;
  ports << "{\"inputs\": [\n";
  for (int i = 0; i < mO.inputs; ++i) ports << "{\"label\": \"In" << i << "\", \"serial\": 1, \"port\": " << i + 1 << "},\n";
  ports << "{\"label\": \"Tick\", \"serial\": 1, \"port\": " << mO.inputs + 1 << "}],\n\"outputs\": [\n";
  for (int i = 0; i < mIoRules; ++i) ports << "{\"label\": \"Out" << i << "\", \"serial\": 2, \"port\": " << i + 1 << "},\n";
  for (int k = 0; k < mO.entries; ++k)
    ports << "{\"label\": \"SmsOut" << k << "\", \"serial\": 3, \"port\": " << k + 1 << "},\n";
  ports << "{\"label\": \"TickOut\", \"serial\": 4, \"port\": 1}]}\n";
  mDir.write("ports.json", ports.str());
  mStatus.assign(static_cast<size_t>(mO.inputs), 2);

  std::ostringstream gsm;
  gsm << "<gsm_connections>\n";
  for (int k = 0; k < mO.entries; ++k) {
    gsm << " <Label name=\"Sw" << k << "\"><message value=\"Cmd" << two(k) << "\"/><number value=\"" << number(k)
        << "\"/></Label>\n";
  }
  gsm << "</gsm_connections>\n";
  mDir.write("dir.xml", gsm.str());
  mCycle.resize(static_cast<size_t>(mO.entries));
  for (int k = 0; k < mO.entries; ++k) mCycle[static_cast<size_t>(k)] = (k % 2) * 2;  // ON or OFF first
  mEntryState.assign(static_cast<size_t>(mO.entries), -1);
  mOutState.assign(static_cast<size_t>(mO.entries), 2);

  mDir.write("hardware", "1\n");
}

void Soak::pump(std::chrono::milliseconds wait) {
  // Each process is read on a thread of its own; here its new lines are
  // visited once, in order (a wait of 0 only visits what was read before).
  mSim->waitFor([this](const std::string& l) { onSim(l); return false; }, wait);
  mModem->waitFor([this](const std::string& l) { onModem(l); return false; }, 0ms);
  mDaemon->waitFor([](const std::string& l) {
    if (l.find(" ERROR ") != std::string::npos) std::printf("pelvad: %s\n", l.substr(0, 300).c_str());
    return false;
  }, 0ms, true);
}

bool Soak::until(const std::function<bool()>& done, std::chrono::milliseconds timeout, const char* what) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) {
      std::printf("soak: timed out waiting for %s\n", what);
      for (auto* p : {mModem.get(), mDaemon.get()}) {
        auto out = p->outLines(), err = p->errLines();
        for (size_t i = out.size() > 10 ? out.size() - 10 : 0; i < out.size(); ++i)
          std::printf("  out: %s\n", out[i].substr(0, 200).c_str());
        for (size_t i = err.size() > 10 ? err.size() - 10 : 0; i < err.size(); ++i)
          std::printf("  err: %s\n", err[i].substr(0, 200).c_str());
      }
      return false;
    }
    if (!mDaemon->running()) {
      std::printf("soak: pelvad ended (status %d) while waiting for %s\n", mDaemon->exitStatus(), what);
      return false;
    }
    pump(5ms);
  }
  return true;
}

void Soak::onSim(const std::string& l) {
  if (l.rfind("set TickOut ", 0) == 0) {
    ++mTickSets;
  } else if (l.rfind("set SmsOut", 0) == 0) {
    ++mSmsSets;
  } else if (l.rfind("output ", 0) == 0) {
    size_t sp = l.find(' ', 7);
    size_t st = l.find(" state=");
    if (sp != std::string::npos && st != std::string::npos) mShown[l.substr(7, sp - 7)] = std::atoi(l.c_str() + st + 7);
    if (l.rfind("output TickOut ", 0) == 0) mShowDone = true;  // the table's last output
  }
}

void Soak::onModem(const std::string& l) {
  if (l.rfind("stored ", 0) == 0) {
    ++mStored;
  } else if (l.rfind("deleted ", 0) == 0) {
    ++mDeleted;
  } else if (l == "full") {
    ++mFull;
  } else if (l.rfind("sent ", 0) == 0) {
    ++mReplies;
    size_t sp = l.find(' ', 5);
    std::string num = l.substr(5, sp - 5), text = sp == std::string::npos ? "" : l.substr(sp + 1);
    auto& want = mExpectedReplies[num];
    size_t& seen = mRepliesSeen[num];
    if (seen >= want.size() || want[seen] != text) {
      ++mBadReplies;
      if (mBadReplies <= 5) std::printf("soak: unexpected reply to %s: %s\n", num.c_str(), text.c_str());
    }
    ++seen;
  }
}

void Soak::toggleTick() {
  mTick = !mTick;
  mSim->send(std::string("input Tick ") + (mTick ? "set" : "clear"));
}

void Soak::sendChunk(long n) {
  std::uniform_int_distribution<int> input(0, mO.inputs - 1);
  std::string batch;
  for (long i = 0; i < n; ++i) {
    int k = input(mRandom);
    int& s = mStatus[static_cast<size_t>(k)];
    s = s == 1 ? 2 : 1;
    batch += "input In" + std::to_string(k) + (s == 1 ? " set\n" : " clear\n");
  }
  batch.pop_back();
  mSim->send(batch);
  mEventsSent += n;
}

void Soak::sendRound() {
  static const char* const kWords[] = {"ON", "QUERY", "OFF", "QUERY"};
  for (int k = 0; k < mO.entries && mSmsSent < mO.sms; ++k) {
    size_t i = static_cast<size_t>(k);
    const char* word = kWords[mCycle[i]];
    mCycle[i] = (mCycle[i] + 1) % 4;
    std::string text = "Cmd" + two(k) + " " + word;
    if (std::strcmp(word, "QUERY") == 0) {
      ++mQueries;
      const char* state = mEntryState[i] == 1 ? "HIGH" : mEntryState[i] == 0 ? "LOW" : "?";
      mExpectedReplies[number(k)].push_back("Cmd" + two(k) + " STATE:" + state);
    } else {
      bool on = std::strcmp(word, "ON") == 0;
      mEntryState[i] = on ? 1 : 0;
      int out = on ? 1 : 2;
      if (out != mOutState[i]) ++mSmsSetsExpected;
      mOutState[i] = out;
    }
    mModem->send("sms " + number(k) + " " + text);
    ++mSmsSent;
  }
}

void Soak::sampleRss() {
  long r = rssKiB(mDaemon->pid());
  if (r > mRssMax) mRssMax = r;
  double done = 0.5 * static_cast<double>(mEventsSent) / static_cast<double>(mO.events) +
                (mO.sms > 0 ? 0.5 * static_cast<double>(mDeleted) / static_cast<double>(mO.sms) : 0.5);
  if (mRss10 < 0 && done >= 0.1) {
    mRss10 = r;
    std::printf("soak: 10%% of the run: pelvad VmRSS %ld KiB\n", r);
  }
}

int Soak::run() {
  writeFiles();
  int port = testsupport::freePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  std::string conf = mDir.write(
      "p.conf", "host=" + listen + "\nioPairFile=" + mDir.file("rules.xml") + "\nserialPortName=" + mDir.file("tty") +
                    "\ngsmconfigFile=" + mDir.file("dir.xml") + "\nstateDirectory=" + mDir.file("state") +
                    "\nlog4cpp.rootCategory=WARN, c\nlog4cpp.appender.c=ConsoleAppender\n"
                    "log4cpp.appender.c.target=stderr\nlog4cpp.appender.c.layout=BasicLayout\n");

  mSim = std::make_unique<Process>(std::vector<std::string>{NAXD_SIM, "--listen", listen, mDir.file("ports.json")});
  if (mSim->waitForLine("ready", 30s).empty()) {
    std::printf("soak: naxd-sim did not start\n");
    return 1;
  }
  const int slots = std::max(2 * mO.entries, 20);
  // No delivery reports: the count of stored and deleted messages judges
  // the commands alone, and a report the network sends after the last round
  // would land in storage after the count was taken.
  mModem = std::make_unique<Process>(std::vector<std::string>{MODEM_SIM, "--link", mDir.file("tty"), "--slots",
                                                              std::to_string(slots), "--report", "none"});
  if (mModem->waitForLine("ready", 30s).empty()) {
    std::printf("soak: modem-sim did not start\n");
    return 1;
  }
  mDaemon = std::make_unique<Process>(std::vector<std::string>{PELVAD, conf},
                                      std::vector<std::string>{"NAX_HARDWARE_FILE=" + mDir.file("hardware"),
                                                               "PELVAD_TEST_GPIO_DEVICE=" + mDir.file("gpio")});
  std::printf("soak: %d rules (%d on inputs), %d inputs, %d directory entries; %ld events, %ld SMS commands\n",
              mO.rules, mIoRules, mO.inputs, mO.entries, mO.events, mO.sms);
  std::fflush(stdout);

  // The daemon serves once a tick comes back; the modem is up once the
  // daemon has listed its storage.
  auto start = Clock::now();
  bool synced = false;
  for (int i = 0; i < 30 && !synced; ++i) {
    toggleTick();
    synced = until([this] { return mTickSets > 0; }, 2s, "the first tick");
  }
  if (!synced) return 1;
  if (!until([this] { return mModem->countOut("at AT+CMGL") > 0; }, 120s, "the modem's set-up")) return 1;
  std::printf("soak: daemon up after %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());

  auto loadStart = Clock::now();
  Clock::time_point eventsEnd{};
  long roundTarget = 0;  // deletions that close the current round
  bool ok = true;
  while (ok && (mEventsSent < mO.events || mDeleted < mO.sms)) {
    if (mSmsSent < mO.sms && mDeleted >= roundTarget) {
      sendRound();
      roundTarget = mSmsSent;
    }
    if (mEventsSent < mO.events) {
      long ticks = mTickSets;
      sendChunk(std::min<long>(mO.chunk, mO.events - mEventsSent));
      toggleTick();
      ok = until([&] { return mTickSets > ticks; }, 120s, "a chunk's tick");
      if (mEventsSent >= mO.events) eventsEnd = Clock::now();
    } else {
      ok = until([&] { return mDeleted >= roundTarget; }, 300s, "an SMS round");
    }
    sampleRss();
  }
  if (eventsEnd == Clock::time_point{}) eventsEnd = Clock::now();
  mEventSeconds = std::chrono::duration<double>(eventsEnd - loadStart).count();
  mTotalSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();

  // Settle: a last tick, the replies, then the table.
  if (ok) {
    long ticks = mTickSets;
    toggleTick();
    ok = until([&] { return mTickSets > ticks; }, 60s, "the last tick") &&
         until([&] { return mReplies >= mQueries; }, 120s, "the last replies");
    pump(500ms);
    mSim->send("show");
    ok = until([this] { return mShowDone; }, 60s, "the port table") && ok;
  }
  mRssEnd = rssKiB(mDaemon->pid());
  bool pass = ok && check();
  mModem->send("quit");
  mSim->send("quit");
  std::printf("soak: %s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}

bool Soak::check() {
  bool pass = true;
  auto fail = [&](const std::string& why) {
    std::printf("soak: %s\n", why.c_str());
    pass = false;
  };

  long wrong = 0;
  for (int i = 0; i < mIoRules; ++i) {
    const Rule& r = mRules[static_cast<size_t>(i)];
    bool a = (mStatus[static_cast<size_t>(r.a)] == 1) != r.invA;
    bool b = (mStatus[static_cast<size_t>(r.b)] == 1) != r.invB;
    int want = (r.andOp ? a && b : a || b) ? 1 : 2;
    auto it = mShown.find("Out" + std::to_string(i));
    if (it == mShown.end() || it->second != want) {
      if (++wrong <= 5)
        std::printf("soak: Out%d is %d, its rule gives %d\n", i, it == mShown.end() ? -1 : it->second, want);
    }
  }
  for (int k = 0; k < mO.entries; ++k) {
    auto it = mShown.find("SmsOut" + std::to_string(k));
    int want = mOutState[static_cast<size_t>(k)];
    if (it == mShown.end() || it->second != want) {
      if (++wrong <= 10)
        std::printf("soak: SmsOut%d is %d, its commands give %d\n", k, it == mShown.end() ? -1 : it->second, want);
    }
  }
  if (wrong > 0) fail(std::to_string(wrong) + " outputs are not in the state their rules give");
  if (mStored != mSmsSent || mFull != 0) fail("the modem stored " + std::to_string(mStored) + " of " +
                                              std::to_string(mSmsSent) + " SMS (" + std::to_string(mFull) + " full)");
  if (mDeleted != mSmsSent)
    fail(std::to_string(mDeleted) + " deletions for " + std::to_string(mSmsSent) + " SMS commands");
  if (mReplies != mQueries || mBadReplies != 0)
    fail(std::to_string(mReplies) + " replies (" + std::to_string(mBadReplies) + " wrong) for " +
         std::to_string(mQueries) + " queries");
  if (mSmsSets != mSmsSetsExpected)
    fail(std::to_string(mSmsSets) + " sets by SMS commands, " + std::to_string(mSmsSetsExpected) + " expected");
  if (mRss10 < 0 || mRssEnd < 0) {
    fail("no memory figures");
  } else if (std::labs(mRssEnd - mRss10) > mO.rssSlackKiB) {
    fail("pelvad's VmRSS went from " + std::to_string(mRss10) + " KiB to " + std::to_string(mRssEnd) + " KiB");
  }

  std::printf("soak: %ld events in %.1f s (%.0f events/s), %ld SMS commands handled (%ld queries answered), "
              "%.1f s in all\n",
              mEventsSent, mEventSeconds, static_cast<double>(mEventsSent) / std::max(mEventSeconds, 1e-3),
              mDeleted, mReplies, mTotalSeconds);
  std::printf("soak: pelvad VmRSS %ld KiB at 10%%, %ld KiB at the end (max %ld KiB)\n", mRss10, mRssEnd, mRssMax);
  return pass;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Soak soak(o);
  return soak.run();
}
