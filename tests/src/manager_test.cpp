#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <fstream>

#include <filesystem>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "ManagerHarness.h"
#include "properties.h"
#include "ModemEvent.h"
#include "Process.h"
#include "cGsmQManager.h"
#include "smsSendRequestEvent.h"

namespace {

using testsupport::OwnDefaults;
using testsupport::scaled;


TEST(Configuration, KeysComeFromTheGivenFile) {
  ManagerHarness h;
  h.make(exampleRules(),
         "host=10.1.2.3:6001\nserialPortName=/dev/ttyUSB1\ngsmconfigFile=/tmp/g.xml\nsimPin=1234\n");
  const _property_values& c = h.m->getConfig();
  EXPECT_EQ(std::string(c.configFile), h.dir.file("p.conf"));
  EXPECT_STREQ(c.host, "10.1.2.3:6001");
  EXPECT_STREQ(c.serialPortName, "/dev/ttyUSB1");
  EXPECT_STREQ(c.gsmconfigFile, "/tmp/g.xml");
  EXPECT_STREQ(c.simPin, "1234");
  EXPECT_EQ(h.fake.host(), "10.1.2.3:6001");
  EXPECT_EQ(h.fake.port(), 60000);
  EXPECT_EQ(h.fake.listener(), static_cast<cObjectListener*>(h.m.get()));
  GSMIOmanager::PassLock pass(*h.m);
  EXPECT_EQ(h.m->getConnections()->size(), 2);
}

TEST(Configuration, MissingFileGivesDefaults) {
  // The built-in paths, which the test program points at its own folder.
  EXPECT_STREQ(kPropertyKeys[kPropIoPairFile].def, "/etc/nax/pelvadriver.xml");
  EXPECT_STREQ(kPropertyKeys[kPropSerialPortName].def, "/dev/ttyS3");
  EXPECT_STREQ(kPropertyKeys[kPropGsmConfigFile].def, "/etc/nax/gsmconnections.xml");
  EXPECT_STREQ(kPropertyKeys[kPropStateDirectory].def, "/var/lib/pelvad");
  FakeObjectClient fake;
  TempDir dir;
  std::string conf = dir.file("none.conf");
  LogCapture log;
  ::testing::internal::CaptureStdout();
  GSMIOmanager m(conf.c_str(), &fake);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Failed to load input file " + conf + "\n");
  const _property_values& c = m.getConfig();
  EXPECT_STREQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.ioPairFile, OwnDefaults::file("def-rules.xml"));
  EXPECT_EQ(c.serialPortName, OwnDefaults::file("def-tty"));
  EXPECT_EQ(c.gsmconfigFile, OwnDefaults::file("def-dir.xml"));
  EXPECT_EQ(c.stateDirectory, OwnDefaults::file("def-state"));
  EXPECT_STREQ(c.simPin, "4817");
  // No rule file: an empty rule set, never NULL.
  GSMIOmanager::PassLock pass(m);
  ASSERT_NE(m.getConnections(), nullptr);
  EXPECT_EQ(m.getConnections()->size(), 0);
}

// The path given is the one read, however long; one longer than the system
// allows names no file, and no other file is read in its place.
TEST(Configuration, LongPathIsReadAsGivenAndNoOtherInItsPlace) {
  TempDir dir;
  std::string sub = dir.file(std::string(100, 'd'));
  std::filesystem::create_directories(sub + "/" + std::string(80, 'e'));
  std::string conf = sub + "/" + std::string(80, 'e') + "/p.conf";
  ASSERT_GE(conf.size(), 200u);
  { std::ofstream(conf) << "host=10.9.9.9\n"; }
  FakeObjectClient fake;
  GSMIOmanager m(conf.c_str(), &fake);
  EXPECT_EQ(m.getConfig().configFile, conf);
  EXPECT_EQ(fake.host(), "10.9.9.9");

  FakeObjectClient other;
  LogCapture log;
  std::string endless(PATH_MAX + 10, 'x');
  GSMIOmanager n(endless.c_str(), &other);
  EXPECT_STREQ(n.getConfig().configFile, "");
  EXPECT_TRUE(log.contains("longer than the system allows: every key takes its default"));
  EXPECT_EQ(other.host(), "127.0.0.1");
}

struct Overlong {
  const char* key;
  size_t limit;
  std::string fallback;
  const char* (*field)(const _property_values&);
};

