#include "PtyLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace modemsim {

namespace {

bool rawSlave(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  t.c_cflag |= CLOCAL | CREAD;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

bool PtyLine::open(std::string& error) {
  close();
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0) {
    error = std::string("posix_openpt: ") + strerror(errno);
    return false;
  }
  char name[PATH_MAX];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    error = std::string("pseudo-terminal set-up: ") + strerror(errno);
    ::close(m);
    return false;
  }
  fcntl(m, F_SETFD, FD_CLOEXEC);
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  mMaster = m;
  mDevice = name;
  if (!reholdSlave()) {
    error = "cannot open " + mDevice + ": " + strerror(errno);
    close();
    return false;
  }
  // Raw from the start: the slave's default echo would feed every answer
  // back to us as a command before the daemon sets its own mode.
  if (!rawSlave(mSlave)) {
    error = "cannot set " + mDevice + " raw: " + strerror(errno);
    close();
    return false;
  }
  return true;
}

bool PtyLine::reholdSlave() {
  if (mSlave >= 0) ::close(mSlave);
  mSlave = ::open(mDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  return mSlave >= 0;
}

void PtyLine::close() {
  if (mSlave >= 0) ::close(mSlave);
  if (mMaster >= 0) ::close(mMaster);
  mSlave = mMaster = -1;
  mDevice.clear();
}

bool makeLink(const std::string& link, const std::string& target, std::string& error) {
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    error = link + " exists and is not a symbolic link; not replaced";
    return false;
  }
  // Made beside it and renamed over it, so that the path never names nothing
  // or a half-made link.
  std::string tmp = link + ".tmp." + std::to_string(getpid());
  ::unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0) {
    error = "symlink " + link + ": " + strerror(errno);
    return false;
  }
  if (rename(tmp.c_str(), link.c_str()) != 0) {
    error = "rename to " + link + ": " + strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

void removeLink(const std::string& link, const std::string& target) {
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return;
  buf[n] = 0;
  if (target == buf) ::unlink(link.c_str());
}

}  // namespace modemsim
