// Singly-linked list of untyped pointers with one cursor.
//
// The list never owns its elements: owners delete them before the list.
// The cursor is part of the list, so two walks of one list at a time disturb
// each other; users serialise their walks.  Not safe for concurrent use.
#pragma once

#include <cstdint>

#include "cKlog.h"

struct KListNode {
  void* mData;
  KListNode* mNext;
};

class KList : public cKlog {
 public:
  // The count is 16 bits wide; add() refuses an element beyond this.
  static constexpr uint16_t kMaxNodes = 0xFFFF;

  KList();
  ~KList() override;  // frees the nodes only

  KList(const KList&) = delete;
  KList& operator=(const KList&) = delete;

  // Appends at the end.  False when the list is full; the first refusal
  // of a list is logged, later ones are not (whoever fills a list past its
  // count says how much it lost, once).
  bool add(void* data);
  // Cursor to the first node.
  void reset();
  // Element under the cursor; NULL past the end or on an empty list.
  void* get();
  // Cursor to the next node; NULL after the last.
  void* step();
  uint16_t size() const { return mNodeCount; }
  // Unlinks every node (elements are left alone).
  void clear();

  KListNode* mStart;
  KListNode* mCurrent;
  KListNode* mEnd;
  uint16_t mNodeCount;

 private:
  bool mFullLogged = false;
};
