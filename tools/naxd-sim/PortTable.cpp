/*
 * Turns JSON text into lists of input and output ports, then answers queries and applies changes
 * to them by label. The text is checked key by key into local lists, which replace the table and
 * its label index only after the whole text has passed. Queries find positions through that index
 * and build new protocol objects from the stored ports. Sets and input changes write to the stored
 * ports in place, so a later query reports them. Until a table has been loaded, no label is found.
 */
#include "PortTable.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "ObjectProtocol.h"

namespace naxdsim {

namespace {

using json = nlohmann::json;

// Reads one integer key of a table entry into [lo, hi].  A missing key
// gives `dflt`, or a fault when `required`.
bool readInt(const json& entry, const std::string& where, const char* key, bool required, int64_t lo, int64_t hi,
             int64_t dflt, int64_t& out, std::string& error) {
  auto it = entry.find(key);
  if (it == entry.end()) {
    if (required) {
      error = where + ": \"" + key + "\" is missing";
      return false;
    }
    out = dflt;
    return true;
  }
  bool ok = false;
  // The JSON library stores non-negative integers as unsigned and also counts them as integers, so
  // this test must come before the signed one. The limit is compared before the cast:
  // 18446744073709551615 given as a port would otherwise turn into -1 and pass. Fractions such as
  // 1.5 match neither branch and are refused.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    ok = hi >= 0 && v <= static_cast<uint64_t>(hi) && static_cast<int64_t>(v) >= lo;
    out = static_cast<int64_t>(v);
  } else if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    ok = v >= lo && v <= hi;
    out = v;
  }
  // `out` may already hold the refused value here, so a caller must not use it after false.
  if (!ok) {
    error = where + ": \"" + key + "\" must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
  }
  return true;
}

bool readLabel(const json& entry, const std::string& where, std::string& out, std::string& error) {
  auto it = entry.find("label");
  if (it == entry.end()) {
    error = where + ": \"label\" is missing";
    return false;
  }
  if (!it->is_string() || it->get<std::string>().empty()) {
    error = where + ": \"label\" must be a non-empty string";
    return false;
  }
  out = it->get<std::string>();
  // Labels travel as C strings from here on: a query's label is rebuilt from a char pointer, so a
  // stored label with a NUL inside could never be matched in full.
  if (out.find('\0') != std::string::npos) {
    error = where + ": \"label\" holds a NUL character";
    return false;
  }
  return true;
}

// Refusing unknown keys catches misspelled optional ones: "staus" would otherwise be ignored and
// the port would silently start with the default status.
bool onlyKeys(const json& entry, const std::string& where, const std::set<std::string>& allowed,
              std::string& error) {
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (allowed.count(it.key()) == 0) {
      error = where + ": unknown key \"" + objproto::printable(it.key(), 60) + "\"";
      return false;
    }
  }
  return true;
}

// The library's parse error text without its "[json.exception...] " tag.
std::string jsonFault(const std::exception& e) {
  std::string what = e.what();
  if (!what.empty() && what[0] == '[') {
    // Erasing up to close + 2 takes the bracket and the space after it; a text with no "] " is
    // kept whole.
    size_t close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return objproto::printable(what, 200);
}

cObjectPort* inputObject(const InputPort& in) {
  // The object's kind is narrowed by inputKind, while setPortType below still carries the number
  // from the table unchanged. The caller takes over the new object; answer passes it straight to
  // the reply list.
  auto* p = new cObjectPort(inputKind(in.type));
  p->setPortLabel(in.label.c_str());
  p->setDeviceSerial(in.serial);
  p->setPortId(in.port);
  p->setPortType(in.type);
  p->setPortStatus(static_cast<cObject::eObjectStatus>(in.status));
  return p;
}

cObjectDOutput* outputObject(const OutputPort& out) {
  auto* p = new cObjectDOutput();
  p->setPortLabel(out.label.c_str());
  p->setDeviceSerial(out.serial);
  p->setPortId(out.port);
  p->setPortType(out.type);
  p->setPortStatus(static_cast<cObject::eObjectStatus>(out.status));
  // The toggled mark and the output state may come from applySet, which stores what it is given
  // without a range check; the status and default state were range-checked by parse.
  p->setPortToggled(static_cast<cObjectPort::ePortLastToggled>(out.toggled));
  p->setOutputState(static_cast<cObject::eObjectIOState>(out.state));
  p->setDefaultState(static_cast<cObject::eObjectIOState>(out.defaultState));
  return p;
}

}  // namespace

