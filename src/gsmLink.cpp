/*
 * Forwards the modem operations to one Gsm facade, and keeps an outbox that collects printed lines
 * and SMS until flush() carries them out in the order they were queued.
 */
#include "gsmLink.h"

#include <cstdio>

#include "GSM.h"

cGsmFacadeLink::cGsmFacadeLink() : mGsm(std::make_unique<Gsm>()) {}
// Defined here because the header only declares Gsm, and unique_ptr needs the full type to delete
// it.
cGsmFacadeLink::~cGsmFacadeLink() = default;

bool cGsmFacadeLink::initialiseGsm(const char* port, const char* pin) { return mGsm->initialiseGsm(port, pin); }
bool cGsmFacadeLink::setupModem() { return mGsm->setupModem(); }
void cGsmFacadeLink::subscribe(EventNotifier* listener) { mGsm->subscribe(listener); }
cEnumeratedList<Sms>* cGsmFacadeLink::readSms() { return mGsm->readSms(); }
bool cGsmFacadeLink::deleteSms(int index) { return mGsm->deleteSms(index); }
bool cGsmFacadeLink::deleteStored(int index, const std::string& memory) { return mGsm->deleteSms(index, memory); }
bool cGsmFacadeLink::serviceNotices() { return mGsm->serviceNotices(); }
void cGsmFacadeLink::abort() { mGsm->abort(); }
std::string cGsmFacadeLink::describe() const { return mGsm->describe(); }
bool cGsmFacadeLink::sendSMS(const char* number, const char* text) { return mGsm->sendSMS(number, text); }
unsigned cGsmFacadeLink::consecutiveTimeouts() const { return mGsm->consecutiveTimeouts(); }

void cSmsOutbox::print(std::string line) { mItems.push_back({std::move(line), {}, {}}); }

void cSmsOutbox::send(const char* number, const char* text) {
  mItems.push_back({{}, number != nullptr ? number : "", text != nullptr ? text : ""});
}

void cSmsOutbox::flush(cSmsSender* to) {
  // Taking the items out first leaves the outbox empty, so nothing is sent twice by a later
  // flush().
  std::vector<Item> items;
  items.swap(mItems);
  bool printed = false;
  for (const Item& i : items) {
    if (!i.line.empty()) {
      std::fputs(i.line.c_str(), stdout);
      printed = true;
    }
    if (!i.number.empty() && to != nullptr) {
      // Lines queued before an SMS are out before the send starts: for print, send, print, stdout
      // is flushed once before the send and once at the end. Without a sender the messages are
      // dropped, but the lines still appear.
      if (printed) std::fflush(stdout);
      printed = false;
      to->sendSMS(i.number.c_str(), i.text.c_str());
    }
  }
  if (printed) std::fflush(stdout);
}
