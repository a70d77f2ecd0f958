// The simulated board's ports: read from a JSON port table, asked by get,
// changed by set and by the operator's input commands.  No I/O besides
// reading the table file; single-threaded.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "cObject.h"

namespace naxdsim {

struct InputPort {
  std::string label;
  uint32_t serial = 0;
  int port = 0;
  int type = cObject::OBJ_PORT_DIN;
  int status = cObject::OBJ_STATUS_ALARM_CLEAR;
};

struct OutputPort {
  std::string label;
  uint32_t serial = 0;
  int port = 0;
  int type = cObject::OBJ_PORT_DOUT;
  int status = cObject::OBJ_STATUS_ALARM_CLEAR;
  int defaultState = cObject::OBJ_IO_STATE_CLEAR;
  int state = cObject::OBJ_IO_STATE_CLEAR;
  int toggled = cObjectPort::PORT_TOGGLED_NONE;
};

class PortTable {
 public:
  // Reads the table; false with `error` naming the fault (the caller adds
  // the file name).
  bool load(const std::string& path, std::string& error);
  // Same, from text (tests, and load itself).
  bool parse(const std::string& text, std::string& error);

  // The reply to a get: for each query object, in query order, the ports
  // with its label, in table order.  An output query (cObjectDOutput) is
  // answered from the outputs only; any other port query from the inputs,
  // then the outputs, so a rule that watches an output finds it too.
  // Inputs come back as cObjectPort, outputs as cObjectDOutput.  Unknown
  // labels are left out; objects that are not ports are noted in `notes`.
  void answer(cObjectList& query, cObjectList& reply, std::vector<std::string>& notes) const;

  // Applies a set of an output: every output with the label takes the
  // state and last-toggled mark.  False when no output has the label.
  bool applySet(const std::string& label, int state, int toggled);

  // Sets the alarm status of every input with the label and adds one
  // EVENT_PORT event per input to `events`.  False when no input has it.
  bool setInput(const std::string& label, int status, cObjectList& events);

  const std::vector<InputPort>& inputs() const { return mInputs; }
  const std::vector<OutputPort>& outputs() const { return mOutputs; }

 private:
  void index();

  std::vector<InputPort> mInputs;
  std::vector<OutputPort> mOutputs;
  // Positions by label, in table order: a site of many thousand ports is
  // answered without a walk of the table per label.
  std::unordered_map<std::string, std::vector<size_t>> mInputsByLabel;
  std::unordered_map<std::string, std::vector<size_t>> mOutputsByLabel;
};

// The object kind an input of port type `type` is reported as: its own
// kind for the input kinds, OBJ_PORT for any other number.
cObject::eObjectTypes inputKind(int type);

}  // namespace naxdsim
