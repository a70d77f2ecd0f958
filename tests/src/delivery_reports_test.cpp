// Matching status reports to the alarms and replies they confirm: by
// reference and recipient, part by part, through temporary reports and
// wrapped references; and what is left unconfirmed.
#include <gtest/gtest.h>

#include "DeliveryReports.h"

namespace {

using Clock = cDeliveryReports::Clock;
using Kind = cDeliveryReports::Kind;
using Level = cDeliveryReports::Level;
using Match = cDeliveryReports::Match;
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
      // Completed without word of the phone: neither delivered nor failed.
      {0x01, Level::Warn, "Alarm SMS to +4917012345678 forwarded, delivery not confirmed (status 0x01)",
       "0 delivered, 0 failed, 1 unconfirmed"},
      {0x02, Level::Warn, "Alarm SMS to +4917012345678 replaced by the service centre (status 0x02)",
       "0 delivered, 0 failed, 1 unconfirmed"},
      {0x1A, Level::Warn,
       "Alarm SMS to +4917012345678 completed, delivery not confirmed (service centre's own status) (status 0x1A)",
       "0 delivered, 0 failed, 1 unconfirmed"},
  };
  for (const Case& c : cases) {
    cDeliveryReports r;
    const Clock::time_point t0 = Clock::now();
    r.newAlarm();
    r.sent(Kind::Alarm, kBrigade, {7}, t0);
    Notes notes;
    // Another recipient's report with the same reference is not ours.
    EXPECT_EQ(r.report(kOwner, 7, c.status, "", t0, &notes), Match::None);
    // The network may write the recipient in national form.
    EXPECT_EQ(r.report("017012345678", 7, c.status, "2026-12-18T12:03:07+01:00", t0, &notes), Match::Taken)
        << c.status;
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].level, c.level);
    EXPECT_EQ(notes[0].line, c.line);
    EXPECT_EQ(r.summary(), std::string("last alarm: 1 sent, ") + c.summary);
    // Settled: the same report again is known as a repeat and changes
    // nothing; nothing is left to expire.
    notes.clear();
    EXPECT_EQ(r.report(kBrigade, 7, c.status, "", t0, &notes), Match::Repeat);
    EXPECT_EQ(r.report(kBrigade, 7, 0x00, "", t0, &notes), Match::Repeat);
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(r.summary(), std::string("last alarm: 1 sent, ") + c.summary);
    EXPECT_EQ(r.nextDeadline(), Clock::time_point::max());
  }
}

TEST(DeliveryReports, TemporaryReportWaitsForTheFinalOne) {
  cDeliveryReports r;
  const Clock::time_point t0 = Clock::now();
  r.sent(Kind::Alarm, kBrigade, {200}, t0);
  Notes notes;
  ASSERT_EQ(r.report(kBrigade, 200, 0x21, "", t0 + std::chrono::minutes(20), &notes), Match::Taken);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].level, Level::Info);
  EXPECT_NE(notes[0].line.find("not delivered yet: the phone is busy"), std::string::npos);
  // The wait starts again from the temporary report.
  notes.clear();
  r.expire(t0 + std::chrono::minutes(31), &notes);
  EXPECT_TRUE(notes.empty());
  EXPECT_NE(r.summary().find("1 awaiting report"), std::string::npos);
  ASSERT_EQ(r.report(kBrigade, 200, 0x00, "", t0 + std::chrono::minutes(40), &notes), Match::Taken);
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
  EXPECT_EQ(r.report(kBrigade, 12, 0x00, "", t0, &notes), Match::Taken);
  EXPECT_EQ(r.report(kBrigade, 10, 0x00, "", t0, &notes), Match::Taken);
  EXPECT_TRUE(notes.empty()) << notes[0].line;
  EXPECT_EQ(r.report(kBrigade, 11, 0x00, "", t0, &notes), Match::Taken);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].line, "Alarm SMS to +4917012345678 delivered");
  notes.clear();
  EXPECT_EQ(r.report(kOwner, 14, 0x46, "", t0, &notes), Match::Taken);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].line,
            "Alarm SMS to +4917087654321 (part 2 of 2) not delivered: validity period expired (status 0x46)");
  // The other part's delivery does not undo the failure, nor is it said.
  notes.clear();
  EXPECT_EQ(r.report(kOwner, 13, 0x00, "", t0, &notes), Match::Taken);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(r.summary(), "last alarm: 2 sent, 1 delivered, 1 failed");
}

