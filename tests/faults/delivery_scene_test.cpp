// What the network says of each alarm it took: delivered, failed for good,
// delayed and then delivered, or nothing at all.  The daemon logs each
// outcome, deletes the stored reports, and never sends an alarm twice on
// account of its report.
#include "Scene.h"

namespace faults {
namespace {

using namespace testsupport;

const std::string kFire1 = "+15550100001";
const std::string kFire2 = "+15550100002";

class Delivery : public Scene {
 protected:
  void fireAlarm() {
    sim->send("input Smoke1 set");
    sim->send("input Smoke2 set");
  }
  std::string storage() {
    modem->send("show");
    return modem->waitForLine("slots ", 10s);
  }
};

struct ReportCase {
  const char* name;
  const char* mode;     // modem-sim's --report
  const char* outcome;  // the daemon's line for each number, after "Alarm SMS to NUMBER"
  const char* level;    // its level
  size_t reports;       // status reports the network sends for each number
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class Reports : public Delivery, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(Reports, EachOutcomeIsLoggedOnceAndNoAlarmIsSentAgain) {
  const ReportCase& c = GetParam();
  // A report that never comes is given up after 8 s, not 30 min.
  daemonEnv.push_back("PELVAD_TEST_REPORT_WAIT_S=8");
  ASSERT_NO_FATAL_FAILURE(startServing({"--report", c.mode, "--report-delay", "500"}));
  // Stored with a notice naming the slot, not handed over on the line.
  ASSERT_FALSE(modem->waitForLine("at AT+CNMI=2,1,0,2,0", 30s).empty());
  fireAlarm();
  for (const std::string& n : {kFire1, kFire2}) {
    const std::string line = daemon->waitForLine("Alarm SMS to " + n + c.outcome, 30s, true);
    ASSERT_FALSE(line.empty()) << n;
    EXPECT_NE(line.find(c.level), std::string::npos) << line;
  }
  ASSERT_TRUE(modem->waitCount("report ", 2 * c.reports, 30s));
  // Every stored report is deleted: the storage is empty again.
  ASSERT_TRUE(modem->waitCount("deleted ", 2 * c.reports, 30s));
  EXPECT_NE(storage().find("slots 0/"), std::string::npos);
  modem->drain(2s);
  EXPECT_EQ(modem->countOut("sent " + kFire1), 1u);
  EXPECT_EQ(modem->countOut("sent " + kFire2), 1u);
  EXPECT_EQ(daemon->countErr("matches no message sent"), 0u);
  EXPECT_EQ(daemon->countErr("Alarm SMS to " + kFire1 + c.outcome), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Network, Reports,
    ::testing::Values(ReportCase{"Delivered", "delivered", " delivered 12:00:00", "INFO", 1},
                      ReportCase{"Failed", "fail", " not delivered: number not obtainable", "ERROR", 1},
                      ReportCase{"BusyThenDelivered", "temporary", " delivered 12:00:00", "INFO", 2},
                      ReportCase{"NeverComing", "none", ": no report within 8 s", "WARN", 0}),
    [](const ::testing::TestParamInfo<ReportCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace faults
