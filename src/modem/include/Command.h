// AT commands: the base class and the commands the driver sends.
//
// A command object carries its text, its silence time-out, its completion
// flag and its result, and reads the reply lines the receiver hands it.  A
// command is complete on its final result, a whole line, trailing blanks
// aside ("OK"; "ERROR", "+CME ERROR: n", "+CMS ERROR: n", or the error's
// name from a modem in verbose mode), on the text prompt for the commands
// that expect one, or on the executor's time-out.  Data lines reach the
// reply handlers but never complete a command; a line that merely begins
// like a final result ("OKAY") is one of them.  "+CMTI: " and "+CUSD: "
// notices always go to the base handler, which turns them into modem
// events, whatever command is current; a line that it cannot place either
// is logged, escaped, as unexpected.
//
// Messages are listed and sent in PDU mode: a listed message is a header
// line and one line of hexadecimal digits, so no text that anybody puts into
// an SMS can reach the line as a header, a notice or a final result.
//
// Threads: while a command is current, parseData() and the handlers run on
// the receiver thread under the command handler's lock; the executor takes
// the command back under that lock before it returns, so the thread that
// runs the operation reads the results with nobody else touching them.
// busy and errStat are atomic because the executor tests them as well.
//
// A constructor argument over its limit (or carrying bytes that would end
// or change the AT command: a double quote, a control character) refuses
// the command with a log line: isRefused() is then true and the command is
// never sent.
#pragma once

#include <atomic>
#include <cstddef>

#include "e_numsHeader.h"
#include "enum_list.h"
#include "sms.h"

class Modem;

class Command {
 public:
  explicit Command(Modem* mdm);

  // The text to send, terminator included; owned by the command.
  virtual char* getATstring();
  // One reply line that is neither empty, nor a final result, nor a notice.
  // The base handler is the notice handler.
  virtual void handleData(unsigned char* line);
  // The receiver reopened a line that was lost (the notice handler only):
  // the modem behind it may be another, or one that powered up silently.
  void lineReplaced();
  // Silence time-out in seconds.
  virtual int getTout();
  virtual ~Command();

  // The text for the "Sending AT command" log line; secrets masked.
  virtual const char* getLogString();
  // Seconds from the send during which a result is still awaited after
  // the silence time-out (a SIM that checks a PIN slowly, a network that
  // confirms an SMS late); 0: none.
  virtual int lateBound() const { return 0; }
  // What the late result decides, for the log.
  virtual const char* lateWhat() const { return "the command"; }
  // True for the command that the modem answers with its text prompt.
  virtual bool expectsPrompt() const { return false; }
  // True when `line`, although the modem also sends it unasked, is the
  // reply this command waits for ("+CPIN: " to the PIN query).
  virtual bool ownsLine(const unsigned char* /*line*/) const { return false; }

  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  void setBusy() { busy = true; }
  void setDone() { busy = false; }
  bool isBusy() const { return busy; }
  void setTimeOut() { errStat = ErrStat::TIMEOUT; }
  int getErrStat() const { return errStat; }
  bool isRefused() const { return mRefused; }

  // First-level dispatch of one reply line (without CR or LF).
  void parseData(unsigned char* line);
  // The PDU line of a status report handed over on the line ("+CDS:").
  void reportPdu(const unsigned char* line);
  // The modem's text prompt arrived: the command is complete and OK.
  void promptReceived();

  // Storage index of the last new-SMS notice the base handler read.
  const char* getSmsNum() const { return smsNum; }
  // The numeric error of the final result: a "+CMS ERROR" code as it
  // stands, a "+CME ERROR" code plus kCmeBase; 0 without one.
  int getErrorCode() const { return mErrorCode; }
  static constexpr int kCmeBase = 100000;

 protected:
  // Marks the command refused and logs why (the text names no secret).
  void refuse(const char* why);
  // Logs a numeric error with its meaning and keeps its code.
  void noteError(const unsigned char* line);
  // True when `text` has at most `maxLen` characters and could sit between
  // double quotes of an AT command without ending or changing it.
  static bool quotable(const char* text, size_t maxLen);