TEST(DeliveryReports, APartCompletedWithoutConfirmationLeavesTheMessageUnconfirmed) {
  cDeliveryReports r;
  const Clock::time_point t0 = Clock::now();
  r.newAlarm();
  r.sent(Kind::Alarm, kBrigade, {20, 21}, t0);
  Notes notes;
  EXPECT_EQ(r.report(kBrigade, 21, 0x01, "", t0, &notes), Match::Taken);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(r.report(kBrigade, 20, 0x00, "", t0, &notes), Match::Taken);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].level, Level::Warn);
  EXPECT_EQ(notes[0].line, "Alarm SMS to +4917012345678 (part 2 of 2) forwarded, delivery not confirmed (status 0x01)");
  EXPECT_EQ(r.summary(), "last alarm: 1 sent, 0 delivered, 0 failed, 1 unconfirmed");
}

// Messages of an older alarm may go out after a newer alarm began (one a
// turn, or on a retry), to the same numbers: their reports are theirs.
TEST(DeliveryReports, TheLastAlarmCountsOnlyTheReportsOfItsOwnMessages) {
  cDeliveryReports r;
  const Clock::time_point t0 = Clock::now();
  const int older = r.newAlarm();
  r.sent(Kind::Alarm, kBrigade, {1}, t0, older);
  const int latest = r.newAlarm();
  r.sent(Kind::Alarm, kOwner, {2}, t0, older);
  r.sent(Kind::Alarm, kOwner, {3}, t0, latest);
  EXPECT_EQ(r.summary(), "last alarm: 1 sent, 0 delivered, 0 failed, 1 awaiting report");
  Notes notes;
  EXPECT_EQ(r.report(kOwner, 2, 0x43, "", t0, &notes), Match::Taken);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].level, Level::Error);
  EXPECT_EQ(r.summary(), "last alarm: 1 sent, 0 delivered, 0 failed, 1 awaiting report");
  EXPECT_EQ(r.report(kOwner, 3, 0x00, "", t0, &notes), Match::Taken);
  EXPECT_EQ(r.summary(), "last alarm: 1 sent, 1 delivered, 0 failed");
  // Nor do its given-up messages or its reports that never come.
  r.notSent(kBrigade, older);
  notes.clear();
  r.expire(t0 + std::chrono::minutes(31), &notes);
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(r.summary(), "last alarm: 1 sent, 1 delivered, 0 failed");
  // One number twice in the latest alarm (two entries name it): two
  // messages, each with its own outcome.
  r.sent(Kind::Alarm, kOwner, {4}, t0 + std::chrono::minutes(32), latest);
  EXPECT_EQ(r.summary(), "last alarm: 2 sent, 1 delivered, 0 failed, 1 awaiting report");
  EXPECT_EQ(r.report(kOwner, 4, 0x43, "", t0, &notes), Match::Taken);
  EXPECT_EQ(r.summary(), "last alarm: 2 sent, 1 delivered, 1 failed");
}

TEST(DeliveryReports, WrappedReferencesGoToTheOldestOpenMessage) {
  cDeliveryReports r;
  const Clock::time_point t0 = Clock::now();
  r.sent(Kind::Alarm, kBrigade, {5}, t0);
  r.sent(Kind::Reply, kBrigade, {5}, t0 + std::chrono::minutes(1));
  Notes notes;
  EXPECT_EQ(r.report(kBrigade, 5, 0x00, "", t0, &notes), Match::Taken);
  EXPECT_EQ(r.report(kBrigade, 5, 0x00, "", t0, &notes), Match::Taken);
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
  EXPECT_EQ(r.report(kBrigade, 1, 0x00, "", t0 + std::chrono::hours(3), &notes), Match::Taken);
  EXPECT_EQ(r.summary(), "last alarm: 2 sent, 1 delivered, 0 failed, 1 unconfirmed");
  // A new alarm starts its own tally; a number given up counts as failed.
  r.newAlarm();
  r.notSent(kBrigade);
  EXPECT_EQ(r.summary(), "last alarm: 0 sent, 0 delivered, 1 failed");
}

}  // namespace
