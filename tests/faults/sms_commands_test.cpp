// SMS commands on the real daemon and modem-sim: messages in parts that
// lose or repeat a part or reuse a reference, parts in two storages,
// strangers that flood the storage, a storage that cannot be read, the
// daemon killed in the middle of a listing, a torn journal, names that
// spell a listed number and senders that hold line breaks.  In every scene
// each command of the listed number is obeyed exactly once, and nothing
// else is.
#include <ctime>
#include <fstream>

#include "Scene.h"
#include "SmsPdu.h"

namespace faults {
namespace {

using namespace testsupport;

const std::string kPump = "+15550100003";
const std::string kStranger = "+15559999999";
// Longer than one message: two parts in GSM 7-bit.
const std::string kLong(170, 'x');

// CPU seconds that process `pid` has used.
double cpuSeconds(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  std::getline(in, field, ')');
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// GSM 7-bit packing of plain ASCII letters, digits, blanks, '+' and line
// breaks (their codes are the same in both).
std::string packHex(const std::string& s) {
  std::vector<uint8_t> out((s.size() * 7 + 7) / 8, 0);
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned v = static_cast<unsigned char>(s[i]) & 0x7F;
    const size_t bit = i * 7;
    out[bit / 8] |= static_cast<uint8_t>(v << (bit % 8));
    if (bit % 8 > 1 && bit / 8 + 1 < out.size()) out[bit / 8 + 1] |= static_cast<uint8_t>(v >> (8 - bit % 8));
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string h;
  for (uint8_t b : out) {
    h += kHex[b >> 4];
    h += kHex[b & 15];
  }
  return h;
}

std::string hex2(unsigned v) {
  static const char kHex[] = "0123456789ABCDEF";
  return {kHex[(v >> 4) & 15], kHex[v & 15]};
}

// An SMS-DELIVER from an alphanumeric sender (a name: any text a gateway
// sets) with `text`, both in plain ASCII.
std::string namedPdu(const std::string& name, const std::string& text) {
  const std::string addr = packHex(name);
  return "00" "04" + hex2(static_cast<unsigned>(addr.size())) + "D0" + addr + "00" "00" "62219180000040" +
         hex2(static_cast<unsigned>(text.size())) + packHex(text);
}

// An SMS-DELIVER from the international number `sender` ("+" and digits),
// stamped now, whose user data holds the header `elements` (without its
// length octet) and then `text` (plain ASCII) in GSM 7-bit, starting on the
// septet after the header as a phone aligns it.
std::string pduWithHeader(const std::string& sender, const std::vector<uint8_t>& elements, const std::string& text) {
  std::string digits = sender.substr(1);
  std::string address = hex2(static_cast<unsigned>(digits.size())) + "91";
  if (digits.size() % 2 != 0) digits += 'F';
  for (size_t i = 0; i < digits.size(); i += 2) address += std::string{digits[i + 1], digits[i]};
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string stamp;
  for (int v : {tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0}) {
    stamp += static_cast<char>('0' + v % 10);
    stamp += static_cast<char>('0' + v / 10);
  }
  std::vector<uint8_t> ud{static_cast<uint8_t>(elements.size())};
  ud.insert(ud.end(), elements.begin(), elements.end());
  const size_t headerSeptets = (ud.size() * 8 + 6) / 7;
  const size_t septets = headerSeptets + text.size();
  ud.resize((septets * 7 + 7) / 8, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned v = static_cast<unsigned char>(text[i]) & 0x7F;
    const size_t bit = (headerSeptets + i) * 7;
    ud[bit / 8] |= static_cast<uint8_t>(v << (bit % 8));
    if (bit % 8 > 1) ud[bit / 8 + 1] |= static_cast<uint8_t>(v >> (8 - bit % 8));
  }
  // First octet 44: a deliver whose user data begins with a header.
  std::string hex = "00" "44" + address + "00" "00" + stamp + hex2(static_cast<unsigned>(septets));
  for (uint8_t b : ud) hex += hex2(b);
  return hex;
}

class SmsCommands : public Scene {
 protected:
  void sms(const std::string& args) { modem->send("sms " + args); }
  void pdu(const std::string& hex) { modem->send("pdu " + hex); }
  // The parts of a message from `sender` as a phone sends them.
  static std::vector<std::string> parts(const std::string& sender, const std::string& text, int ref) {
    smspdu::DeliverOptions o;
    o.concatRef = ref;
    // Stamped now, as the service centre does.
    char stamp[32];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    o.timestamp = stamp;
    return smspdu::encodeDeliver(sender, text, o);
  }
  // Waits until both of the modem's storages are empty.
  bool emptied(std::chrono::milliseconds t = 30s) {
    const auto until = std::chrono::steady_clock::now() + scaled(t);
    while (std::chrono::steady_clock::now() < until) {
      const size_t from = modem->outLines().size();
      const size_t shown = modem->countOut("slots ");
      modem->send("show");
      if (!modem->waitCount("slots ", shown + 1, 5s)) return false;
      const std::vector<std::string> out = modem->outLines();
      bool any = false;
      for (size_t i = from; i < out.size(); ++i) any = any || out[i].rfind("slot ", 0) == 0;
      if (!any) return true;
      modem->quiet(200ms);  // the next look, not a judgement
    }
    return false;
  }
  size_t ons() { return sim->countOut("set PumpRelay state=1"); }
  size_t offs() { return sim->countOut("set PumpRelay state=2"); }
  size_t replies() { return modem->countOut("sent " + kPump + " Pump 1 STATE:"); }
  // The pump was switched ON and then OFF once each, and nothing more.
  void onThenOffOnce() {
    EXPECT_TRUE(sim->quiet(500ms));
    EXPECT_EQ(ons(), 1u);
    EXPECT_EQ(offs(), 1u);
  }
};

TEST_F(SmsCommands, LostPartsLeaveTheMessageUnobeyedAndDeleted) {
  daemonEnv = {"PELVAD_TEST_PARTS_WAIT_MS=1500"};
  ASSERT_NO_FATAL_FAILURE(startServing());
  // "Pump 1 xxx…xxx OFF" without its last part would read as ON, and the
  // same without its middle part too.
  sms("--drop-part 2 " + kPump + " Pump 1 " + kLong + " OFF");
  sms("--drop-part 2 " + kPump + " Pump 1 " + kLong + kLong + " OFF");
  EXPECT_TRUE(daemon->waitCount("stayed incomplete for 1 s: deleted, not obeyed", 2, 30s, true));
  EXPECT_NE(daemon->countErr("parts 1 of 2 present"), 0u);
  EXPECT_NE(daemon->countErr("parts 1,3 of 3 present"), 0u);
  EXPECT_TRUE(emptied());
  // The next whole command is obeyed as ever.
  sms(kPump + " Pump 1 ON");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty());
  EXPECT_TRUE(sim->quiet(500ms));
  EXPECT_EQ(ons(), 1u);
  EXPECT_EQ(offs(), 0u);
}

TEST_F(SmsCommands, APartWhoseNumberIsVoidIsDeletedAndNeverObeyed) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  // What is left of "Pump 1 ... OFF" may read "Pump 1 ON": a header that
  // says it is a part, whatever its numbers, makes it no whole text.
  const struct {
    const char* what;
    std::vector<uint8_t> element;
  } cases[] = {
      {"8-bit reference, part 0 of 2", {0x00, 3, 0x21, 2, 0}},
      {"8-bit reference, part 3 of 2", {0x00, 3, 0x22, 2, 3}},
      {"16-bit reference, part 0 of 2", {0x08, 4, 0x12, 0x34, 2, 0}},
      {"16-bit reference, part 3 of 2", {0x08, 4, 0x12, 0x35, 2, 3}},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pdu(pduWithHeader(kPump, c.element, "Pump 1 ON"));
    ASSERT_TRUE(modem->waitCount("deleted ", ++n, 30s));
    EXPECT_TRUE(daemon->waitCount("is a part with a void part number: deleted, not obeyed", n, 10s, true));
    EXPECT_TRUE(sim->quiet(300ms));
    EXPECT_EQ(ons(), 0u) << "a fragment was obeyed";
  }
  EXPECT_TRUE(emptied());
  // The sender's whole command afterwards is obeyed, once.
  sms(kPump + " Pump 1 ON");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty());
  EXPECT_TRUE(modem->waitCount("deleted ", n + 1, 30s));
  EXPECT_TRUE(sim->quiet(500ms));
  EXPECT_EQ(ons(), 1u);
  EXPECT_EQ(offs(), 0u);
}