cObject::eObjectTypes inputKind(int type) {
  switch (type) {
    case cObject::OBJ_PORT_DIN:
    case cObject::OBJ_PORT_AIN:
    case cObject::OBJ_PORT_AOUT:
      return static_cast<cObject::eObjectTypes>(type);
    default:
      // This also covers an input whose table entry names an output type: it is reported as a
      // plain port, not as an output.
      return cObject::OBJ_PORT;
  }
}

bool PortTable::load(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    error = std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  // An empty file arrives here as empty text and is refused by parse as not JSON.
  return parse(text.str(), error);
}

bool PortTable::parse(const std::string& text, std::string& error) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const std::exception& e) {
    error = "not JSON: " + jsonFault(e);
    return false;
  }
  if (!doc.is_object()) {
    error = "the table must be a JSON object with \"inputs\" and \"outputs\"";
    return false;
  }
  if (!onlyKeys(doc, "the table", {"inputs", "outputs"}, error)) return false;
  // Entries gather in these locals, so a fault in a late entry returns false with the previous
  // table and index untouched.
  std::vector<InputPort> inputs;
  std::vector<OutputPort> outputs;
  int64_t v;

  // Both lists are optional: {} loads as a table without ports.
  auto inIt = doc.find("inputs");
  if (inIt != doc.end()) {
    if (!inIt->is_array()) {
      error = "\"inputs\" must be an array";
      return false;
    }
    for (size_t i = 0; i < inIt->size(); ++i) {
      const json& e = (*inIt)[i];
      std::string where = "inputs[" + std::to_string(i) + "]";
      if (!e.is_object()) {
        error = where + " must be an object";
        return false;
      }
      InputPort p;
      if (!onlyKeys(e, where, {"label", "serial", "port", "type", "status"}, error) ||
          !readLabel(e, where, p.label, error))
        return false;
      // The int64_t in `v` can hold the full unsigned range up to 4294967295, and the bounds given
      // to readInt make the narrowing casts in this loop lossless.
      if (!readInt(e, where, "serial", true, 0, UINT32_MAX, 0, v, error)) return false;
      p.serial = static_cast<uint32_t>(v);
      if (!readInt(e, where, "port", true, INT_MIN, INT_MAX, 0, v, error)) return false;
      p.port = static_cast<int>(v);
      if (!readInt(e, where, "type", false, INT_MIN, INT_MAX, cObject::OBJ_PORT_DIN, v, error)) return false;
      p.type = static_cast<int>(v);
      if (!readInt(e, where, "status", false, 0, cObject::OBJ_STATUS_ALARM_WARN, cObject::OBJ_STATUS_ALARM_CLEAR, v,
                   error))
        return false;
      p.status = static_cast<int>(v);
      inputs.push_back(p);
    }
  }

  auto outIt = doc.find("outputs");
  if (outIt != doc.end()) {
    if (!outIt->is_array()) {
      error = "\"outputs\" must be an array";
      return false;
    }
    for (size_t i = 0; i < outIt->size(); ++i) {
      const json& e = (*outIt)[i];
      std::string where = "outputs[" + std::to_string(i) + "]";
      if (!e.is_object()) {
        error = where + " must be an object";
        return false;
      }
      OutputPort p;
      if (!onlyKeys(e, where, {"label", "serial", "port", "type", "status", "default", "state"}, error) ||
          !readLabel(e, where, p.label, error))
        return false;
      if (!readInt(e, where, "serial", true, 0, UINT32_MAX, 0, v, error)) return false;
      p.serial = static_cast<uint32_t>(v);
      if (!readInt(e, where, "port", true, INT_MIN, INT_MAX, 0, v, error)) return false;
      p.port = static_cast<int>(v);
      if (!readInt(e, where, "type", false, INT_MIN, INT_MAX, cObject::OBJ_PORT_DOUT, v, error)) return false;
      p.type = static_cast<int>(v);
      if (!readInt(e, where, "status", false, 0, cObject::OBJ_STATUS_ALARM_WARN, cObject::OBJ_STATUS_ALARM_CLEAR, v,
                   error))
        return false;
      p.status = static_cast<int>(v);
      // "default" has to be read before "state", because a missing "state" falls back to it: an
      // entry with "default": 0 and no "state" starts at state 0.
      if (!readInt(e, where, "default", false, 0, cObject::OBJ_IO_STATE_CLEAR, cObject::OBJ_IO_STATE_CLEAR, v, error))
        return false;
      p.defaultState = static_cast<int>(v);
      if (!readInt(e, where, "state", false, 0, cObject::OBJ_IO_STATE_CLEAR, p.defaultState, v, error)) return false;
      p.state = static_cast<int>(v);
      outputs.push_back(p);
    }
  }
  mInputs = std::move(inputs);
  mOutputs = std::move(outputs);
  // Must follow the moves, since the index holds positions in the new lists; old positions could
  // point past their end.
  index();
  return true;
}