  std::atomic<bool> busy;
  int tout;
  std::atomic<ErrStat::eErrStat> errStat;
  char smsNum[32];
  Modem* m_mdm;
  bool mRefused = false;
  int mErrorCode = 0;
};

// "ATI": the modem's identity (the last line before the final result).
class CmdMdmID : public Command {
 public:
  explicit CmdMdmID(Modem* mdm);
  char* getATstring() override;
  void handleData(unsigned char* line) override;
  int getTout() override;
  ~CmdMdmID() override = default;
  virtual char* getID();
  // Room for the identity, its terminator included: a longer one is cut.
  static constexpr size_t kIdSize = 16;

 private:
  char id[kIdSize];
};

// "AT+CSMINS?": whether a SIM card is inserted.
class CmdSIMin : public Command {
 public:
  explicit CmdSIMin(Modem* mdm);
  char* getATstring() override;
  void handleData(unsigned char* line) override;
  int getTout() override;
  ~CmdSIMin() override = default;
  bool getIsIn() const { return isIn; }

 private:
  bool isIn = false;
};

// "AT+CPIN?": the SIM's lock state.
class CmdPinStat : public Command {
 public:
  explicit CmdPinStat(Modem* mdm);
  char* getATstring() override;
  void handleData(unsigned char* line) override;
  int getTout() override;
  ~CmdPinStat() override = default;
  bool ownsLine(const unsigned char* line) const override;
  Pinstat::ePinStat getPinStat() const { return pinStat; }

 private:
  Pinstat::ePinStat pinStat = Pinstat::UNKNOWN;
};

// "AT+CPIN=\"PIN\"": unlocks the SIM.  At most 20 characters.
class CmdEnterPin : public Command {
 public:
  CmdEnterPin(Modem* mdm, const char* pin);
  char* getATstring() override;
  void handleData(unsigned char* line) override;
  int getTout() override;
  ~CmdEnterPin() override;
  const char* getLogString() override;
  // Slow SIMs take several seconds to check a PIN; few take half a minute.
  // Past the bound the SIM's state is asked until it tells.
  static constexpr int kResultBound = 30;
  int lateBound() const override { return sResultBound; }
  // Tests shorten the bound; 0 or less restores it.
  static void setResultBound(int seconds) { sResultBound = seconds > 0 ? seconds : kResultBound; }
  const char* lateWhat() const override { return "the PIN entry"; }

 private:
  static std::atomic<int> sResultBound;
  char ATstring[32];
};

// "AT+CPIN=\"PUK\",\"NEWPIN\"\r\n": unblocks the SIM and sets a new PIN.
// Both are digit strings, at most 16 digits together; leading zeros are
// kept.  The int form sends the decimal forms of the two numbers.
class CmdEnterPuk : public Command {
 public:
  CmdEnterPuk(Modem* mdm, const char* puk, const char* newPin);
  CmdEnterPuk(Modem* mdm, int puk, int newPin);
  char* getATstring() override;
  void handleData(unsigned char* line) override;
  int getTout() override;
  ~CmdEnterPuk() override;
  const char* getLogString() override;

 private:
  void build(const char* puk, const char* newPin);
  char ATstring[32];
};

// "AT+CSQ": signal strength (dBm, by the driver's own mapping) and bit
// error class; 99.0 where the modem has no value.
class CmdSignalStr : public Command {
 public:
  explicit CmdSignalStr(Modem* mdm);
  char* getATstring() override;
  void handleData(unsigned char* line) override;
  int getTout() override;
  ~CmdSignalStr() override = default;
  float getRSSI() const { return rssi; }
  float getBER() const { return ber; }

  // The driver's mapping of the modem's raw signal value to dBm.
  static float rssiFromRaw(int raw);

 private:
  float rssi = 99.0f;
  float ber = 99.0f;
};

// "AT+COPS?": the registered operator, as reported (quotes included).
class CmdNetOperator : public Command {
 public:
  explicit CmdNetOperator(Modem* mdm);
  char* getATstring() override;
  void handleData(unsigned char* line) override;
  int getTout() override;
  ~CmdNetOperator() override = default;
  virtual char* getNetOperator();
  // Room for the operator, its terminator included: a longer one is cut.
  static constexpr size_t kOperatorSize = 32;