TEST_F(SmsCommands, RepeatedPartsAndAReusedReferenceAreNeverObeyedAlone) {
  daemonEnv = {"PELVAD_TEST_PARTS_WAIT_MS=4000"};
  ASSERT_NO_FATAL_FAILURE(startServing());
  // ON in two parts whose first comes twice before the second.
  const std::vector<std::string> on = parts(kPump, "Pump 1 " + kLong + " ON", 40);
  ASSERT_EQ(on.size(), 2u);
  pdu(on[0]);
  pdu(on[0]);
  ASSERT_TRUE(modem->waitCount("stored ", 2, 10s));
  pdu(on[1]);
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty());
  EXPECT_TRUE(emptied());
  // Its first part once more, long after: never judged alone.
  pdu(on[0]);
  EXPECT_TRUE(daemon->waitCount("stayed incomplete", 1, 30s, true));
  // A first part of a QUERY waits; the sender reuses its reference for
  // a whole OFF.  Glued together they would answer the QUERY.
  const std::vector<std::string> query = parts(kPump, "Pump 1 " + std::string(170, 'q') + " QUERY", 41);
  pdu(query[0]);
  ASSERT_TRUE(daemon->waitCount("(reference 41): parts 1 of 2 here", 1, 30s, true));
  sms("--ref 41 " + kPump + " Pump 1 " + kLong + " OFF");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=2", 30s).empty());
  EXPECT_TRUE(emptied());
  EXPECT_NE(daemon->countErr("was followed by another message under the same reference"), 0u);
  onThenOffOnce();
  EXPECT_EQ(replies(), 0u);
}

