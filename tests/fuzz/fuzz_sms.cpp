// The SMS command path on any listed messages: each (sender as the modem
// reports it, text) goes through the entry test, the command word, the
// QUERY reply and the switch command against a small fixed directory and
// rule set, with the object server and the modem faked.
//
// Input: lines, taken in pairs: a sender, then a text (up to eight
// messages); a text may hold anything but a newline, CR, Ctrl-Z and ESC
// included.  Every input starts from the same state (entries at their
// initial switch state, outputs at rest), so a finding replays alone.
//
// Besides surviving, every message must have exactly the effect that a
// model of the command rules, written from the rules and not from the
// manager's code, gives: which entries handle it, the replies (to whom,
// what), the alarm messages, the switch states and the outputs driven.  So
// a sender that is none of an entry's numbers changes nothing, and nothing
// of a text is ever formatted or executed.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "GSMIOmanager.h"
#include "IOpairs.h"
#include "KList.h"
#include "PhoneNumber.h"
#include "SmsCommands.h"
#include "enum_list.h"
#include "gsmIOpairs.h"
#include "gsmLink.h"
#include "gsmMessageInfo.h"
#include "naxConnection.h"
#include "naxTrigger.h"
#include "cObject.h"
#include "cObjectClient.h"

namespace {

// ------------------------------------------------------------ the fixture

// Rule file.  Pump1 switches a relay; Smoke1 and Smoke2 send the Fire
// alarm; two Valve sub-terms drive an inverted siren twice; Door1 or a
// nested composite (whose label is empty) sends the Pump1 entry's alarm;
// Fire switches an inverted GSM action of its own label; Lamp drives an
// output that rests SET; Pump1 also names an output the server lacks.
const char* const kRules = R"(<?xml version="1.0"?>
<io_connections>
  <connection>
    <trigger operation="OR"><detail dev_type="IO" io_label="Pump1"/></trigger>
    <action><detail dev_type="IO" io_label="PumpRelay"/></action>
  </connection>
  <connection>
    <trigger operation="AND"><detail dev_type="IO" io_label="Smoke1"/><detail dev_type="IO" io_label="Smoke2"/></trigger>
    <action><detail dev_type="GSM" io_label="Fire"/></action>
  </connection>
  <connection>
    <trigger operation="OR"><detail dev_type="IO" io_label="Valve"/><detail dev_type="IO" io_label="Valve"/></trigger>
    <action operation="INV"><detail dev_type="IO" io_label="Siren"/></action>
  </connection>
  <connection>
    <trigger operation="OR">
      <detail dev_type="IO" io_label="Door1"/>
      <trigger operation="AND"><detail dev_type="IO" io_label="Pump2"/><detail dev_type="IO" io_label="Door1"/></trigger>
    </trigger>
    <action><detail dev_type="GSM" io_label="Pump1"/></action>
  </connection>
  <connection>
    <trigger operation="OR"><detail dev_type="IO" io_label="Fire"/></trigger>
    <action operation="INV"><detail dev_type="GSM" io_label="Fire"/></action>
  </connection>
  <connection>
    <trigger operation="OR"><detail dev_type="IO" io_label="Lamp"/></trigger>
    <action><detail dev_type="IO" io_label="Lamp2"/></action>
  </connection>
  <connection>
    <trigger operation="OR"><detail dev_type="IO" io_label="Pump1"/></trigger>
    <action><detail dev_type="IO" io_label="Nowhere"/></action>
  </connection>
</io_connections>
)";

// The same rules as the model sees them: the direct sub-term labels of each
// trigger, and the action.
struct RuleModel {
  std::vector<std::string> subLabels;
  bool inverse;
  bool gsm;
  std::string action;
};
const std::vector<RuleModel> kRuleModel = {
    {{"Pump1"}, false, false, "PumpRelay"}, {{"Smoke1", "Smoke2"}, false, true, "Fire"},
    {{"Valve", "Valve"}, true, false, "Siren"}, {{"Door1", ""}, false, true, "Pump1"},
    {{"Fire"}, true, true, "Fire"},           {{"Lamp"}, false, false, "Lamp2"},
    {{"Pump1"}, false, false, "Nowhere"},
};

