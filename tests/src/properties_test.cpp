/*
 * Pins down how cProperties turns a configuration file into keys and values, and what a lookup
 * then returns. The table rows write a small file into a temporary directory, load it and look one
 * key up; the single tests cover numbers, failed loads, reloading and paths that are not regular
 * files. A lookup reads the map of the last successful load: a failed load leaves that map
 * standing, a successful one replaces it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TempDir.h"
#include "cKlog.h"
#include "properties.h"

namespace {

struct Case {
  const char* name;
  std::string file;
  const char* key;
  const char* expected;  // NULL: the default applies
};

class PropertiesCases : public ::testing::TestWithParam<Case> {};

TEST_P(PropertiesCases, ValueAsStored) {
  const Case& c = GetParam();
  TempDir dir;
  cProperties p;
  ASSERT_TRUE(p.load(dir.write("p.conf", c.file).c_str()));
  const char* v = p.getString(c.key, "DEFAULT");
  // A NULL row compares with the same default that getString was given, which is how a key that
  // was not found shows itself.
  EXPECT_STREQ(v, c.expected != nullptr ? c.expected : "DEFAULT");
}

// The two sides of the line limit: 255 characters without an equals sign are one skipped line and
// reading goes on, 256 end the reading and keep the pairs found before.
const std::string k255(255, 'k');
const std::string k256(256, 'k');

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores. A carriage return right before a newline stays in the value ("v\r"), one
// followed by other text ends the line.
INSTANTIATE_TEST_SUITE_P(
    Load, PropertiesCases,
    ::testing::Values(
        Case{"Plain", "host=10.0.0.1\n", "host", "10.0.0.1"},
        Case{"BlankBeforeEqualsKeepsItInKey", "host =10.0.0.1\n", "host", nullptr},
        Case{"BlankBeforeEqualsIsTheKey", "host =10.0.0.1\n", "host ", "10.0.0.1"},
        Case{"BlankAfterEqualsStartsValue", "host= x\n", "host", " x"},
        Case{"CommentCutsValueKeepingBlank", "host=x #note\n", "host", "x "},
        Case{"CommentLineSkipped", "#host=x\nport=1\n", "host", nullptr},
        Case{"LineWithoutEqualsSkipped", "hostx\nhost\n", "host", nullptr},
        Case{"EmptyLinesSkipped", "\n\nhost=y\n", "host", "y"},
        Case{"SecondEqualsBelongsToValue", "a=b=c\n", "a", "b=c"},
        Case{"EmptyKey", "=v\n", "", "v"},
        Case{"FirstOccurrenceWins", "host=1\nhost=2\n", "host", "1"},
        Case{"CarriageReturnStays", "host=v\r\n", "host", "v\r"},
        Case{"LastLineWithoutNewline", "a=1\nhost=w", "host", "w"},
        Case{"TabStaysInKey", "\thost=x\n", "host", nullptr},
        Case{"CaseSensitiveKey", "Host=x\n", "host", nullptr},
        Case{"LineOf255Fits", k255 + "\nhost=z\n", "host", "z"},
        Case{"LineOf256EndsReading", k256 + "\nhost=z\n", "host", nullptr},
        Case{"PairsBeforeLongLineStay", "host=a\n" + k256 + "\nport=1\n", "host", "a"},
        Case{"PairsAfterLongLineLost", "host=a\n" + k256 + "=v\nport=1\n", "port", nullptr},
        // Old Mac line ends: a carriage return alone ends a line.
        Case{"CarriageReturnAloneEndsALine", "a=1\rhost=m\rsimPin=9\r", "host", "m"},
        Case{"CarriageReturnAloneBeforeTheLastLine", "a=1\rhost=n", "host", "n"},
        Case{"CarriageReturnAloneThenDosLineEnd", "a=1\r\rhost=o\r\n", "host", "o\r"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(Properties, GetIntLikeStrtol) {
  TempDir dir;
  cProperties p;
  ASSERT_TRUE(p.load(dir.write("p.conf", "a= 42x\nb=-7\nc=abc\n").c_str()));
  EXPECT_EQ(p.getInt("a", 1), 42);
  EXPECT_EQ(p.getInt("b", 1), -7);
  // Text that is no number gives 0, as strtol does; the default 1 is for a missing key.
  EXPECT_EQ(p.getInt("c", 1), 0);
  EXPECT_EQ(p.getInt("missing", 5), 5);
}

TEST(Properties, FailedLoadKeepsMapAndSaysSoOnStdout) {
  TempDir dir;
  cProperties p;
  ASSERT_TRUE(p.load(dir.write("p.conf", "host=a\n").c_str()));
  std::string missing = dir.file("nope.conf");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(p.load(missing.c_str()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Failed to load input file " + missing + "\n");
  EXPECT_STREQ(p.getString("host", "d"), "a");
}

// The configuration and its log keys are read from a regular file only,
// and a FIFO never holds the reading thread.
TEST(Properties, AFileThatIsNotRegularIsRefusedAtOnce) {
  TempDir dir;
  std::string fifo = dir.file("p.conf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain blocking open of the FIFO would wait for a writer that does not exist here, so a
  // regression would hang this test instead of failing it.
  for (const std::string& path : {fifo, dir.path()}) {
    cProperties p;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(p.load(path.c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Failed to load input file " + path + "\n");
    EXPECT_EQ(p.loadError().rfind("not a regular file (", 0), 0u) << p.loadError();
    cKlog::init(path.c_str());  // returns, with the default log
  }
  std::string why;
  EXPECT_EQ(openRegularFile("/dev/zero", why), -1);
  EXPECT_EQ(why, "not a regular file (a character device)");
  int fd = openRegularFile(dir.write("ok.conf", "a=1\n").c_str(), why);
  ASSERT_GE(fd, 0);
  // O_NONBLOCK lets the open of a FIFO return without a writer; it must not be left on the
  // descriptor handed out.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // reads block again as usual
  ::close(fd);
}

TEST(Properties, SecondLoadReplacesWholeMap) {
  TempDir dir;
  cProperties p;
  ASSERT_TRUE(p.load(dir.write("a.conf", "host=a\nport=1\n").c_str()));
  ASSERT_TRUE(p.load(dir.write("b.conf", "host=b\n").c_str()));
  EXPECT_STREQ(p.getString("host", "d"), "b");
  // port stood in the first file alone, so the default tells a replaced map from a merged one.
  EXPECT_STREQ(p.getString("port", "d"), "d");
}

}  // namespace