TEST_F(SmsCommands, PartsInTwoStoragesAreJoined) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  // The first part went to ME (SM was busy), the second to SM.
  sms("--into ME --ref 9 --drop-part 2 " + kPump + " Pump 1 " + kLong + " ON");
  ASSERT_TRUE(daemon->waitCount("(reference 9): parts 1 of 2 here", 1, 30s, true));
  sms("--ref 9 --drop-part 1 " + kPump + " Pump 1 " + kLong + " ON");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty());
  EXPECT_TRUE(emptied());
  EXPECT_TRUE(sim->quiet(500ms));
  EXPECT_EQ(ons(), 1u);
}

TEST_F(SmsCommands, AStrangerWhoFillsTheStorageBlocksNothing) {
  startSim();
  startModem();
  startDaemon();
  ASSERT_TRUE(modemUp());
  ASSERT_TRUE(firstPass());
  // Twenty first parts of long messages, on a storage of twenty.
  for (int i = 0; i < 20; ++i) sms("--drop-part 2 --ref " + std::to_string(100 + i) + " " + kStranger + " " + kLong);
  ASSERT_TRUE(modem->waitCount("stored ", 20, 20s));
  // They cost their slots for the moment it takes to read them.
  ASSERT_TRUE(modem->waitCount("deleted ", 20, 20s));
  sms(kPump + " Pump 1 ON");
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 5s).empty()) << "a stranger held up a command";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, scaled(5s));
  EXPECT_TRUE(emptied());
  EXPECT_EQ(modem->countOut("full"), 0u);
  EXPECT_EQ(modem->countOut("sent "), 0u);
  EXPECT_NE(daemon->countErr("in no directory entry: deleted unread"), 0u);
}

TEST_F(SmsCommands, HundredsOfOrphanPartsCostBoundedListingsAndCpu) {
  startSim();
  startModem({"--slots", "255"});
  startDaemon();
  ASSERT_TRUE(modemUp());
  ASSERT_TRUE(firstPass());
  const size_t listingsBefore = modem->countOut("at AT+CMGL");
  const double cpuBefore = cpuSeconds(daemon->pid());
  // In bursts of 50, as a network hands them over, each burst within what
  // the storage holds.
  for (int burst = 0; burst < 9; ++burst) {
    for (int i = 0; i < 50; ++i) {
      sms("--drop-part 2 --ref " + std::to_string(burst * 50 + i) + " " + kStranger + " " + kLong);
    }
    ASSERT_TRUE(modem->waitCount("stored ", 50 * (burst + 1), 30s));
    ASSERT_TRUE(modem->waitCount("deleted ", 50 * (burst + 1), 30s));
  }
  sms(kPump + " Pump 1 ON");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty());
  const size_t listings = modem->countOut("at AT+CMGL") - listingsBefore;
  // Notices that come while a listing runs share the next one.
  EXPECT_LE(listings, 45u);
  EXPECT_GE(listings, 1u);
  std::printf("450 orphan parts: %zu listings, %.2f s CPU\n", listings, cpuSeconds(daemon->pid()) - cpuBefore);
  // Each listing shows what is stored now, not every part that came.
  EXPECT_LT(cpuSeconds(daemon->pid()) - cpuBefore, 10.0 * timeFactor());
  EXPECT_EQ(modem->countOut("full"), 0u);
}

