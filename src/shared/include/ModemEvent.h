// Unsolicited reports of the modem: a new SMS stored, a USSD reply.
#pragma once

class ModemEvent {
 public:
  enum e_EventType { SMS = 0, USD = 1, CALL = 2, SIM = 3, NETWORK = 4, ERROR = 5 };

  ModemEvent() = default;
  // Events are owned by the facade that received them; it deletes them
  // through this base once they are delivered.
  virtual ~ModemEvent() = default;

  e_EventType getEventType() const { return m_EventType; }

 protected:
  explicit ModemEvent(e_EventType type) : m_EventType(type) {}

  e_EventType m_EventType = ERROR;
};

class SmsEvent : public ModemEvent {
 public:
  SmsEvent() : ModemEvent(SMS) {}
  ~SmsEvent() override;
  SmsEvent(const SmsEvent&) = delete;
  SmsEvent& operator=(const SmsEvent&) = delete;

  // Storage index of the new message, as decimal text (copied).
  void setSmsId(const char* id);
  char* getSmsId() const { return m_SmsId; }

 private:
  char* m_SmsId = nullptr;
};

class USDEvent : public ModemEvent {
 public:
  USDEvent() : ModemEvent(USD) {}
  ~USDEvent() override;
  USDEvent(const USDEvent&) = delete;
  USDEvent& operator=(const USDEvent&) = delete;

  // Reply text as the modem reports it, double quotes included (copied).
  void setUsdCode(const char* code);
  char* getUsdCode() const { return m_USDCode; }

 private:
  char* m_USDCode = nullptr;
};
