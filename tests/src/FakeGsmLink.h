// A modem for the GSM side's tests: message storage, scripted set-up
// results, failing sends and timed-out commands on demand, and a record of
// everything the handler did.  Every call is safe from several threads.
//
//   FakeGsmLink link;
//   link.store("\"+15550100003\"", "Pump 1 ON");   // stored, notice sent
//   link.waitForDeleted(1);
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "EventNotifier.h"
#include "ModemEvent.h"
#include "gsmLink.h"
#include "sms.h"

class FakeGsmLink : public cGsmLink {
 public:
  struct Sent {
    std::string number, text;
    bool operator==(const Sent& o) const { return number == o.number && text == o.text; }
  };

  // ---- Script
  void failInitialise() { with([&] { mInitOk = false; }); }
  // The next `n` initialisations fail (a device that is not there yet).
  void failInitialise(int n) { with([&] { mInitFailures = n; }); }
  // Results of the next set-ups; once used up, set-up succeeds.
  void setupResults(std::vector<bool> r) { with([&] { mSetups.assign(r.begin(), r.end()); }); }
  // The next `n` reads fail.
  void failReads(int n) { with([&] { mReadFailures = n; }); }
  // Sends to `number` fail while set.
  void failSendsTo(const std::string& number, bool fail = true) {
    with([&] {
      if (fail) {
        mFailing[number] = true;
      } else {
        mFailing.erase(number);
      }
    });
  }
  void setTimeouts(unsigned n) { with([&] { mTimeouts = n; }); }
  // A modem that refuses every deletion: the messages stay stored.
  void failDeletes(bool fail = true) { with([&] { mDeletesFail = fail; }); }
  // The modem reports a reset (power-up, PIN asked again, line reopened)
  // and notifies, as the facade's notice path does.
  void resetModem() {
    EventNotifier* l;
    {
      std::lock_guard<std::mutex> g(mMutex);
      mResetPending = true;
      l = mListener;
    }
    if (l != nullptr) {
      SmsEvent ev;
      l->EventOccured(ev);
    }
  }
  // Called inside readSms(), after the storage has been listed.
  void duringRead(std::function<void()> f) { with([&] { mDuringRead = std::move(f); }); }
  // Called inside the next sendSMS(), after the attempt was recorded.
  void duringSend(std::function<void()> f) { with([&] { mDuringSend = std::move(f); }); }

  // Stores a message in the first free slot (from 1) and, with `notify`,
  // notifies the listener as the modem's "+CMTI: " does; the slot.
  int store(const std::string& quotedNumber, const std::string& text, bool read = false, bool notify = true) {
    return storeEntry({quotedNumber, text, read}, notify);
  }
  // Part `part` of `parts` of a concatenated message with reference `ref`.
  int storePart(const std::string& quotedNumber, const std::string& text, int ref, int part, int parts,
                bool notify = true) {
    return storeEntry({quotedNumber, text, false, Sms::RECEIVED, ref, part, parts}, notify);
  }
  // An entry that is no received message (a report, a stored outgoing
  // message, a PDU that did not decode).
  int storeKind(Sms::Kind kind, const std::string& quotedNumber, const std::string& text, bool notify = true) {
    return storeEntry({quotedNumber, text, false, kind}, notify);
  }

  // What a PDU adds to a received message.
  struct Pdu {
    std::string timestamp;
    phone::Reported type = phone::Reported::Unknown;
    int pid = 0, dcs = 0;
    std::string memory;
    bool fragment = false;  // a void concatenation element
  };
  int storeFull(const std::string& quotedNumber, const std::string& text, const Pdu& pdu, int ref = 0, int part = 0,
                int parts = 0) {
    return storeEntry({quotedNumber, text, false, Sms::RECEIVED, ref, part, parts, pdu}, true);
  }
  // The storage's size as set-up reports it.
  void setSlots(int slots) { with([&] { mSlots = slots; }); }
  int storageSlots() const override {
    std::lock_guard<std::mutex> g(mMutex);
    return mSlots;
  }

 private:
  struct Stored {
    std::string number, text;
    bool read;
    Sms::Kind kind = Sms::RECEIVED;
    int ref = 0, part = 0, parts = 0;
    Pdu pdu{};
  };
  int mSlots = 0;
  int storeEntry(const Stored& entry, bool notify) {
    EventNotifier* l;
    int slot = 1;
    {
      std::lock_guard<std::mutex> g(mMutex);
      while (mStorage.count(slot) != 0) ++slot;
      mStorage[slot] = entry;
      l = mListener;
    }
    if (l != nullptr && notify) {
      SmsEvent ev;
      l->EventOccured(ev);
    }
    return slot;
  }

 public:
  // ---- Record
  std::vector<Sent> sent() { return get(mSent); }
  // Every send, failed ones included.
  std::vector<Sent> attempts() { return get(mAttempts); }
  size_t attemptsTo(const std::string& number) {
    std::lock_guard<std::mutex> g(mMutex);
    return countAttempts(number);
  }
  std::vector<int> deleted() { return get(mDeleted); }
  int setups() { return get(mSetupCalls); }
  int initialisations() { return get(mInitCalls); }
  std::string initialiseProblem() const override { return "No such file or directory"; }
  int reads() { return get(mReadCalls); }
  size_t stored() { return get(mStorage).size(); }
  EventNotifier* listener() { return get(mListener); }

