// A manager on a fake object server, with its rule file and configuration
// in a temporary directory.
//
//   ManagerHarness h;
//   h.fake.addInput(...);
//   h.make(rulesXml);
//   h.registerAndRefresh();
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "FakeObjectClient.h"
#include "GSMIOmanager.h"
#include "KList.h"
#include "TempDir.h"
#include "naxConnection.h"
#include "naxTrigger.h"

// Rule files.
inline std::string rulesDoc(const std::string& connections) {
  return "<?xml version=\"1.0\"?>\n<io_connections>\n" + connections + "</io_connections>\n";
}

// Door1 or not Window1 drives Siren; Smoke1 and Smoke2 send the Fire alarm.
inline const std::string& exampleRules() {
  static const std::string r = rulesDoc(R"(
  <connection>
    <trigger operation="OR">
      <detail dev_type="IO" io_label="Door1"/>
      <detail dev_type="IO" io_label="Window1" io_invert="true"/>
    </trigger>
    <action><detail dev_type="IO" io_label="Siren"/></action>
  </connection>
  <connection>
    <trigger operation="AND">
      <detail dev_type="IO" io_label="Smoke1"/>
      <detail dev_type="IO" io_label="Smoke2"/>
    </trigger>
    <action><detail dev_type="GSM" io_label="Fire"/></action>
  </connection>
)");
  return r;
}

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
 public:
  // The manager goes first, the fake after it.
  TempDir dir;
  FakeObjectClient fake;
  std::unique_ptr<GSMIOmanager> m;

  // Writes the rule file and a configuration naming it (plus `extraConf`
  // lines), and builds the manager on the fake.
  GSMIOmanager& make(const std::string& rulesXml, const std::string& extraConf = "") {
    std::string rules = dir.write("rules.xml", rulesXml);
    std::string conf = dir.write("p.conf", "ioPairFile=" + rules + "\n" + extraConf);
    m = std::make_unique<GSMIOmanager>(conf.c_str(), &fake);
    return *m;
  }

  // What run() does before its loop, and one refresh.
  void registerAndRefresh() {
    {
      auto pass = m->lockPass();
      for (KListNode* n = m->getConnections()->mStart; n != nullptr; n = n->mNext) {
        auto* c = static_cast<naxConnection*>(n->mData);
        m->update_lable_list(c->getTrigger(), true);
        m->update_lable_list(c->getAction(), false);
      }
    }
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
