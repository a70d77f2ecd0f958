// The whole daemon on its main paths, against naxd-sim and modem-sim with
// the example site: input events switch outputs at once on the edition
// without the modem; on the edition with it, alarm SMS go to each number
// once, and SMS commands (ON, QUERY, OFF, an unlisted sender, a burst) are
// obeyed once each and deleted.  The fault scenes (tests/faults) break one
// thing at a time on the same harness.
#include "Scene.h"

namespace {

using namespace testsupport;

const std::string kFire1 = "+15550100001";
const std::string kFire2 = "+15550100002";
const std::string kPump = "+15550100003";
const std::string kStranger = "+15550100099";

class WholeDaemon : public Scene {};

TEST_F(WholeDaemon, InputEventsSwitchOutputsAtOnce) {
  orvix(false);
  startSim();
  startDaemon();
  ASSERT_TRUE(firstPass());
  EXPECT_GE(daemon->countErr("Not Orvix card... disabling GSM"), 1u);
  // The event path, not the 120 s poll: the set follows within a second or
  // two.
  sim->send("input Door1 set");
  EXPECT_FALSE(sim->waitForLine("set Siren state=1 toggled=4", 2s).empty());
  sim->send("input Door1 clear");
  EXPECT_FALSE(sim->waitForLine("set Siren state=2 toggled=4", 2s).empty());
  // An inverted input: the window opens.
  sim->send("input Window1 clear");
  EXPECT_FALSE(sim->waitForLine("set Siren state=1 toggled=4", 2s).empty());
  EXPECT_TRUE(daemon->running());
}

// Started with its standard descriptors closed, the daemon would take
// descriptor 2 for its connection, and its log lines would reach the object
// server.
TEST_F(WholeDaemon, ClosedStandardDescriptorsKeepTheLogOffTheConnection) {
  orvix(false);
  startSim();
  startDaemon({0, 1, 2});
  ASSERT_FALSE(sim->waitForLine("connected", 15s, true).empty());
  // Before or after the first refresh, the door's alarm reaches the siren.
  sim->send("input Door1 set");
  EXPECT_FALSE(sim->waitForLine("set Siren state=1 toggled=4", 15s).empty());
  EXPECT_TRUE(sim->staysAt("bad line", 0, 300ms, true));
  EXPECT_EQ(sim->countOut("bad line"), 0u);
  EXPECT_TRUE(daemon->running());
}

TEST_F(WholeDaemon, AlarmsAndSmsCommands) {
  writeConf("simPin=1234\n");
  startSim();
  startModem({"--pin", "1234", "--slots", "40", "--report", "none"});  // reports: delivery_scene_test
  startDaemon();
  ASSERT_TRUE(daemon->waitCount("Orvix card", 1, 30s, true));
  ASSERT_TRUE(firstPass());
  ASSERT_TRUE(modemUp());

  // Both smoke detectors: the Fire alarm goes to each of its numbers, once.
  sim->send("input Smoke1 set");
  sim->send("input Smoke2 set");
  EXPECT_FALSE(modem->waitForLine("sent " + kFire1 + " Fire alarm LOW").empty());
  EXPECT_FALSE(modem->waitForLine("sent " + kFire2 + " Fire alarm LOW").empty());
  // More passes while they stay in alarm send nothing more (counted below,
  // after the handler has served the requests these passes queued).
  sim->send("input Door1 set");
  EXPECT_FALSE(sim->waitForLine("set Siren state=1 toggled=4").empty());
  sim->send("input Door1 clear");
  EXPECT_FALSE(sim->waitForLine("set Siren state=2 toggled=4").empty());

  // ON from a listed number switches the rule that names the entry.
  modem->send("sms " + kPump + " Pump 1 ON");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=1 toggled=4").empty());
  EXPECT_FALSE(modem->waitForLine("deleted ").empty());
  modem->send("sms " + kPump + " Pump 1 QUERY");
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:HIGH").empty());
  EXPECT_FALSE(modem->waitForLine("deleted ").empty());
  // The same from an unlisted number changes nothing, and is deleted too.
  modem->send("sms " + kStranger + " Pump 1 OFF");
  EXPECT_FALSE(modem->waitForLine("deleted ").empty());
  modem->send("sms " + kStranger + " Pump 1 QUERY");
  EXPECT_FALSE(modem->waitForLine("deleted ").empty());
  modem->send("sms " + kPump + " Pump 1 QUERY");
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:HIGH").empty());
  EXPECT_FALSE(modem->waitForLine("deleted ").empty());
  EXPECT_EQ(sim->countOut("set PumpRelay state=2"), 0u);
  EXPECT_EQ(modem->countOut("sent " + kStranger), 0u);

  // A burst of 30, and one more that comes while the daemon works on it.
  size_t deletedBefore = modem->countOut("deleted ");
  for (int i = 0; i < 30; ++i) modem->send("sms " + kPump + " Pump 1 QUERY");
  EXPECT_FALSE(modem->waitForLine("sent " + kPump + " Pump 1 STATE:HIGH").empty());
  modem->send("sms " + kPump + " Pump 1 OFF");
  EXPECT_FALSE(sim->waitForLine("set PumpRelay state=2 toggled=4", 30s).empty());
  EXPECT_TRUE(modem->waitCount("deleted ", deletedBefore + 31, 30s));
  EXPECT_EQ(modem->countOut("Pump 1 STATE:"), 2u + 30u);
  EXPECT_EQ(modem->countOut("full"), 0u);
  modem->send("show");
  EXPECT_FALSE(modem->waitForLine("slots 0/40").empty());

  EXPECT_EQ(modem->countOut("Fire alarm LOW"), 2u);
  EXPECT_TRUE(daemon->running());
}

}  // namespace
