#include <gtest/gtest.h>

#include <string>

#include "TempDir.h"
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
  EXPECT_STREQ(v, c.expected != nullptr ? c.expected : "DEFAULT");
}

const std::string k255(255, 'k');
const std::string k256(256, 'k');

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
        Case{"PairsAfterLongLineLost", "host=a\n" + k256 + "=v\nport=1\n", "port", nullptr}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(Properties, GetIntLikeStrtol) {
  TempDir dir;
  cProperties p;
  ASSERT_TRUE(p.load(dir.write("p.conf", "a= 42x\nb=-7\nc=abc\n").c_str()));
  EXPECT_EQ(p.getInt("a", 1), 42);
  EXPECT_EQ(p.getInt("b", 1), -7);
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

TEST(Properties, SecondLoadReplacesWholeMap) {
  TempDir dir;
  cProperties p;
  ASSERT_TRUE(p.load(dir.write("a.conf", "host=a\nport=1\n").c_str()));
  ASSERT_TRUE(p.load(dir.write("b.conf", "host=b\n").c_str()));
  EXPECT_STREQ(p.getString("host", "d"), "b");
  EXPECT_STREQ(p.getString("port", "d"), "d");
}

}  // namespace
