// The command line of a modem-sim that a test starts: a modem whose SIM and
// network come up at once unless the test times them itself.  A modem's few
// hundred milliseconds there (modem-sim's defaults) would only make every
// test wait for the network before it sends.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::string> instantModem(std::vector<std::string> args) {
  auto given = [&](const char* option) { return std::find(args.begin(), args.end(), option) != args.end(); };
  std::vector<std::string> argv{MODEM_SIM};
  if (!given("--boot")) argv.insert(argv.end(), {"--boot", "0"});
  if (!given("--ready-delay")) argv.insert(argv.end(), {"--ready-delay", "0"});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace testsupport
