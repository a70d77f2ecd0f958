// The table of blocking waits in docs/architecture.md against the code: a
// bound changed in one place and not the other, or a wait that outgrows its
// thread's watchdog bound (pings would stop on a healthy daemon), or a
// thread bound that outgrows the unit's WatchdogSec without saying so.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CmdHandler.h"
#include "Command.h"
#include "GSM.h"
#include "GSMIOmanager.h"
#include "Service.h"
#include "cGsmQManager.h"
#include "cObjectClient.h"
#include "gsmHandler.h"

namespace {

using std::chrono::milliseconds;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trim(std::string s) {
  const size_t a = s.find_first_not_of(" `");
  const size_t b = s.find_last_not_of(" `");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The rows of every table in the section `title`, cells trimmed, header
// and rule lines left out; a table is told from the next by its width.
std::vector<std::vector<std::string>> rows(const std::string& doc, const std::string& title, size_t width) {
  std::vector<std::vector<std::string>> out;
  size_t at = doc.find("\n## " + title + "\n");
  if (at == std::string::npos) return out;
  const size_t end = doc.find("\n## ", at + 1);
  std::istringstream in(doc.substr(at, end == std::string::npos ? std::string::npos : end - at));
  bool header = true;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("|", 0) != 0) {
      header = true;
      continue;
    }
    std::vector<std::string> cells;
    std::istringstream cs(line.substr(1));
    for (std::string c; std::getline(cs, c, '|');) cells.push_back(trim(c));
    if (header || cells.size() != width || cells[0].rfind("---", 0) == 0) {
      header = header && cells[0].rfind("---", 0) != 0;
      continue;
    }
    out.push_back(cells);
  }
  return out;
}

// "20 s", "300 s (…)", "3000 ms".
milliseconds bound(const std::string& text) {
  char* rest = nullptr;
  const long long n = std::strtoll(text.c_str(), &rest, 10);
  return std::string(rest).rfind(" ms", 0) == 0 ? milliseconds(n) : milliseconds(n * 1000);
}

TEST(WaitTable, BoundsMatchTheCodeAndNestBelowTheWatchdog) {
  const std::string doc = slurp(std::string(PELVAD_SOURCE_DIR) + "/docs/architecture.md");
  const std::string unit = slurp(std::string(PELVAD_SOURCE_DIR) + "/packaging/pelvad.service.in");
  const size_t w = unit.find("\nWatchdogSec=");
  ASSERT_NE(w, std::string::npos);
  const milliseconds watchdog = bound(unit.substr(w + 13));
  ASSERT_GT(watchdog.count(), 0);

  CmdReadSms listing(nullptr);
  const std::map<std::string, milliseconds> code{
      {"cObjectClient::kReplyDeadlineMs", milliseconds(cObjectClient::kReplyDeadlineMs)},
      {"cObjectClient::kSendTimeoutMs", milliseconds(cObjectClient::kSendTimeoutMs)},
      {"cObjectClient::kConnectTimeoutMs", milliseconds(cObjectClient::kConnectTimeoutMs)},
      {"cObjectClient::kThreadBoundMs", milliseconds(cObjectClient::kThreadBoundMs)},
      {"CmdReadSms::getTout", std::chrono::seconds(listing.getTout())},
      {"CmdArbCmd::kNetworkBound", std::chrono::seconds(CmdArbCmd::kNetworkBound)},
      {"GSMIOmanager::kMainLoopBound", GSMIOmanager::kMainLoopBound},
      {"cGsmQManager::kDeliveryBound", cGsmQManager::kDeliveryBound},
      {"Gsm::kDeliveryBound", Gsm::kDeliveryBound},
      {"CmdHandler::kListenBound", CmdHandler::kListenBound},
      {"cGsmHandler::kBusyBound", cGsmHandler::kBusyBound},
  };

  std::map<std::string, milliseconds> threads;
  for (const auto& r : rows(doc, "Blocking waits", 3)) {
    SCOPED_TRACE(r[0]);
    ASSERT_EQ(code.count(r[2]), 1u) << "no such constant known to this test: " << r[2];
    EXPECT_EQ(bound(r[1]).count(), code.at(r[2]).count());
    threads[r[0]] = bound(r[1]);
    // Below WatchdogSec, or said to be over it.
    const bool over = r[1].find("over WatchdogSec") != std::string::npos;
    EXPECT_EQ(bound(r[1]) >= watchdog, over);
  }
  EXPECT_EQ(threads.size(), 7u) << "a thread of the daemon is missing from the table";

  size_t waits = 0;
  for (const auto& r : rows(doc, "Blocking waits", 5)) {
    SCOPED_TRACE(r[0]);
    ++waits;
    ASSERT_EQ(code.count(r[3]), 1u) << "no such constant known to this test: " << r[3];
    EXPECT_EQ(bound(r[2]).count(), code.at(r[3]).count());
    std::istringstream names(r[1]);
    for (std::string t; std::getline(names, t, ',');) {
      t = trim(t);
      ASSERT_EQ(threads.count(t), 1u) << "no watchdog bound for thread " << t;
      // A wait that beats while it lasts holds its thread one beat at most.
      const milliseconds held =
          r[4].find("every second") != std::string::npos ? milliseconds(CmdHandler::kBeat) : bound(r[2]);
      EXPECT_LT(held, threads.at(t)) << "the wait can outlast its thread's bound: " << t;
    }
  }
  EXPECT_GE(waits, 4u);
  // The service thread's own wait for a stop is below the unit's stop time.
  const size_t s = unit.find("\nTimeoutStopSec=");
  ASSERT_NE(s, std::string::npos);
  EXPECT_LT(milliseconds(cService::kStopLimit), bound(unit.substr(s + 16)));
}

}  // namespace
