/*
 * Frees, replaces and prints the two terms of a rule; a term that is not set is left out of the
 * printout.
 */
#include "naxConnection.h"

#include <cstdio>

#include "naxTrigger.h"

naxConnection::~naxConnection() {
  delete mTrigger;
  delete mAction;
}

void naxConnection::setTrigger(naxTrigger* trigger) {
  // Setting the term already held must not delete it, or the pointer stored next would dangle.
  if (trigger != mTrigger) delete mTrigger;
  mTrigger = trigger;
}

void naxConnection::setAction(naxTrigger* action) {
  if (action != mAction) delete mAction;
  mAction = action;
}

void naxConnection::show() const {
  std::printf("<CONNECTION>\n");
  if (mTrigger != nullptr) {
    std::printf("<TRIG>\n");
    mTrigger->show();
    std::printf("</TRIG>\n");
  }
  if (mAction != nullptr) {
    std::printf("<ACTION>\n");
    mAction->show();
    std::printf("</ACTION>\n");
  }
  std::printf("</CONNECTION>\n");
  std::fflush(stdout);
}
