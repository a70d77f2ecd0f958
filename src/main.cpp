// pelvad: links the board's inputs to its outputs by the rules of its rule
// file, through the object server.  One optional argument: the
// configuration file.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Command.h"
#include "DeliveryReports.h"
#include "GSMIOmanager.h"
#include "Service.h"
#include "ThreadWatch.h"
#include "cKlog.h"

namespace {

// Started with a standard descriptor closed (by a careless init script, or
// a parent that closed them), the daemon's first socket or serial port
// would take that number, and its log lines on standard error would be
// written to the object server or to the modem.  /dev/null fills the gaps.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    if (null != fd) {  // cannot happen: the lower ones are open by now
      close(null);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  fillStandardDescriptors();
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("Usage: pelvad [CONFIG]\nLinks the board's inputs to its outputs and drives its GSM modem; CONFIG is "
                "the configuration file (default %s).\n",
                GSMIOmanager::kDefaultConfigFile);
    return 0;
  }
  const char* config = argc > 1 ? argv[1] : GSMIOmanager::kDefaultConfigFile;
  // Any path the system can open is used as given.  A longer one names no
  // file at all: running on defaults (or on another file) in its place would
  // run the wrong site, so the daemon does not start.
  if (std::strlen(config) >= PATH_MAX) {
    std::fprintf(stderr, "pelvad: the configuration path has %zu characters, more than the %d the system allows: "
                         "not started\n", std::strlen(config), PATH_MAX - 1);
    return 2;
  }

  // A peer that goes away must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that reload and stop signals reach the
  // service thread alone, never the middle of a pass.
  cService::blockSignals();
  // Scenes that show the watchdog catch a stuck thread in seconds.
  if (const char* scale = std::getenv("PELVAD_TEST_BOUND_PERCENT")) cThreadWatch::instance().scaleBounds(std::atoi(scale));
  // Scenes of a network that confirms an SMS late keep to seconds.
  if (const char* bound = std::getenv("PELVAD_TEST_NETWORK_BOUND_S")) CmdArbCmd::setNetworkBound(std::atoi(bound));
  // ... and a delivery report that never comes within seconds.
  if (const char* wait = std::getenv("PELVAD_TEST_REPORT_WAIT_S"))
    cDeliveryReports::setReportWait(std::chrono::seconds(std::atoi(wait)));

  cKlog::init(config);
  // A flood of identical lines (the same input chattering, a server that
  // repeats a fault) is summarised instead of drowning the log.
  cKlog::setRepeatWindow(cKlog::kRepeatWindowMs);
  {
    GSMIOmanager* manager = GSMIOmanager::create(config);
    cService service(manager);
    manager->setReadyHandler([&service, manager] { service.ready(manager->getHasGsm()); });
    manager->setReloadedHandler([&service] { service.reloaded(); });
    manager->run();  // until SIGTERM or SIGINT
    service.finish();
  }
  cKlog::shutdown();
  return 0;
}
