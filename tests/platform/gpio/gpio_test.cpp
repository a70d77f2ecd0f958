#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "TempDir.h"
#include "woxio.h"

namespace {

// The real seam writes the status record byte for byte as the driver reads
// it; a regular file stands in for the device.
TEST(SystemDevice, WritesTheStatusRecordAsIs) {
  TempDir dir;
  std::string path = dir.write("dev", "");
  woxio::Device& dev = woxio::systemDevice();
  int fd = dev.open(path.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  wox_io_pin_status s{0x0102, 1};
  EXPECT_EQ(dev.write(fd, &s, sizeof s), 4);
  // A regular file is no driver: the requests fail instead of doing harm.
  EXPECT_LT(dev.ioctl(fd, woxio::kGetPinCount, nullptr), 0);
  dev.pause(0);
  EXPECT_EQ(dev.close(fd), 0);

  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 4u);
  uint16_t id, level;
  std::memcpy(&id, bytes.data(), 2);
  std::memcpy(&level, bytes.data() + 2, 2);
  EXPECT_EQ(id, 0x0102);
  EXPECT_EQ(level, 1);
}

TEST(SystemDevice, MissingDeviceFailsToOpen) {
  TempDir dir;
  errno = 0;
  EXPECT_LT(woxio::systemDevice().open(dir.file("woxio0").c_str(), O_RDWR | O_NONBLOCK), 0);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
