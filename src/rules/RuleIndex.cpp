/*
 * Answers which rules an event's input labels can affect. The first look-up on a list walks it
 * once, numbering rules by position and filing those numbers under input label and action key;
 * later look-ups reuse this while the list pointer stays the same. Matches widen to whole action
 * groups.
 */
#include "RuleIndex.h"

#include <algorithm>

#include "KList.h"
#include "naxConnection.h"
#include "naxTrigger.h"

namespace {

std::string actionKey(const naxTrigger* action) {
  if (action == nullptr) return std::string();
  // The colon keeps this key from ever equalling the empty one shared by rules without an action.
  return std::to_string(action->getType()) + ':' + action->getLabel();
}

void leafLabels(const naxTrigger* t, std::vector<std::string>& out) {
  if (t == nullptr) return;
  if (t->getTriggerLst() == nullptr) {
    if (t->getLabel()[0] != '\0') out.emplace_back(t->getLabel());
    return;
  }
  // A term with a sub-list contributes only its descendants' labels; its own is ignored.
  for (KListNode* n = t->getTriggerLst()->mStart; n != nullptr; n = n->mNext)
    leafLabels(static_cast<const naxTrigger*>(n->mData), out);
}

}  // namespace

void cRuleIndex::build(KList* rules) {
  mIndexed = rules;
  mRules.clear();
  mByInput.clear();
  mByAction.clear();
  for (KListNode* n = rules->mStart; n != nullptr; n = n->mNext) {
    auto* conn = static_cast<naxConnection*>(n->mData);
    const auto index = static_cast<uint32_t>(mRules.size());
    mRules.push_back(conn);
    mByAction[actionKey(conn->getAction())].push_back(index);
    std::vector<std::string> labels;
    leafLabels(conn->getTrigger(), labels);
    std::sort(labels.begin(), labels.end());
    // A rule reading one input twice is filed once under it.
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    for (std::string& l : labels) mByInput[std::move(l)].push_back(index);
  }
}

std::vector<naxConnection*> cRuleIndex::rulesReading(KList* rules, const std::vector<const char*>& labels) {
  std::vector<naxConnection*> out;
  if (labels.empty() || rules == nullptr) return out;
  if (mIndexed != rules) build(rules);
  std::vector<uint32_t> todo;
  for (const char* label : labels) {
    auto in = mByInput.find(label);
    if (in == mByInput.end()) continue;
    for (uint32_t r : in->second) {
      const std::vector<uint32_t>& group = mByAction[actionKey(mRules[r]->getAction())];
      todo.insert(todo.end(), group.begin(), group.end());
    }
  }
  // Positions are file order, so groups {1,3} and {0,3} give 0,1,3,3, then 0,1,3.
  std::sort(todo.begin(), todo.end());
  todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
  out.reserve(todo.size());
  for (uint32_t r : todo) out.push_back(mRules[r]);
  return out;
}
