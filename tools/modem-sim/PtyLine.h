// The simulator's end of the serial line: the master side of a
// pseudo-terminal, plus a descriptor on its slave side that the simulator
// keeps open itself.  On Linux, reading the master of a pseudo-terminal
// whose slave nobody holds gives EIO (and poll reports a hang-up at once),
// so without that descriptor a daemon that opens and closes the device would
// break the simulator or make it spin.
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
  // non-blocking).  False with `error` set when that fails.
  bool open(std::string& error);
  void close();
  // Opens the slave holder again, after the line reported a hang-up.
  bool reholdSlave();

  int master() const { return mMaster; }
  const std::string& device() const { return mDevice; }

 private:
  int mMaster = -1;
  int mSlave = -1;
  std::string mDevice;
};

// Makes `link` a symbolic link to `target`, replacing a symbolic link that is
// there already (a stale one from an earlier run).  Anything else at that
// path is left alone and reported as an error.
bool makeLink(const std::string& link, const std::string& target, std::string& error);

// Removes `link` when it is still our symbolic link to `target`.
void removeLink(const std::string& link, const std::string& target);

}  // namespace modemsim