 private:
  char netOperator[kOperatorSize];
};

// "AT+CMGF=0": SMS PDU mode, in which messages are listed and sent.
class CmdSMSPduMode : public Command {
 public:
  explicit CmdSMSPduMode(Modem* mdm);
  char* getATstring() override;
  void handleData(unsigned char* line) override;
  int getTout() override;
  ~CmdSMSPduMode() override = default;

 private:
  char ATstring[32];
};

// "ATE0": no echo.  Modems power up echoing, and an echoed text is no reply.
class CmdEchoOff : public Command {
 public:
  explicit CmdEchoOff(Modem* mdm) : Command(mdm) {}
  char* getATstring() override { return const_cast<char*>("ATE0\r"); }
  void handleData(unsigned char*) override {}
  ~CmdEchoOff() override = default;
};

// A command given as text whose reply is one line with a known prefix
// (such as "+CREG: "); the rest of that line is kept.  The line counts as
// the reply even where the modem also sends it unasked.
class CmdQuery : public Command {
 public:
  // `text` is internal and ends in CR; at most 63 bytes.
  CmdQuery(Modem* mdm, const char* text, const char* prefix, int timeout = 2);
  char* getATstring() override { return ATstring; }
  void handleData(unsigned char* line) override;
  int getTout() override { return tout; }
  ~CmdQuery() override = default;
  bool ownsLine(const unsigned char* line) const override;

  // The reply after its prefix; empty when none came.
  const char* getReply() const { return mReply; }
  bool hasReply() const { return mHasReply; }

 private:
  char ATstring[64];
  char mPrefix[16];
  char mReply[256];
  bool mHasReply = false;
};

// "AT+IPR=115200": the modem's baud rate.
class CmdSetBaudRate : public Command {
 public:
  explicit CmdSetBaudRate(Modem* mdm);
  char* getATstring() override;
  void handleData(unsigned char* line) override;
  int getTout() override;
  ~CmdSetBaudRate() override = default;

 private:
  char ATstring[32];
};

// "AT+CSCS=\"SET\"": the character set.  At most 20 characters.
class CmdCharacterSet : public Command {
 public:
  CmdCharacterSet(Modem* mdm, const char* set);
  char* getATstring() override;
  void handleData(unsigned char* line) override;
  int getTout() override;
  ~CmdCharacterSet() override = default;

 private:
  char ATstring[32];
};

// "AT+CMGS=LENGTH": starts an SMS of LENGTH TPDU octets (1 to 176) in PDU
// mode; complete on the modem's prompt.
class CmdSMSSubmit : public Command {
 public:
  CmdSMSSubmit(Modem* mdm, int tpduLength);
  char* getATstring() override;
  void handleData(unsigned char* line) override;
  int getTout() override;
  ~CmdSMSSubmit() override = default;
  bool expectsPrompt() const override { return true; }

 private:
  char ATstring[32];
};

// What follows the prompt, then Ctrl-Z: in PDU mode the hexadecimal PDU.
// At most kMaxText bytes, without Ctrl-Z or ESC (either would end the text
// early; what followed would reach the modem as a command).  Waits up to
// 60 s of silence: the network's acceptance often takes longer than a few
// seconds.
class CmdArbCmd : public Command {
 public:
  CmdArbCmd(Modem* mdm, const char* text);
  char* getATstring() override;
  void handleData(unsigned char* line) override;
  int getTout() override;
  ~CmdArbCmd() override = default;

  // A whole SMS-SUBMIT with the SMSC prefix in hex is at most 354 digits.
  static constexpr size_t kMaxText = 400;

  // How long after the Ctrl-Z the network's "+CMGS: <mr>" (or its error)
  // is still awaited: modems answer within 1-60 s, some up to 120 s on a
  // congested cell.  A send not confirmed by then counts as failed.
  static constexpr int kNetworkBound = 150;
  int lateBound() const override { return sNetworkBound; }
  const char* lateWhat() const override { return "the SMS sent"; }
  // Tests shorten the bound (never the daemon's configuration).
  static void setNetworkBound(int seconds) { sNetworkBound = seconds > 0 ? seconds : kNetworkBound; }
  // The network's message reference from "+CMGS: <mr>", -1 when none came.
  int messageRef() const { return mMessageRef; }

