/*
 * Puts a Gsm object behind the cGsmLink interface, so that callers need not know the Gsm class.
 * Nearly every method passes its arguments and result straight through; the link adds no state or
 * locking of its own.
 */
#include "gsmLink.h"

#include <cstring>

#include "GSM.h"

cGsmFacadeLink::cGsmFacadeLink() : mGsm(std::make_unique<Gsm>()) {}
cGsmFacadeLink::~cGsmFacadeLink() = default;

bool cGsmFacadeLink::initialiseGsm(const char* port, const char* pin) { return mGsm->initialiseGsm(port, pin); }
bool cGsmFacadeLink::setupModem() { return mGsm->setupModem(); }
void cGsmFacadeLink::subscribe(EventNotifier* listener) { mGsm->subscribe(listener); }
cEnumeratedList<Sms>* cGsmFacadeLink::readSms() { return mGsm->readSms(); }
bool cGsmFacadeLink::deleteSms(int index) { return mGsm->deleteSms(index); }
// Picks the deleteSms() overload that also names the storage, since an index alone does not say
// which memory it belongs to.
bool cGsmFacadeLink::deleteStored(int index, const std::string& memory) { return mGsm->deleteSms(index, memory); }
bool cGsmFacadeLink::serviceNotices() { return mGsm->serviceNotices(); }
void cGsmFacadeLink::abort() { mGsm->abort(); }
std::string cGsmFacadeLink::describe() const { return mGsm->describe(); }
// A nonzero openError() is an errno value and gives the system's text for it, so ENOENT reads "No
// such file or directory"; at 0 the base class's answer is used.
std::string cGsmFacadeLink::initialiseProblem() const {
  return mGsm->openError() != 0 ? std::strerror(mGsm->openError()) : cGsmLink::initialiseProblem();
}
bool cGsmFacadeLink::sendSMS(const char* number, const char* text) { return mGsm->sendSMS(number, text); }
unsigned cGsmFacadeLink::consecutiveTimeouts() const { return mGsm->consecutiveTimeouts(); }
phone::Country cGsmFacadeLink::homeCountry() const { return mGsm->homeCountry(); }
int cGsmFacadeLink::storageSlots() const { return mGsm->storageSlots(); }
bool cGsmFacadeLink::lastReadPartial() const { return mGsm->lastReadPartial(); }
void cGsmFacadeLink::noteStorage(const std::string& memory) { mGsm->noteStorage(memory); }
void cGsmFacadeLink::setStateDirectory(const std::string& dir) { mGsm->setStateDirectory(dir); }
bool cGsmFacadeLink::pinRefused() const { return mGsm->pinRefused(); }
bool cGsmFacadeLink::pinHeld() const { return mGsm->pinHeld(); }
// Gsm gets the addresses of the fields in `state`, so what it records there reaches the caller
// even when the send returns false.
bool cGsmFacadeLink::sendParts(const char* number, const char* text, SendState& state) {
  return mGsm->sendSMS(number, text, &state.ref, &state.accepted, &state.messageRefs);
}
void cGsmFacadeLink::probe() { mGsm->probe(); }
std::vector<LineReport> cGsmFacadeLink::takeLineReports() { return mGsm->takeLineReports(); }
bool cGsmFacadeLink::reportsRouted() const { return mGsm->reportsRouted(); }