// Message directory.  Entries share numbers and message prefixes; one has
// no label (it matches the nested composite), one an empty message (it
// matches every text), one a message full of printf directives.
const char* const kDirectory = R"(<?xml version="1.0"?>
<gsm_connections>
  <Label name="Fire"><message value="Fire"/><number value="+15550100001"/><number value="+15550100002"/></Label>
  <Label name="Pump1"><message value="Pump 1"/><number value="+15550100003"/></Label>
  <Label name="Pump2"><message value="Pump"/><number value="+15550100003"/><number value="0170123"/></Label>
  <Label name="Valve"><message value="Valve"/><number value="+15550100004"/></Label>
  <Label><message value="Any"/><number value="+15550100005"/></Label>
  <Label name="Lamp"><message value=""/><number value="+15550100006"/></Label>
  <Label name="Door1"><message value="%s%n%x %99999d"/><number value="+15550100007"/></Label>
</gsm_connections>
)";

struct OutputSpec {
  const char* label;
  cObject::eObjectIOState rest;
};
const OutputSpec kOutputs[] = {{"PumpRelay", cObject::OBJ_IO_STATE_CLEAR},
                               {"Siren", cObject::OBJ_IO_STATE_CLEAR},
                               {"Lamp2", cObject::OBJ_IO_STATE_SET}};

// Records every SMS it is handed; sends to numbers ending in 2 fail.
class Recorder : public cSmsSender {
 public:
  bool sendSMS(const char* number, const char* text) override {
    FUZZ_CHECK(number != nullptr && text != nullptr);
    sent.push_back({number, text});
    return std::strlen(number) == 0 || number[std::strlen(number) - 1] != '2';
  }
  std::vector<std::pair<std::string, std::string>> sent;
};

// The object server: a table of outputs that answers output queries and
// records the outputs set.  Keeps nothing that grows from one input to
// the next.
class OutputTable : public cObjectClient {
 public:
  struct Sent {
    std::string label;
    int state, toggled;
  };

  // A whole copy (copy() gives a label-only query object).
  static cObjectDOutput* clone(const cObjectDOutput& p) {
    auto* c = new cObjectDOutput();
    c->setPortLabel(p.getPortLabel());
    c->setDeviceSerial(p.getDeviceSerial());
    c->setPortId(p.getPortId());
    c->setPortType(p.getPortType());
    c->setPortStatus(p.getPortStatus());
    c->setPortToggled(p.getPortToggled());
    c->setOutputState(p.getOutputState());
    c->setDefaultState(p.getDefaultState());
    return c;
  }

  void reset() {
    mOutputs.clear();
    mSent.clear();
    int port = 10;
    for (const OutputSpec& o : kOutputs) {
      auto p = std::make_unique<cObjectDOutput>();
      p->setPortLabel(o.label);
      p->setDeviceSerial(1);
      p->setPortId(port++);
      p->setPortType(3);
      p->setDefaultState(o.rest);
      p->setOutputState(o.rest);
      mOutputs.push_back(std::move(p));
    }
  }
  const std::vector<Sent>& sent() const { return mSent; }

  void addListener(cObjectListener*) override {}
  void setConnectedHandler(std::function<void()>) override {}
  bool start(const char*, int) override { return true; }
  bool isConnected() const override { return true; }
  cObjectList* get(cObjectList* query) override {
    auto* answer = new cObjectList(cObjectList::MSG_REPLY);
    for (size_t i = 0; i < query->size(); ++i) {
      auto* q = dynamic_cast<cObjectDOutput*>(query->at(i));
      if (q == nullptr || q->getPortLabel() == nullptr) continue;
      for (const auto& p : mOutputs) {
        if (std::strcmp(q->getPortLabel(), p->getPortLabel()) == 0) answer->add(clone(*p));
      }
    }
    return answer;
  }
  int set(cObject* obj) override {
    auto* out = dynamic_cast<cObjectDOutput*>(obj);
    FUZZ_CHECK(out != nullptr && out->getPortLabel() != nullptr);
    mSent.push_back({out->getPortLabel(), out->getOutputState(), out->getPortToggled()});
    for (const auto& p : mOutputs) {
      if (std::strcmp(out->getPortLabel(), p->getPortLabel()) == 0) p->setOutputState(out->getOutputState());
    }
    return 0;
  }

 private:
  std::vector<std::unique_ptr<cObjectDOutput>> mOutputs;
  std::vector<Sent> mSent;
};

