// One short message as read from the modem's storage.  The record owns
// private copies of its three texts.
#pragma once

class Sms {
 public:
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

  const char* getMessage() const { return m_Message; }
  // As the modem reports it, double quotes included.
  const char* getNumber() const { return m_Number; }
  // Storage index as decimal text.
  const char* getId() const { return m_id; }
  bool getRead() const { return m_read; }

 private:
  char* m_Message = nullptr;
  char* m_Number = nullptr;
  char* m_id = nullptr;
  bool m_read = false;
};