TEST(Configuration, OverlongValueIsRefusedWithItsKeyAndLimit) {
  const Overlong rows[] = {
      {"host", 31, "127.0.0.1", [](const _property_values& c) -> const char* { return c.host; }},
      {"ioPairFile", 31, OwnDefaults::file("def-rules.xml"),
       [](const _property_values& c) -> const char* { return c.ioPairFile; }},
      {"serialPortName", 31, OwnDefaults::file("def-tty"),
       [](const _property_values& c) -> const char* { return c.serialPortName; }},
      {"gsmconfigFile", 31, OwnDefaults::file("def-dir.xml"),
       [](const _property_values& c) -> const char* { return c.gsmconfigFile; }},
      {"simPin", 7, "4817", [](const _property_values& c) -> const char* { return c.simPin; }},
  };
  for (const Overlong& r : rows) {
    for (size_t len : {r.limit, r.limit + 1}) {
      std::string value(len, '7');
      TempDir dir;
      std::string conf = dir.write("p.conf", std::string(r.key) + "=" + value + "\n");
      FakeObjectClient fake;
      LogCapture log;
      GSMIOmanager m(conf.c_str(), &fake);
      std::string refusal = "Configuration value of \"" + std::string(r.key) + "\" is longer than " +
                            std::to_string(r.limit) + " characters";
      if (len == r.limit) {
        EXPECT_EQ(r.field(m.getConfig()), value) << r.key;
        EXPECT_FALSE(log.contains(refusal)) << r.key;
      } else {
        EXPECT_EQ(r.field(m.getConfig()), r.fallback) << r.key;
        EXPECT_TRUE(log.contains(refusal)) << r.key;
        EXPECT_FALSE(log.contains(value)) << r.key << ": the value itself is not logged";
      }
    }
  }
}

// The queue is there before the connection starts: a pass that an event
// starts right away can already queue.
TEST(Construction, QueueExistsBeforeTheConnectionStarts) {
  struct Probe : FakeObjectClient {
    bool start(const char* host, int port) override {
      auto* m = dynamic_cast<GSMIOmanager*>(listener());
      queueAtStart = m != nullptr && m->getSmsQueue() != nullptr;
      return FakeObjectClient::start(host, port);
    }
    bool queueAtStart = false;
  } probe;
  TempDir dir;
  std::string conf = dir.write("p.conf", "host=127.0.0.1\n");
  GSMIOmanager m(conf.c_str(), &probe);
  EXPECT_TRUE(probe.queueAtStart);
}

TEST(Flags, BothStartTrueAndHandlersSetThem) {
  ManagerHarness h;
  h.make(rulesDoc(""));
  EXPECT_TRUE(h.m->has_sms());
  EXPECT_TRUE(h.m->get_RequestSmsSend());
  EXPECT_TRUE(h.m->waitForWork(std::chrono::milliseconds(0)));

  h.m->set_sms(false);
  h.m->set_RequestSmsSend(false);
  EXPECT_FALSE(h.m->waitForWork(std::chrono::milliseconds(20)));

  LogCapture log;
  USDEvent usd;  // a USSD reply counts as news just as an SMS does
  usd.setUsdCode("\"balance\"");
  h.m->EventOccured(static_cast<ModemEvent&>(usd));
  EXPECT_TRUE(h.m->has_sms());
  EXPECT_FALSE(h.m->get_RequestSmsSend());
  EXPECT_TRUE(log.contains("Modem event occured"));

  h.m->set_sms(false);
  smsSendRequestEvent req;
  h.m->EventOccured(req);
  EXPECT_TRUE(h.m->get_RequestSmsSend());
  EXPECT_FALSE(h.m->has_sms());
  EXPECT_TRUE(log.contains("Sms send request event occured"));
}

TEST(Flags, WaitForWorkWakesOnAnotherThreadsEvent) {
  ManagerHarness h;
  h.make(rulesDoc(""));
  // A stored command is work once the outputs are known.
  h.registerAndRefresh();
  h.m->set_sms(false);
  h.m->set_RequestSmsSend(false);
  std::thread t([&] {
    SmsEvent ev;
    ev.setSmsId("3");
    h.m->EventOccured(static_cast<ModemEvent&>(ev));
  });
  EXPECT_TRUE(h.m->waitForWork(scaled(std::chrono::seconds(30))));
  EXPECT_TRUE(h.m->has_sms());
  t.join();
}

