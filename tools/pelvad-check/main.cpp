// pelvad-check: checks pelvad's configuration, rule file and message
// directory before they go to a board.
//
//   pelvad-check [CONFIG]     (default /etc/nax/pelvadriver.conf)
//
// Reads the files with the daemon's own readers and prints, as
// "FILE:LINE: what", everything that the daemon would skip, cut or read
// otherwise than it looks; then the settings, the rules as the daemon dumps
// them and the directory entries; last a summary line.  Exit status 0 when
// nothing was dropped or changed, 1 when something was, 2 when a file could
// not be read or the command line is wrong.
#include <cstdio>
#include <cstring>
#include <new>

#include "Checker.h"
#include "GSMIOmanager.h"
#include "cKlog.h"

namespace {

constexpr const char* kDefaultConfig = GSMIOmanager::kDefaultConfigFile;

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: pelvad-check [CONFIG]\n"
               "Checks pelvad's configuration (default %s), the rule file and the message\n"
               "directory that it names.  Exit status: 0 clean, 1 something is dropped or\n"
               "changed, 2 a file cannot be read.\n",
               kDefaultConfig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    bool help = argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
    usage(help ? stdout : stderr);
    return help ? pelvadcheck::kClean : pelvadcheck::kUnreadable;
  }
  // The readers' own log lines say less than the report, and the log set-up
  // of the configuration (a syslog or a file) is the daemon's, not ours.
  cKlog::setRootPriority(cKlog::EMERG);
  try {
    return pelvadcheck::check(argc == 2 ? argv[1] : kDefaultConfig);
  } catch (const std::bad_alloc&) {
    // The readers end a read that runs out of memory themselves; this is
    // what the checker's own work past them needed.
    std::fflush(stdout);
    std::printf("\npelvad-check: out of memory: the files are larger than this machine can check\n");
    std::fflush(stdout);
    return pelvadcheck::kFindings;
  }
}
