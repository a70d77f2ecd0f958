// Singly-linked list of object pointers with one enumeration cursor.
//
// New objects go in at the head, so a walk yields them newest first.  The
// list owns its nodes only, never the objects.  Not safe for concurrent use:
// a list that one thread fills while another walks it needs a lock held by
// both, the filler for the insert and the walker for the whole walk.
//
// Walk form: for (T* o = l.first(); o != nullptr; o = l.getNext()) ...
#pragma once

template <class T>
struct cListNode {
  T* mObject;
  cListNode<T>* mNext;
};

template <class T>
class cEnumeratedList {
 public:
  cEnumeratedList() = default;
  virtual ~cEnumeratedList() {
    cListNode<T>* node = mHead;
    while (node != nullptr) {
      cListNode<T>* next = node->mNext;
      delete node;
      node = next;
    }
  }

  cEnumeratedList(const cEnumeratedList&) = delete;
  cEnumeratedList& operator=(const cEnumeratedList&) = delete;

  // Puts obj at the head, and at the head of the mirror list if one is set.
  int insert(T* obj) {
    mHead = new cListNode<T>{obj, mHead};
    if (mLinkedList != nullptr) mLinkedList->insert(obj);
    return 0;
  }

  // Appends obj at the tail.
  int insertBack(T* obj) {
    cListNode<T>* node = new cListNode<T>{obj, nullptr};
    if (mHead == nullptr) {
      mHead = node;
    } else {
      cListNode<T>* tail = mHead;
      while (tail->mNext != nullptr) tail = tail->mNext;
      tail->mNext = node;
    }
    return 0;
  }

  // Unlinks the first node holding obj; the object is left alone.  A cursor
  // or restore point on that node moves to its successor.  0 when found,
  // -1 otherwise.
  int remove(T* obj) {
    cListNode<T>** link = &mHead;
    while (*link != nullptr && (*link)->mObject != obj) link = &(*link)->mNext;
    cListNode<T>* node = *link;
    if (node == nullptr) return -1;
    *link = node->mNext;
    if (mCurrEnum == node) mCurrEnum = node->mNext;
    if (mRestPoint == node) mRestPoint = node->mNext;
    delete node;
    return 0;
  }

  // Starts a walk: the head's object, or NULL on an empty list.
  T* first() {
    if (mHead == nullptr) {
      mCurrEnum = nullptr;
      return nullptr;
    }
    mCurrEnum = mHead->mNext;
    return mHead->mObject;
  }

  // Continues a walk.  Past the tail it returns NULL once and puts the
  // cursor back at the head.
  T* getNext() {
    if (mCurrEnum == nullptr) {
      mCurrEnum = mHead;
      return nullptr;
    }
    T* obj = mCurrEnum->mObject;
    mCurrEnum = mCurrEnum->mNext;
    return obj;
  }

  void resetEnum() { mCurrEnum = mHead; }
  void set_point() { mRestPoint = mCurrEnum; }
  bool restore_point() {
    mCurrEnum = mRestPoint;
    return true;
  }

  // Makes `other` the mirror list.  A chain that would lead back to this
  // list is refused, since an insert would then never end.
  void link(cEnumeratedList<T>* other) {
    for (cEnumeratedList<T>* l = other; l != nullptr; l = l->mLinkedList) {
      if (l == this) return;
    }
    mLinkedList = other;
  }
  void unlink() { mLinkedList = nullptr; }

  bool isEmpty() const { return mHead == nullptr; }

  cListNode<T>* mHead = nullptr;
  cListNode<T>* mCurrEnum = nullptr;
  cEnumeratedList<T>* mLinkedList = nullptr;
  cListNode<T>* mRestPoint = nullptr;
};
