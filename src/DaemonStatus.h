// What the daemon's status line says, gathered from the threads that know
// it: the GSM handler (modem, directory, SMS in and out, alarm retries) and
// the manager (rules).  The service thread reads it to build the line that
// `systemctl status` shows.
//
// Threads: every operation may be called from any thread.
#pragma once

#include <ctime>
#include <mutex>
#include <string>

class cDaemonStatus {
 public:
  static cDaemonStatus& instance();

  void setModem(const std::string& state);
  void setRules(int count);
  void setDirectory(int entries);
  void setRetries(size_t waiting);
  void smsReceived();
  void smsSent();

  // One line, short enough for `systemctl status`; `objectServer` tells
  // whether the object server is connected.
  std::string line(bool objectServer, bool gsmEdition) const;

 private:
  mutable std::mutex mLock;
  std::string mModem = "starting";
  int mRules = 0;
  int mDirectory = 0;
  size_t mRetries = 0;
  std::time_t mLastIn = 0, mLastOut = 0;
};
