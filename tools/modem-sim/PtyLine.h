// The simulator's end of the serial line: the master side of a
// pseudo-terminal, plus a descriptor on its slave side that the simulator
// keeps open itself.  On Linux, reading the master of a pseudo-terminal
// whose slave nobody holds gives EIO (and poll reports a hang-up at once),
// so without that descriptor a daemon that opens and closes the device would
// break the simulator or make it spin.
//
// A serial line keeps nothing for a program that has not opened it yet: what
// the modem sends meanwhile is gone.  The pseudo-terminal would keep it, so
// the line counts who holds its slave open (inotify's open and close events
// on the device, less our own holder) and the simulator drops its output
// while that count is zero.  A line that replaces one that went away (a
// modem that fell off its bus and came back) keeps what the modem says until
// the first program opens it: a USB modem's port holds its output until the
// host reads it.
#pragma once

#include <string>

namespace modemsim {

class PtyLine {
 public:
  PtyLine() = default;
  ~PtyLine() { close(); }
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  // Opens a new pseudo-terminal (the slave raw, 115200 baud, the master
  // non-blocking), `keepUntilOpened` as above.  False with `error` set when
  // that fails.
  bool open(std::string& error, bool keepUntilOpened = false);
  void close();
  // Opens the slave holder again, after the line reported a hang-up.
  bool reholdSlave();

  int master() const { return mMaster; }
  const std::string& device() const { return mDevice; }

  // The descriptor that tells of opens and closes of the device (-1 when
  // the kernel gave none: the line then counts as always held).
  int watch() const { return mWatch; }
  // Takes the open and close events that are in; true when the last
  // holder other than us just closed the line.
  bool takeEvents();
  // Someone other than the simulator has the device open, or what is
  // written is kept for the first one who will.
  bool held() const { return mWatch < 0 || mOpens > 1 || mKeep; }

 private:
  int mMaster = -1;
  int mSlave = -1;
  int mWatch = -1;
  long mOpens = 0;  // open descriptions of the slave, ours included
  bool mKeep = false;
  std::string mDevice;
};

// Makes `link` a symbolic link to `target`, replacing a symbolic link that is
// there already (a stale one from an earlier run).  Anything else at that
// path is left alone and reported as an error.
bool makeLink(const std::string& link, const std::string& target, std::string& error);

// Removes `link` when it is still our symbolic link to `target`.
void removeLink(const std::string& link, const std::string& target);

}  // namespace modemsim