 private:
  char ATstring[kMaxText + 2];
  int mMessageRef = -1;
  static std::atomic<int> sNetworkBound;
};

// "AT+CMGL=4": lists every stored message in PDU mode, each as a header
// "+CMGL: INDEX,STAT,[ALPHA],LENGTH" and a line of hexadecimal PDU.  The
// list is built newest listed first; takeSmsList() hands it (and its
// records) to the caller.  A PDU that does not decode, or a header without
// its PDU, makes a BROKEN record with the problem, never a received one; a
// line that is not hexadecimal where a PDU is due is no PDU (a notice goes
// to the base handler) and the PDU is still awaited.
class CmdReadSms : public Command {
 public:
  explicit CmdReadSms(Modem* mdm);
  char* getATstring() override;
  void handleData(unsigned char* line) override;
  int getTout() override;
  ~CmdReadSms() override;

  // Plain read; the list stays the command's.
  cEnumeratedList<Sms>* getSmsList() { return sms_list; }
  // The list and its records become the caller's; the command keeps none.
  cEnumeratedList<Sms>* takeSmsList();
  // True when a header was a text-mode one: the listing is not to be used.
  bool wrongMode() const { return mWrongMode; }

 private:
  // Decodes `hex` into the awaited record and files it.
  void filePdu(const char* hex);
  // Files the awaited record as BROKEN with `problem`.
  void fileBroken(const char* problem);
  void file();

  bool nextValNew = false;  // a header was read, its PDU is awaited
  int mStat = -1;           // the awaited record's listing status
  int mLength = -1;         // and the TPDU length its header gives
  bool mWrongMode = false;
  cEnumeratedList<Sms>* sms_list;
  Sms* sms_a;
};

// "AT+CMGD=INDEX": deletes one storage slot.
class CmdDeleteSms : public Command {
 public:
  CmdDeleteSms(Modem* mdm, int index);
  char* getATstring() override;
  void handleData(unsigned char* line) override;
  int getTout() override;
  ~CmdDeleteSms() override = default;

 private:
  char ATstring[256];
};

// "AT+CUSD=1,\"CODE\"": sends a USSD code; the answer comes later as a
// "+CUSD: " notice.  At most 242 characters.
class CmdUsdCmd : public Command {
 public:
  CmdUsdCmd(Modem* mdm, const char* code);
  char* getATstring() override;
  void handleData(unsigned char* line) override;
  int getTout() override;
  ~CmdUsdCmd() override = default;

 private:
  char ATstring[256];
};


// "AT+CIMI": the SIM's IMSI, a line of digits alone; its first three are
// the home network's country.
class CmdImsi : public Command {
 public:
  explicit CmdImsi(Modem* mdm);
  char* getATstring() override { return const_cast<char*>("AT+CIMI\r"); }
  void handleData(unsigned char* line) override;
  int getTout() override { return tout; }
  ~CmdImsi() override = default;
  const char* getImsi() const { return mImsi; }
  // Room for the IMSI, its terminator included (at most 15 digits).
  static constexpr size_t kImsiSize = 16;

 private:
  char mImsi[kImsiSize] = {};
};

// "AT+CCID" or "AT+CIMI": the SIM's identity, a line of 6 to 22 digits (an
// ICCID may end in hexadecimal padding), bare or after a "+CCID:" or
// "+ICCID:"-style prefix, quotes allowed.  Any other line goes to the base
// handler.
class CmdSimIdentity : public Command {
 public:
  CmdSimIdentity(Modem* mdm, const char* text);
  char* getATstring() override { return ATstring; }
  void handleData(unsigned char* line) override;
  int getTout() override { return tout; }
  ~CmdSimIdentity() override = default;
  const char* getIdentity() const { return mId; }

 private:
  char ATstring[16];
  char mId[24];
};
