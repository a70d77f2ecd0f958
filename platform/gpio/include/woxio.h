// The board's GPIO driver, device /dev/woxio0.
//
// The driver lists its pins as a table of wox_io_pin_cfg records and sets a
// pin when a wox_io_pin_status record is written to the device.  Records are
// in the machine's native byte order.
//
// Callers reach the driver only through woxio::Device, so that they can be
// run against a fake device in tests; woxio::systemDevice() is the real one.
// A Device keeps no state of its own and may be used from any thread.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// One pin of the driver's pin table.
struct wox_io_pin_cfg {
  uint16_t pin_id;     // the pin's identifier, used to address it
  uint8_t pin_in_out;  // direction
  uint8_t def_level;   // the pin's default level
  char pin_desc[16];   // the pin's name, NUL-terminated when shorter than 16
};

// Written to the device to set a pin.
struct wox_io_pin_status {
  uint16_t pin_id;
  uint16_t pin_level;  // 1 or 0
};

static_assert(sizeof(wox_io_pin_cfg) == 20, "the driver's pin record is 20 bytes");
static_assert(offsetof(wox_io_pin_cfg, pin_desc) == 4, "pin name at offset 4");
static_assert(sizeof(wox_io_pin_status) == 4, "the driver's status record is 4 bytes");
static_assert(offsetof(wox_io_pin_status, pin_level) == 2, "pin level at offset 2");

namespace woxio {

constexpr const char* kDevicePath = "/dev/woxio0";

// Number of pins: no data, type 'g', number 1.  The result is the count.
constexpr unsigned long kGetPinCount = 0x6701;
// Pin table: read, type 'g', number 2, size field 4.  The argument is the
// address of a table with one wox_io_pin_cfg per pin; the result is greater
// than 0 when the driver has filled it.
constexpr unsigned long kGetPinTable = 0x80046702;

static_assert(kGetPinCount == _IO('g', 1), "pin count request");
static_assert(kGetPinTable == _IOR('g', 2, uint32_t), "pin table request");

// The system calls the driver is used through.  Results and errors as the
// system calls give them (-1 and errno on failure).
class Device {
 public:
  virtual ~Device() = default;
  virtual int open(const char* path, int flags) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  virtual int close(int fd) = 0;
  // Waits `micros` microseconds between two writes.
  virtual void pause(unsigned long micros) = 0;
};

// The real device: open(2), ioctl(2), write(2), close(2), and a sleep.
Device& systemDevice();

}  // namespace woxio
