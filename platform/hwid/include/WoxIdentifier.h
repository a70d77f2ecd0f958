// Board identity: the hardware number of the board the daemon runs on.
//
// The number is a decimal text in /etc/nax/hardware; the environment
// variable NAX_HARDWARE_FILE names another file (tests, demos).  The number
// 1 is the edition that carries the GSM modem.  An object serves one
// question and keeps nothing; it may be used from any thread.
#pragma once

class cKlog;

class WoxIdentifier {
 public:
  static constexpr const char* kDefaultPath = "/etc/nax/hardware";
  // What getHardwareNumber() yields when the number cannot be read; never
  // the number of a real edition.
  static constexpr int kUnknown = -1;

  // Logs through `logger` (may be NULL); the logger stays the caller's.
  explicit WoxIdentifier(cKlog* logger);

  // The board's hardware number, or kUnknown (with a log line) when the file
  // is missing, unreadable or holds no decimal number.
  int getHardwareNumber();

  // The file that getHardwareNumber() reads.
  static const char* path();

 private:
  cKlog* mLogger;
};
