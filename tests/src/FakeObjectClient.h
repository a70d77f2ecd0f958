// An object-server client that answers from an in-memory port table.
//
//   FakeObjectClient fake;
//   fake.addInput("Door1", 1, 1, 2, cObject::OBJ_STATUS_ALARM_CLEAR);
//   fake.addOutput("Siren", 1, 10, 3, cObject::OBJ_IO_STATE_CLEAR, cObject::OBJ_IO_STATE_CLEAR);
//   GSMIOmanager m(conf, &fake);
//
// get() answers each label-only query object with copies of the table's
// ports of that label (outputs for cObjectDOutput queries, inputs for the
// others), or with a scripted answer queued by script().  set() records what
// was sent and applies it to the table.  Every call is safe from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cObjectClient.h"

class FakeObjectClient : public cObjectClient {
 public:
  struct Sent {
    std::string label;
    int state;
    int toggled;
  };

  ~FakeObjectClient() override {
    for (auto* l : mScripted) {
      if (l != nullptr) l->deleteObjects();
      delete l;
    }
  }

  void addInput(const std::string& label, uint32_t serial, int port, int type, cObject::eObjectStatus status) {
    std::lock_guard<std::mutex> l(mMutex);
    auto p = std::make_unique<cObjectPort>();
    p->setPortLabel(label.c_str());
    p->setDeviceSerial(serial);
    p->setPortId(port);
    p->setPortType(type);
    p->setPortStatus(status);
    mInputs.push_back(std::move(p));
  }
  void addOutput(const std::string& label, uint32_t serial, int port, int type, cObject::eObjectIOState def,
                 cObject::eObjectIOState state) {
    std::lock_guard<std::mutex> l(mMutex);
    auto p = std::make_unique<cObjectDOutput>();
    p->setPortLabel(label.c_str());
    p->setDeviceSerial(serial);
    p->setPortId(port);
    p->setPortType(type);
    p->setDefaultState(def);
    p->setOutputState(state);
    mOutputs.push_back(std::move(p));
  }
  void setInputStatus(const std::string& label, cObject::eObjectStatus status) {
    std::lock_guard<std::mutex> l(mMutex);
    for (auto& p : mInputs)
      if (label == p->getPortLabel()) p->setPortStatus(status);
  }
  void clearPorts() {
    std::lock_guard<std::mutex> l(mMutex);
    mInputs.clear();
    mOutputs.clear();
  }
  // The next get() returns `answer` (NULL: no answer) instead of the table.
  void script(cObjectList* answer) {
    std::lock_guard<std::mutex> l(mMutex);
    mScripted.push_back(answer);
  }
  // The get() after the next `answered` ones finds no memory: it throws
  // std::bad_alloc.
  void failForMemory(int answered = 0) {
    std::lock_guard<std::mutex> l(mMutex);
    mFailForMemoryIn = answered;
  }
  // get() blocks until release() while held (a slow reply).
  void hold() {
    std::lock_guard<std::mutex> l(mMutex);
    mHeld = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(mMutex);
      mHeld = false;
    }
    mCv.notify_all();
  }

  // What the client was given.
  std::string host() {
    std::lock_guard<std::mutex> l(mMutex);
    return mHost;
  }
  int port() {
    std::lock_guard<std::mutex> l(mMutex);
    return mPort;
  }
  cObjectListener* listener() {
    std::lock_guard<std::mutex> l(mMutex);
    return mListener;
  }
  // A connection comes up and its notice is delivered, as the client does.
  void fireConnected() {
    comeUp();
    deliverConnectedNotice();
  }
  // The two halves apart: the real client counts a connection before its
  // notice reaches the handler on the dispatch thread, maybe much later.
  void comeUp() {
    std::lock_guard<std::mutex> l(mMutex);
    ++mConnections;
  }
  void deliverConnectedNotice() {
    std::function<void()> h;
    {
      std::lock_guard<std::mutex> l(mMutex);
      h = mConnected;
    }
    if (h) h();
  }
  size_t getCount() {
    std::lock_guard<std::mutex> l(mMutex);
    return mQueries.size();
  }
  // Labels of each query, in order.
  std::vector<std::vector<std::string>> queries() {
    std::lock_guard<std::mutex> l(mMutex);
    return mQueries;
  }
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> l(mMutex);
    return mSent;
  }
  void clearSent() {
    std::lock_guard<std::mutex> l(mMutex);
    mSent.clear();
  }
  // Waits until get() has been called `n` times in all; false on time-out.
  bool waitForGets(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mMutex);
    return mCv.wait_for(l, timeout, [&] { return mQueries.size() >= n; });
  }
  bool waitForSent(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mMutex);
    return mCv.wait_for(l, timeout, [&] { return mSent.size() >= n; });
  }

  // cObjectClient
  void addListener(cObjectListener* listener) override {
    std::lock_guard<std::mutex> l(mMutex);
    mListener = listener;
  }
  void setConnectedHandler(std::function<void()> handler) override {
    std::lock_guard<std::mutex> l(mMutex);
    mConnected = std::move(handler);
  }
  void setOverflowHandler(std::function<void()> handler) override {
    std::lock_guard<std::mutex> l(mMutex);
    mOverflow = std::move(handler);
  }
  // Server messages were dropped, as the client reports it.
  void fireOverflow() {
    std::function<void()> h;
    {
      std::lock_guard<std::mutex> l(mMutex);
      h = mOverflow;
    }
    if (h) h();
  }
  bool start(const char* host, int port) override {
    std::lock_guard<std::mutex> l(mMutex);
    mHost = host != nullptr ? host : "";
    mPort = port;
    return true;
  }
  cObjectList* get(cObjectList* query) override {
    std::unique_lock<std::mutex> l(mMutex);
    std::vector<std::string> labels;
    for (cObject* o = query->first(); o != nullptr; o = query->next()) {
      auto* p = dynamic_cast<cObjectPort*>(o);
      labels.push_back(p != nullptr && p->getPortLabel() != nullptr ? p->getPortLabel() : "");
    }
    mQueries.push_back(labels);
    mCv.notify_all();
    mCv.wait(l, [&] { return !mHeld; });
    if (mFailForMemoryIn >= 0 && mFailForMemoryIn-- == 0) throw std::bad_alloc();
    if (!mScripted.empty()) {
      cObjectList* a = mScripted.front();
      mScripted.pop_front();
      return a;
    }
    auto* answer = new cObjectList(cObjectList::MSG_REPLY);
    for (cObject* o = query->first(); o != nullptr; o = query->next()) {
      auto* q = dynamic_cast<cObjectPort*>(o);
      if (q == nullptr || q->getPortLabel() == nullptr) continue;
      if (dynamic_cast<cObjectDOutput*>(q) != nullptr) {
        for (auto& p : mOutputs)
          if (std::string(q->getPortLabel()) == p->getPortLabel()) answer->add(cloneOutput(*p));
      } else {
        for (auto& p : mInputs)
          if (std::string(q->getPortLabel()) == p->getPortLabel()) answer->add(cloneInput(*p));
      }
    }
    return answer;
  }
  int set(cObject* obj) override {
    std::lock_guard<std::mutex> l(mMutex);
    auto* out = dynamic_cast<cObjectDOutput*>(obj);
    if (out != nullptr) {
      std::string label = out->getPortLabel() != nullptr ? out->getPortLabel() : "";
      mSent.push_back({label, out->getOutputState(), out->getPortToggled()});
      // Like the server, the table takes the new state.
      for (auto& p : mOutputs)
        if (label == p->getPortLabel()) p->setOutputState(out->getOutputState());
    }
    mCv.notify_all();
    return 0;
  }
  bool isConnected() const override { return true; }
  unsigned connectionCount() const override {
    std::lock_guard<std::mutex> l(mMutex);
    return mConnections;
  }

  static cObjectPort* cloneInput(const cObjectPort& p) {
    auto* c = new cObjectPort();
    c->setPortLabel(p.getPortLabel());
    c->setDeviceSerial(p.getDeviceSerial());
    c->setPortId(p.getPortId());
    c->setPortType(p.getPortType());
    c->setPortStatus(p.getPortStatus());
    return c;
  }
  static cObjectDOutput* cloneOutput(const cObjectDOutput& p) {
    auto* c = new cObjectDOutput();
    c->setPortLabel(p.getPortLabel());
    c->setDeviceSerial(p.getDeviceSerial());
    c->setPortId(p.getPortId());
    c->setPortType(p.getPortType());
    c->setPortStatus(p.getPortStatus());
    c->setDefaultState(p.getDefaultState());
    c->setOutputState(p.getOutputState());
    return c;
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mCv;
  std::vector<std::unique_ptr<cObjectPort>> mInputs;
  std::vector<std::unique_ptr<cObjectDOutput>> mOutputs;
  std::deque<cObjectList*> mScripted;
  std::vector<std::vector<std::string>> mQueries;
  std::vector<Sent> mSent;
  std::string mHost;
  int mPort = 0;
  bool mHeld = false;
  int mFailForMemoryIn = -1;  // gets to answer before one throws; -1: none
  cObjectListener* mListener = nullptr;
  std::function<void()> mConnected;
  std::function<void()> mOverflow;
  unsigned mConnections = 0;
};
