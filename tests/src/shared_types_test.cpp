/*
 * Pins down a list with a built-in cursor, an SMS record and two event kinds. In the list,
 * insert() puts an item at the front, first() returns the head and leaves the cursor behind it,
 * and getNext() returns the item under the cursor and moves on. After the last item getNext()
 * gives null once and then starts again at the head. The SMS and event tests cover clearing fields
 * and keeping text apart from the caller's buffer.
 */
#include <gtest/gtest.h>

#include "ModemEvent.h"
#include "enum_list.h"
#include "sms.h"

namespace {

struct Item {
  char name;
};

TEST(EnumeratedList, EmptyListWalksToNothing) {
  cEnumeratedList<Item> l;
  EXPECT_EQ(l.first(), nullptr);
  EXPECT_EQ(l.getNext(), nullptr);
  EXPECT_EQ(l.mCurrEnum, nullptr);
}

TEST(EnumeratedList, WalksNewestFirstAndWrapsToHead) {
  Item a{'A'}, b{'B'}, c{'C'};
  cEnumeratedList<Item> l;
  l.insert(&a);
  l.insert(&b);
  l.insert(&c);
  EXPECT_EQ(l.first(), &c);
  EXPECT_EQ(l.getNext(), &b);
  EXPECT_EQ(l.getNext(), &a);
  EXPECT_EQ(l.getNext(), nullptr);
  EXPECT_EQ(l.getNext(), &c);  // cursor went back to the head
}

TEST(EnumeratedList, NeverWalkedListStartsWithNull) {
  Item a{'A'}, b{'B'};
  cEnumeratedList<Item> l;
  l.insert(&a);
  l.insert(&b);
  // The cursor is still null although two items are in, so this call reports an end and the next
  // one yields the head.
  EXPECT_EQ(l.getNext(), nullptr);
  EXPECT_EQ(l.getNext(), &b);
}

TEST(EnumeratedList, InsertDuringWalkIsSeenByTheNextWalk) {
  Item a{'A'}, b{'B'}, c{'C'}, d{'D'};
  cEnumeratedList<Item> l;
  l.insert(&a);
  l.insert(&b);
  l.insert(&c);
  EXPECT_EQ(l.first(), &c);
  l.insert(&d);
  EXPECT_EQ(l.getNext(), &b);
  EXPECT_EQ(l.getNext(), &a);
  EXPECT_EQ(l.getNext(), nullptr);
  EXPECT_EQ(l.first(), &d);
}

TEST(EnumeratedList, MirrorAndRestorePoint) {
  Item a{'A'}, b{'B'}, c{'C'};
  cEnumeratedList<Item> l, mirror;
  l.link(&mirror);
  mirror.link(&l);  // would make a loop: refused
  l.insert(&a);
  EXPECT_EQ(mirror.first(), &a);
  l.insert(&b);
  l.insert(&c);

  EXPECT_EQ(l.first(), &c);
  l.set_point();
  for (Item* i = l.first(); i != nullptr; i = l.getNext()) {
  }
  // The loop above ran to its end, so without this the next call would give C, the head, and not
  // B.
  l.restore_point();
  EXPECT_EQ(l.getNext(), &b);
}

TEST(EnumeratedList, RemoveKeepsCursorValid) {
  Item a{'A'}, b{'B'}, c{'C'};
  cEnumeratedList<Item> l;
  l.insert(&a);
  l.insert(&b);
  l.insert(&c);
  EXPECT_EQ(l.first(), &c);  // cursor on B
  // B is the item under the cursor, so removing it has to move the cursor on to A.
  EXPECT_EQ(l.remove(&b), 0);
  EXPECT_EQ(l.getNext(), &a);
  EXPECT_EQ(l.remove(&b), -1);
  l.insertBack(&b);
  EXPECT_EQ(l.first(), &c);
  EXPECT_EQ(l.getNext(), &a);
  EXPECT_EQ(l.getNext(), &b);
}

TEST(Sms, SettersKeepOneCopy) {
  Sms s;
  EXPECT_EQ(s.getNumber(), nullptr);
  char first[] = "\"+4917000\"";
  s.setNumber(first);
  first[1] = 'X';
  s.setNumber("\"0172\"");
  EXPECT_STREQ(s.getNumber(), "\"0172\"");
  s.initialise(nullptr, nullptr, nullptr, true);
  EXPECT_EQ(s.getNumber(), nullptr);
  EXPECT_TRUE(s.getRead());
}

TEST(ModemEvent, KindsAndCopies) {
  SmsEvent s;
  USDEvent u;
  EXPECT_EQ(s.getEventType(), ModemEvent::SMS);
  EXPECT_EQ(u.getEventType(), ModemEvent::USD);
  char id[] = "3";
  s.setSmsId(id);
  id[0] = '9';
  EXPECT_STREQ(s.getSmsId(), "3");
}

}  // namespace
