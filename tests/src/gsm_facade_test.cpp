// The GSM facade against the modem simulator on a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "GSM.h"
#include "LogCapture.h"
#include "ModemEvent.h"
#include "ModemSimArgs.h"
#include "Process.h"
#include "SimPinMemory.h"
#include "TempDir.h"
#include "ThreadWatch.h"
#include "modem_test_support.h"

namespace {

using namespace std::chrono_literals;
using modemtest::EventRecorder;
using testsupport::Process;
using testsupport::scaled;

// Events the facade keeps for a listener that does not take them.
constexpr int kPendingEventsKept = 64;

// Standard input from /dev/null for the life of the object.
class NoStdin {
 public:
  NoStdin() : mSaved(dup(0)) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    close(null);
    clearerr(stdin);
  }
  ~NoStdin() {
    dup2(mSaved, 0);
    close(mSaved);
    clearerr(stdin);
  }

 private:
  int mSaved;
};

// Standard input from a pipe holding `text`, then its end, for the life of
// the object.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& text) : mSaved(dup(0)) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(p[1]);
    dup2(p[0], 0);
    close(p[0]);
    clearerr(stdin);
  }
  ~StdinFrom() {
    dup2(mSaved, 0);
    close(mSaved);
    clearerr(stdin);
  }

 private:
  int mSaved;
};

class Facade : public ::testing::Test {
 protected:
  // Starts modem-sim with `args` and brings the facade up on its device.
  void start(std::vector<std::string> args, const char* pin = "1234", bool listen = true) {
    sim = std::make_unique<Process>(testsupport::instantModem(args));
    std::string pty = sim->waitForLine("pty ");
    ASSERT_EQ(pty.rfind("pty ", 0), 0u) << "modem-sim did not start";
    ASSERT_FALSE(sim->waitForLine("ready").empty());
    gsm.setStateDirectory(state.path());
    ASSERT_TRUE(gsm.initialiseGsm(pty.substr(4).c_str(), pin));
    if (listen) gsm.subscribe(&events);
  }
  // Nothing more reaches the simulator: its answer to a marker command
  // ("show", last line "slots ...") comes after every command it was given
  // before, and a quiet period after it lets a late one show.
  void nothingMore() {
    sim->send("show");
    ASSERT_FALSE(sim->waitForLine("slots ").empty()) << "modem-sim did not answer its marker";
    EXPECT_TRUE(sim->quiet(200ms));
  }
  // A simulator command that reports itself ("silent on"), in force once
  // the simulator has said so.
  void simSays(const std::string& command) {
    sim->send(command);
    ASSERT_FALSE(sim->waitForLine(command).empty()) << "modem-sim did not take " << command;
  }

  TempDir state;
  EventRecorder events;
  LogCapture log;
  std::unique_ptr<Process> sim;
  Gsm gsm;  // stopped before the simulator goes
};

// Full set-ups take over 3 s each (a fixed wait for the network), so each
// run checks several things at once.
TEST_F(Facade, SetupOfAModemAsItComesOutOfTheBox) {
  // Echo on, plain ERROR, no +CMTI until asked (then +CMTI, and status
  // reports stored with +CDSI), a bit-error rate of 99, and a numeric
  // operator name.
  ASSERT_NO_FATAL_FAILURE(start({"--no-cnmi", "--cops", "0,2,02620"}));
  EXPECT_TRUE(gsm.setupModem());
  nothingMore();
  // Echo off comes first, so no later reply has an echo in it.
  std::vector<std::string> cmds;
  for (const std::string& l : sim->outLines()) {
    if (l.rfind("at ", 0) == 0) cmds.push_back(l.substr(3));
  }
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds.front(), "ATE0");
  for (const char* c : {"AT+CMEE=1", "AT+CNMI=2,1,0,2,0", "AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CMGF=0", "AT+CREG?"}) {
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), c), cmds.end()) << c;
  }
  EXPECT_FALSE(log.contains("Attempt"));
  EXPECT_TRUE(log.contains("SIM card status is READY"));
  EXPECT_TRUE(log.contains("Signal strength:"));
  EXPECT_EQ(log.count("No registered operator is detected"), 2u);
  EXPECT_TRUE(log.contains("Sms PDU mode enabled"));
  EXPECT_TRUE(log.contains("*****************Initialization summary*******************"));
  EXPECT_FALSE(log.contains("Error with modem setup"));
  // Notices are on now: a message stored is announced.
  sim->send("sms +4917011 Pump 1 ON");
  auto got = events.waitFor(1);
  ASSERT_FALSE(got.empty());
}

