#include "cKlog.h"

#include <log4cpp/Category.hh>
#include <log4cpp/FileAppender.hh>
#include <log4cpp/LoggingEvent.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

 private:
  struct Kind {
    log4cpp::Category* cat;
    int priority;
    std::string fmt;
    std::string last;  // the newest line held back
    Clock::time_point start;
    size_t written;  // written in this window
    size_t more;     // held back in this window
  };
  // Lines of one kind written in each window before the rest are counted:
  // ten a second, enough to follow a few ports switching.
  static constexpr size_t kKindPerWindow = 20;

 public:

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
  // of the same message (or kind) first, when its window has passed.
  bool admit(log4cpp::Category& cat, int priority, const char* fmt, const std::string& text) {
    // A kind past its share is counted as a kind only: its texts, each of
    // which may repeat, then add no summary line of their own.
    Kind* kind = kindOf(cat, priority, fmt);
    if (kind != nullptr && kind->written >= kKindPerWindow) {
      kind->last = text;
      if (++kind->more == 1) mCv.notify_all();
      return false;
    }
    if (!admitText(cat, priority, text)) return false;
    if (kind != nullptr) ++kind->written;
    return true;
  }

 private:
  bool admitText(log4cpp::Category& cat, int priority, const std::string& text) {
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

  // Lines of one kind (category, priority and format: the same line for
  // another port or label) beyond kKindPerWindow written in a window are
  // counted, and one line stands for them once it has passed.  The kind's
  // entry, its window begun anew once the last one passed; null when none
  // is kept.
  Kind* kindOf(log4cpp::Category& cat, int priority, const char* fmt) {
    if (mWindow.count() == 0 || priority >= log4cpp::Priority::DEBUG || fmt == nullptr) return nullptr;
    const Clock::time_point now = Clock::now();
    std::string key = cat.getName();
    key += '\x1f';
    key += std::to_string(priority);
    key += '\x1f';
    key += fmt;
    auto it = mKinds.find(key);
    if (it == mKinds.end()) {
      if (mKinds.size() >= kMaxTracked) sweep(now);
      if (mKinds.size() >= kMaxTracked) return nullptr;
      it = mKinds.emplace(std::move(key), Kind{&cat, priority, fmt, {}, now, 0, 0}).first;
    }
    Kind& k = it->second;
    if (now - k.start >= mWindow) {
      kindSummary(k);
      k.start = now;
      k.written = 0;
      k.more = 0;
    }
    return &k;
  }


  // "Setting …: 9,950 more in 2 s, last Siren12 CLEAR": the format's text
  // before its first field, the count, and the fields of the newest line
  // (that line whole when the format cannot be matched against it).
  void kindSummary(const Kind& k) {
    if (k.more == 0) return;
    std::vector<std::string> literals(1);
    for (size_t i = 0; i < k.fmt.size(); ++i) {
      if (k.fmt[i] != '%') {
        literals.back() += k.fmt[i];
        continue;
      }
      if (i + 1 < k.fmt.size() && k.fmt[i + 1] == '%') {
        literals.back() += '%';
        ++i;
        continue;
      }
      // Flags, width, precision, length, then the conversion.
      while (i + 1 < k.fmt.size() && std::strchr("diouxXeEfFgGaAcspn", k.fmt[i + 1]) == nullptr) ++i;
      ++i;
      literals.emplace_back();
    }
    std::string fields;
    bool matched = literals.size() > 1 && k.last.compare(0, literals[0].size(), literals[0]) == 0;
    size_t at = literals[0].size();
    for (size_t l = 1; matched && l < literals.size(); ++l) {
      const bool lastOne = l + 1 == literals.size();
      size_t end = std::string::npos;
      if (!lastOne) {
        end = k.last.find(literals[l], at);
      } else if (k.last.size() >= at + literals[l].size() &&
                 k.last.compare(k.last.size() - literals[l].size(), std::string::npos, literals[l]) == 0) {
        end = k.last.size() - literals[l].size();
      }
      if (literals[l].empty() && l + 1 < literals.size()) end = at;  // two fields side by side: the first takes none
      if (end == std::string::npos || end < at) {
        matched = false;
        break;
      }
      if (!fields.empty()) fields += ' ';
      fields += k.last.substr(at, end - at);
      at = end + literals[l].size();
    }
    std::string head = literals[0];
    while (!head.empty() && std::strchr(" :,;=\"'(", head.back()) != nullptr) head.pop_back();
    std::string count = std::to_string(k.more);
    for (int i = static_cast<int>(count.size()) - 3; i > 0; i -= 3) count.insert(static_cast<size_t>(i), ",");
    const long long ms = static_cast<long long>(mWindow.count());
    const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    k.cat->log(k.priority, (head.empty() ? std::string() : head + " ") + "\u2026: " + count + " more in " + span +
                               ", last " + (matched ? fields : k.last));
  }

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
    for (auto it = mKinds.begin(); it != mKinds.end();) {
      if (now - it->second.start >= mWindow) {
        kindSummary(it->second);
        it = mKinds.erase(it);
      } else {
        ++it;
      }
    }
  }

  void flushAll() {
    for (auto& e : mEntries) summary(e.second);
    mEntries.clear();
    for (auto& k : mKinds) kindSummary(k.second);
    mKinds.clear();
  }

 public:
  void flushMain();

 private:

  std::chrono::milliseconds mWindow{0};
  std::unordered_map<std::string, Entry> mEntries;
  std::unordered_map<std::string, Kind> mKinds;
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

