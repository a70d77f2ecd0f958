// What the daemon's file readers drop, cut or read otherwise than written
// goes to the daemon's own log as warnings, one line each with file and
// line, so that an operator sees in the log what pelvad-check would show.
// Files that cannot be read at all are logged by the readers already.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "ReadReport.h"
#include "cKlog.h"

class cLogReport : public ReadReport {
 public:
  // With `hold`, lines wait for flush(): the configuration is read before
  // the log is set up from it.
  explicit cLogReport(cKlog* log, bool hold = false) : mLog(log), mHold(hold) {}

  void dropped(const char* file, int line, const char* message) override {
    char text[kMaxMessage + 128];
    std::snprintf(text, sizeof text, "%s:%d: %s", file, line, message);
    if (mHold) {
      mHeld.emplace_back(text);
    } else {
      mLog->warn("%s", text);
    }
  }
  void unreadable(const char*, int, const char*) override {}

  // Writes the held lines and stops holding.
  void flush() {
    mHold = false;
    for (const std::string& t : mHeld) mLog->warn("%s", t.c_str());
    mHeld.clear();
  }

 private:
  cKlog* mLog;
  bool mHold;
  std::vector<std::string> mHeld;
};
