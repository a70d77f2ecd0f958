// Captures log lines of a test in memory.
//
//   LogCapture log;            // attaches to the root category at DEBUG
//   ... code under test ...
//   EXPECT_TRUE(log.contains("Port Siren Already Good"));
//   ASSERT_TRUE(log.waitFor("Serial line lost", 1, 5s));  // from another thread
//
// Lines are kept as "CATEGORY PRIORITY message".
#pragma once

#include <log4cpp/Appender.hh>
#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/LoggingEvent.hh>
#include <log4cpp/Priority.hh>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Process.h"

class LogCapture {
 public:
  explicit LogCapture(int priority = log4cpp::Priority::DEBUG) : mAppender(new Sink(this)) {
    log4cpp::Category& root = log4cpp::Category::getRoot();
    mOldPriority = root.getPriority();
    root.setPriority(priority);
    root.addAppender(mAppender);  // the category owns it
  }
  ~LogCapture() {
    log4cpp::Category& root = log4cpp::Category::getRoot();
    root.removeAppender(mAppender);
    root.setPriority(mOldPriority);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> l(mMutex);
    return mLines;
  }
  // Messages only, without category and priority.
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> l(mMutex);
    return mMessages;
  }
  bool contains(const std::string& text) const { return count(text) > 0; }
  size_t count(const std::string& text) const {
    std::lock_guard<std::mutex> l(mMutex);
    return std::count_if(mMessages.begin(), mMessages.end(),
                         [&](const std::string& m) { return m.find(text) != std::string::npos; });
  }
  // Waits until `n` messages hold `text`; `timeout` is stretched by
  // timeFactor() as every wait of the tests is.
  bool waitFor(const std::string& text, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(mMutex);
    return mAppended.wait_for(l, testsupport::scaled(timeout), [&] {
      return static_cast<size_t>(std::count_if(mMessages.begin(), mMessages.end(), [&](const std::string& m) {
               return m.find(text) != std::string::npos;
             })) >= n;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> l(mMutex);
    mLines.clear();
    mMessages.clear();
  }

 private:
  class Sink : public log4cpp::AppenderSkeleton {
   public:
    explicit Sink(LogCapture* owner) : AppenderSkeleton("capture"), mOwner(owner) {}
    void close() override {}
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout* layout) override { delete layout; }

   protected:
    void _append(const log4cpp::LoggingEvent& e) override {
      std::lock_guard<std::mutex> l(mOwner->mMutex);
      mOwner->mLines.push_back(e.categoryName + " " + log4cpp::Priority::getPriorityName(e.priority) + " " +
                               e.message);
      mOwner->mMessages.push_back(e.message);
      mOwner->mAppended.notify_all();
    }

   private:
    LogCapture* mOwner;
  };

  mutable std::mutex mMutex;
  mutable std::condition_variable mAppended;
  std::vector<std::string> mLines;
  std::vector<std::string> mMessages;
  log4cpp::Appender* mAppender;
  int mOldPriority;
};
