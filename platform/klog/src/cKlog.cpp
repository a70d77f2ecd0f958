#include "cKlog.h"

#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

// log4cpp's appenders are not all safe to call from several threads at once;
// one lock around every write keeps lines whole.
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

constexpr const char* kDefaultPattern = "%d{%Y-%m-%d %H:%M:%S.%l} %p %c: %m%n";

void applyDefault() {
  log4cpp::Category& root = log4cpp::Category::getRoot();
  root.removeAllAppenders();
  auto* appender = new log4cpp::OstreamAppender("stderr", &std::cerr);
  auto* layout = new log4cpp::PatternLayout();
  layout->setConversionPattern(kDefaultPattern);
  appender->setLayout(layout);
  root.addAppender(appender);
  root.setPriority(log4cpp::Priority::INFO);
}

// Longest line of the configuration file, as the daemon's configuration
// reader takes it: a longer line ends the file for both, so no key that the
// daemon ignores can still steer the log.
constexpr size_t kMaxConfigLine = 255;

// Picks the log4cpp property lines out of a file that also holds the daemon's
// own keys, cutting lines as the configuration reader does: at a newline, at
// a carriage return that no newline follows, the text of a line ending at a
// NUL byte, and the reading ending at a line too long.  Only a regular file
// is read, and its open never waits (a FIFO would wait for a writer).
// Returns an empty string when there are none.
std::string log4cppLines(const char* path) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::string();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::string();
  }
  std::FILE* f = ::fdopen(fd, "r");
  if (f == nullptr) {
    ::close(fd);
    return std::string();
  }
  std::string out;
  std::string line;
  for (;;) {
    line.clear();
    int c = std::getc(f);
    if (c == EOF) break;
    bool tooLong = false;
    while (c != EOF && c != '\n') {
      if (c == '\r') {
        int next = std::getc(f);
        if (next != '\n') {
          if (next != EOF) std::ungetc(next, f);
          break;
        }
        std::ungetc(next, f);
      }
      if (line.size() == kMaxConfigLine) {
        tooLong = true;
        break;
      }
      line.push_back(static_cast<char>(c));
      c = std::getc(f);
    }
    if (tooLong) break;
    line.resize(std::strlen(line.c_str()));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    if (line.compare(start, 8, "log4cpp.") == 0) {
      out += line.substr(start);
      out += '\n';
    }
  }
  std::fclose(f);
  return out;
}

bool applyProperties(const std::string& props) {
  char tmpl[] = "/tmp/pelvad-log4cpp-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return false;
  bool ok = write(fd, props.data(), props.size()) == static_cast<ssize_t>(props.size());
  close(fd);
  if (ok) {
    try {
      log4cpp::Category::getRoot().removeAllAppenders();
      log4cpp::PropertyConfigurator::configure(tmpl);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "log configuration refused: %s\n", e.what());
      ok = false;
    }
  }
  unlink(tmpl);
  return ok;
}

}  // namespace

cKlog::cKlog(const char* category)
    : mCategory(&log4cpp::Category::getInstance(category != nullptr ? category : "")) {}

cKlog::~cKlog() = default;

void cKlog::init(const char* path) {
  std::lock_guard<std::mutex> lock(logMutex());
  std::string props = path != nullptr ? log4cppLines(path) : std::string();
  if (props.empty() || !applyProperties(props)) applyDefault();
}

void cKlog::setRootPriority(int priority) {
  std::lock_guard<std::mutex> lock(logMutex());
  log4cpp::Category::getRoot().setPriority(priority);
}

bool cKlog::isEnabled(int priority) const { return mCategory->isPriorityEnabled(priority); }

const char* cKlog::getCategoryName() const { return mCategory->getName().c_str(); }

void cKlog::vlog(int priority, const char* fmt, va_list ap) {
  if (!mCategory->isPriorityEnabled(priority)) return;
  char buf[kMaxMessage];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return;
  size_t len = std::strlen(buf);
  // Many messages carry their own line end; the layout adds one already.
  while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) buf[--len] = '\0';
  std::lock_guard<std::mutex> lock(logMutex());
  mCategory->log(priority, std::string(buf, len));
}

void cKlog::log(int priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(priority, fmt, ap);
  va_end(ap);
}

#define PELVAD_KLOG_LEVEL(name, prio)  \
  void cKlog::name(const char* fmt, ...) { \
    va_list ap;                            \
    va_start(ap, fmt);                     \
    vlog(prio, fmt, ap);                   \
    va_end(ap);                            \
  }

PELVAD_KLOG_LEVEL(debug, DEBUG)
PELVAD_KLOG_LEVEL(info, INFO)
PELVAD_KLOG_LEVEL(warn, WARN)
PELVAD_KLOG_LEVEL(error, ERROR)
#undef PELVAD_KLOG_LEVEL
