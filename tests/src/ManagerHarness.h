// A manager on a fake object server, with its rule file and configuration
// in a temporary directory.
//
//   ManagerHarness h;
//   h.fake.addInput(...);
//   h.make(rulesXml);
//   h.registerAndRefresh();
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "FakeObjectClient.h"
#include "GSMIOmanager.h"
#include "KList.h"
#include "OwnDefaults.h"
#include "Process.h"
#include "RuleFile.h"
#include "TempDir.h"
#include "naxConnection.h"
#include "naxTrigger.h"

// Rule files: the shared parts and the example site's rules.
using testsupport::exampleRules;
using testsupport::rulesDoc;

// Terms built in code.
inline naxTrigger* leaf(const char* label, bool invert = false, uint8_t type = naxTrigger::kTypeIO) {
  auto* t = new naxTrigger();
  t->setLabel(label);
  t->setInvert(invert);
  t->setType(type);
  return t;
}

inline naxTrigger* composite(naxTrigger::eOperation op, std::initializer_list<naxTrigger*> subs) {
  auto* t = new naxTrigger();
  t->setOperation(op);
  auto* l = new KList();
  for (naxTrigger* s : subs) l->add(s);
  t->setTriggerLst(l);
  return t;
}

class ManagerHarness {
 private:
  // Outlive the manager, whose run() calls the reload handler.
  std::mutex mReloadMutex;
  std::condition_variable mReloadCv;
  int mReloads = 0;

 public:
  // The manager goes first, the fake after it.
  TempDir dir;
  FakeObjectClient fake;
  std::unique_ptr<GSMIOmanager> m;

  // Writes the rule file and a configuration naming it (plus `extraConf`
  // lines), and builds the manager on the fake.
  GSMIOmanager& make(const std::string& rulesXml, const std::string& extraConf = "") {
    std::string rules = dir.write("rules.xml", rulesXml);
    std::string conf =
        dir.write("p.conf", "ioPairFile=" + rules + "\nstateDirectory=" + dir.file("state") + "\n" + extraConf);
    m = std::make_unique<GSMIOmanager>(conf.c_str(), &fake);
    return *m;
  }

  // Counts the reloads run() does; call before run() starts.
  void countReloads() {
    m->setReloadedHandler([this] {
      std::lock_guard<std::mutex> l(mReloadMutex);
      ++mReloads;
      mReloadCv.notify_all();
    });
  }
  // Writes the rule file anew, asks for a reload and waits until run() has
  // done it (countReloads() first).
  bool reloadWith(const std::string& rulesXml) {
    std::unique_lock<std::mutex> l(mReloadMutex);
    const int before = mReloads;
    dir.write("rules.xml", rulesXml);
    m->requestReload();
    return mReloadCv.wait_for(l, testsupport::scaled(std::chrono::seconds(10)), [&] { return mReloads > before; });
  }

  // What run() does before its loop, and one refresh.
  void registerAndRefresh() {
    m->registerRuleLabels();
    m->update_lists();
  }

  // An event message with one port event.
  static cObjectList* portEvent(uint32_t serial, int port, int type, cObject::eObjectStatus status) {
    auto* msg = new cObjectList(cObjectList::MSG_EVT);
    msg->add(makeEvent(serial, port, type, status));
    return msg;
  }
  static cObjectEvent* makeEvent(uint32_t serial, int port, int type, cObject::eObjectStatus status) {
    auto* ev = new cObjectEvent();
    ev->setEventType(cObjectEvent::EVENT_PORT);
    ev->setDeviceSerial(serial);
    ev->setPortId(port);
    ev->setObjectType(type);
    ev->setStatus(status);
    return ev;
  }
  // Hands `msg` to the manager as the client would, then frees it.
  void deliver(cObjectList* msg) {
    m->handleObjectAction(msg);
    msg->deleteObjects();
    delete msg;
  }

  // The example's ports, all at rest (Window1 in alarm means closed).
  void addExamplePorts() {
    fake.addInput("Door1", 1, 1, 2, cObject::OBJ_STATUS_ALARM_CLEAR);
    fake.addInput("Window1", 1, 2, 2, cObject::OBJ_STATUS_ALARM_SET);
    fake.addInput("Smoke1", 1, 3, 2, cObject::OBJ_STATUS_ALARM_CLEAR);
    fake.addInput("Smoke2", 1, 4, 2, cObject::OBJ_STATUS_ALARM_CLEAR);
    fake.addOutput("Siren", 1, 10, 3, cObject::OBJ_IO_STATE_CLEAR, cObject::OBJ_IO_STATE_CLEAR);
  }
};
