/*
 * Queues console lines and SMS in call order, and flush() later carries them out in that same
 * order.
 */
#include "SmsOutbox.h"

#include <cstdio>

#include "gsmLink.h"

void cSmsOutbox::print(std::string line) { mItems.push_back({std::move(line), {}, {}}); }

void cSmsOutbox::send(const char* number, const char* text) {
  mItems.push_back({{}, number != nullptr ? number : "", text != nullptr ? text : ""});
}

void cSmsOutbox::flush(cSmsSender* to) {
  std::vector<Item> items;
  // Emptying the queue first leaves anything queued during a send to the next flush.
  items.swap(mItems);
  bool printed = false;
  for (const Item& i : items) {
    if (!i.line.empty()) {
      std::fputs(i.line.c_str(), stdout);
      printed = true;
    }
    if (!i.number.empty() && to != nullptr) {
      if (printed) std::fflush(stdout);
      printed = false;
      to->sendSMS(i.number.c_str(), i.text.c_str());
    }
  }
  if (printed) std::fflush(stdout);
}
