// The manager on any object-server traffic: lines decoded as the client
// decodes them; replies become the answers to the registry's refreshes (so
// they may hold objects of another kind, unknown labels, duplicates or
// nothing), events go to the manager's listener operation, each followed by
// its evaluation pass over a fixed rule set.
//
// Besides surviving: the manager only ever sends outputs that its rules
// drive, marked as set by the driver, with a state of the enumeration, and
// its look-ups hand out ports of the label asked for.  Every input starts
// from an empty registry.
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "GSMIOmanager.h"
#include "KList.h"
#include "ObjectProtocol.h"
#include "cObject.h"
#include "cObjectClient.h"
#include "naxConnection.h"
#include "naxTrigger.h"

namespace {

// Door1 or not Window1 drives Siren; Smoke1 and Smoke2 send the Fire alarm;
// Pump1 drives an inverted PumpRelay; a nested AND/OR tree drives Lamp; an
// INV trigger (always OFFLINE) names Siren too.
const char* const kRules = R"(<?xml version="1.0"?>
<io_connections>
  <connection>
    <trigger operation="OR"><detail dev_type="IO" io_label="Door1"/><detail dev_type="IO" io_label="Window1" io_invert="true"/></trigger>
    <action><detail dev_type="IO" io_label="Siren"/></action>
  </connection>
  <connection>
    <trigger operation="AND"><detail dev_type="IO" io_label="Smoke1"/><detail dev_type="IO" io_label="Smoke2"/></trigger>
    <action><detail dev_type="GSM" io_label="Fire"/></action>
  </connection>
  <connection>
    <trigger operation="OR"><detail dev_type="IO" io_label="Pump1"/></trigger>
    <action operation="INV"><detail dev_type="IO" io_label="PumpRelay"/></action>
  </connection>
  <connection>
    <trigger operation="AND">
      <detail dev_type="IO" io_label="Door1"/>
      <trigger operation="OR">
        <detail dev_type="IO" io_label="Smoke1"/>
        <trigger operation="AND"><detail dev_type="IO" io_label="Window1" io_invert="true"/><detail dev_type="AC" io_label="Pump1"/></trigger>
      </trigger>
    </trigger>
    <action><detail dev_type="IO" io_label="Lamp"/></action>
  </connection>
  <connection>
    <trigger operation="INV"><detail dev_type="IO" io_label="Door1"/></trigger>
    <action><detail dev_type="IO" io_label="Siren"/></action>
  </connection>
</io_connections>
)";

const std::set<std::string> kDrivenOutputs = {"Siren", "PumpRelay", "Lamp"};
const char* const kLabels[] = {"Door1", "Window1", "Smoke1", "Smoke2", "Pump1", "Siren", "PumpRelay", "Lamp", "Fire"};

// The object server: answers each refresh with the replies of the input,
// in order (none left: no answer), and checks what the manager sets.
class ScriptedServer : public cObjectClient {
 public:
  std::deque<cObjectList*> answers;
  int sets = 0;

  void clear() {
    for (cObjectList* a : answers) objproto::ObjectListDeleter()(a);
    answers.clear();
  }

  void addListener(cObjectListener*) override {}
  void setConnectedHandler(std::function<void()>) override {}
  bool start(const char*, int) override { return true; }
  bool isConnected() const override { return true; }
  cObjectList* get(cObjectList* query) override {
    FUZZ_CHECK(query != nullptr);
    if (answers.empty()) return nullptr;
    cObjectList* a = answers.front();
    answers.pop_front();
    return a;
  }
  int set(cObject* obj) override {
    auto* out = dynamic_cast<cObjectDOutput*>(obj);
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(out->getPortLabel() != nullptr && kDrivenOutputs.count(out->getPortLabel()) == 1);
    FUZZ_CHECK(out->getPortToggled() == cObjectPort::PORT_TOGGLED_IODRIVER);
    FUZZ_CHECK(out->getOutputState() >= cObject::OBJ_IO_STATE_UNKNOWN &&
               out->getOutputState() <= cObject::OBJ_IO_STATE_CLEAR);
    ++sets;
    return 0;
  }
};

struct Fixture {
  fuzzsupport::MemFile rulesFile, confFile;
  ScriptedServer server;
  std::unique_ptr<GSMIOmanager> manager;

  Fixture() {
    rulesFile.set(std::string(kRules));
    confFile.set(std::string("ioPairFile=") + rulesFile.path() + "\n");
    manager = std::make_unique<GSMIOmanager>(confFile.path(), &server);
    FUZZ_CHECK(manager->getConnections()->size() == 5);
    GSMIOmanager::PassLock pass(*manager);
    for (KListNode* n = manager->getConnections()->mStart; n != nullptr; n = n->mNext) {
      auto* c = static_cast<naxConnection*>(n->mData);
      manager->update_lable_list(c->getTrigger(), true);
      manager->update_lable_list(c->getAction(), false);
    }
  }
};

Fixture* fixture = nullptr;

// The look-ups hand out ports of the label asked for, or none.
FUZZ_HARNESS void checkLookups(GSMIOmanager& m) {
  GSMIOmanager::PassLock pass(m);
  for (const char* label : kLabels) {
    if (cObjectPort* p = m.getInputs(label, naxTrigger::kTypeIO)) {
      FUZZ_CHECK(p->getPortLabel() != nullptr && std::strcmp(p->getPortLabel(), label) == 0);
    }
    if (cObjectDOutput* o = m.getOutputs(label, naxTrigger::kTypeIO)) {
      FUZZ_CHECK(o->getPortLabel() != nullptr && std::strcmp(o->getPortLabel(), label) == 0);
      FUZZ_CHECK(o->getType() == cObject::OBJ_PORT_DOUT);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quietProcess();
  fixture = new Fixture();  // lives for the whole process, as the daemon's manager does
  return 0;
}

extern "C" FUZZ_HARNESS int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = *fixture;
  GSMIOmanager& m = *f.manager;
  // An empty registry: both refresh queries go unanswered.
  f.server.clear();
  m.update_lists();
  f.server.sets = 0;

  objproto::LineReader reader(4096);
  reader.feed(
      reinterpret_cast<const char*>(data), size,
      [&](const std::string& line) {
        objproto::DecodeResult r = objproto::decodeMessage(line);
        if (!r.ok()) return;
        if (r.message.msgType == cObjectList::MSG_REPLY) {
          // Two replies make one refresh: inputs, then outputs.
          f.server.answers.push_back(r.message.objects.release());
          if (f.server.answers.size() == 2) {
            m.update_lists();
            FUZZ_CHECK(f.server.answers.empty());
            checkLookups(m);
          }
          return;
        }
        m.handleObjectAction(r.message.objects.get());
      },
      [] {});
  // A last refresh with what is left, and one pass.
  m.update_lists();
  checkLookups(m);
  m.check_trigger_values();
  f.server.clear();
  return 0;
}
