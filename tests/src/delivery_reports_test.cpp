// Matching status reports to the alarms and replies they confirm: by
// reference and recipient, part by part, through temporary reports and
// wrapped references; and what is left unconfirmed.
#include <gtest/gtest.h>

#include "DeliveryReports.h"

namespace {

using Clock = cDeliveryReports::Clock;
using Kind = cDeliveryReports::Kind;
using Level = cDeliveryReports::Level;
using Notes = std::vector<cDeliveryReports::Note>;

const std::string kBrigade = "+4917012345678";
const std::string kOwner = "+4917087654321";

TEST(DeliveryReports, EachOutcomeByReferenceAndRecipient) {
  struct Case {
    int status;
    Level level;
    const char* line;
    const char* summary;
  };
  const Case cases[] = {
      {0x00, Level::Info, "Alarm SMS to +4917012345678 delivered 12:03:07", "1 delivered, 0 failed"},
      {0x43, Level::Error, "Alarm SMS to +4917012345678 not delivered: number not obtainable (status 0x43)",
       "0 delivered, 1 failed"},
      {0x62, Level::Error, "Alarm SMS to +4917012345678 not delivered: no response from the phone (status 0x62)",
       "0 delivered, 1 failed"},
      {0x9A, Level::Error, "Alarm SMS to +4917012345678 not delivered: failed (unknown status) (status 0x9A)",
       "0 delivered, 1 failed"},
  };
  for (const Case& c : cases) {
    cDeliveryReports r;
    const Clock::time_point t0 = Clock::now();
    r.newAlarm();
    r.sent(Kind::Alarm, kBrigade, {7}, t0);
    Notes notes;
    // Another recipient's report with the same reference is not ours.
    EXPECT_FALSE(r.report(kOwner, 7, c.status, "", t0, &notes));
    // The network may write the recipient in national form.
    EXPECT_TRUE(r.report("017012345678", 7, c.status, "2026-12-18T12:03:07+01:00", t0, &notes)) << c.status;
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].level, c.level);
    EXPECT_EQ(notes[0].line, c.line);
    EXPECT_EQ(r.summary(), std::string("last alarm: 1 sent, ") + c.summary);
    // Settled: a repeated report matches nothing, nothing is left to expire.
    notes.clear();
    EXPECT_FALSE(r.report(kBrigade, 7, c.status, "", t0, &notes));
    EXPECT_EQ(r.nextDeadline(), Clock::time_point::max());
  }
}

TEST(DeliveryReports, TemporaryReportWaitsForTheFinalOne) {
  cDeliveryReports r;
  const Clock::time_point t0 = Clock::now();
  r.sent(Kind::Alarm, kBrigade, {200}, t0);
  Notes notes;
  ASSERT_TRUE(r.report(kBrigade, 200, 0x21, "", t0 + std::chrono::minutes(20), &notes));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].level, Level::Info);
  EXPECT_NE(notes[0].line.find("not delivered yet: the phone is busy"), std::string::npos);
  // The wait starts again from the temporary report.
  notes.clear();
  r.expire(t0 + std::chrono::minutes(31), &notes);
  EXPECT_TRUE(notes.empty());
  EXPECT_NE(r.summary().find("1 awaiting report"), std::string::npos);
  ASSERT_TRUE(r.report(kBrigade, 200, 0x00, "", t0 + std::chrono::minutes(40), &notes));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].line, "Alarm SMS to +4917012345678 delivered");
}

TEST(DeliveryReports, AMessageInPartsIsDeliveredWithItsLastPartAndFailsWithAnyPart) {
  cDeliveryReports r;
  const Clock::time_point t0 = Clock::now();
  r.newAlarm();
  r.sent(Kind::Alarm, kBrigade, {10, 11, 12}, t0);
  r.sent(Kind::Alarm, kOwner, {13, 14}, t0);
  Notes notes;
  EXPECT_TRUE(r.report(kBrigade, 12, 0x00, "", t0, &notes));
  EXPECT_TRUE(r.report(kBrigade, 10, 0x00, "", t0, &notes));
  EXPECT_TRUE(notes.empty()) << notes[0].line;
  EXPECT_TRUE(r.report(kBrigade, 11, 0x00, "", t0, &notes));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].line, "Alarm SMS to +4917012345678 delivered");
  notes.clear();
  EXPECT_TRUE(r.report(kOwner, 14, 0x46, "", t0, &notes));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].line,
            "Alarm SMS to +4917087654321 (part 2 of 2) not delivered: validity period expired (status 0x46)");
  // The other part's delivery does not undo the failure, nor is it said.
  notes.clear();
  EXPECT_TRUE(r.report(kOwner, 13, 0x00, "", t0, &notes));
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(r.summary(), "last alarm: 2 sent, 1 delivered, 1 failed");
}

TEST(DeliveryReports, WrappedReferencesGoToTheOldestOpenMessage) {
  cDeliveryReports r;
  const Clock::time_point t0 = Clock::now();
  r.sent(Kind::Alarm, kBrigade, {5}, t0);
  r.sent(Kind::Reply, kBrigade, {5}, t0 + std::chrono::minutes(1));
  Notes notes;
  EXPECT_TRUE(r.report(kBrigade, 5, 0x00, "", t0, &notes));
  EXPECT_TRUE(r.report(kBrigade, 5, 0x00, "", t0, &notes));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].line, "Alarm SMS to +4917012345678 delivered");
  EXPECT_EQ(notes[1].line, "QUERY reply to +4917012345678 delivered");
}

TEST(DeliveryReports, NoReportIsSaidOnceAndALateOneStillCounts) {
  cDeliveryReports r;
  const Clock::time_point t0 = Clock::now();
  r.newAlarm();
  r.sent(Kind::Alarm, kBrigade, {1}, t0);
  r.sent(Kind::Alarm, kOwner, {-1}, t0);  // accepted without a reference: never matched
  EXPECT_EQ(r.nextDeadline(), t0 + cDeliveryReports::reportWait());
  Notes notes;
  r.expire(t0 + std::chrono::minutes(29), &notes);
  EXPECT_TRUE(notes.empty());
  r.expire(t0 + std::chrono::minutes(30), &notes);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].level, Level::Warn);
  EXPECT_EQ(notes[0].line, "Alarm SMS to +4917012345678: no report within 30 min; it is not sent again");
  EXPECT_EQ(r.summary(), "last alarm: 2 sent, 0 delivered, 0 failed, 2 unconfirmed");
  notes.clear();
  r.expire(t0 + std::chrono::hours(2), &notes);
  EXPECT_TRUE(notes.empty());
  EXPECT_TRUE(r.report(kBrigade, 1, 0x00, "", t0 + std::chrono::hours(3), &notes));
  EXPECT_EQ(r.summary(), "last alarm: 2 sent, 1 delivered, 0 failed, 1 unconfirmed");
  // A new alarm starts its own tally; a number given up counts as failed.
  r.newAlarm();
  r.notSent(kBrigade);
  EXPECT_EQ(r.summary(), "last alarm: 0 sent, 0 delivered, 1 failed");
}

}  // namespace
