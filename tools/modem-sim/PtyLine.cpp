#include "PtyLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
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

bool PtyLine::open(std::string& error, bool keepUntilOpened) {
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
  mKeep = keepUntilOpened;
  // Raw from the start: the slave's default echo would feed every answer
  // back to us as a command before the daemon sets its own mode.  Opened
  // and closed once, which also makes the master report that nobody holds
  // it (a slave never opened counts as open).
  mSlave = ::open(mDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (mSlave < 0) {
    error = "cannot open " + mDevice + ": " + strerror(errno);
    close();
    return false;
  }
  if (!rawSlave(mSlave)) {
    error = "cannot set " + mDevice + " raw: " + strerror(errno);
    close();
    return false;
  }
  // Watched after our own open, so that only other programs' opens wake us.
  mWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (mWatch >= 0 && inotify_add_watch(mWatch, mDevice.c_str(), IN_OPEN) < 0) {
    ::close(mWatch);
    mWatch = -1;
  }
  if (mWatch < 0) {
    // Without a wake-up the hang-up could only be polled for: keep our
    // holder, and with it every byte for whoever reads.
    fprintf(stderr, "modem-sim: cannot watch %s (%s): output is kept for any reader\n", name, strerror(errno));
    return true;
  }
  ::close(mSlave);
  mSlave = -1;
  mHeld = false;
  return true;
}

bool PtyLine::refresh() {
  if (mWatch < 0) return false;
  alignas(inotify_event) char buf[4096];
  bool opened = false;
  for (;;) {
    ssize_t n = ::read(mWatch, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    opened = true;  // an open, or an overflow of them: look in either case
  }
  const bool before = held();
  pollfd p{mMaster, POLLIN, 0};
  while (poll(&p, 1, 0) < 0 && errno == EINTR) {
  }
  mHeld = !(p.revents & POLLHUP);
  if (opened) mKeep = false;  // someone came: from now on a line as any other
  if (!before || held()) return false;
  // The last user closed the line: what it had not read dies with it.  Our
  // own open for that wakes us once more, and the line is seen as left.
  int slave = ::open(mDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave >= 0) {
    tcflush(slave, TCIFLUSH);
    ::close(slave);
  }
  return true;
}

bool PtyLine::readable() const {
  pollfd p{mMaster, POLLIN, 0};
  while (poll(&p, 1, 0) < 0 && errno == EINTR) {
  }
  return (p.revents & POLLIN) != 0;
}

void PtyLine::close() {
  if (mSlave >= 0) ::close(mSlave);
  if (mMaster >= 0) ::close(mMaster);
  if (mWatch >= 0) ::close(mWatch);
  mSlave = mMaster = mWatch = -1;
  mHeld = false;
  mKeep = false;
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
