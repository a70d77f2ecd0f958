// Test helpers of the modem driver: a scripted modem on the master side of
// a real pseudo-terminal, and a listener that records modem events.
#pragma once

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "EventNotifier.h"
#include "ModemEvent.h"

namespace modemtest {

class PtyPeer {
 public:
  PtyPeer() { open(); }
  ~PtyPeer() { close(); }
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  const std::string& device() const { return mDevice; }

  // Hangs up, as a modem that is unplugged, and opens a new device.
  void close() {
    if (mMaster >= 0) ::close(mMaster);
    if (mSlave >= 0) ::close(mSlave);
    mMaster = mSlave = -1;
    mPending.clear();
  }
  void open() {
    char name[128] = {};
    if (openpty(&mMaster, &mSlave, name, nullptr, nullptr) == 0) mDevice = name;
  }

  void write(const std::string& bytes) { (void)!::write(mMaster, bytes.data(), bytes.size()); }

  // The next command the driver sent, up to and including its terminator
  // (CR, or Ctrl-Z for a message text; the LF of a CR LF is skipped); ""
  // when none came within `timeout`.
  std::string readCommand(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (!mPending.empty() && mPending[0] == '\n') mPending.erase(0, 1);
      size_t end = mPending.find_first_of("\r\x1a");
      if (end != std::string::npos) {
        std::string cmd = mPending.substr(0, end + 1);
        mPending.erase(0, end + 1);
        return cmd;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      readSome(static_cast<int>(left.count()));
    }
  }

 private:
  bool readSome(int ms) {
    pollfd p{mMaster, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[512];
    ssize_t n = ::read(mMaster, buf, sizeof buf);
    if (n <= 0) return false;
    mPending.append(buf, static_cast<size_t>(n));
    return true;
  }

  int mMaster = -1, mSlave = -1;
  std::string mDevice;
  std::string mPending;
};

// Records every modem event it is handed: (kind, id or code).
class EventRecorder : public EventNotifier {
 public:
  void EventOccured(ModemEvent& ev) override {
    std::string text;
    if (ev.getEventType() == ModemEvent::SMS) {
      char* id = static_cast<SmsEvent&>(ev).getSmsId();
      text = id != nullptr ? id : "";
    } else if (ev.getEventType() == ModemEvent::USD) {
      char* code = static_cast<USDEvent&>(ev).getUsdCode();
      text = code != nullptr ? code : "";
    }
    std::lock_guard<std::mutex> l(mMutex);
    mEvents.emplace_back(ev.getEventType(), text);
    mCv.notify_all();
  }
  void EventOccured(smsSendRequestEvent&) override {}

  // Waits until at least `n` events came; returns all of them.
  std::vector<std::pair<int, std::string>> waitFor(size_t n,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> l(mMutex);
    mCv.wait_for(l, timeout, [&] { return mEvents.size() >= n; });
    return mEvents;
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mMutex);
    return mEvents.size();
  }
  // New-SMS events for storage index `id` (the modem's own wake-ups carry
  // none).
  bool waitForId(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> l(mMutex);
    return mCv.wait_for(l, timeout, [&] { return countLocked(id) > 0; });
  }
  size_t countId(const std::string& id) {
    std::lock_guard<std::mutex> l(mMutex);
    return countLocked(id);
  }

 private:
  size_t countLocked(const std::string& id) const {
    size_t n = 0;
    for (const auto& e : mEvents) n += e.first == ModemEvent::SMS && e.second == id;
    return n;
  }
  std::mutex mMutex;
  std::condition_variable mCv;
  std::vector<std::pair<int, std::string>> mEvents;
};

}  // namespace modemtest