// Before the object server's first whole answer a command would find no
// output to switch: a stored message is work only once the outputs are
// known, and that answer wakes the handler.
TEST(Flags, AStoredMessageIsWorkOnceTheOutputsAreKnown) {
  ManagerHarness h;
  h.make(rulesDoc(""));
  h.m->set_RequestSmsSend(false);
  h.m->set_sms(true);
  EXPECT_FALSE(h.m->outputsKnown());
  EXPECT_FALSE(h.m->waitForWork(std::chrono::milliseconds(20)));
  std::thread t([&] { h.registerAndRefresh(); });
  EXPECT_TRUE(h.m->waitForWork(std::chrono::seconds(30)));
  t.join();
  EXPECT_TRUE(h.m->outputsKnown());
  EXPECT_TRUE(h.m->has_sms());
}

// A site whose rules send no SMS has nothing else to wake the handler: the
// reload alone must end its wait, and the reload is then taken once.
TEST(Flags, AReloadEndsTheHandlersWaitAtOnce) {
  ManagerHarness h;
  h.make(rulesDoc(""));
  h.m->set_sms(false);
  h.m->set_RequestSmsSend(false);
  const auto t0 = std::chrono::steady_clock::now();
  std::thread t([&] { h.m->requestReload(); });
  EXPECT_TRUE(h.m->waitForWork(scaled(std::chrono::seconds(30))));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(std::chrono::seconds(20))) << "woken by the time-out only";
  t.join();
  EXPECT_TRUE(h.m->takeGsmReload());
  EXPECT_FALSE(h.m->takeGsmReload());
  EXPECT_FALSE(h.m->waitForWork(std::chrono::milliseconds(20)));
}

// A GSM action in a pass goes through the manager's own queue and comes back
// as its send-request flag.
TEST(Flags, GsmActionRaisesTheSendRequestFlag) {
  ManagerHarness h;
  h.addExamplePorts();
  h.make(exampleRules());
  h.registerAndRefresh();
  h.m->set_sms(false);
  h.m->set_RequestSmsSend(false);
  h.m->check_trigger_values();  // Smoke1 AND Smoke2 is RESET: the GSM action is driven
  EXPECT_TRUE(h.m->waitForWork(scaled(std::chrono::seconds(30))));
  EXPECT_TRUE(h.m->get_RequestSmsSend());
}

class MainLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    hardware = dir.write("hardware", "0\n");
    setenv("NAX_HARDWARE_FILE", hardware.c_str(), 1);
  }
  void TearDown() override { unsetenv("NAX_HARDWARE_FILE"); }
  TempDir dir;
  std::string hardware;
};

TEST_F(MainLoop, RunsOnEveryEditionAndRefreshesAtOnceOnReconnect) {
  ManagerHarness h;
  h.addExamplePorts();
  LogCapture log;  // the labels are registered as the manager is built
  h.make(exampleRules());
  h.fake.comeUp();
  std::thread loop([&] { h.m->run(); });
  ASSERT_TRUE(h.fake.waitForGets(2));
  // The notice of the connection that the first refresh used comes late:
  // it asks for nothing (a server that answered that refresh would be asked
  // again, and one busy with other lines would leave the ports unknown).
  h.fake.deliverConnectedNotice();
  EXPECT_TRUE(log.contains("the ports were fetched on this connection already"));
  EXPECT_FALSE(h.fake.waitForGets(3, std::chrono::milliseconds(300)));
  // The connection comes up again: a refresh follows at once, not after the
  // poll period.
  h.fake.fireConnected();
  ASSERT_TRUE(h.fake.waitForGets(4));
  h.m->stop();
  loop.join();

  EXPECT_FALSE(h.m->getHasGsm());
  EXPECT_TRUE(log.contains("Not Orvix card... disabling GSM"));
  EXPECT_TRUE(log.contains("Threading"));
  EXPECT_TRUE(log.contains("After Threading"));
  EXPECT_GE(log.count("Polling Triggers"), 2u);
  EXPECT_EQ(log.count("Adding Trigger Port"), 4u);
  auto q = h.fake.queries();
  EXPECT_EQ(q[0], (std::vector<std::string>{"Door1", "Window1", "Smoke1", "Smoke2"}));
  EXPECT_EQ(q[1], (std::vector<std::string>{"Siren", "Fire"}));
  EXPECT_TRUE(log.contains("Port Siren Already Good"));
}

