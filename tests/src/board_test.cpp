/*
 * Runs the modem's power pulse and the board check of GSMIOmanager without hardware. A fake GPIO
 * device answers the pin requests from a table and writes down pin writes and pauses in one list,
 * so their order and timing can be compared without waiting. The power tests fill that table, call
 * toggle_GSM_power() on the fake and then look at its records and the captured log. The board
 * check needs no device: an environment variable names the file that isAMatch() reads.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "GSMIOmanager.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "cKlog.h"
#include "woxio.h"

namespace {

// A GPIO driver with a pin table, recording what it is asked.
class FakeWoxIo : public woxio::Device {
 public:
  struct Pin {
    uint16_t id;
    const char* name;
    uint8_t level;
  };
  std::vector<Pin> pins;
  bool present = true;
  // Does not stop the table from being filled: with 0 a pin named GSM_PWR is still in the buffer,
  // so a caller must go by the result and not by the contents.
  int tableResult = 1;  // what the pin-table request yields

  std::string openedPath;
  int openFlags = 0;
  std::vector<unsigned long> requests;
  std::vector<std::string> actions;  // "write PIN LEVEL", "pause MICROS"
  // Counts successful opens only, so equal counts also mean that a failed open is not followed by
  // a close.
  int opens = 0, closes = 0;

  int open(const char* path, int flags) override {
    openedPath = path;
    openFlags = flags;
    if (!present) {
      errno = ENOENT;
      return -1;
    }
    ++opens;
    return 42;
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    EXPECT_EQ(fd, 42);
    requests.push_back(request);
    if (request == woxio::kGetPinCount) return static_cast<int>(pins.size());
    if (request == woxio::kGetPinTable) {
      auto* table = static_cast<wox_io_pin_cfg*>(arg);
      // Writes one entry for each pin without knowing the buffer's size, so the caller must have
      // made room for the number the count request gave.
      for (size_t i = 0; i < pins.size(); ++i) {
        table[i].pin_id = pins[i].id;
        table[i].pin_in_out = 1;
        table[i].def_level = pins[i].level;
        std::memset(table[i].pin_desc, 0, sizeof table[i].pin_desc);
        // Like a fixed-width field, a name that fills pin_desc gets no terminator: of 22 letters
        // the first 16 are copied and nothing marks the end.
        std::memcpy(table[i].pin_desc, pins[i].name, std::min(std::strlen(pins[i].name), sizeof table[i].pin_desc));
      }
      return tableResult;
    }
    errno = EINVAL;
    return -1;
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    EXPECT_EQ(fd, 42);
    EXPECT_EQ(size, sizeof(wox_io_pin_status));
    wox_io_pin_status s;
    std::memcpy(&s, data, sizeof s);
    actions.push_back("write " + std::to_string(s.pin_id) + " " + std::to_string(s.pin_level));
    return static_cast<ssize_t>(size);
  }
  int close(int fd) override {
    EXPECT_EQ(fd, 42);
    ++closes;
    return 0;
  }
  // Returns at once; the 1.5 s of a pulse exist only as an entry between the two writes.
  void pause(unsigned long micros) override { actions.push_back("pause " + std::to_string(micros)); }
};

struct PowerCase {
  const char* name;
  std::vector<FakeWoxIo::Pin> pins;
  bool present;
  int tableResult;
  std::vector<std::string> actions;  // empty: no pulse
  const char* logLine;
};

class GsmPower : public ::testing::TestWithParam<PowerCase> {};

TEST_P(GsmPower, PulsesThePowerPinOrNothing) {
  const PowerCase& c = GetParam();
  FakeWoxIo dev;
  dev.pins = c.pins;
  dev.present = c.present;
  dev.tableResult = c.tableResult;
  LogCapture log;
  cKlog logger("gsm_handler_tread");
  GSMIOmanager::toggle_GSM_power(&logger, dev);

  EXPECT_EQ(dev.openedPath, "/dev/woxio0");
  EXPECT_EQ(dev.openFlags, O_RDWR | O_NONBLOCK);
  EXPECT_EQ(dev.actions, c.actions);
  EXPECT_EQ(dev.closes, dev.opens);
  EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
  // Even an empty pin table must be asked for its count; without a device no request is expected.
  // The number is written out, so a changed request constant fails here.
  if (c.present) {
    ASSERT_FALSE(dev.requests.empty());
    EXPECT_EQ(dev.requests[0], 0x6701u);
  }
}

const std::vector<std::string> kPulse7 = {"write 7 1", "pause 1500000", "write 7 0"};

// ListedThird starts at level 1 and still gets the full 1-then-0 pulse, so the listed level is
// logged but does not alter the pulse. The name must match whole and in case: GSM_PWR_EXTENDED
// fills all 16 bytes and begins with GSM_PWR, yet gives no pulse.
INSTANTIATE_TEST_SUITE_P(
    Toggle, GsmPower,
    ::testing::Values(
        PowerCase{"ListedThird", {{3, "LED1", 0}, {5, "RELAY", 0}, {7, "GSM_PWR", 1}}, true, 1, kPulse7,
                  "Found GSM pin 7 level is:1"},
        PowerCase{"LastOfTwoWins", {{4, "GSM_PWR", 0}, {5, "X", 0}, {9, "GSM_PWR", 0}}, true, 1,
                  {"write 9 1", "pause 1500000", "write 9 0"}, "Found GSM pin 9 level is:0"},
        PowerCase{"NoneNamedSo", {{1, "GSM_PWR2", 0}, {2, "gsm_pwr", 0}, {3, "GSM_PWR_EXTENDED", 0}}, true, 1, {},
                  "no GSM power pulse"},
        PowerCase{"TableUnreadable", {{7, "GSM_PWR", 0}}, true, 0, {}, "no GSM power pulse"},
        PowerCase{"NoPins", {}, true, 1, {}, "no GSM power pulse"},
        PowerCase{"NoDevice", {}, false, 1, {}, "Cannot open /dev/woxio0"}),
    [](const ::testing::TestParamInfo<PowerCase>& i) { return std::string(i.param.name); });

TEST(GsmPower, LogsEachPinWithItsIndex) {
  FakeWoxIo dev;
  // Built, then moved in: assigning the list to the empty vector makes GCC 12
  // at -O3 warn of a memmove to its null storage, on a path where no element
  // is copied (-Wnonnull, a false positive).
  dev.pins = std::vector<FakeWoxIo::Pin>{{3, "LED1", 0}, {5, "RELAY", 0}, {7, "GSM_PWR", 1}};
  LogCapture log;
  cKlog logger("gsm_handler_tread");
  GSMIOmanager::toggle_GSM_power(&logger, dev);
  EXPECT_TRUE(log.contains("Looking for GSM pin \"GSM_PWR\""));
  EXPECT_TRUE(log.contains("PIN DESC: LED1, ID:0"));
  EXPECT_TRUE(log.contains("PIN DESC: RELAY, ID:1"));
  EXPECT_TRUE(log.contains("PIN DESC: GSM_PWR, ID:2"));
  // Exactly two requests, the count before the table.
  EXPECT_EQ(dev.requests, (std::vector<unsigned long>{0x6701u, 0x80046702u}));
}

TEST(GsmPower, SixteenCharacterNameIsReadSafely) {
  FakeWoxIo dev;
  dev.pins = {{1, "ABCDEFGHIJKLMNOPQRSTUV", 0}};  // fills all 16 bytes, no terminator
  LogCapture log;
  // Without a logger the pin lines must still reach the captured log.
  GSMIOmanager::toggle_GSM_power(nullptr, dev);
  EXPECT_TRUE(log.contains("PIN DESC: ABCDEFGHIJKLMNOP, ID:0"));
  EXPECT_TRUE(dev.actions.empty());
}

TEST(BoardCheck, OnlyHardwareNumberOneCarriesTheModem) {
  struct Row {
    const char* content;  // NULL: no file
    bool gsm;
  };
  const Row rows[] = {{"1\n", true}, {"1", true}, {"0\n", false}, {"2\n", false},
                      {"abc\n", false}, {"", false}, {nullptr, false}};
  for (const Row& r : rows) {
    TempDir dir;
    std::string path = r.content != nullptr ? dir.write("hardware", r.content) : dir.file("missing");
    // Each row names a new file, so isAMatch() has to read the variable at every call; a
    // remembered path or result would fail the later rows.
    setenv("NAX_HARDWARE_FILE", path.c_str(), 1);
    cKlog logger("WoxIdentifier");
    EXPECT_EQ(GSMIOmanager::isAMatch(&logger), r.gsm) << (r.content != nullptr ? r.content : "(none)");
  }
  // The last row's directory is gone by now, and the variable would otherwise stay set for later
  // tests in this process.
  unsetenv("NAX_HARDWARE_FILE");
}

}  // namespace
