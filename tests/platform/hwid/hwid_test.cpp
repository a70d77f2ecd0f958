/*
 * Checks which number WoxIdentifier gives for the file that NAX_HARDWARE_FILE names, with and
 * without a logger, and then its path once the variable is unset.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "LogCapture.h"
#include "TempDir.h"
#include "WoxIdentifier.h"
#include "cKlog.h"

namespace {

struct Row {
  const char* content;  // NULL: no file
  int number;
  // True when the log must name the file's path, false when it must not.
  bool logged;
};

TEST(WoxIdentifier, ReadsTheDecimalNumberOfItsFile) {
  // Surrounding blanks and a lacking newline are accepted, but "1x" is not read as 1, and
  // 99999999999 exceeds a 32-bit int's 2147483647.
  const Row rows[] = {
      {"1\n", 1, false},       {"0\n", 0, false},   {" 3 \r\n", 3, false},    {"12", 12, false},
      {"abc\n", WoxIdentifier::kUnknown, true},    {"1x\n", WoxIdentifier::kUnknown, true},
      {"", WoxIdentifier::kUnknown, true},         {"99999999999\n", WoxIdentifier::kUnknown, true},
      {nullptr, WoxIdentifier::kUnknown, true},
  };
  for (const Row& r : rows) {
    TempDir dir;
    std::string path = r.content != nullptr ? dir.write("hardware", r.content) : dir.file("missing");
    setenv("NAX_HARDWARE_FILE", path.c_str(), 1);
    LogCapture log;
    cKlog logger("WoxIdentifier");
    WoxIdentifier id(&logger);
    const char* what = r.content != nullptr ? r.content : "(none)";
    EXPECT_EQ(id.getHardwareNumber(), r.number) << what;
    EXPECT_EQ(log.contains(path), r.logged) << what;
    WoxIdentifier quiet(nullptr);  // no logger: the same answer, silently
    EXPECT_EQ(quiet.getHardwareNumber(), r.number) << what;
  }
  // The last row's setting must go before the default path is checked.
  unsetenv("NAX_HARDWARE_FILE");
  EXPECT_STREQ(WoxIdentifier::path(), "/etc/nax/hardware");
}

}  // namespace