struct Fixture {
  fuzzsupport::MemFile rulesFile, dirFile, confFile;
  OutputTable server;
  std::unique_ptr<GSMIOmanager> manager;
  std::unique_ptr<cIOpairs> rules;
  cgsmIOpairs dirReader;
  cEnumeratedList<cgsmMessageInfo>* dir = nullptr;

  Fixture() {
    rulesFile.set(std::string(kRules));
    dirFile.set(std::string(kDirectory));
    confFile.set(std::string("ioPairFile=") + rulesFile.path() + "\ngsmconfigFile=" + dirFile.path() + "\n");
    server.reset();
    manager = std::make_unique<GSMIOmanager>(confFile.path(), &server);
    FUZZ_CHECK(manager->getConnections()->size() == kRuleModel.size());
    {
      GSMIOmanager::PassLock pass(*manager);
      for (KListNode* n = manager->getConnections()->mStart; n != nullptr; n = n->mNext) {
        auto* c = static_cast<naxConnection*>(n->mData);
        manager->update_lable_list(c->getTrigger(), true);
        manager->update_lable_list(c->getAction(), false);
      }
    }
    rules = std::make_unique<cIOpairs>(manager->getConfig().ioPairFile);
    dir = dirReader.getGsmInfoList(manager->getConfig().gsmconfigFile);
    int entries = 0;
    for (auto* n = dir->mHead; n != nullptr; n = n->mNext) ++entries;
    FUZZ_CHECK(entries == 7);
  }

  // Entries at their initial state, outputs at rest, nothing recorded.
  void reset() {
    for (auto* n = dir->mHead; n != nullptr; n = n->mNext) n->mObject->set_state(cgsmMessageInfo::kInitialState);
    server.reset();
    manager->update_lists();
  }
};

Fixture* fixture = nullptr;

// ------------------------------------------------------------ the model

struct EntryModel {
  std::string label, message;
  std::vector<std::string> numbers;
  int state;
};

struct OutputModel {
  int rest, current;
};

struct World {
  std::vector<EntryModel> entries;  // in directory list order
  std::map<std::string, OutputModel> outputs;
  std::vector<std::pair<std::string, std::string>> replies, alarms;
  std::vector<std::pair<std::string, int>> sets;  // output label, state sent
};

FUZZ_HARNESS bool endsWith(const std::string& s, const char* word) {
  const size_t n = std::strlen(word);
  return s.size() >= n && s.compare(s.size() - n, n, word) == 0;
}

// The command word: the whole text, without the blanks and line breaks
// after it, ends in OFF, ON or QUERY (tested in that order); anything else
// counts as ON.
FUZZ_HARNESS key word(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() != '\0' && std::strchr(" \t\r\n\v\f", t.back()) != nullptr) t.pop_back();
  if (endsWith(t, "OFF")) return OFF;
  if (endsWith(t, "ON")) return ON;
  if (endsWith(t, "QUERY")) return Query;
  return ON;
}

FUZZ_HARNESS const char* stateText(int state) { return state == 1 ? "HIGH" : state == 0 ? "LOW" : "Default"; }

// SET moves an output away from its resting state, RESET back to it; an
// output with another resting state goes to 0.  Only a change is sent.
FUZZ_HARNESS void driveOutput(World& w, const std::string& label, bool set) {
  auto it = w.outputs.find(label);
  if (it == w.outputs.end()) return;
  OutputModel& o = it->second;
  const int target = o.rest == 1 ? (set ? 2 : 1) : o.rest == 2 ? (set ? 1 : 2) : 0;
  if (o.current == target) return;
  if (target == 1 || target == 2) o.current = target;
  w.sets.push_back({label, o.current});
}

FUZZ_HARNESS void act(World& w, const RuleModel& r, bool set) {
  if (r.inverse) set = !set;
  if (!r.gsm) {
    driveOutput(w, r.action, set);
    return;
  }
  for (EntryModel& f : w.entries) {
    if (f.label != r.action || f.state == 0) continue;
    const std::string alarm = f.message + " LOW";
    f.state = 0;
    for (const std::string& n : f.numbers) w.alarms.push_back({n, alarm});
  }
}

