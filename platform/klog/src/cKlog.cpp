#include "cKlog.h"

#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>

namespace {

// log4cpp's appenders are not all safe to call from several threads at once;
// one lock around every write keeps lines whole.
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

constexpr const char* kDefaultPattern = "%d{%Y-%m-%d %H:%M:%S.%l} %p %c: %m%n";

void repeatFilterAtExit();

// Counts repeated messages (see the header).  Guarded by logMutex().
class RepeatFilter {
 public:
  using Clock = std::chrono::steady_clock;

  void setWindow(std::chrono::milliseconds w) {
    mWindow = w;
    if (w.count() > 0 && !mFlusher.joinable()) {
      mFlusher = std::thread([this] { flushMain(); });
      // At the end of the process, before the log's categories go: what is
      // counted is written, and the flusher ends.
      std::atexit([] { repeatFilterAtExit(); });
    }
    if (w.count() == 0) flushAll();
    mCv.notify_all();
  }

  // Writes what is counted and ends the flusher.  Caller does not hold
  // logMutex().
  void stop() {
    {
      std::lock_guard<std::mutex> lock(logMutex());
      flushAll();
      mWindow = std::chrono::milliseconds(0);
      mStopping = true;
    }
    mCv.notify_all();
    if (mFlusher.joinable()) mFlusher.join();
  }

  // True when the message is to be written now.  Writes a pending summary
  // of the same message first, when its window has passed.
  bool admit(log4cpp::Category& cat, int priority, const std::string& text) {
    // Debug lines are written as they come: whoever turns them on is
    // following the daemon step by step, and a summary would come out of
    // order with the lines after it.
    if (mWindow.count() == 0 || priority >= log4cpp::Priority::DEBUG) return true;
    const Clock::time_point now = Clock::now();
    std::string key = cat.getName();
    key += '\x1f';
    key += std::to_string(priority);
    key += '\x1f';
    key += text;
    auto it = mEntries.find(key);
    if (it != mEntries.end()) {
      Entry& e = it->second;
      if (now - e.start < mWindow) {
        // The first few stand as they are: a line that comes twice in a
        // while is no flood, and its order among the others is kept.
        if (e.written < kWrittenPerWindow) {
          ++e.written;
          return true;
        }
        if (++e.repeats == 1) mCv.notify_all();
        return false;
      }
      summary(e);
      e.start = now;
      e.repeats = 0;
      e.written = 1;
      return true;
    }
    if (mEntries.size() >= kMaxTracked) sweep(now);
    // A flood of ever new texts is written as it comes rather than tracked
    // without bound.
    if (mEntries.size() < kMaxTracked) mEntries.emplace(std::move(key), Entry{&cat, priority, text, now, 0, 1});
    return true;
  }

 private:
  struct Entry {
    log4cpp::Category* cat;
    int priority;
    std::string text;
    Clock::time_point start;
    size_t repeats;  // held back in this window
    size_t written;  // written in this window
  };
  // Written in each window before the rest are counted.
  static constexpr size_t kWrittenPerWindow = 5;
  // Distinct messages followed at once; more than enough for a flood of
  // the same few lines.
  static constexpr size_t kMaxTracked = 1024;

  void summary(const Entry& e) {
    if (e.repeats == 0) return;
    char tail[96];
    const long long ms = static_cast<long long>(mWindow.count());
    if (ms % 1000 == 0)
      std::snprintf(tail, sizeof tail, " (repeated %zu more time%s in %lld s)", e.repeats, e.repeats == 1 ? "" : "s",
                    ms / 1000);
    else
      std::snprintf(tail, sizeof tail, " (repeated %zu more time%s in %lld ms)", e.repeats, e.repeats == 1 ? "" : "s",
                    ms);
    e.cat->log(e.priority, e.text + tail);
  }

  // Summaries of the windows that have passed; their entries go.
  void sweep(Clock::time_point now) {
    for (auto it = mEntries.begin(); it != mEntries.end();) {
      if (now - it->second.start >= mWindow) {
        summary(it->second);
        it = mEntries.erase(it);
      } else {
        ++it;
      }
    }
  }

  void flushAll() {
    for (auto& e : mEntries) summary(e.second);
    mEntries.clear();
  }

  void flushMain();

  std::chrono::milliseconds mWindow{0};
  std::unordered_map<std::string, Entry> mEntries;
  std::condition_variable mCv;
  bool mStopping = false;
  std::thread mFlusher;
};

RepeatFilter& repeatFilter() {
  // Never destroyed: loggers may log during the end of the process.
  static RepeatFilter* f = new RepeatFilter();
  return *f;
}

void repeatFilterAtExit() { repeatFilter().stop(); }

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

void RepeatFilter::flushMain() {
  std::unique_lock<std::mutex> lock(logMutex());
  while (!mStopping) {
    sweep(Clock::now());
    bool pending = false;
    Clock::time_point next = Clock::time_point::max();
    for (const auto& e : mEntries) {
      if (e.second.repeats == 0) continue;
      pending = true;
      if (e.second.start + mWindow < next) next = e.second.start + mWindow;
    }
    if (pending)
      mCv.wait_until(lock, next);
    else
      mCv.wait(lock);
  }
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

void cKlog::setRepeatWindow(int ms) {
  std::lock_guard<std::mutex> lock(logMutex());
  repeatFilter().setWindow(std::chrono::milliseconds(ms > 0 ? ms : 0));
}

void cKlog::shutdown() {
  // The repeat counts still open are written while the appenders are there.
  repeatFilter().stop();
  log4cpp::Category::shutdown();
}

void cKlog::setRootPriority(int priority) {
  std::lock_guard<std::mutex> lock(logMutex());
  log4cpp::Category::getRoot().setPriority(priority);
}

bool cKlog::isEnabled(int priority) const { return mCategory->isPriorityEnabled(priority); }


void cKlog::vlog(int priority, const char* fmt, va_list ap) {
  if (!mCategory->isPriorityEnabled(priority)) return;
  char buf[kMaxMessage];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return;
  size_t len = std::strlen(buf);
  // Many messages carry their own line end; the layout adds one already.
  while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) buf[--len] = '\0';
  // A line that finds no memory to be written is lost, and counted: a log
  // call never ends the thread that makes it.
  static std::atomic<unsigned long> lost{0};
  try {
    std::string text(buf, len);
    std::lock_guard<std::mutex> lock(logMutex());
    if (repeatFilter().admit(*mCategory, priority, text)) mCategory->log(priority, text);
    if (lost.load() > 0) {
      char note[96];
      std::snprintf(note, sizeof note, "%lu log lines were lost: no memory to write them", lost.exchange(0));
      mCategory->log(log4cpp::Priority::ERROR, note);
    }
  } catch (const std::bad_alloc&) {
    ++lost;
  }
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