TEST_F(SmsCommands, AStorageThatCannotBeReadStopsNoOther) {
  startSim();
  startModem({"--fail", "AT+CPMS=\"ME\""});
  // Stored before the daemon starts: the first read lists SM and ME.
  sms(kPump + " Pump 1 ON");
  ASSERT_FALSE(modem->waitForLine("stored 1").empty());
  startDaemon();
  ASSERT_TRUE(modemUp());
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty());
  EXPECT_TRUE(emptied());
  sms(kPump + " Pump 1 OFF");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=2", 30s).empty());
  onThenOffOnce();
  EXPECT_EQ(daemon->countErr("Message storage ME cannot be selected or listed"), 1u);
}

TEST_F(SmsCommands, KilledAtAnyStepOfAListingObeysEachCommandOnceAfterTheRestart) {
  struct Point {
    bool onSim;
    const char* line;
  } points[] = {
      {true, "set PumpRelay state=1"}, {false, "deleted 1"}, {false, "sent "}, {false, "deleted 2"},
      {true, "set PumpRelay state=2"},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(p.line);
    std::filesystem::remove_all(dir.file("state"));
    startSim();
    startModem();
    sms(kPump + " Pump 1 ON");
    sms(kPump + " Pump 1 QUERY");
    sms(kPump + " Pump 1 OFF");
    ASSERT_FALSE(modem->waitForLine("stored 3").empty());
    startDaemon();
    ASSERT_FALSE((p.onSim ? sim : modem)->waitForLine(p.line, 60s).empty());
    daemon->kill(SIGKILL);
    ASSERT_TRUE(daemon->wait(10s));
    startDaemon();
    ASSERT_TRUE(modemUp());
    EXPECT_TRUE(emptied(60s));
    EXPECT_TRUE(sim->quiet(500ms));
    // The one window: killed after a switch and before its record, the
    // switch is done again, to the same state, in the same order.
    EXPECT_GE(ons(), 1u);
    EXPECT_LE(ons(), 2u);
    EXPECT_GE(offs(), 1u);
    EXPECT_LE(offs(), 2u);
    const std::vector<std::string> out = sim->outLines();
    std::string last;
    for (const std::string& l : out) {
      if (l.find("set PumpRelay") != std::string::npos) last = l;
    }
    EXPECT_NE(last.find("state=2"), std::string::npos) << "the OFF did not come last";
    // A QUERY is recorded before its answer: never answered twice.
    EXPECT_LE(replies(), 1u);
    daemon->kill(SIGTERM);
    ASSERT_TRUE(daemon->wait(30s));
    daemon.reset();
    modem.reset();
    sim.reset();
  }
}

// The message directory with the pump's entry listing `number` alone.
std::string directoryFor(const std::string& number) {
  return "<?xml version=\"1.0\"?>\n<gsm_connections>\n"
         "<Label name=\"Fire\"><message value=\"Fire alarm\"/><number value=\"+15550100001\"/></Label>\n"
         "<Label name=\"Pump1\"><message value=\"Pump 1\"/><number value=\"" +
         number + "\"/></Label>\n</gsm_connections>\n";
}