// A modem that offers to store status reports (ds 2) but refuses it: the
// set-up takes them on the line (ds 1) where the modem has that, and says
// once that none will be seen where it has neither; alarms go out all the
// same.
struct Routing {
  const char* name;
  std::vector<std::string> fails;  // modem-sim's --fail prefixes
  const char* chosen;              // the AT+CNMI the modem took
  bool routed;
  const char* line;                // what the set-up says of it
};
void PrintTo(const Routing& r, std::ostream* os) { *os << r.name; }
class ReportRouting : public Facade, public ::testing::WithParamInterface<Routing> {};

TEST_P(ReportRouting, TheNextRoutingTheModemOffersIsTakenOrItsLackSaidOnce) {
  const Routing& r = GetParam();
  std::vector<std::string> args;
  for (const std::string& f : r.fails) {
    args.push_back("--fail");
    args.push_back(f);
  }
  ASSERT_NO_FATAL_FAILURE(start(args));
  EXPECT_TRUE(gsm.setupModem());
  nothingMore();
  EXPECT_EQ(sim->countOut("at AT+CNMI=2,1,0,2,0"), 1u);
  EXPECT_EQ(sim->countOut(std::string("at ") + r.chosen), 1u);
  EXPECT_EQ(gsm.reportsRouted(), r.routed);
  EXPECT_EQ(log.count(r.line), 1u);
  // What the network reports reaches the facade on the line (ds 1), or
  // not at all.
  const size_t before = events.count();
  sim->send("status +4917011 9 0");
  ASSERT_FALSE(sim->waitForLine(r.routed ? "routed +CDS" : "stored ").empty());
  if (r.routed) {
    // The report is kept before the event that wakes its taker is made.
    ASSERT_GT(events.waitFor(before + 1).size(), before);
    const std::vector<LineReport> got = gsm.takeLineReports();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ref, 9);
    EXPECT_EQ(got[0].status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cnmi, ReportRouting,
    ::testing::Values(Routing{"OnTheLine", {"AT+CNMI=2,1,0,2"}, "AT+CNMI=2,1,0,1,0", true,
                              "The modem refused to store delivery reports (AT+CNMI ds 2)"},
                      Routing{"None", {"AT+CNMI=2,1,0,2", "AT+CNMI=2,1,0,1"}, "AT+CNMI=2,1,0,0,0", false,
                              "Delivery reports will not be seen: the modem routes none"}),
    [](const ::testing::TestParamInfo<Routing>& i) { return std::string(i.param.name); });

// A USB modem not enumerated yet: the failed open says why, and a later
// initialisation opens the device once it is there.
TEST_F(Facade, ADeviceThatDidNotOpenIsOpenedByALaterInitialisation) {
  EXPECT_FALSE(gsm.initialiseGsm("/nonexistent/ttyUSB2", "1234"));
  EXPECT_EQ(gsm.openError(), ENOENT);
  ASSERT_NO_FATAL_FAILURE(start({}));
  sim->send("sms +4917011 Pump 1 ON");
  EXPECT_FALSE(events.waitFor(1).empty());
}

TEST_F(Facade, SetupWaitsForTheNetworkAndFailsWithoutIt) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  sim->send("creg 2");
  ASSERT_FALSE(sim->waitForLine("creg").empty());
  gsm.setRegistrationWait(1s);
  EXPECT_FALSE(gsm.setupModem());
  EXPECT_TRUE(log.contains("Modem not registered on a network"));
  EXPECT_TRUE(log.contains("Error with modem setup"));
  // Registered while set-up waits: it succeeds.
  gsm.setRegistrationWait(20s);
  auto setup = std::async(std::launch::async, [this] { return gsm.setupModem(); });
  ASSERT_FALSE(sim->waitForLine("at AT+CREG?").empty());
  sim->send("creg 5");
  EXPECT_TRUE(setup.get());
}

TEST_F(Facade, SetupEntersThePinAndFailsWithoutSignal) {
  ASSERT_NO_FATAL_FAILURE(start({"--pin", "4817", "--csq", "99,99"}, "4817"));
  EXPECT_FALSE(gsm.setupModem());
  EXPECT_TRUE(log.contains("Attempt 1 "));
  EXPECT_TRUE(log.contains("Pin entered successfully"));
  EXPECT_TRUE(log.contains("SIM card status is READY"));
  EXPECT_TRUE(log.contains("Could not obtain signal strength"));
  EXPECT_TRUE(log.contains("Net operator:\"SimNet\" "));
  EXPECT_TRUE(log.contains("Error with modem setup"));
  EXPECT_FALSE(log.contains("4817"));
}

