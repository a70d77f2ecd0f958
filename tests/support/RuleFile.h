// Rule files for tests: the parts a rule is made of, and the rules of the
// example site (the inputs Door1, Window1, Smoke1, Smoke2 and the outputs
// Siren, PumpRelay of etc/ports.json; the entries Fire and Pump1 of
// etc/gsmconnections.xml), which the unit tests and the scenes on the
// real daemon share.
#pragma once

#include <string>

namespace testsupport {

// A whole rule file around `connections`.
inline std::string rulesDoc(const std::string& connections) {
  return "<?xml version=\"1.0\"?>\n<io_connections>\n" + connections + "</io_connections>\n";
}

// One term of a trigger: an input, maybe read inverted.
inline std::string detail(const std::string& label, bool invert = false, const char* type = "IO") {
  return "<detail dev_type=\"" + std::string(type) + "\" io_label=\"" + label + "\"" +
         (invert ? " io_invert=\"true\"" : "") + "/>";
}
// Terms combined by "OR" or "AND".
inline std::string trigger(const char* operation, const std::string& terms) {
  return "<trigger operation=\"" + std::string(operation) + "\">" + terms + "</trigger>";
}
// A rule: `trigger` drives the output `action` (or, with type "GSM", sends
// the alarm SMS of the directory entry `action`).
inline std::string connection(const std::string& trigger, const std::string& action, const char* type = "IO") {
  return "  <connection>" + trigger + "<action>" + detail(action, false, type) + "</action></connection>\n";
}
// A rule of one input.
inline std::string rule(const std::string& input, const std::string& action, const char* type = "IO") {
  return connection("<trigger>" + detail(input) + "</trigger>", action, type);
}

// The example site's rules, one by one.  The siren (or `output`) sounds
// while the door is in alarm or the window is not closed (its contact is
// in alarm while it is closed).
inline std::string doorOrWindowRule(const std::string& output = "Siren") {
  return connection(trigger("OR", detail("Door1") + detail("Window1", true)), output);
}
// Both smoke detectors in alarm: the Fire alarm SMS.
inline std::string fireRule() { return connection(trigger("AND", detail("Smoke1") + detail("Smoke2")), "Fire", "GSM"); }
// Pump1 is no port: only an SMS command for the entry Pump1 switches the
// pump relay.
inline std::string pumpRule() { return connection(trigger("OR", detail("Pump1")), "PumpRelay"); }

// The siren and the fire alarm: two rules.
inline const std::string& exampleRules() {
  static const std::string r = rulesDoc(doorOrWindowRule() + fireRule());
  return r;
}
// The whole example site, the pump too: three rules, as etc/pelvadriver.xml.
inline const std::string& siteRules() {
  static const std::string r = rulesDoc(doorOrWindowRule() + fireRule() + pumpRule());
  return r;
}

}  // namespace testsupport
