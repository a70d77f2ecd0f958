// What the GSM side needs of the modem, as small interfaces, so that the
// SMS command path, the alarm messages and the GSM handler can run against
// a fake in tests and fuzzers.
//
//   cSmsSender   one SMS out (the alarm and reply paths);
//   cGsmLink     the whole modem as the GSM handler uses it; the daemon's
//                is cGsmFacadeLink, which wraps the one Gsm facade.
#pragma once

#include <memory>
#include <string>

#include "enum_list.h"
#include "sms.h"

class EventNotifier;
class Gsm;

class cSmsSender {
 public:
  // Sends `text` to `number`; false when the modem did not take it.
  virtual bool sendSMS(const char* number, const char* text) = 0;

 protected:
  ~cSmsSender() = default;
};

class cGsmLink : public cSmsSender {
 public:
  virtual ~cGsmLink() = default;

  // Builds the modem stack on `port` with the SIM PIN `pin`; false when the
  // port cannot be used.  Called again after a failure, until it succeeds.
  virtual bool initialiseGsm(const char* port, const char* pin) = 0;
  // Why the last initialiseGsm() failed, for the log and the status line.
  virtual std::string initialiseProblem() const { return "it does not answer as a serial line"; }
  // The set-up sequence; true when the modem is ready for SMS.
  virtual bool setupModem() = 0;
  // Modem events (new SMS) go to `listener` from now on.
  virtual void subscribe(EventNotifier* listener) = 0;
  // The stored messages, or NULL when the read failed.  The list and its
  // records are the caller's: release them with deleteSmsList().
  virtual cEnumeratedList<Sms>* readSms() = 0;
  // Deletes storage slot `index`; false when the modem did not confirm.
  virtual bool deleteSms(int index) = 0;
  // Deletes a listed message from the storage it was listed from.
  virtual bool deleteStored(int index, const std::string& memory) {
    (void)memory;
    return deleteSms(index);
  }
  // Commands in a row that timed out (0 after any answered one).
  virtual unsigned consecutiveTimeouts() const = 0;
  // Deals with what the modem reported unasked; true once it was reset or
  // replaced and must be set up again before its next SMS operation.
  virtual bool serviceNotices() { return false; }
  // For a daemon that stops: what the modem is doing ends at once, and
  // every later operation fails.  Any thread.
  virtual void abort() {}
  // A few words on the modem after its last set-up (signal, operator).
  virtual std::string describe() const { return ""; }
};

// The daemon's link: one Gsm facade, made with the link and stopped with it.
class cGsmFacadeLink : public cGsmLink {
 public:
  cGsmFacadeLink();
  ~cGsmFacadeLink() override;

  bool initialiseGsm(const char* port, const char* pin) override;
  bool setupModem() override;
  void subscribe(EventNotifier* listener) override;
  cEnumeratedList<Sms>* readSms() override;
  bool deleteSms(int index) override;
  bool deleteStored(int index, const std::string& memory) override;
  bool sendSMS(const char* number, const char* text) override;
  unsigned consecutiveTimeouts() const override;
  bool serviceNotices() override;
  void abort() override;
  std::string describe() const override;
  std::string initialiseProblem() const override;

 private:
  std::unique_ptr<Gsm> mGsm;
};
