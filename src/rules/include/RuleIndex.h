// The rule set as an event's pass looks it up: the rules in file order, the
// rules that read each input label and the rules of each action, so that
// an event evaluates the rules it can change instead of all of them.
//
// Used under the manager's pass lock, like the rule list it indexes.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class KList;
class naxConnection;

class cRuleIndex {
 public:
  // Forgets the rule list: the next look-up indexes the list it is given.
  // Called whenever the manager's rule list is replaced, since a new list
  // may sit where a freed one was.
  void invalidate() { mIndexed = nullptr; }

  // The rules of `rules` that read one of the inputs labelled `labels`,
  // with every rule that drives the same action as one of them (the last
  // of such a group in file order decides, so a group is evaluated whole),
  // each once and in file order.
  std::vector<naxConnection*> rulesReading(KList* rules, const std::vector<const char*>& labels);

 private:
  void build(KList* rules);

  KList* mIndexed = nullptr;
  std::vector<naxConnection*> mRules;
  std::unordered_map<std::string, std::vector<uint32_t>> mByInput;
  std::unordered_map<std::string, std::vector<uint32_t>> mByAction;
};
