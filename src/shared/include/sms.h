// One short message as read from the modem's storage.  The record owns
// private copies of its texts.
//
// The listing is read in PDU mode, so a record is what the PDU decoded to:
// the sender as a text-mode listing would show it (between double quotes),
// the text in UTF-8, what kind of entry it is, and the concatenation
// element of a part of a longer message.
#pragma once

#include <string>

#include "PhoneNumber.h"
#include "enum_list.h"

class Sms {
 public:
  // Only received messages can be commands; the rest is never obeyed.
  enum Kind {
    RECEIVED,       // an SMS-DELIVER listed as received
    OUTGOING,       // a message stored to be sent or sent: left alone
    STATUS_REPORT,  // a delivery report: deleted unread
    BROKEN          // a PDU that does not decode: deleted, never obeyed
  };

  Sms() = default;
  ~Sms();

  Sms(const Sms&) = delete;
  Sms& operator=(const Sms&) = delete;

  // For a record whose texts are still unset.
  void initialise(char* number, char* message, char* id, bool read);

  // Each setter replaces the field's previous copy; NULL clears it.
  void setNumber(const char* number);
  void setMessage(const char* message);
  void setId(const char* id);
  void setRead(bool read) { m_read = read; }
  void setKind(Kind kind) { mKind = kind; }
  // The storage it was listed from ("SM", "ME"; "" for the one in use).
  void setMemory(const std::string& memory) { mMemory = memory; }
  const std::string& getMemory() const { return mMemory; }
  // Why a BROKEN record did not decode.
  void setProblem(const std::string& problem) { mProblem = problem; }
  // Part `part` of `parts` of the message with reference `ref` (16-bit
  // references are kept apart from 8-bit ones by `wideRef`).
  void setPart(int ref, bool wideRef, int part, int parts) {
    mRef = wideRef ? ref + 0x10000 : ref;
    mPart = part;
    mParts = parts;
  }

  // What the PDU says beyond the text: how the network reported the
  // sender, the service centre's time stamp (ISO 8601, "" when none), the
  // protocol identifier and the data coding scheme.
  void setSenderType(phone::Reported type) { mSenderType = type; }
  phone::Reported getSenderType() const { return mSenderType; }
  void setTimestamp(const std::string& ts) { mTimestamp = ts; }
  const std::string& getTimestamp() const { return mTimestamp; }
  void setCoding(int pid, int dcs) {
    mPid = pid;
    mDcs = dcs;
  }
  // A message that a phone acknowledges and throws away unshown: a short
  // message type 0, or one of the waiting-indication group "discard".
  bool discarded() const { return mPid == 0x40 || (mDcs & 0xF0) == 0xC0; }
  // A message whose concatenation element is void (part 0, or past its
  // count): a fragment of a longer text, whatever is left of it.
  void setFragment(bool v) { mFragment = v; }
  bool isFragment() const { return mFragment; }

  const char* getMessage() const { return m_Message; }
  // As the modem reports it in text mode, double quotes included.
  const char* getNumber() const { return m_Number; }
  // Storage index as decimal text.
  const char* getId() const { return m_id; }
  bool getRead() const { return m_read; }
  Kind getKind() const { return mKind; }
  const std::string& getProblem() const { return mProblem; }
  // A part of a concatenated message (more than one part in all).
  bool isPart() const { return mParts > 1; }
  int getRef() const { return mRef; }
  int getPart() const { return mPart; }
  int getParts() const { return mParts; }
  // A STATUS_REPORT's message reference, its status (TP-ST) and when the
  // message was delivered or given up (ISO 8601, "" when not given).
  void setReport(int messageRef, int status, const std::string& discharged) {
    mReportRef = messageRef;
    mReportStatus = status;
    mDischarged = discharged;
  }
  int getReportRef() const { return mReportRef; }
  int getReportStatus() const { return mReportStatus; }
  const std::string& getDischarged() const { return mDischarged; }

 private:
  char* m_Message = nullptr;
  char* m_Number = nullptr;
  char* m_id = nullptr;
  bool m_read = false;
  Kind mKind = RECEIVED;
  std::string mProblem;
  std::string mMemory;
  phone::Reported mSenderType = phone::Reported::Unknown;
  std::string mTimestamp;
  int mPid = 0;
  int mDcs = 0;
  bool mFragment = false;
  int mRef = 0;
  int mPart = 0;
  int mParts = 0;
  int mReportRef = -1;
  int mReportStatus = -1;
  std::string mDischarged;
};

// Releases a message list and every record in it.
void deleteSmsList(cEnumeratedList<Sms>* list);
