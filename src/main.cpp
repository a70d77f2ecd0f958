// pelvad: links the board's inputs to its outputs by the rules of its rule
// file, through the object server.  One optional argument: the
// configuration file.
#include <csignal>
#include <unistd.h>

#include "GSMIOmanager.h"
#include "cKlog.h"

int main(int argc, char** argv) {
  const char* config = argc > 1 ? argv[1] : GSMIOmanager::kDefaultConfigFile;

  // A peer that goes away must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  cKlog::init(config);
  GSMIOmanager::start(config);
  for (;;) sleep(1);
}