// Events the client had to drop leave the registry behind the board: the
// ports are fetched anew at once and the rules evaluated on what came.
// Without the modem the passes make no send requests.
TEST_F(MainLoop, DroppedMessagesBringARefreshAndAPassAtOnce) {
  ManagerHarness h;
  h.addExamplePorts();
  h.make(exampleRules());
  LogCapture log;
  std::thread loop([&] { h.m->run(); });
  ASSERT_TRUE(h.fake.waitForGets(2));
  // Door1 went into alarm, but its event was among those dropped.
  h.fake.setInputStatus("Door1", cObject::OBJ_STATUS_ALARM_SET);
  h.fake.fireOverflow();
  ASSERT_TRUE(h.fake.waitForSent(1));
  EXPECT_EQ(h.fake.sent()[0].label, "Siren");
  EXPECT_EQ(h.fake.sent()[0].state, cObject::OBJ_IO_STATE_SET);
  EXPECT_GE(h.fake.getCount(), 4u);
  h.m->stop();
  loop.join();
  h.fake.setInputStatus("Smoke1", cObject::OBJ_STATUS_ALARM_SET);
  h.fake.setInputStatus("Smoke2", cObject::OBJ_STATUS_ALARM_SET);
  h.m->update_lists();
  h.m->set_sms(false);
  h.m->set_RequestSmsSend(false);
  h.m->check_trigger_values();
  EXPECT_FALSE(h.m->waitForWork(std::chrono::milliseconds(200)));
  EXPECT_FALSE(log.contains("Sms send request event occured"));
}

// Each reload replaces the rule list that events look up their rules in;
// events that come after two reloads in a row follow the newest file.
TEST_F(MainLoop, EventsFollowTheRulesOfTheLastReload) {
  ManagerHarness h;
  h.addExamplePorts();
  auto sirenOn = [](const char* input) {
    return rulesDoc(std::string(R"(<connection><trigger operation="OR"><detail dev_type="IO" io_label=")") + input +
                    R"("/></trigger><action><detail dev_type="IO" io_label="Siren"/></action></connection>)");
  };
  h.make(sirenOn("Door1"));
  h.countReloads();
  auto reloadTo = [&](const char* input) { return h.reloadWith(sirenOn(input)); };
  std::thread loop([&] { h.m->run(); });
  ASSERT_TRUE(h.fake.waitForGets(2));
  // An event builds the look-up of the first list.  Every input named is
  // clear until the last event, so the siren rests until then.
  h.deliver(ManagerHarness::portEvent(1, 1, 2, cObject::OBJ_STATUS_ALARM_CLEAR));  // Door1
  ASSERT_TRUE(reloadTo("Smoke2"));
  ASSERT_TRUE(reloadTo("Smoke1"));
  h.fake.clearSent();
  // The server agrees with the event, so that the refresh that follows the
  // reload, however late, decides the same.
  h.fake.setInputStatus("Smoke1", cObject::OBJ_STATUS_ALARM_SET);
  h.deliver(ManagerHarness::portEvent(1, 3, 2, cObject::OBJ_STATUS_ALARM_SET));  // Smoke1
  h.m->stop();
  loop.join();
  ASSERT_FALSE(h.fake.sent().empty());
  for (const auto& sent : h.fake.sent()) EXPECT_EQ(sent.label, "Siren");
  EXPECT_EQ(h.fake.sent().back().state, cObject::OBJ_IO_STATE_SET);
}

