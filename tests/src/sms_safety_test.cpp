// The pieces that keep SMS commands to their owners, once each: how a
// sender's number meets a directory number, the journal of handled
// messages on a real file, and the escaping of outside text for the log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "LogEscape.h"
#include "PhoneNumber.h"
#include "SmsJournal.h"
#include "TempDir.h"

namespace {

using phone::Reported;

// Each row parses a typed directory number and a reported sender under one home country and asks
// whether they are the same phone. With Germany as home, 015112345678 loses its leading 0 and
// gains 49, so it meets +4915112345678; with Italy the 0 stays, so 0612345678 meets +390612345678.
TEST(PhoneNumbers, FormsMeetForTheHomeCountryOnly) {
  const phone::Country germany = phone::countryOfMcc(262);
  const phone::Country usa = phone::countryOfMcc(310);
  const phone::Country italy = phone::countryOfMcc(222);
  const phone::Country unknown = phone::countryOfImsi("001010123456789");
  struct Case {
    const char* typed;
    const char* reported;
    // Decides how the reported digits are read: 15112345678 marked National gets the home code in
    // front even though it has no leading 0.
    Reported type;
    phone::Country home;
    bool same;
  } cases[] = {
      {"+4915112345678", "+4915112345678", Reported::International, germany, true},
      {"+4915112345678", "015112345678", Reported::Unknown, germany, true},
      {"+4915112345678", "004915112345678", Reported::Unknown, germany, true},
      {"+4915112345678", "15112345678", Reported::National, germany, true},  // national type, no trunk
      {"015112345678", "+4915112345678", Reported::International, germany, true},
      {"0151 123-456 78", "+4915112345678", Reported::International, germany, true},
      {"004915112345678", "+4915112345678", Reported::International, unknown, true},  // both international
      {"015112345678", "015112345678", Reported::Unknown, unknown, true},
      // Without the home country a national form cannot be placed.
      {"+4915112345678", "015112345678", Reported::Unknown, unknown, false},
      {"015112345678", "+4915112345678", Reported::International, unknown, false},
      // Another country's national number is another phone.
      {"+4315112345678", "015112345678", Reported::Unknown, germany, false},
      {"+4915112345678", "+491511234567", Reported::International, germany, false},
      {"+4915112345678", "+49151123456780", Reported::International, germany, false},
      // A name never meets a number, whatever it spells.
      {"+15550100003", "+15550100003", Reported::Alphanumeric, usa, false},
      {"+15550100003", "5550100003", Reported::National, usa, true},
      {"+15550100003", "15550100003", Reported::Unknown, usa, true},
      // Where the leading 0 belongs to the number.
      {"+390612345678", "0612345678", Reported::Unknown, italy, true},
      {"+39312345678", "312345678", Reported::National, italy, true},
      {"", "", Reported::Unknown, germany, false},
      {"+49 15x", "+4915", Reported::International, germany, false},
  };
  for (const Case& c : cases) {
    const phone::Number a = phone::parseTyped(c.typed, c.home);
    const phone::Number b = phone::parseReported(c.reported, c.type, c.home);
    EXPECT_EQ(phone::same(a, b, c.home), c.same) << c.typed << " / " << c.reported << " home +" << c.home.code;
  }
}

TEST(PhoneNumbers, InternationalFormOnlyWhereItCanBeTold) {
  const phone::Country germany = phone::countryOfImsi("262011234567890");
  EXPECT_EQ(germany.code, "49");
  EXPECT_EQ(phone::internationalForm(phone::parseTyped("015112345678", germany), germany), "+4915112345678");
  EXPECT_EQ(phone::internationalForm(phone::parseTyped("004915112345678", {}), {}), "+4915112345678");
  // Without a home country a national number has no international form, and the answer is empty
  // text.
  EXPECT_EQ(phone::internationalForm(phone::parseTyped("015112345678", {}), {}), "");
  // The home is known here, but 1234 has neither a leading 0 nor an international prefix to place
  // it by.
  EXPECT_EQ(phone::internationalForm(phone::parseTyped("1234", germany), germany), "");
  // An IMSI that is too short or holds a non-digit names no country, even though both of these
  // begin with Germany's 262.
  EXPECT_FALSE(phone::countryOfImsi("26201").known());
  EXPECT_FALSE(phone::countryOfImsi("2620112345678x").known());
  EXPECT_FALSE(phone::countryOfMcc(1).known());
}

class Journal : public ::testing::Test {
 protected:
  // The state directory does not exist at the start of a test, so a successful open() has had to
  // create it. Each test gets a fresh fixture and so its own directory.
  std::string path() const { return dir.file("state/handled-sms"); }
  // A missing file counts as size 0.
  size_t readSize() const {
    struct stat st {};
    return stat(path().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }
  TempDir dir;
};

TEST_F(Journal, RecordsOutliveTheProcessAndATornLastOneIsCut) {
  {
    cSmsJournal j(path());
    std::string problem;
    ASSERT_TRUE(j.open(&problem)) << problem;
    EXPECT_TRUE(j.add(1, &problem));
    // The key uses all 64 bits, so a record that kept fewer would fail the lookup after reopening.
    EXPECT_TRUE(j.add(0xfedcba9876543210ull, &problem));
  }
  // A crash inside the third write.
  {
    std::ofstream out(path(), std::ios::app | std::ios::binary);
    // Eleven characters stand for a record that was only partly written; the next open() must drop
    // them and keep the two whole records before them.
    out << "00000000000";
  }
  cSmsJournal j(path());
  std::string problem;
  ASSERT_TRUE(j.open(&problem)) << problem;
  EXPECT_TRUE(j.contains(1));
  EXPECT_TRUE(j.contains(0xfedcba9876543210ull));
  EXPECT_EQ(j.size(), 2u);
  // This record has to start where the torn one was cut. Left in place, the stray characters would
  // run into key 3, and the file would not be exactly three records long, as checked below.
  ASSERT_TRUE(j.add(3, &problem));
  cSmsJournal again(path());
  ASSERT_TRUE(again.open(&problem));
  EXPECT_EQ(again.size(), 3u);
  EXPECT_TRUE(again.contains(3));
  EXPECT_EQ(readSize(), 3 * cSmsJournal::kRecord);
}

TEST_F(Journal, StaysBoundedKeepingTheNewest) {
  cSmsJournal j(path(), 10);
  std::string problem;
  ASSERT_TRUE(j.open(&problem));
  for (uint64_t k = 1; k <= 45; ++k) ASSERT_TRUE(j.add(k, &problem)) << problem;
  // With a limit of 10 the file may hold up to 20 records, so old ones need not be dropped at
  // every add.
  EXPECT_LE(readSize(), 20 * cSmsJournal::kRecord);
  cSmsJournal again(path(), 10);
  ASSERT_TRUE(again.open(&problem));
  EXPECT_TRUE(again.contains(45));
  // Of keys 1 to 45 the newest ten are 36 to 45, so 36 is the oldest that must survive a reopen
  // and 35 must be gone.
  EXPECT_TRUE(again.contains(36));
  EXPECT_FALSE(again.contains(35));
}

TEST_F(Journal, ThatCannotBeWrittenStillRemembersAndSaysSo) {
  // Root ignores the permission bits that this test uses to make writing fail.
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  // Mode 0500 lets the owner list and enter the directory but not create a file in it.
  ASSERT_EQ(mkdir(dir.file("state").c_str(), 0500), 0);
  cSmsJournal j(path());
  std::string problem;
  EXPECT_FALSE(j.open(&problem));
  EXPECT_NE(problem.find(path()), std::string::npos) << problem;
  // A false result means the key did not reach the file; it is still held in memory, so the same
  // message is recognised for as long as this object lives.
  EXPECT_FALSE(j.add(7, &problem));
  EXPECT_TRUE(j.contains(7));
  EXPECT_FALSE(j.writable());
  // Writable again: everything remembered goes out with the next record.
  chmod(dir.file("state").c_str(), 0700);
  EXPECT_TRUE(j.add(8, &problem)) << problem;
  // A second journal reads only what is on disk, which shows that adding 8 also wrote out 7.
  cSmsJournal again(path());
  ASSERT_TRUE(again.open(&problem));
  EXPECT_TRUE(again.contains(7));
  EXPECT_TRUE(again.contains(8));
}

// A regular file stands where the path needs a directory, so opening fails for root too and no
// skip is needed.
TEST_F(Journal, APathInAFileIsRefused) {
  std::ofstream(dir.file("plain")) << "x";
  cSmsJournal j(dir.file("plain/handled-sms"));
  std::string problem;
  EXPECT_FALSE(j.open(&problem));
  EXPECT_FALSE(problem.empty());
}

// Control characters and bytes that are not valid UTF-8 come out as visible escapes, while
// printable UTF-8 passes unchanged. A backslash is doubled so that the two cannot be confused: a
// real newline gives one backslash and n, but a typed backslash and n gives two backslashes and n.
TEST(LogEscape, NothingFromOutsideBreaksOrColoursALine) {
  struct Case {
    // A std::string carries its length, so one row can hold a zero byte in the middle of its text.
    std::string in, out;
  } cases[] = {
      {"+15550100003", "+15550100003"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"x\\ny", "x\\\\ny"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[31mred", "\\x1B[31mred"},
      {"\x7f", "\\x7F"},
      {"Störung 火警", "Störung 火警"},
      {"\xc2\x85", "\\xC2\\x85"},          // NEL, a C1 control
      {"\xe2\x80\xa8", "\\xE2\\x80\\xA8"},  // line separator
      {"\xff\xfe", "\\xFF\\xFE"},
      {"\xe2\x82", "\\xE2\\x82"},  // cut short
      {"\xc0\xaf", "\\xC0\\xAF"},  // overlong
  };
  for (const Case& c : cases) EXPECT_EQ(logEscape(c.in), c.out) << c.out;
  EXPECT_EQ(logEscape(static_cast<const char*>(nullptr)), "");
}

}  // namespace
