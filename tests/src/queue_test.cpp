#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ModemEvent.h"
#include "Process.h"
#include "cGsmQManager.h"
#include "smsSendRequestEvent.h"

namespace {

// Records the requests it is handed, in order.
class Recorder : public EventNotifier {
 public:
  void EventOccured(ModemEvent&) override {}
  void EventOccured(smsSendRequestEvent& r) override {
    {
      std::lock_guard<std::mutex> l(mMutex);
      mSeen.push_back(&r);
    }
    mCv.notify_all();
    if (onRequest) onRequest();
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> l(mMutex);
    return mCv.wait_for(l, testsupport::scaled(std::chrono::seconds(30)), [&] { return mSeen.size() >= n; });
  }
  std::vector<smsSendRequestEvent*> seen() {
    std::lock_guard<std::mutex> l(mMutex);
    return mSeen;
  }
  std::function<void()> onRequest;

 private:
  std::mutex mMutex;
  std::condition_variable mCv;
  std::vector<smsSendRequestEvent*> mSeen;
};

size_t queued(cGsmQManager& q) {
  MutexLock l(q.listMutex());
  size_t n = 0;
  for (auto* r = q.getEvents()->first(); r != nullptr; r = q.getEvents()->getNext()) ++n;
  return n;
}

// Listeners are declared before their queue: they must outlive it.

TEST(SmsQueue, RequestsWaitForTheFirstListener) {
  Recorder rec;
  cGsmQManager q;
  auto* early = new smsSendRequestEvent();
  q.iInsertEvent(early);
  EXPECT_EQ(queued(q), 1u);  // nobody to deliver to: kept
  q.subscribe(&rec);
  auto* late = new smsSendRequestEvent();
  q.iInsertEvent(late);
  ASSERT_TRUE(rec.waitFor(2));
  // The early request may go out in a pass of its own as soon as the
  // listener is there, or together with the late one (newest first then);
  // either way each arrives once.
  auto seen = rec.seen();
  EXPECT_TRUE(seen == (std::vector<smsSendRequestEvent*>{late, early}) ||
              seen == (std::vector<smsSendRequestEvent*>{early, late}));
}

TEST(SmsQueue, EachRequestIsDeliveredOnceAndThenReleased) {
  Recorder a, b;
  cGsmQManager q;
  q.subscribe(&a);
  q.subscribe(&b);
  for (int i = 0; i < 50; ++i) q.iInsertEvent(new smsSendRequestEvent());
  ASSERT_TRUE(a.waitFor(50));
  ASSERT_TRUE(b.waitFor(50));
  // Any passes still to come find nothing to hand out again.
  q.iInsertEvent(new smsSendRequestEvent());
  ASSERT_TRUE(a.waitFor(51));
  ASSERT_TRUE(b.waitFor(51));
  EXPECT_EQ(a.seen().size(), 51u);
  EXPECT_EQ(b.seen().size(), 51u);
  EXPECT_EQ(a.seen(), b.seen());
  EXPECT_EQ(queued(q), 0u);
}

TEST(SmsQueue, ListenerMayQueueFromItsHandler) {
  std::atomic<bool> once{false};
  Recorder rec;
  cGsmQManager q;
  rec.onRequest = [&] {
    if (!once.exchange(true)) q.iInsertEvent(new smsSendRequestEvent());
  };
  q.subscribe(&rec);
  q.iInsertEvent(new smsSendRequestEvent());
  EXPECT_TRUE(rec.waitFor(2));
}

TEST(SmsQueue, InsertsFromSeveralThreads) {
  Recorder rec;
  cGsmQManager q;
  q.subscribe(&rec);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i) q.iInsertEvent(new smsSendRequestEvent());
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(rec.waitFor(400));
  EXPECT_EQ(rec.seen().size(), 400u);
}

TEST(SmsQueue, FlagAccessors) {
  cGsmQManager q;
  EXPECT_FALSE(q.get_hasQMemebers());
  q.set_hasQMemebers(true);
  EXPECT_TRUE(q.get_hasQMemebers());
  EXPECT_EQ(q.subscribe(nullptr), 0);
  q.iInsertEvent(nullptr);  // ignored
}

}  // namespace
