/*
 * Builds, frees and prints a tree of terms. The destructor and show() both recurse: each follows
 * the list's node links, and every sub-term handles its own list in turn.
 */
#include "naxTrigger.h"

#include <cstdio>
#include <cstring>

#include "BoundedCopy.h"
#include "KList.h"

naxTrigger::naxTrigger() : mOperation(OR), mLabel{}, mType(kTypeUnknown), mInvert(false), mTriggerLst(nullptr) {}

naxTrigger::~naxTrigger() {
  if (mTriggerLst == nullptr) return;
  // The terms go before the list, because the walk still needs its nodes; deleting a term frees
  // its whole subtree.
  for (KListNode* n = mTriggerLst->mStart; n != nullptr; n = n->mNext) delete static_cast<naxTrigger*>(n->mData);
  delete mTriggerLst;
}

void naxTrigger::setLabel(const char* label) {
  copyBounded(mLabel, label);
}

namespace {
const char* operationText(naxTrigger::eOperation op) {
  switch (op) {
    case naxTrigger::AND:
      return "AND";
    case naxTrigger::OR:
      return "OR";
    case naxTrigger::INVERSE:
      return "INV";
  }
  // Reached only by a value outside the enumeration, as each enumerator returns above.
  return "UNKNOWN";
}
}  // namespace

void naxTrigger::show() const {
  std::printf("<TRIGGER>\n");
  std::printf("\tTrigger operation: %s\n", operationText(mOperation));
  std::printf("\tLabel: %s\n", mLabel);
  std::printf("\tType: %u\n", static_cast<unsigned>(mType));
  // The node links, not the cursor: a dump must not disturb a walk.
  if (mTriggerLst != nullptr) {
    for (KListNode* n = mTriggerLst->mStart; n != nullptr; n = n->mNext) {
      if (n->mData != nullptr) static_cast<const naxTrigger*>(n->mData)->show();
    }
  }
  std::printf("</TRIGGER>\n");
  std::fflush(stdout);
}
