#include "serialDriver.h"

#include <cerrno>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

serialDriver::serialDriver(const char* path) : fd(0), portOpen(false), mPath(path != nullptr ? path : "") {
  fd = ::open(mPath.c_str(), O_RDWR | O_NOCTTY);
  if (fd == -1) mOpenError = errno;
  // A path that opens but is no terminal keeps the port usable: the
  // terminal calls then fail without effect.
  configure(fd);
  portOpen = fd != -1;
}

serialDriver::~serialDriver() {
  if (portOpen) ::close(fd);
}

void serialDriver::configure(int fd) {
  termios tty{};
  tcgetattr(fd, &tty);
  cfsetispeed(&tty, B115200);
  cfsetospeed(&tty, B115200);
  tty.c_cflag &= ~(CRTSCTS | PARENB | CSTOPB | CSIZE);
  tty.c_cflag |= CS8 | CLOCAL | CREAD;
  tty.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
  tty.c_iflag &= ~(INPCK | INLCR | ICRNL | IXON | IXOFF | IXANY);
  tty.c_oflag &= ~OPOST;
  // VMIN, VTIME and every flag not named above stay as the device had them.
  tcsetattr(fd, TCSANOW, &tty);
}

int serialDriver::send(void* buf, int len) {
  if (!portOpen) return -1;
  return static_cast<int>(::write(fd, buf, static_cast<size_t>(len)));
}

bool serialDriver::reopen() {
  if (!portOpen) return false;
  int nfd = ::open(mPath.c_str(), O_RDWR | O_NOCTTY);
  if (nfd < 0) return false;
  configure(nfd);
  // dup2 swaps the open file under the same number atomically, so a send()
  // running on another thread writes to the old file or the new one, never
  // to a descriptor that was closed and reused.
  bool ok = ::dup2(nfd, fd) == fd;
  ::close(nfd);
  return ok;
}
