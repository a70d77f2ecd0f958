// The daemon's built-in file defaults, pointed at a folder of the test
// program's own for its whole run: a test whose configuration leaves out
// the rule file, the directory, the serial port or the state directory
// (or whose configuration is missing) opens nothing under /etc/nax or
// /dev and writes nothing under /var/lib/pelvad of the machine it runs on.
// The daemon reads the variable each time it needs a default, so setting
// it once before the first test serves every manager the program builds.
// The server's default stays as built: the in-process tests talk to a
// fake client, which connects nowhere.
//
// Included by the manager's harness; a program that builds a manager
// without it includes this header itself.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "TempDir.h"

namespace testsupport {

class OwnDefaults : public ::testing::Environment {
 public:
  static constexpr const char* kVariable = "PELVAD_TEST_DEFAULT_DIR";

  void SetUp() override {
    mDir = std::make_unique<TempDir>();
    setenv(kVariable, mDir->path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kVariable);
    mDir.reset();
  }

  // The file the daemon takes in place of a built-in default: "def-rules.xml",
  // "def-dir.xml", "def-tty" or "def-state".
  static std::string file(const char* name) {
    const char* dir = std::getenv(kVariable);
    return std::string(dir != nullptr ? dir : "") + "/" + name;
  }

 private:
  std::unique_ptr<TempDir> mDir;
};

// Registered before main() runs, once per program however many files
// include this header.
inline ::testing::Environment* const kOwnDefaults = ::testing::AddGlobalTestEnvironment(new OwnDefaults);

}  // namespace testsupport