void PortTable::index() {
  mInputsByLabel.clear();
  mOutputsByLabel.clear();
  // Labels need not be unique: if inputs 0 and 2 share a label, its entry becomes [0, 2], and
  // lookups act on both. Later changes never touch labels or reorder the lists, so the positions
  // stay valid until the next parse.
  for (size_t i = 0; i < mInputs.size(); ++i) mInputsByLabel[mInputs[i].label].push_back(i);
  for (size_t i = 0; i < mOutputs.size(); ++i) mOutputsByLabel[mOutputs[i].label].push_back(i);
}

void PortTable::answer(cObjectList& query, cObjectList& reply, std::vector<std::string>& notes) const {
  // Query objects are handled independently, so a label asked for twice is answered twice.
  for (size_t i = 0; i < query.size(); ++i) {
    cObject* q = query.at(i);
    auto* port = dynamic_cast<cObjectPort*>(q);
    if (port == nullptr) {
      notes.push_back("get object " + std::to_string(i) + " of type " + std::to_string(q->getType()) +
                      " is not a port; skipped");
      continue;
    }
    if (port->getPortLabel() == nullptr) {
      notes.push_back("get object " + std::to_string(i) + " has no label; skipped");
      continue;
    }
    std::string label = port->getPortLabel();
    bool outputQuery = dynamic_cast<cObjectDOutput*>(q) != nullptr;
    // An output query answered with a plain port would end the asker's
    // intake of the reply, so inputs only answer port queries.
    if (!outputQuery) {
      auto in = mInputsByLabel.find(label);
      if (in != mInputsByLabel.end())
        for (size_t k : in->second) reply.add(inputObject(mInputs[k]));
    }
    // Reached by both kinds of query; for a port query the outputs follow the inputs already
    // added.
    auto out = mOutputsByLabel.find(label);
    if (out != mOutputsByLabel.end())
      for (size_t k : out->second) reply.add(outputObject(mOutputs[k]));
  }
}

bool PortTable::applySet(const std::string& label, int state, int toggled) {
  auto it = mOutputsByLabel.find(label);
  if (it == mOutputsByLabel.end()) return false;
  // Only the state and the mark change; the output's alarm status and default state stay as
  // loaded.
  for (size_t k : it->second) {
    mOutputs[k].state = state;
    mOutputs[k].toggled = toggled;
  }
  return true;
}

bool PortTable::setInput(const std::string& label, int status, cObjectList& events) {
  auto it = mInputsByLabel.find(label);
  if (it == mInputsByLabel.end()) return false;
  for (size_t k : it->second) {
    InputPort& in = mInputs[k];
    // The new status is stored even if the caller discards the events, and an event is added even
    // if the status was the same before.
    in.status = status;
    auto* ev = new cObjectEvent();
    ev->setEventType(cObjectEvent::EVENT_PORT);
    // The event identifies its input by serial and port number; no label is set on it, so inputs
    // sharing a label are told apart by these two.
    ev->setDeviceSerial(in.serial);
    ev->setPortId(in.port);
    ev->setObjectType(in.type);
    ev->setStatus(static_cast<cObject::eObjectStatus>(status));
    events.add(ev);
  }
  return true;
}

}  // namespace naxdsim