// The registry holds what the rules in force name: after a reload the
// refresh asks for the new labels only, and the ports of the old ones are
// gone with the next answer.
TEST_F(MainLoop, AReloadForgetsTheLabelsNoRuleNamesAnyMore) {
  ManagerHarness h;
  h.addExamplePorts();
  auto rule = [](const char* input, const char* output) {
    return rulesDoc(std::string(R"(<connection><trigger><detail io_label=")") + input +
                    R"("/></trigger><action><detail io_label=")" + output + R"("/></action></connection>)");
  };
  h.make(rule("Door1", "Siren"));
  h.countReloads();
  std::thread loop([&] { h.m->run(); });
  ASSERT_TRUE(h.fake.waitForGets(2));
  ASSERT_TRUE(h.reloadWith(rule("Smoke1", "Fire")));
  ASSERT_TRUE(h.fake.waitForGets(4));
  h.m->stop();
  loop.join();
  auto q = h.fake.queries();
  EXPECT_EQ(q[2], (std::vector<std::string>{"Smoke1"}));
  EXPECT_EQ(q[3], (std::vector<std::string>{"Fire"}));
  GSMIOmanager::PassLock pass(*h.m);
  EXPECT_EQ(h.m->getInputs("Door1", 0), nullptr);
  EXPECT_EQ(h.m->getOutputs("Siren", 0), nullptr);
  EXPECT_NE(h.m->getInputs("Smoke1", 0), nullptr);
}

// A rule file over maxXmlFileSize is refused before it is parsed, in one
// error line: at start the daemon runs without rules, at a reload it keeps
// the rules in force, and events go on switching outputs with them.
TEST_F(MainLoop, ARuleFileOverTheSizeLimitIsRefusedAndTheRulesInForceStay) {
  const std::string rule = rulesDoc(R"(<connection><trigger><detail io_label="Door1"/></trigger>
                                        <action><detail io_label="Siren"/></action></connection>)");
  const std::string tooLarge = rulesDoc(std::string(2048, ' ') + "<connection/>");
  auto errorLines = [](const LogCapture& log) {
    std::vector<std::string> e;
    for (const std::string& l : log.lines())
      if (l.find(" ERROR ") != std::string::npos) e.push_back(l);
    return e;
  };
  {
    LogCapture log;
    ManagerHarness h;
    h.make(tooLarge, "maxXmlFileSize=1K\n");
    auto errors = errorLines(log);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("bytes, over the limit of 1024 bytes (maxXmlFileSize): refused"), std::string::npos)
        << errors[0];
    GSMIOmanager::PassLock pass(*h.m);
    EXPECT_EQ(h.m->getConnections()->size(), 0);
  }

  ManagerHarness h;
  h.addExamplePorts();
  h.make(rule, "maxXmlFileSize=1K\n");
  h.countReloads();
  std::thread loop([&] { h.m->run(); });
  ASSERT_TRUE(h.fake.waitForGets(2));
  LogCapture log;
  ASSERT_TRUE(h.reloadWith(tooLarge));
  ASSERT_TRUE(h.fake.waitForGets(4));
  h.fake.clearSent();
  h.deliver(ManagerHarness::portEvent(1, 1, 2, cObject::OBJ_STATUS_ALARM_SET));  // Door1
  h.m->stop();
  loop.join();
  auto errors = errorLines(log);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("over the limit of 1024 bytes"), std::string::npos) << errors[0];
  EXPECT_TRUE(log.contains("Reload: the 1 rules in force are kept"));
  ASSERT_FALSE(h.fake.sent().empty());
  EXPECT_EQ(h.fake.sent().back().label, "Siren");
  EXPECT_EQ(h.fake.sent().back().state, cObject::OBJ_IO_STATE_SET);
}

// The limit's value: a byte count with an optional K or M.
TEST(SizeLimit, ByteCountsAndWhatIsNone) {
  struct Case {
    const char* text;
    bool ok;
    long long bytes;
  } cases[] = {{"16M", true, 16ll << 20}, {"512k", true, 512 << 10}, {"1000", true, 1000}, {"0", false, 0},
               {"16MB", false, 0},        {"", false, 0},           {"-1", false, 0},    {"99999999999999", false, 0}};
  for (const Case& c : cases) {
    long long bytes = -1;
    EXPECT_EQ(parseByteSize(c.text, &bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

TEST_F(MainLoop, GsmEditionIsTold) {
  dir.write("hardware", "1\n");
  ManagerHarness h;
  // The GSM side starts on this edition: no modem on this port.
  h.make(rulesDoc(""), "serialPortName=/nonexistent/tty\n");
  LogCapture log;
  std::thread loop([&] { h.m->run(); });
  ASSERT_TRUE(h.fake.waitForGets(2));
  h.m->stop();
  loop.join();
  EXPECT_TRUE(h.m->getHasGsm());
  EXPECT_TRUE(log.contains("Orvix card"));
  EXPECT_FALSE(log.contains("disabling GSM"));
}

}  // namespace
