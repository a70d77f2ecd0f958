// The simulator's end of the serial line: the master side of a
// pseudo-terminal, plus a descriptor on its slave side that the simulator
// keeps open itself.  On Linux, reading the master of a pseudo-terminal
// whose slave nobody holds gives EIO (and poll reports a hang-up at once),
// so without that descriptor a daemon that opens and closes the device would
// break the simulator or make it spin.
//
// A serial line keeps nothing for a program that has not opened it yet: what
// the modem sends meanwhile is gone.  The pseudo-terminal would keep it, so
// the simulator drops its output while nobody holds the slave open.  Who
// holds it is the kernel's count, not ours: the master reports a hang-up
// exactly while no slave is open, and inotify's open events only wake the
// simulator to look again (they cannot be counted: the kernel merges two
// opens that come before the first is read).  A line that replaces one that
// went away (a modem that fell off its bus and came back) keeps what the
// modem says until the first program opens it: a USB modem's port holds its
// output until the host reads it.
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

  int master() const { return mMaster; }
  const std::string& device() const { return mDevice; }

  // The descriptor that wakes the simulator when the device is opened (-1
  // when the kernel gave none: the simulator then holds the slave itself
  // and the line counts as always held).
  int watch() const { return mWatch; }
  // Takes the open events that are in and looks at the line again; true
  // when the last holder just closed it (what it had not read is dropped,
  // as a serial port's input is at its last close).
  bool refresh();
  // Someone has the device open, or what is written is kept for the first
  // one who will.
  bool held() const { return mWatch < 0 || mHeld || mKeep; }
  // Whether the master is worth polling: while nobody holds the slave it
  // reports a hang-up at every poll.
  bool pollable() const { return mWatch < 0 || mHeld; }
  // Bytes wait on the master: a program that opened the line, wrote and
  // closed it before the simulator looked still reached the modem.
  bool readable() const;

 private:
  int mMaster = -1;
  int mSlave = -1;  // our own holder, only when there is no watch
  int mWatch = -1;
  bool mHeld = false;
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
