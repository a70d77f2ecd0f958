#include <gtest/gtest.h>

#include <log4cpp/Category.hh>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "KList.h"
#include "LogCapture.h"
#include "cKlog.h"

namespace {

TEST(KList, WalksInInsertionOrder) {
  int a = 1, b = 2, c = 3;
  KList l;
  EXPECT_EQ(l.mStart, nullptr);
  EXPECT_EQ(l.size(), 0);
  l.reset();
  EXPECT_EQ(l.get(), nullptr);
  l.add(&a);
  l.add(&b);
  l.add(&c);
  std::vector<int> seen;
  l.reset();
  for (void* e = l.get(); e != nullptr; l.step(), e = l.get()) seen.push_back(*static_cast<int*>(e));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(l.step(), nullptr);  // past the end stays past the end
  EXPECT_EQ(l.size(), 3);
}

TEST(KList, RefusesBeyondItsCount) {
  KList l;
  int x = 0;
  for (int i = 0; i < 65535; ++i) ASSERT_TRUE(l.add(&x));
  LogCapture log;
  EXPECT_FALSE(l.add(&x));
  EXPECT_FALSE(l.add(&x));
  EXPECT_EQ(l.size(), 65535);
  EXPECT_EQ(log.count("list full"), 1u);  // once per list, not per element
}

TEST(cKlog, FormatsBoundedAndStripsLineEnd) {
  LogCapture log;
  cKlog k("Tester");
  k.debug("Sending AT command:%s\n", "AT\r");
  std::string big(5000, 'x');
  k.info("%s", big.c_str());
  auto m = log.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "Sending AT command:AT");  // line ends are the layout's
  EXPECT_EQ(m[1].size(), 1023u);
  EXPECT_EQ(log.lines()[0].rfind("Tester DEBUG ", 0), 0u);
}

TEST(cKlog, ManyThreadsAtOnce) {
  LogCapture log;
  std::vector<std::thread> t;
  for (int i = 0; i < 4; ++i)
    t.emplace_back([i] {
      cKlog k("GSMIOmanager");
      for (int n = 0; n < 500; ++n) k.debug("thread %d line %d", i, n);
    });
  for (auto& th : t) th.join();
  EXPECT_EQ(log.count("line"), 2000u);
}

TEST(cKlog, InitTakesLog4cppKeysAndLeavesTheRest) {
  std::string path = testing::TempDir() + "klog_props.conf";
  std::string out = testing::TempDir() + "klog_out.log";
  std::remove(out.c_str());
  {
    std::ofstream f(path);
    f << "host=127.0.0.1\n#comment\n"
      << "log4cpp.rootCategory=WARN, F\r\n"
      << "log4cpp.appender.F=FileAppender\n"
      << "log4cpp.appender.F.fileName=" << out << "\n"
      << "log4cpp.appender.F.layout=BasicLayout\n";
  }
  cKlog::init(path.c_str());
  cKlog k("Tester");
  k.info("hidden");
  k.warn("visible %d", 7);
  EXPECT_FALSE(k.isEnabled(cKlog::INFO));
  std::ifstream in(out);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("visible 7"), std::string::npos);
  EXPECT_EQ(all.find("hidden"), std::string::npos);

  // A file without log4cpp keys, or a missing one, brings back the default.
  cKlog::init("/nonexistent/pelvadriver.conf");
  EXPECT_TRUE(k.isEnabled(cKlog::INFO));
  EXPECT_FALSE(k.isEnabled(cKlog::DEBUG));
  EXPECT_EQ(log4cpp::Category::getRoot().getAllAppenders().size(), 1u);
}