TEST_F(Facade, AWrongPinIsEnteredOnceWhateverTheSetUpsThatFollow) {
  ASSERT_NO_FATAL_FAILURE(start({"--pin", "4817"}, "9999"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(gsm.setupModem());
  nothingMore();
  EXPECT_EQ(sim->countOut("at AT+CPIN=\"9999\""), 1u);
  EXPECT_EQ(sim->countOut("pin wrong 2 left"), 1u);
  EXPECT_EQ(sim->countOut("pin wrong 1 left"), 0u);  // the SIM never nears its PUK
  EXPECT_EQ(log.count("The SIM refused the configured PIN"), 1u);
  EXPECT_TRUE(log.contains("(incorrect password)"));
  EXPECT_FALSE(log.contains("Pin entered successfully"));
  EXPECT_FALSE(log.contains("SIM card status is READY"));
  EXPECT_FALSE(log.contains("9999"));
}

// A SIM that takes 6 s to refuse a wrong PIN, longer than the command's own
// time-out: the late refusal is still taken, and remembered in the state
// directory for later facades (restarts of the daemon) on the same SIM.
// A corrected PIN is entered; nothing in the file gives the PIN away.
TEST(FacadePin, ASlowSimRefusesTheWrongPinOnceOverSetUpsAndRestarts) {
  LogCapture log;
  TempDir state;
  auto sim = std::make_unique<Process>(testsupport::instantModem({"--pin", "4817", "--pin-delay", "6000"}));
  const std::string pty = sim->waitForLine("pty ");
  ASSERT_EQ(pty.rfind("pty ", 0), 0u) << "modem-sim did not start";
  ASSERT_FALSE(sim->waitForLine("ready").empty());
  // One facade a daemon's life: two set-ups in the first, one in each later.
  struct Life {
    const char* pin;
    int setups;
  } lives[] = {{"9999", 2}, {"9999", 1}, {"9999", 1}, {"4817", 1}};
  for (const Life& life : lives) {
    Gsm gsm;
    gsm.setStateDirectory(state.path());
    gsm.setRegistrationWait(0s);
    ASSERT_TRUE(gsm.initialiseGsm(pty.substr(4).c_str(), life.pin));
    const bool right = std::string(life.pin) == "4817";
    for (int i = 0; i < life.setups; ++i) EXPECT_EQ(gsm.setupModem(), right) << life.pin;
    EXPECT_EQ(gsm.pinRefused(), !right) << life.pin;
  }
  EXPECT_TRUE(sim->quiet(200ms));
  EXPECT_EQ(sim->countOut("at AT+CPIN=\"9999\""), 1u);
  EXPECT_EQ(sim->countOut("pin wrong "), 1u) << "the SIM lost more than one attempt";
  EXPECT_EQ(sim->countOut("at AT+CPIN=\"4817\""), 1u);
  EXPECT_EQ(sim->countOut("pin ok"), 1u);
  EXPECT_TRUE(log.contains("No result to the PIN entry within 4 s"));
  EXPECT_TRUE(log.contains("incorrect password; ICCID 89490200001234567890"));
  std::ifstream file(state.file(cSimPinMemory::kFileName));
  const std::string records((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The right PIN unlocked the SIM: its refusal is gone.
  EXPECT_EQ(records, "");
  for (auto& m : log.messages()) EXPECT_EQ(m.find("9999"), std::string::npos) << m;
}

// The file's records as text ("" when there is none).
std::string stateRecords(const TempDir& state) {
  std::ifstream file(state.file(cSimPinMemory::kFileName));
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The daemon stops (or loses power) while a slow SIM judges the PIN.  The
// next start finds the entry on record: a SIM that still asks for its PIN
// may have refused it, so it is not entered again; a SIM that is READY took
// it, and the record goes.
TEST(FacadePin, AnEntryCutShortByAStopIsJudgedAtTheNextStart) {
  struct Case {
    const char* pin;
    bool right;
  } cases[] = {{"9999", false}, {"4817", true}};
  for (const Case& c : cases) {
    LogCapture log;
    TempDir state;
    Process sim(testsupport::instantModem({"--pin", "4817", "--pin-delay", "3000"}));
    const std::string pty = sim.waitForLine("pty ");
    ASSERT_EQ(pty.rfind("pty ", 0), 0u) << "modem-sim did not start";
    ASSERT_FALSE(sim.waitForLine("ready").empty());
    {
      Gsm gsm;
      gsm.setStateDirectory(state.path());
      gsm.setRegistrationWait(0s);
      ASSERT_TRUE(gsm.initialiseGsm(pty.substr(4).c_str(), c.pin));
      auto setup = std::async(std::launch::async, [&gsm] { return gsm.setupModem(); });
      ASSERT_FALSE(sim.waitForLine("at AT+CPIN=\"").empty());
      gsm.abort();
      EXPECT_FALSE(setup.get());
      EXPECT_EQ(stateRecords(state).rfind("pending ICCID 89490200001234567890 ", 0), 0u) << stateRecords(state);
    }
    Gsm later;  // the next start, while the SIM may still be judging
    later.setStateDirectory(state.path());
    later.setRegistrationWait(0s);
    ASSERT_TRUE(later.initialiseGsm(pty.substr(4).c_str(), c.pin));
    EXPECT_EQ(later.setupModem(), c.right) << c.pin;
    EXPECT_EQ(later.setupModem(), c.right) << c.pin;
    EXPECT_EQ(later.pinRefused(), !c.right) << c.pin;
    EXPECT_TRUE(sim.quiet(200ms));
    EXPECT_EQ(sim.countOut("at AT+CPIN=\""), 1u) << c.pin;
    EXPECT_EQ(sim.countOut("pin wrong "), c.right ? 0u : 1u);
    const std::string records = stateRecords(state);
    if (c.right) {
      EXPECT_EQ(records, "");
      EXPECT_FALSE(log.contains("refused the configured PIN"));
    } else {
      EXPECT_EQ(records.rfind("refused ICCID 89490200001234567890 ", 0), 0u) << records;
      EXPECT_EQ(records.find("pending"), std::string::npos) << records;
      size_t errors = 0;
      for (const std::string& l : log.lines()) {
        if (l.find("still SIM PIN after an entry whose result never came") != std::string::npos) {
          EXPECT_NE(l.find(" ERROR "), std::string::npos) << l;
          ++errors;
        }
      }
      EXPECT_EQ(errors, 1u);
    }
  }
}

// A SIM slower than the entry's result bound and the wait before entries
// took the right PIN: it is asked until it says so, and nothing is
// recorded as refused.
TEST(FacadePin, ASimSlowerThanEveryBoundIsAskedUntilItTells) {
  LogCapture log;
  TempDir state;
  Process sim(testsupport::instantModem({"--pin", "4817", "--pin-delay", "9000"}));
  const std::string pty = sim.waitForLine("pty ");
  ASSERT_EQ(pty.rfind("pty ", 0), 0u) << "modem-sim did not start";
  ASSERT_FALSE(sim.waitForLine("ready").empty());
  CmdEnterPin::setResultBound(4);
  struct Restore {
    ~Restore() { CmdEnterPin::setResultBound(0); }
  } restore;
  Gsm gsm;
  gsm.setStateDirectory(state.path());
  gsm.setRegistrationWait(0s);
  gsm.setSimWait(1s);
  ASSERT_TRUE(gsm.initialiseGsm(pty.substr(4).c_str(), "4817"));
  EXPECT_TRUE(gsm.setupModem());
  EXPECT_FALSE(gsm.pinRefused());
  EXPECT_TRUE(log.contains("asking until it does"));
  EXPECT_FALSE(log.contains("refused the configured PIN"));
  EXPECT_EQ(stateRecords(state), "");
  EXPECT_TRUE(sim.quiet(200ms));
  EXPECT_EQ(sim.countOut("at AT+CPIN=\""), 1u);
}

// A state directory that cannot keep the record of an entry holds the PIN
// back, with one error line; once it can, the next set-up enters the PIN.
// Missing levels are made, for the daemon only.
TEST_F(Facade, ThePinWaitsForAStateDirectoryThatCanKeepItsEntry) {
  ASSERT_NO_FATAL_FAILURE(start({"--pin", "4817"}, "4817"));
  gsm.setRegistrationWait(0s);
  const std::string blocker = state.write("blocker", "");
  gsm.setStateDirectory(blocker + "/st");
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(gsm.setupModem());
    EXPECT_TRUE(gsm.pinHeld());
  }
  EXPECT_TRUE(sim->quiet(200ms));
  EXPECT_EQ(sim->countOut("at AT+CPIN=\""), 0u);
  EXPECT_EQ(log.count("The PIN is not entered: the state directory " + blocker + "/st cannot keep"), 1u);
  EXPECT_TRUE(log.contains("Not a directory"));
  std::filesystem::remove(blocker);
  EXPECT_TRUE(gsm.setupModem());
  EXPECT_FALSE(gsm.pinHeld());
  EXPECT_EQ(sim->countOut("pin ok"), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(blocker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((blocker + "/st").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A SIM busy when the right PIN comes has not judged it: the entry waits
// and is tried again, and the modem comes up.
TEST_F(Facade, ABusySimIsWaitedOutAndTakesTheRightPin) {
  ASSERT_NO_FATAL_FAILURE(start({"--pin", "4817"}, "4817"));
  sim->send("sim busy 3");
  ASSERT_FALSE(sim->waitForLine("sim busy 3").empty());
  EXPECT_TRUE(gsm.setupModem());
  EXPECT_FALSE(gsm.pinRefused());
  EXPECT_TRUE(sim->quiet(200ms));
  EXPECT_EQ(sim->countOut("sim busy"), 4u);  // the operator's line, then three answers
  EXPECT_EQ(sim->countOut("pin ok"), 1u);
  EXPECT_EQ(sim->countOut("pin wrong"), 0u);
  EXPECT_FALSE(log.contains("refused the configured PIN"));
}

TEST_F(Facade, SetupNeedingThePukWithNothingOnStandardInputSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(start({"--puk", "12345678"}));
  NoStdin noStdin;
  EXPECT_FALSE(gsm.setupModem());
  EXPECT_TRUE(log.contains("SIM card needs its PUK"));
  nothingMore();
  EXPECT_EQ(sim->countOut("at AT+CPIN=\""), 0u);
  EXPECT_FALSE(log.contains("Puk and new pin entered successfully"));
}

// What the console gives is sent whole or not at all: a PUK cut to its
// room would be a wrong one, which uses up one of the SIM's PUK attempts.
// An operator who mistyped is asked again at the next set-up.
TEST_F(Facade, PukFromStandardInputIsSentWholeOrNotAtAll) {
  ASSERT_NO_FATAL_FAILURE(start({"--puk", "12345678"}));
  struct Case {
    const char* input;
    bool sent;
    const char* logged;
  } cases[] = {
      {"123456789012345678 4321\n", false, "not a number of at most 16 digits"},
      {"12345678 43x1\n", false, "not a number of at most 16 digits"},
      // One line is one number: two words are never taken as the PUK and
      // the new PIN, nor the rest of a refused line as the next number.
      {"1234 5678\n", false, "not a number of at most 16 digits"},
      {"11112222333344445 12345678\n4321\n", false, "not a number of at most 16 digits"},
      {"\n  12345678 \r\n\t4321\n", true, "Puk and new pin entered successfully"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    {
      StdinFrom input(c.input);
      EXPECT_EQ(gsm.setupModem(), c.sent);
    }
    EXPECT_TRUE(log.contains(c.logged));
    nothingMore();
    EXPECT_EQ(sim->countOut("at AT+CPIN=\"12345678\",\"4321\""), c.sent ? 1u : 0u);
    EXPECT_EQ(sim->countOut("puk wrong"), 0u);
  }
}

// An operator slower than the handler's bound to type the PUK: the prompt
// has a bound of its own, and the thread stays marked as making progress
// meanwhile, so no watchdog takes the daemon from under the person.
TEST_F(Facade, AnOperatorSlowerThanTheThreadsBoundTypesThePukInPeace) {
  ASSERT_NO_FATAL_FAILURE(start({"--puk", "12345678"}));
  cThreadWatch& watch = cThreadWatch::instance();
  const int id = watch.add("typing");
  ASSERT_GE(id, 0);
  watch.busy(id, std::chrono::milliseconds(1000));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const int saved = dup(0);
  dup2(p[0], 0);
  close(p[0]);
  std::string stuckWhileTyping = "(not asked)";
  std::thread typist([&] {
    // A person's pace is what is judged here.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    stuckWhileTyping = watch.stuck();
    EXPECT_EQ(write(p[1], "12345678\n4321\n", 14), 14);
    close(p[1]);
  });
  EXPECT_TRUE(gsm.setupModem());
  typist.join();
  dup2(saved, 0);
  close(saved);
  watch.remove(id);
  EXPECT_EQ(stuckWhileTyping, "");
  EXPECT_EQ(sim->countOut("at AT+CPIN=\"12345678\",\"4321\""), 1u);
}

TEST_F(Facade, SetupWithAModemWithoutTheSimInsertedQuery) {
  ASSERT_NO_FATAL_FAILURE(start({"--no-csmins"}));
  EXPECT_TRUE(gsm.setupModem());
  EXPECT_FALSE(log.contains("SIM card is NOT inserted"));
  EXPECT_TRUE(log.contains("SIM card is inserted"));
}

TEST_F(Facade, SendsAnSmsInTheCodingItsTextNeedsAndInParts) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  const std::string text(100, 'x');
  EXPECT_TRUE(gsm.sendSMS("+4917012345", text.c_str()));
  EXPECT_FALSE(sim->waitForLine("sent +4917012345 " + text).empty());
  EXPECT_TRUE(gsm.sendSMS("017012345", "St\u00f6rung W\u00e4rmepumpe @ 5\u20ac LOW"));
  EXPECT_FALSE(sim->waitForLine("sent 017012345 St\u00f6rung W\u00e4rmepumpe @ 5\u20ac LOW").empty());
  EXPECT_TRUE(gsm.sendSMS("+4917012345", "\u041f\u043e\u0436\u0430\u0440 \u706b\u8b66 LOW"));
  EXPECT_FALSE(sim->waitForLine("sent +4917012345 \u041f\u043e\u0436\u0430\u0440 \u706b\u8b66 LOW").empty());
  std::string longText;
  for (int i = 0; i < 40; ++i) longText += "Pump " + std::to_string(i) + " ";
  EXPECT_TRUE(gsm.sendSMS("+4917012345", longText.c_str()));
  EXPECT_FALSE(sim->waitForLine("sent-whole +4917012345 " + longText).empty());
  nothingMore();
  EXPECT_EQ(sim->countOut("at AT+CSCS"), 0u);  // no character set in PDU mode
  EXPECT_EQ(sim->countOut("rejected"), 0u);
  EXPECT_TRUE(log.contains("SENDING MESSAGE"));
}

// A part the network refused is sent again alone, under the reference its
// siblings went with: the phone gets each part once and one whole message.
TEST_F(Facade, ARefusedPartIsSentAgainAloneUnderTheSameReference) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  std::string text;
  for (int i = 0; i < 30; ++i) text += "Feuer " + std::to_string(i) + " ";  // two parts
  sim->send("refuse-part 2 2");
  ASSERT_FALSE(sim->waitForLine("refuse-part 2 2").empty());
  int ref = -1;
  std::vector<bool> accepted;
  EXPECT_FALSE(gsm.sendSMS("+4917012345", text.c_str(), &ref, &accepted));
  EXPECT_EQ(accepted, (std::vector<bool>{true, false}));
  EXPECT_FALSE(gsm.sendSMS("+4917012345", text.c_str(), &ref, &accepted));
  EXPECT_TRUE(gsm.sendSMS("+4917012345", text.c_str(), &ref, &accepted));
  EXPECT_FALSE(sim->waitForLine("sent-whole +4917012345 " + text).empty());
  EXPECT_TRUE(sim->quiet(200ms));
  EXPECT_EQ(sim->countOut("sent-whole "), 1u);
  EXPECT_EQ(sim->countOut("refused part 2"), 2u);
  EXPECT_EQ(sim->countOut("at AT+CMGS="), 4u) << "a part accepted before was sent again";
}

// A network that confirms a send after the text command's silence
// time-out: the late "+CMGS" still counts, so the SMS is sent once and the
// modem does not count as silent.
TEST_F(Facade, ALateConfirmationOfASendStillCounts) {
  CmdArbCmd::setNetworkBound(8);  // silence 4 s, then up to 8 s from the send
  ASSERT_NO_FATAL_FAILURE(start({"--network-delay", "6000"}));
  EXPECT_TRUE(gsm.sendSMS("+4917012345", "Fire alarm LOW"));
  CmdArbCmd::setNetworkBound(0);
  EXPECT_EQ(gsm.consecutiveTimeouts(), 0u);
  EXPECT_TRUE(log.contains("No result to the SMS sent within 4 s"));
  EXPECT_TRUE(sim->quiet(200ms));
  EXPECT_EQ(sim->countOut("sent +4917012345 Fire alarm LOW"), 1u);
}

TEST_F(Facade, SendSmsStopsAtTheFirstFailingStep) {
  ASSERT_NO_FATAL_FAILURE(start({"--fail", "AT+CMGF"}));
  EXPECT_FALSE(gsm.sendSMS("+4917012345", "Pump 1 LOW"));
  EXPECT_FALSE(gsm.sendSMS("+49 170 12345", "Pump 1 LOW"));
  EXPECT_TRUE(log.contains("SMS to +49 170 12345 refused"));
  EXPECT_FALSE(gsm.sendSMS(std::string(21, '1').c_str(), "Pump 1 LOW"));
  nothingMore();
  EXPECT_EQ(sim->countOut("at AT+CMGS"), 0u);
}

TEST_F(Facade, ReadsAndDeletesMessagesAnnouncedWhileIdle) {
  ASSERT_NO_FATAL_FAILURE(start({}, "1234", /*listen=*/false));
  sim->send("sms +4917011 Pump 1 ON");
  sim->send("sms --coding ucs2 +4917022 Pump 2 QUERY");
  ASSERT_FALSE(sim->waitForLine("stored 2").empty());
  gsm.subscribe(&events);  // events that came first wait for the listener
  ASSERT_TRUE(events.waitForId("2"));

  cEnumeratedList<Sms>* list = gsm.readSms();
  ASSERT_NE(list, nullptr);
  Sms* s = list->first();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->getId(), "2");
  EXPECT_STREQ(s->getNumber(), "\"+4917022\"");
  EXPECT_STREQ(s->getMessage(), "Pump 2 QUERY");
  EXPECT_FALSE(s->getRead());
  s = list->getNext();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->getMessage(), "Pump 1 ON");
  EXPECT_EQ(list->getNext(), nullptr);
  deleteSmsList(list);  // the caller's alone

  list = gsm.readSms();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->first()->getRead());
  deleteSmsList(list);

  EXPECT_TRUE(gsm.deleteSms(1));
  EXPECT_FALSE(sim->waitForLine("deleted 1").empty());
  EXPECT_TRUE(log.contains("Message 1 deleted"));
  EXPECT_FALSE(gsm.deleteSms(7));
  EXPECT_TRUE(log.contains("Message 7 deleting error"));
  EXPECT_EQ(events.countId("1"), 1u);  // each event delivered once
  EXPECT_EQ(events.countId("2"), 1u);
}

// Events that wait longer than the facade keeps them: the newest are kept,
// and a new-message notice among the dropped ones still reaches the
// listener, as one event without an index (the listener's read lists the
// whole storage, so the message is read all the same).  One log line for
// the burst.
TEST_F(Facade, AnOverflowOfWaitingEventsStillLeadsToTheMessageBeingRead) {
  // A stored message whose notice the facade is handed below, oldest of all.
  ASSERT_NO_FATAL_FAILURE(start({"--no-cnmi"}, "1234", /*listen=*/false));
  sim->send("sms +4917011 Pump 1 ON");
  ASSERT_FALSE(sim->waitForLine("stored 1").empty());
  auto* notice = new SmsEvent();
  notice->setSmsId("1");
  gsm.iInsertEvent(notice);
  const int extra = 40;
  for (int i = 0; i < kPendingEventsKept + extra; ++i) {
    auto* usd = new USDEvent();
    usd->setUsdCode(("\"reply " + std::to_string(i) + "\"").c_str());
    gsm.iInsertEvent(usd);
  }
  EXPECT_EQ(log.count("Modem events not delivered"), 1u);

  gsm.subscribe(&events);
  const auto got = events.waitFor(kPendingEventsKept + 1);
  // The line may add a notice of its own at any moment, before, amid or
  // after the burst (modem-sim's "RDY" as it starts reads as a reset, an
  // index-less new-message event): the kept events are the newest, and an
  // index-less new-message event follows the last of them.
  ASSERT_GE(got.size(), static_cast<size_t>(kPendingEventsKept + 1));
  std::vector<std::string> usd;
  size_t lastUsd = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].first != ModemEvent::USD) continue;
    usd.push_back(got[i].second);
    lastUsd = i;
  }
  // The kept ones: the newest 64 events, of which the line's own notice
  // may be one.
  ASSERT_LE(usd.size(), static_cast<size_t>(kPendingEventsKept));
  ASSERT_GE(usd.size(), static_cast<size_t>(kPendingEventsKept - 1));
  EXPECT_EQ(usd.front(), "\"reply " + std::to_string(kPendingEventsKept + extra - 1) + "\"");
  const auto after = std::find(got.begin() + static_cast<long>(lastUsd) + 1, got.end(),
                               std::make_pair(static_cast<int>(ModemEvent::SMS), std::string()));
  EXPECT_NE(after, got.end()) << "no new-message event after the kept ones";
  EXPECT_EQ(events.countId("1"), 0u);  // the notice itself was dropped

  cEnumeratedList<Sms>* list = gsm.readSms();
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->first(), nullptr);
  EXPECT_STREQ(list->first()->getMessage(), "Pump 1 ON");
  deleteSmsList(list);

  // Delivered: the next event is counted afresh, neither dropped nor logged.
  auto* next = new SmsEvent();
  next->setSmsId("2");
  gsm.iInsertEvent(next);
  EXPECT_TRUE(events.waitForId("2"));
  EXPECT_EQ(log.count("Modem events not delivered"), 1u);
}