// One message; returns how many entries handle it.
FUZZ_HARNESS int handle(World& w, const std::string& sender, const std::string& text) {
  int handled = 0;
  const key k = word(text);
  for (size_t i = 0; i < w.entries.size(); ++i) {
    EntryModel& e = w.entries[i];
    if (text.compare(0, e.message.size(), e.message) != 0) continue;
    // Which forms of a number meet is the number table's own test; here
    // the SIM's country is unknown, so a sender meets an entry's number in
    // the same form only, with or without the listing's double quotes.
    const bool quoted = sender.size() >= 2 && sender.front() == '"' && sender.back() == '"';
    const std::string bare = quoted ? sender.substr(1, sender.size() - 2) : sender;
    const phone::Number from = phone::parseReported(bare, phone::Reported::Unknown, phone::Country());
    bool fromEntry = false;
    for (const std::string& n : e.numbers)
      fromEntry |= from.form != phone::Number::None &&
                   phone::same(from, phone::parseTyped(n, phone::Country()), phone::Country());
    if (!fromEntry) continue;
    ++handled;
    if (k == Query) {
      // Whole: a long reply goes out in parts.
      w.replies.push_back({bare, e.message + " STATE:" + stateText(e.state)});
      continue;
    }
    for (const RuleModel& r : kRuleModel) {
      for (const std::string& sub : r.subLabels) {
        if (sub != e.label) continue;
        e.state = k == OFF ? 0 : 1;
        act(w, r, k != OFF);
      }
    }
  }
  return handled;
}

// A text of what a world holds, for comparison and for the report of a
// difference.
FUZZ_HARNESS std::string describe(const World& w, int handled) {
  std::string out = "handled " + std::to_string(handled) + "\nstates";
  for (const EntryModel& e : w.entries) out += " " + std::to_string(e.state);
  out += "\n";
  for (const auto& r : w.replies) out += "reply to |" + r.first + "|: |" + r.second + "|\n";
  for (const auto& a : w.alarms) out += "alarm to |" + a.first + "|: |" + a.second + "|\n";
  for (const auto& o : w.sets) out += "set " + o.first + " " + std::to_string(o.second) + "\n";
  return out;
}

FUZZ_HARNESS World initialWorld(cEnumeratedList<cgsmMessageInfo>* dir) {
  World w;
  for (auto* n = dir->mHead; n != nullptr; n = n->mNext) {
    const cgsmMessageInfo* m = n->mObject;
    EntryModel e{m->get_label(), m->get_message(), {}, m->get_state()};
    for (int i = 0; i < m->get_numCount(); ++i) e.numbers.emplace_back(m->get_numList(i));
    w.entries.push_back(e);
  }
  for (const OutputSpec& o : kOutputs) w.outputs[o.label] = {o.rest, o.rest};
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quietProcess();
  // Lives for the whole process, as the daemon's manager does.
  fixture = new Fixture();
  return 0;
}

extern "C" FUZZ_HARNESS int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = *fixture;
  f.reset();
  World w = initialWorld(f.dir);

  // Lines in pairs: sender, text.  Records are C strings.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= size && lines.size() < 16) {
    const void* nl = std::memchr(data + pos, '\n', size - pos);
    const size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - data) : size;
    lines.emplace_back(std::string(reinterpret_cast<const char*>(data + pos), end - pos).c_str());
    if (nl == nullptr) break;
    pos = end + 1;
  }
  if (lines.size() % 2 != 0) lines.emplace_back();

  Recorder alarms, replies;
  cKlog log("gsm_handler_tread");
  cSmsCommands commands(f.manager->actionStage(), f.rules.get(), &alarms, &replies, log);
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    const std::string& sender = lines[i];
    const std::string& text = lines[i + 1];
    const int expected = handle(w, sender, text);
    const int handled = commands.handle(sender.c_str(), text.c_str(), f.dir);
    // What the manager did, in the model's terms.
    World got;
    got.replies = replies.sent;
    got.alarms = alarms.sent;
    for (auto* n = f.dir->mHead; n != nullptr; n = n->mNext) got.entries.push_back({"", "", {}, n->mObject->get_state()});
    for (const OutputTable::Sent& o : f.server.sent()) {
      FUZZ_CHECK(o.toggled == cObjectPort::PORT_TOGGLED_IODRIVER);
      got.sets.push_back({o.label, o.state});
    }
    const std::string want = describe(w, expected), have = describe(got, handled);
    if (want != have) {
      std::fprintf(stderr, "after message %zu (sender |%s| text |%s|):\n--- model\n%s--- manager\n%s",
                   i / 2 + 1, sender.c_str(), text.c_str(), want.c_str(), have.c_str());
      FUZZ_CHECK(want == have);
    }
  }
  return 0;
}
