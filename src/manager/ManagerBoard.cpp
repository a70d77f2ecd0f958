// The board services of the manager: which edition the board is, and the
// power pulse of the modem through the board's GPIO driver.
#include "GSMIOmanager.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "WoxIdentifier.h"
#include "woxio.h"

namespace {

constexpr const char* kGsmPowerPin = "GSM_PWR";
constexpr unsigned long kGsmPowerPulseMicros = 1500000;
// More pins than any board has: the driver's answer is not to be trusted.
constexpr int kMaxPins = 1024;

}  // namespace

bool GSMIOmanager::isAMatch(cKlog* logger) {
  WoxIdentifier id(logger);
  return id.getHardwareNumber() == 1;
}

void GSMIOmanager::toggle_GSM_power(cKlog* logger) { toggle_GSM_power(logger, woxio::systemDevice()); }

namespace {
// Scenes run the real daemon on a host that may be a board: they name a
// device of their own in PELVAD_TEST_GPIO_DEVICE, so that no scene ever
// pulses a real modem's power line.  Nothing else sets it.
const char* gpioDevicePath() {
  const char* test = std::getenv("PELVAD_TEST_GPIO_DEVICE");
  return test != nullptr && *test != '\0' ? test : woxio::kDevicePath;
}
}  // namespace

void GSMIOmanager::toggle_GSM_power(cKlog* logger, woxio::Device& device) {
  static cKlog fallback("GSMIOmanager");
  cKlog& log = logger != nullptr ? *logger : fallback;

  const char* path = gpioDevicePath();
  int fd = device.open(path, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    log.error("Cannot open %s: %s; no GSM power pulse", path, std::strerror(errno));
    return;
  }
  int n = device.ioctl(fd, woxio::kGetPinCount, nullptr);
  log.debug("Looking for GSM pin \"%s\"", kGsmPowerPin);

  bool found = false;
  uint16_t pin = 0;
  if (n > 0 && n <= kMaxPins) {
    std::vector<wox_io_pin_cfg> table(static_cast<size_t>(n));
    int r = device.ioctl(fd, woxio::kGetPinTable, table.data());
    if (r > 0) {
      for (int i = 0; i < n; ++i) {
        const wox_io_pin_cfg& cfg = table[static_cast<size_t>(i)];
        // The driver's name need not be terminated within its 16 bytes.
        char desc[sizeof cfg.pin_desc + 1];
        std::memcpy(desc, cfg.pin_desc, sizeof cfg.pin_desc);
        desc[sizeof cfg.pin_desc] = '\0';
        log.debug("PIN DESC: %s, ID:%d\n", desc, i);
        if (std::strncmp(cfg.pin_desc, kGsmPowerPin, sizeof cfg.pin_desc) == 0) {
          // No break: with several such pins the last one is used.
          pin = cfg.pin_id;
          found = true;
          log.debug("Found GSM pin %d level is:%d", cfg.pin_id, cfg.def_level);
        }
      }
    }
  }

  if (!found) {
    log.error("No pin \"%s\" in the pin table of %s (%d pins): no GSM power pulse", kGsmPowerPin,
              path, n);
    device.close(fd);
    return;
  }
  log.info("GSM power pulse on pin %d", pin);
  wox_io_pin_status status{pin, 1};
  device.write(fd, &status, sizeof status);
  device.pause(kGsmPowerPulseMicros);
  status.pin_level = 0;
  device.write(fd, &status, sizeof status);
  device.close(fd);
}

