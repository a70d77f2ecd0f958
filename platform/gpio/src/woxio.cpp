/*
 * Passes the driver calls straight through to the operating system, results and errno untouched,
 * from one stateless object that all callers share.
 */
#include "woxio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace woxio {
namespace {

class SystemDevice : public Device {
 public:
  int open(const char* path, int flags) override { return ::open(path, flags); }
  int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  int close(int fd) override { return ::close(fd); }
  void pause(unsigned long micros) override {
    // Keeps the nanosecond part below one second, as nanosleep requires: 1500000 becomes 1 s and
    // 500000000 ns.
    timespec left{static_cast<time_t>(micros / 1000000), static_cast<long>((micros % 1000000) * 1000)};
    // A signal must not shorten the pulse.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

Device& systemDevice() {
  static SystemDevice device;
  return device;
}

}  // namespace woxio
