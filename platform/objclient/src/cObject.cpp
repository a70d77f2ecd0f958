/*
 * Keeps port labels and walks, frees or hands over a list's raw object pointers.
 */
#include "cObject.h"

void cObjectPort::setPortLabel(const char* label) {
  // Null and "" both store an empty mLabel, so only this flag tells them apart.
  mHasLabel = label != nullptr;
  mLabel = label != nullptr ? label : "";
}

cObject* cObjectPort::copy() const {
  auto* c = new cObjectPort(getType());
  c->setPortLabel(getPortLabel());
  return c;
}

cObject* cObjectDOutput::copy() const {
  auto* c = new cObjectDOutput();
  c->setPortLabel(getPortLabel());
  return c;
}

cObject* cObjectList::first() {
  mCursor = 0;
  return next();
}

cObject* cObjectList::next() {
  if (mCursor >= mObjects.size()) return nullptr;
  return mObjects[mCursor++];
}

void cObjectList::deleteObjects() {
  for (cObject* obj : mObjects) delete obj;
  mObjects.clear();
  mCursor = 0;
}

void cObjectList::takeAll(cObjectList& from) {
  if (&from == this) return;
  mObjects.insert(mObjects.end(), from.mObjects.begin(), from.mObjects.end());
  // The pointers now sit in this list alone, so deleteObjects() on both frees nothing twice.
  from.mObjects.clear();
  from.mCursor = 0;
}