// Polls the captured lines until `pred` holds or a generous deadline passes.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Identical lines within the window are written five times and counted
// after that, and summarised once the window has passed, by the flusher
// even when nothing else is logged; other texts, priorities and categories
// are apart; debug lines and lines without a window are all written.
TEST(cKlog, RepeatedLinesAreSummarisedOncePerWindow) {
  LogCapture log;
  cKlog a("Tester");
  cKlog b("Other");
  cKlog::setRepeatWindow(1000);
  for (int i = 0; i < 1000; ++i) {
    a.info("Setting Siren, state: %s", i % 2 == 0 ? "SET" : "CLEAR");
    a.warn("Setting Siren, state: SET");
    b.info("Setting Siren, state: SET");
  }
  EXPECT_EQ(log.messages().size(), 4u * 5);
  ASSERT_TRUE(eventually([&] { return log.messages().size() >= 4u * 5 + 4; }));
  EXPECT_EQ(log.count("Setting Siren, state: SET (repeated 495 more times in 1 s)"), 1u);
  EXPECT_EQ(log.count("Setting Siren, state: CLEAR (repeated 495 more times in 1 s)"), 1u);
  EXPECT_EQ(log.count("Setting Siren, state: SET (repeated 995 more times in 1 s)"), 2u);
  // After the window a line is written again.  Debug lines are never held
  // back: they would come out of order with the lines after them.
  a.info("Setting Siren, state: SET");
  EXPECT_EQ(log.messages().size(), 4u * 5 + 4 + 1);
  for (int i = 0; i < 10; ++i) a.debug("step");
  EXPECT_EQ(log.count("step"), 10u);

  cKlog::setRepeatWindow(0);
  log.clear();
  for (int i = 0; i < 10; ++i) a.info("plain");
  EXPECT_EQ(log.count("plain"), 10u);
}

// Lines of one format for many ports or labels are a flood as well: beyond
// twenty a window they are counted, and one line says how many and shows the
// fields of the newest; the formats' texts stay apart.
TEST(cKlog, AFloodOfOneKindIsSummarisedWhateverItsFields) {
  LogCapture log;
  cKlog a("Tester");
  cKlog::setRepeatWindow(1000);
  for (int i = 0; i < 1000; ++i) {
    a.info("Setting %s, state: %s", ("Siren" + std::to_string(i)).c_str(), i % 2 == 0 ? "SET" : "CLEAR");
    a.info("Port %d of %s: %d%%", i, "board", i % 7);
  }
  EXPECT_EQ(log.messages().size(), 2u * 20);
  ASSERT_TRUE(eventually([&] { return log.messages().size() >= 2u * 20 + 2; }));
  EXPECT_EQ(log.count("Setting \u2026: 980 more in 1 s, last Siren999 CLEAR"), 1u);
  EXPECT_EQ(log.count("Port \u2026: 980 more in 1 s, last 999 board 5"), 1u);
  // A kind's window passed: its lines are written again.
  a.info("Setting %s, state: %s", "Siren1", "SET");
  EXPECT_EQ(log.count("Setting Siren1, state: SET"), 1u);
  cKlog::setRepeatWindow(0);
}

// The log keys are read with the line rules of the daemon's configuration:
// nothing after a line too long to read, and a carriage return alone ends a
// line.
TEST(cKlog, InitStopsWhereTheConfigurationReaderStops) {
  std::string path = testing::TempDir() + "klog_lines.conf";
  cKlog k("Tester");
  const struct {
    std::string text;
    bool debug;  // the DEBUG root level is applied
  } rows[] = {
      {"host=x\n" + std::string(300, '#') + "\nlog4cpp.rootCategory=DEBUG\n", false},
      {"host=x\n" + std::string(255, '#') + "\nlog4cpp.rootCategory=DEBUG\n", true},
      {"host=x\rlog4cpp.rootCategory=DEBUG\rsimPin=1\r", true},
      {std::string("log4cpp.rootCategory=DEBUG") + '\0' + ", x\n", true},
  };
  for (const auto& r : rows) {
    { std::ofstream(path, std::ios::binary) << r.text; }
    cKlog::init(path.c_str());
    EXPECT_EQ(k.isEnabled(cKlog::DEBUG), r.debug) << r.text.substr(0, 40);
  }
  cKlog::init("/nonexistent/pelvadriver.conf");
}

}  // namespace