TEST_F(Facade, AMessageAnnouncedInAnotherStorageIsReadAndDeletedThere) {
  // A message stored in ME before set-up chose SM for everything.
  ASSERT_NO_FATAL_FAILURE(start({"--storage", "ME"}));
  sim->send("sms +4917011 Pump 1 ON");
  ASSERT_TRUE(events.waitForId("1"));
  ASSERT_TRUE(gsm.setupModem());
  cEnumeratedList<Sms>* list = gsm.readSms();
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->first(), nullptr);
  EXPECT_STREQ(list->first()->getMessage(), "Pump 1 ON");
  EXPECT_EQ(list->first()->getMemory(), "ME");
  deleteSmsList(list);
  EXPECT_TRUE(gsm.deleteSms(1, "ME"));
  EXPECT_FALSE(sim->waitForLine("deleted 1").empty());
}

// A storage name from a notice goes back to the modem inside AT+CPMS: one
// that is no storage's name is never sent, whatever bytes it holds.
TEST_F(Facade, ANoticeNamingNoStorageSendsNothingBack) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  ASSERT_TRUE(gsm.setupModem());
  sim->send("raw +CMTI: \"S\x1bM\x07\",1");
  ASSERT_TRUE(events.waitForId("1"));
  cEnumeratedList<Sms>* list = gsm.readSms();
  ASSERT_NE(list, nullptr);
  deleteSmsList(list);
  for (const std::string& l : sim->outLines()) EXPECT_EQ(l.find("AT+CPMS=\"S\\x1B"), std::string::npos) << l;
  EXPECT_EQ(sim->countOut("ignored"), 0u) << "a control byte reached the modem";
}