// The file and descriptor of a file appender, which log4cpp keeps to
// itself: a member pointer of a derived class reads them from any one.
struct FileAppenderView : log4cpp::FileAppender {
  static const std::string& fileName(const log4cpp::FileAppender& a) { return a.*(&FileAppenderView::_fileName); }
  static int fd(const log4cpp::FileAppender& a) { return a.*(&FileAppenderView::_fd); }
};

// A file appender whose file could not be opened writes nothing, and says
// nothing: its categories write to standard error as well (the journal
// under systemd), and one error line there names the file and the reason.
void fallBackFromUnopenedFiles() {
  std::vector<log4cpp::Category*>* cats = log4cpp::Category::getCurrentCategories();
  if (cats == nullptr) return;
  std::unordered_set<log4cpp::Category*> needing;
  std::vector<log4cpp::FileAppender*> unopened;
  for (log4cpp::Category* cat : *cats) {
    for (log4cpp::Appender* a : cat->getAllAppenders()) {
      auto* file = dynamic_cast<log4cpp::FileAppender*>(a);
      if (file == nullptr || FileAppenderView::fd(*file) >= 0) continue;
      needing.insert(cat);
      if (std::find(unopened.begin(), unopened.end(), file) == unopened.end()) unopened.push_back(file);
    }
  }
  delete cats;
  if (unopened.empty()) return;
  // One appender for every category, made once, owned by none: a category
  // whose lines reach an ancestor that has it already does not get it again.
  static log4cpp::OstreamAppender* fallback = [] {
    auto* a = new log4cpp::OstreamAppender("stderr-fallback", &std::cerr);
    auto* layout = new log4cpp::PatternLayout();
    layout->setConversionPattern(kDefaultPattern);
    a->setLayout(layout);
    return a;
  }();
  for (log4cpp::Category* cat : needing) {
    bool inherited = false;
    for (log4cpp::Category* p = cat; !inherited && p->getAdditivity() && (p = p->getParent()) != nullptr;)
      inherited = needing.count(p) != 0;
    // (getAppender(name) looks the name up among all appenders, not the
    // category's own.)
    if (!inherited && cat->getAllAppenders().count(fallback) == 0) cat->addAppender(*fallback);
  }
  // Said once per file, though the log is set up again (at start and by
  // the manager).
  static std::unordered_set<std::string> said;
  for (log4cpp::FileAppender* file : unopened) {
    const std::string& name = FileAppenderView::fileName(*file);
    if (!said.insert(name).second) continue;
    int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    const int why = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    // Straight to standard error: the categories that would carry it may
    // write to other, working files only.
    const std::string text = "The log file " + name + " cannot be opened (" +
                             (why != 0 ? std::strerror(why) : "no reason given") +
                             "): logging to standard error instead";
    fallback->doAppend(log4cpp::LoggingEvent("cKlog", text, "", log4cpp::Priority::ERROR));
  }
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
    for (const auto& k : mKinds) {
      if (k.second.more == 0) continue;
      pending = true;
      if (k.second.start + mWindow < next) next = k.second.start + mWindow;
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
  // A console appender writes to standard output, which a pipe or the
  // journal would hold back a block at a time (and lose when the process is
  // killed): every line goes out as it is written.  Standard error is
  // unbuffered already.
  static const bool lineBuffered = [] {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::cout.setf(std::ios::unitbuf);
    return true;
  }();
  (void)lineBuffered;
  std::string props = path != nullptr ? log4cppLines(path) : std::string();
  if (props.empty() || !applyProperties(props)) applyDefault();
  fallBackFromUnopenedFiles();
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
    if (repeatFilter().admit(*mCategory, priority, fmt, text)) mCategory->log(priority, text);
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
