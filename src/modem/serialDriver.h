// The serial line to the GSM modem.
//
// Opens the device, puts it into raw 8N1 at 115200 baud without flow control
// and writes command bytes.  It does no reading: the command handler's
// receiver thread reads the descriptor.  send() may be called on one thread
// while another reads or calls reopen(); the descriptor number never changes
// after construction, so neither needs a lock.
#pragma once

#include <string>

class serialDriver {
 public:
  // Opens and configures the device at `path`; never throws.  The outcome
  // is read from getPortOpen().
  explicit serialDriver(const char* path);
  // Closes the descriptor if the open succeeded.
  virtual ~serialDriver();

  serialDriver(const serialDriver&) = delete;
  serialDriver& operator=(const serialDriver&) = delete;

  // One write() of `len` bytes; its result, or -1 (nothing written) when
  // the port is not open.
  int send(void* buf, int len);

  // Opens the device by its path again (it went away: a USB adapter
  // unplugged, a pseudo-terminal's master closed) and puts the new open
  // file on the same descriptor number.  False when the device cannot be
  // opened; the old, dead file then stays.
  bool reopen();

  int getFD() { return fd; }
  bool getPortOpen() { return portOpen; }
  // Why the device did not open (errno of the open), or 0.
  int openError() const { return mOpenError; }

 private:
  static void configure(int fd);

  // Constant after construction.
  int fd;
  bool portOpen;
  int mOpenError = 0;
  const std::string mPath;
};