TEST_F(Facade, ANoticeReachesTheListenerWhileACommandIsCurrent) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  sim->send("delay 3000");
  ASSERT_FALSE(sim->waitForLine("delay 3000").empty());  // in force before the listing is asked for
  auto read = std::async(std::launch::async, [this] { return gsm.readSms(); });
  ASSERT_FALSE(sim->waitForLine("at AT+CMGL").empty());
  sim->send("sms +4917033 Pump 3 OFF");
  ASSERT_TRUE(events.waitForId("1"));
  EXPECT_EQ(read.wait_for(0ms), std::future_status::timeout);  // the listing is still awaited
  cEnumeratedList<Sms>* list = read.get();
  EXPECT_NE(list, nullptr);
  deleteSmsList(list);
}

TEST_F(Facade, AbortEndsTheCommandInProgressAndRefusesTheRest) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  sim->send("delay 20000");
  ASSERT_FALSE(sim->waitForLine("delay 20000").empty());
  auto t0 = std::chrono::steady_clock::now();
  auto send = std::async(std::launch::async, [this] { return gsm.sendSMS("+4917012345", "Pump 1 LOW"); });
  ASSERT_FALSE(sim->waitForLine("at AT+CMGF=0").empty());
  gsm.abort();
  ASSERT_EQ(send.wait_for(scaled(5s)), std::future_status::ready);
  EXPECT_FALSE(send.get());
  // Judged against the modem's 20 s delay, so not stretched.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(gsm.setupModem());  // at once: nothing is sent any more
  EXPECT_EQ(gsm.readSms(), nullptr);
  nothingMore();
  EXPECT_EQ(sim->countOut("at AT+CMGS"), 0u);
}

TEST_F(Facade, CountsConsecutiveTimeoutsForAWatchdog) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  simSays("silent on");
  EXPECT_FALSE(gsm.deleteSms(1));
  EXPECT_FALSE(gsm.deleteSms(2));
  EXPECT_EQ(gsm.consecutiveTimeouts(), 2u);
  EXPECT_TRUE(log.contains("Command timed out"));
  simSays("silent off");
  EXPECT_FALSE(gsm.deleteSms(1));  // an empty slot: answered with an error
  EXPECT_EQ(gsm.consecutiveTimeouts(), 0u);
}

}  // namespace
