// Helpers shared by the fuzz targets: a file in memory that the readers open
// by path, quiet standard output, and a log that formats every line (so
// that outside text reaches the formatting code) but writes nothing.
//
// Set PELVAD_FUZZ_LOG=1 to keep the log on standard error, for instance when
// replaying one crashing input.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cKlog.h"

namespace fuzzsupport {

// Stops the process at once, so that libFuzzer reports the input; for
// properties the target checks itself.
#define FUZZ_CHECK(cond)                                                           \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

// For the targets' own loops and checks: no coverage feedback (it would
// only guide the fuzzer through the harness) and no comparison tracing,
// which costs far more there than in the code under test.
#define FUZZ_HARNESS __attribute__((no_sanitize("coverage")))

// An anonymous file in memory, reachable as /proc/self/fd/N: the readers
// under test open it by name as they would any file, without touching disk.
class MemFile {
 public:
  MemFile() {
    mFd = ::memfd_create("pelvad-fuzz", MFD_CLOEXEC);
    FUZZ_CHECK(mFd >= 0);
    mPath = "/proc/self/fd/" + std::to_string(mFd);
  }
  ~MemFile() { ::close(mFd); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Replaces the whole content.
  void set(const uint8_t* data, size_t size) {
    FUZZ_CHECK(::ftruncate(mFd, 0) == 0);
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(mFd, data + done, size - done, static_cast<off_t>(done));
      FUZZ_CHECK(n > 0);
      done += static_cast<size_t>(n);
    }
  }
  void set(const std::string& text) { set(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

  const char* path() const { return mPath.c_str(); }

 private:
  int mFd = -1;
  std::string mPath;
};

// Takes every event and drops it.
class DiscardAppender : public log4cpp::AppenderSkeleton {
 public:
  DiscardAppender() : log4cpp::AppenderSkeleton("discard") {}
  bool reopen() override { return true; }
  void close() override {}
  bool requiresLayout() const override { return false; }
  void setLayout(log4cpp::Layout*) override {}

 protected:
  void _append(const log4cpp::LoggingEvent&) override {}
};

// Standard output to /dev/null (several units print there), and the log at
// debug level into the discarding appender, unless PELVAD_FUZZ_LOG is set.
inline void quietProcess() {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    std::fflush(stdout);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  const char* keep = std::getenv("PELVAD_FUZZ_LOG");
  log4cpp::Category& root = log4cpp::Category::getRoot();
  if (keep == nullptr || keep[0] == '\0' || keep[0] == '0') {
    root.removeAllAppenders();
    root.addAppender(new DiscardAppender());
  } else {
    cKlog::init(nullptr);  // the default: standard error
  }
  root.setPriority(log4cpp::Priority::DEBUG);
}

}  // namespace fuzzsupport
