/*
 * Appends through a tail pointer, so adding takes no walk, and reads through a separate cursor
 * that add() never moves: a walk starts with reset().
 */
#include "KList.h"

KList::KList() : cKlog("Klist"), mStart(nullptr), mCurrent(nullptr), mEnd(nullptr), mNodeCount(0) {}

KList::~KList() { clear(); }

void KList::clear() {
  KListNode* node = mStart;
  while (node != nullptr) {
    // Read before the delete, which takes mNext with it.
    KListNode* next = node->mNext;
    delete node;
    node = next;
  }
  mStart = mCurrent = mEnd = nullptr;
  mNodeCount = 0;
  mFullLogged = false;
}

bool KList::add(void* data) {
  if (mNodeCount == kMaxNodes) {
    if (!mFullLogged) error("list full at %u elements: further elements dropped", static_cast<unsigned>(mNodeCount));
    mFullLogged = true;
    return false;
  }
  KListNode* node = new KListNode{data, nullptr};
  if (mEnd == nullptr) {
    mStart = node;
  } else {
    mEnd->mNext = node;
  }
  mEnd = node;
  ++mNodeCount;
  return true;
}

void KList::reset() { mCurrent = mStart; }

void* KList::get() { return mCurrent != nullptr ? mCurrent->mData : nullptr; }

void* KList::step() {
  // Past the end the cursor stays NULL, even if elements are added later, until reset().
  if (mCurrent != nullptr) mCurrent = mCurrent->mNext;
  return mCurrent != nullptr ? mCurrent->mData : nullptr;
}