TEST_F(SmsCommands, ACommandRightAfterAReloadIsJudgedByTheNewDirectory) {
  auto number = [](int i) { return "+15550990" + std::to_string(100 + i); };
  dir.write("dir.xml", directoryFor(number(0)));
  ASSERT_NO_FATAL_FAILURE(startServing({"--report", "none"}));
  const int rounds = 10;
  for (int i = 1; i <= rounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    // Each round hands the entry from the last number to a new one.
    dir.write("dir.xml", directoryFor(number(i)));
    if (i % 2 == 0) {
      // The GSM side idle: the new number's command, then the last one's,
      // at once after the signal.
      daemon->kill(SIGHUP);
      sms(number(i) + " Pump 1 QUERY");
      sms(number(i - 1) + " Pump 1 QUERY");
    } else {
      // The GSM side busy: the last number's command was stored before the
      // signal and is being listed (every answer late) when it comes; it
      // is judged after the signal, so by the new directory too.
      // (The delay leaves the scene time to signal; a slow build needs more.)
      const std::string delay = "delay " + std::to_string(scaled(400ms).count());
      modem->send(delay);
      ASSERT_FALSE(modem->waitForLine(delay).empty());
      sms(number(i - 1) + " Pump 1 QUERY");
      ASSERT_FALSE(modem->waitForLine("stored ").empty());
      ASSERT_FALSE(modem->waitFor([](const std::string& l) { return l.rfind("at ", 0) == 0; }).empty());
      daemon->kill(SIGHUP);
      sms(number(i) + " Pump 1 QUERY");
      modem->send("delay 0");
    }
    ASSERT_FALSE(modem->waitForLine("sent " + number(i) + " Pump 1 STATE:", 15s).empty())
        << "the new number's command was judged by the old directory";
    ASSERT_TRUE(modem->waitCount("deleted ", 2u * static_cast<size_t>(i), 15s));
  }
  EXPECT_TRUE(modem->quiet(500ms));
  // Each number was answered in the round it was listed, never after.
  for (int i = 0; i <= rounds; ++i)
    EXPECT_EQ(modem->countOut("sent " + number(i) + " "), i == 0 ? 0u : 1u)
        << number(i) << ": answered while no longer listed, or not while listed";
  EXPECT_EQ(modem->countOut("sent "), static_cast<size_t>(rounds));
  EXPECT_EQ(daemon->countErr("in no directory entry: deleted unread"), static_cast<size_t>(rounds));
}

TEST_F(SmsCommands, ATornJournalIsCutAndServes) {
  std::filesystem::create_directories(dir.file("state"));
  {
    std::ofstream j(dir.file("state/handled-sms"), std::ios::binary);
    j << "00000000000000aa\n0000000";
  }
  ASSERT_NO_FATAL_FAILURE(startServing());
  sms(kPump + " Pump 1 ON");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty());
  EXPECT_TRUE(emptied());
  const std::string journal = readFile(dir.file("state/handled-sms"));
  EXPECT_EQ(journal.size(), 2u * 17u);
  EXPECT_EQ(journal.substr(0, 17), "00000000000000aa\n");
  EXPECT_EQ(daemon->countErr("Journal of handled SMS cannot be written"), 0u);
}

TEST_F(SmsCommands, AJournalThatCannotBeWrittenIsSaidAndCommandsServe) {
  // A file where the state directory should be.
  dir.write("state", "x");
  ASSERT_NO_FATAL_FAILURE(startServing());
  EXPECT_NE(daemon->countErr("Journal of handled SMS cannot be written"), 0u);
  sms(kPump + " Pump 1 ON");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1", 30s).empty());
  EXPECT_TRUE(emptied());
}

TEST_F(SmsCommands, NamesAndBrokenLinesCommandNothingAndWriteNoLineOfTheirOwn) {
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "DEBUG" : "INFO");
    writeConf("", debug);
    startSim();
    startModem();
    startDaemon();
    ASSERT_TRUE(modemUp());
    // A name that spells the listed number, and senders and texts that
    // hold line breaks, from strangers and from the listed number.
    pdu(namedPdu("+15550100003", "Pump 1 ON"));
    pdu(namedPdu("x\nFORGED Rl", "Pump 1 QUERY"));
    sms("+15559999999 Pump 1\\nFORGED ERROR line ON");
    sms(kPump + " Pump 1\\r\\nFORGED INFO line QUERY");
    ASSERT_TRUE(modem->waitCount("deleted ", 4, 30s));
    EXPECT_FALSE(modem->waitForLine("sent " + kPump, 30s).empty());
    EXPECT_TRUE(emptied());
    EXPECT_TRUE(sim->quiet(500ms));
    EXPECT_EQ(ons(), 0u);
    EXPECT_EQ(modem->countOut("sent "), 1u);
    EXPECT_NE(daemon->countErr("alphanumeric sender \"+15550100003\" (a name, not a phone number)"), 0u);
    for (const std::string& l : daemon->errLines()) EXPECT_NE(l.rfind("FORGED", 0), 0u) << l;
    daemon->kill(SIGTERM);
    ASSERT_TRUE(daemon->wait(30s));
    daemon.reset();
    modem.reset();
    sim.reset();
    std::filesystem::remove_all(dir.file("state"));
  }
}

}  // namespace
}  // namespace faults
