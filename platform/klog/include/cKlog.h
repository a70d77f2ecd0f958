// Named logger on top of log4cpp.
//
// Every logging class derives from cKlog with its own class name as the
// category text.  The printf-style calls format into a bounded buffer, so an
// over-long message is cut, never overflowed.  All calls may be made from
// several threads at once.
//
// With a repeat window set (the daemon sets one), messages of level INFO
// and above that repeat one written less than the window ago (same
// category, priority and text) are written the first five times in the
// window and counted after that; once the window has passed, one line
// "TEXT (repeated N more times in S s)" stands for the ones counted, written
// by a flusher thread that sleeps while nothing is counted.  So a flood of
// events writes a few lines a second, whatever its rate, the texts the
// daemon logs stay as they are, and a line that only comes now and then is
// never held back.  Debug lines are always written as they come.
#pragma once

#include <cstdarg>

namespace log4cpp {
class Category;
}

class cKlog {
 public:
  // log4cpp's priority scale.
  enum KlogPiority {
    EMERG = 0,
    FATAL = 0,
    ALERT = 100,
    CRIT = 200,
    ERROR = 300,
    WARN = 400,
    NOTICE = 500,
    INFO = 600,
    DEBUG = 700,
    NOTSET = 800
  };

  // Longest message text handed to log4cpp; longer texts are cut.
  static constexpr int kMaxMessage = 1024;

  explicit cKlog(const char* category);
  virtual ~cKlog();

  cKlog(const cKlog&) = delete;
  cKlog& operator=(const cKlog&) = delete;

  // Sets up log4cpp from `path`.  Lines of the file whose key starts with
  // "log4cpp." are handed to log4cpp's property configurator (appenders,
  // layouts, levels); every other line is left alone.  A file without such
  // keys, or one that cannot be read, gives the default: one appender on
  // standard error with time, priority and category, root level INFO.
  // Calling it again re-applies the same rule.
  static void init(const char* path);

  // Writes the repeat counts still open, then releases every appender, for
  // a process that ends normally; nothing may log afterwards.
  static void shutdown();

  // Root priority; mainly for tests and tools.
  static void setRootPriority(int priority);

  // The repeat window (see above) in milliseconds; 0, the default, writes
  // every message.  Any thread.
  static constexpr int kRepeatWindowMs = 2000;
  static void setRepeatWindow(int ms);

  void debug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void info(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void warn(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void log(int priority, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void vlog(int priority, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));

  // True when a message of this priority would be written.
  bool isEnabled(int priority) const;


 private:
  log4cpp::Category* mCategory;
};