  // `pred` runs with the fake's lock held: it reads fields, never calls in.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds t = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mMutex);
    return mCv.wait_for(l, t, pred);
  }
  bool waitForSent(size_t n) {
    return waitFor([&] { return mSent.size() >= n; });
  }
  bool waitForAllAttempts(size_t n) {
    return waitFor([&] { return mAttempts.size() >= n; });
  }
  bool waitForDeleted(size_t n) {
    return waitFor([&] { return mDeleted.size() >= n; });
  }
  bool waitForSetups(int n) {
    return waitFor([&] { return mSetupCalls >= n; });
  }
  bool waitForReads(int n) {
    return waitFor([&] { return mReadCalls >= n; });
  }
  bool waitForAttempts(const std::string& number, size_t n) {
    return waitFor([&] { return countAttempts(number) >= n; });
  }
  bool waitForInitialisations(int n) {
    return waitFor([&] { return mInitCalls >= n; });
  }
  bool waitForInitialise() {
    return waitFor([&] { return mInitCalled; });
  }

  // ---- cGsmLink
  bool initialiseGsm(const char* port, const char* pin) override {
    return with([&] {
      mInitCalled = true;
      ++mInitCalls;
      mPort = port != nullptr ? port : "";
      mPin = pin != nullptr ? pin : "";
      if (mInitFailures > 0) {
        --mInitFailures;
        return false;
      }
      return mInitOk;
    });
  }
  bool setupModem() override {
    return with([&] {
      ++mSetupCalls;
      bool ok = true;
      if (!mSetups.empty()) {
        ok = mSetups.front();
        mSetups.pop_front();
      }
      if (ok) mTimeouts = 0;
      return ok;
    });
  }
  void subscribe(EventNotifier* listener) override {
    with([&] { mListener = listener; });
  }
  cEnumeratedList<Sms>* readSms() override {
    std::function<void()> during;
    cEnumeratedList<Sms>* list = nullptr;
    {
      std::lock_guard<std::mutex> g(mMutex);
      ++mReadCalls;
      mCv.notify_all();
      if (mReadFailures > 0) {
        --mReadFailures;
        return nullptr;
      }
      // As the facade gives it: newest listed first.
      list = new cEnumeratedList<Sms>();
      for (auto& [slot, m] : mStorage) {
        auto* s = new Sms();
        s->setId(std::to_string(slot).c_str());
        s->setNumber(m.number.c_str());
        s->setMessage(m.text.c_str());
        s->setRead(m.read);
        s->setKind(m.kind);
        if (m.kind == Sms::BROKEN) s->setProblem("user data shorter than its length says");
        if (m.parts > 0) s->setPart(m.ref, false, m.part, m.parts);
        s->setTimestamp(m.pdu.timestamp);
        s->setSenderType(m.pdu.type);
        s->setCoding(m.pdu.pid, m.pdu.dcs);
        s->setMemory(m.pdu.memory);
        s->setFragment(m.pdu.fragment);
        m.read = true;
        list->insert(s);
      }
      during = mDuringRead;
    }
    if (during) during();
    return list;
  }
  bool deleteSms(int index) override {
    return with([&] {
      mDeleted.push_back(index);
      return !mDeletesFail && mStorage.erase(index) == 1;
    });
  }
  bool sendSMS(const char* number, const char* text) override {
    std::function<void()> during;
    const bool ok = with([&] {
      mAttempts.push_back({number, text});
      during.swap(mDuringSend);
      if (mFailing.count(number) != 0) return false;
      mSent.push_back({number, text});
      return true;
    });
    if (during) during();
    return ok;
  }
  bool serviceNotices() override {
    return with([&] {
      bool r = mResetPending;
      mResetPending = false;
      return r;
    });
  }
  unsigned consecutiveTimeouts() const override {
    std::lock_guard<std::mutex> g(mMutex);
    return mTimeouts;
  }

  std::string port() { return get(mPort); }
  std::string pin() { return get(mPin); }

 private:
  size_t countAttempts(const std::string& number) const {
    size_t n = 0;
    for (auto& a : mAttempts) n += a.number == number;
    return n;
  }

  template <class F>
  auto with(F f) -> decltype(f()) {
    std::lock_guard<std::mutex> g(mMutex);
    mCv.notify_all();
    return f();
  }
  template <class T>
  T get(const T& v) {
    std::lock_guard<std::mutex> g(mMutex);
    return v;
  }

  mutable std::mutex mMutex;
  std::condition_variable mCv;
  bool mInitOk = true;
  bool mInitCalled = false;
  int mInitFailures = 0;
  int mInitCalls = 0;
  std::deque<bool> mSetups;
  int mReadFailures = 0;
  std::map<std::string, bool> mFailing;
  unsigned mTimeouts = 0;
  bool mDeletesFail = false;
  bool mResetPending = false;
  std::function<void()> mDuringRead;
  std::function<void()> mDuringSend;
  std::map<int, Stored> mStorage;
  std::vector<Sent> mSent;
  std::vector<Sent> mAttempts;
  std::vector<int> mDeleted;
  int mSetupCalls = 0;
  int mReadCalls = 0;
  EventNotifier* mListener = nullptr;
  std::string mPort, mPin;
};

// Records SMS handed to it; fails for the numbers in `failing`.
class RecordingSender : public cSmsSender {
 public:
  bool sendSMS(const char* number, const char* text) override {
    if (failing.count(number) != 0) return false;
    sent.push_back({number, text});
    return true;
  }
  std::vector<FakeGsmLink::Sent> sent;
  std::map<std::string, bool> failing;
};
