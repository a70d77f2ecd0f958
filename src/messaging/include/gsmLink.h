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
#include <vector>

#include "LineReport.h"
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

  // How far one SMS went out: the reference its parts share and which of
  // them the network accepted.  A later try sends only the parts still
  // missing, under the same reference, so that the phone puts them
  // together with the ones it has.
  struct SendState {
    int ref = -1;  // -1 until the first try chose one
    std::vector<bool> accepted;
    std::vector<int> messageRefs;  // the network's reference of each part, -1 while unknown
  };
  // sendSMS() that resumes from `state` and records into it.
  virtual bool sendParts(const char* number, const char* text, SendState& state) {
    (void)state;
    return sendSMS(number, text);
  }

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
  // One "AT" to a modem that went silent, so that its return is noticed.
  virtual void probe() {}
  // Deals with what the modem reported unasked; true once it was reset or
  // replaced and must be set up again before its next SMS operation.
  virtual bool serviceNotices() { return false; }
  // For a daemon that stops: what the modem is doing ends at once, and
  // every later operation fails.  Any thread.
  virtual void abort() {}
  // A few words on the modem after its last set-up (signal, operator).
  virtual std::string describe() const { return ""; }
  // The SIM's home country (unknown when it did not tell).
  virtual phone::Country homeCountry() const { return phone::Country(); }
  // Slots of the modem's message storage, 0 when unknown.
  virtual int storageSlots() const { return 0; }
  // The last readSms() missed a storage that is tried again later.
  virtual bool lastReadPartial() const { return false; }
  // Storage `memory` is listed at the next readSms() too.
  virtual void noteStorage(const std::string& memory) { (void)memory; }
  // Where what must outlive a restart is kept (a refused PIN); before
  // initialiseGsm().
  virtual void setStateDirectory(const std::string& dir) { (void)dir; }
  // True while the SIM's refusal of the configured PIN keeps it unentered.
  virtual bool pinRefused() const { return false; }
  // True while the PIN waits for a state directory that can keep the
  // record of its entry.
  virtual bool pinHeld() const { return false; }
  // Status reports the modem handed over on the line since the last call,
  // oldest first.
  virtual std::vector<LineReport> takeLineReports() { return {}; }
  // False when the last set-up found no way to have status reports
  // routed: none will come.
  virtual bool reportsRouted() const { return true; }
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
  bool sendParts(const char* number, const char* text, SendState& state) override;
  unsigned consecutiveTimeouts() const override;
  void probe() override;
  bool serviceNotices() override;
  void abort() override;
  std::string describe() const override;
  phone::Country homeCountry() const override;
  int storageSlots() const override;
  bool lastReadPartial() const override;
  void noteStorage(const std::string& memory) override;
  void setStateDirectory(const std::string& dir) override;
  bool pinRefused() const override;
  bool pinHeld() const override;
  std::string initialiseProblem() const override;
  std::vector<LineReport> takeLineReports() override;
  bool reportsRouted() const override;

 private:
  std::unique_ptr<Gsm> mGsm;
};
