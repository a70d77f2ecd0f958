// The modem side of modem-sim: a GSM modem as a pure state machine.  It is
// fed the bytes that arrive on the line and answers through a Sink; it owns
// no descriptor and reads the clock only through the Sink, so the program
// around it decides how bytes reach the pseudo-terminal and when delayed
// answers and timed notices (power-up, registration, RING) go out.
//
// It speaks as modems do out of the box: echo on, SMS in PDU mode (text mode
// on AT+CMGF=1), numeric-free errors until AT+CMEE asks for codes, a SIM that
// may want its PIN, unsolicited notices at power-up.  Messages are stored as
// PDUs in two storages, "SM" and "ME", of the same size.
//
// Single-threaded: every call comes from the simulator's poll loop.  The
// members are defined in a file per concern, named above each group of
// private members below.
#pragma once

#include <cstdint>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "SmsPdu.h"
#include "Text.h"

namespace modemsim {

// Settings from the command line.
struct Options {
  bool pinLocked = false;         // --pin: the SIM asks for its PIN
  std::string pin = "1234";       // the SIM's PIN
  bool pukLocked = false;         // --puk: the SIM starts blocked
  std::string puk = "12345678";   // the SIM's PUK
  bool echo = true;               // --no-echo: echo off at power-up
  int slots = 20;                 // --slots: size of each message storage
  bool csmins = true;             // false with --no-csmins
  int rssi = 20;                  // --csq R,B: first field
  int ber = 99;                   // --csq's second field, or --ber
  std::string cops;               // --cops: text after "+COPS: " (empty: built in)
  std::vector<std::string> fail;  // --fail: command prefixes answered "ERROR"
  bool cnmi = true;               // false with --no-cnmi: no +CMTI until AT+CNMI asks
  std::string storage = "SM";     // --storage: where received messages go
  int cmee = 0;                   // --cmee: error reporting at power-up
  long bootMs = 800;              // --boot: SIM ready to registration, "Call Ready" and "SMS Ready"
  long readyDelayMs = 300;        // --ready-delay: power-up or PIN to the SIM's "+CPIN: ..." notice
  std::string imsi;               // --imsi: what AT+CIMI answers (empty: the built-in test IMSI)
  long pinDelayMs = 0;            // --pin-delay: how long the SIM takes to judge a PIN
  long networkMinMs = 0;          // --network-delay: the network's "+CMGS" after the text,
  long networkMaxMs = 0;          //   drawn between the two
  std::string iccid = "89490200001234567890";  // --iccid: the SIM's identity (AT+CCID)
  std::string report = "delivered";  // --report: the network's status report of each SMS
                                     // that asks for one: delivered, fail, temporary, none
  long reportDelayMs = 3000;         // --report-delay: from "+CMGS" to the report
};

// A received message as the operator describes it.
struct IncomingSms {
  std::string sender;     // "+" and digits, digits, or an alphanumeric name
  std::string text;       // UTF-8; any bytes with 8-bit coding
  std::string coding;     // "" (as a phone chooses), "gsm7", "ucs2" or "8bit"
  int ref = -1;           // concatenation reference; -1: the next of the modem's own
  bool reversed = false;  // parts stored last first
  int dropPart = 0;       // this part (1-based) never arrives
  int messageClass = -1;
  std::string into;       // --into: the storage it goes to ("": the receive storage)
};

// The lines of the ATI reply; the last one is the short model and revision.
extern const char* const kIdentity[];
extern const size_t kIdentityLines;

// Where the modem's output goes.
class Sink {
 public:
  virtual ~Sink() = default;
  // The answer to a command (result codes, data, the SMS prompt): held back
  // by the operator's `delay` and `late`.
  virtual void answer(const std::string& bytes) = 0;
  // Echo and unsolicited notices: sent at once.
  virtual void send(const std::string& bytes) = 0;
  // One line for standard output (no line end).
  virtual void report(const std::string& line) = 0;
  // A monotonic clock in milliseconds.
  virtual long long nowMs() = 0;
  // An answer that the SIM or the network holds back `ms` more.
  virtual void answerAfter(const std::string& bytes, long ms) {
    (void)ms;
    answer(bytes);
  }
};

class SimModem {
 public:
  // The longest command line kept; a longer one is answered "ERROR".
  static constexpr size_t kMaxCommand = 512;
  // The longest SMS text (or PDU hex) accepted after the prompt.
  static constexpr size_t kMaxText = 1024;

  SimModem(const Options& options, Sink& sink);

  // Power-up: notices on the line, the SIM asks for its PIN again, every
  // setting back to the saved profile; the storages stay.
  void powerUp();

  // Bytes received from the line, in any pieces.
  void feed(const char* data, size_t n);

  // Timed events that are due; nextDue() is when the next one is (-1: none).
  void tick();
  long long nextDue() const;

  // Operator commands from standard input.  Those that store report
  // "stored INDEX" or "full"; false with `error` set when the message cannot
  // be coded at all.
  bool incomingSms(const IncomingSms& sms, std::string& error);
  bool statusReport(const std::string& recipient, int ref, int status, std::string& error);
  void storePdu(const std::string& hex, int stat);
  void ussdNotice(const std::string& text);
  void setRegistration(int stat);
  void call(const std::string& number);
  void hangup();
  // How the far end takes the next calls the client dials (the operator's
  // `call-result`): "no-carrier", "busy", "no-answer" or "answer", after
  // `ms`; false for an unknown word.
  bool setCallResult(const std::string& word, long ms);
  void setSilent(bool on);
  bool silent() const { return mSilent; }
  // Falls silent when a command beginning with `prefix` (any case) comes,
  // before answering it: a modem that hangs at one step of a set-up.
  void silentFrom(const std::string& prefix) { mSilentFrom = prefix; }
  void showStorage();
  // Forgets a half-received command or SMS text (the line was replaced).
  void lineReset();
  // The next `n` PIN commands (AT+CPIN? and AT+CPIN=) find the SIM busy.
  void simBusy(int n) { mSimBusy = n; }
  // The network refuses part `part` (1 for a message in one part) of the
  // next `times` messages sent.
  void refusePart(int part, int times) {
    mRefusePart = part;
    mRefuseTimes = times;
  }
  // How the network reports the messages sent from now on (the values of
  // --report); false for an unknown word.
  bool setReportMode(const std::string& mode);

 private:
  enum class SimState { Ready, NeedPin, NeedPuk, Blocked };
  enum class Prompt { None, TextSubmit, PduSubmit, TextWrite, PduWrite };
  enum class CallState { None, Ringing, Dialling, Active };
  enum class Timer { PowerUp, SimNotice, SimReady, NetworkReady, Register, Ring, Ussd, Report, CallResult };

  // What AT&W saves, ATZ and a power-up restore and AT&F sets to factory.
  struct Settings {
    bool echo = true;
    bool pduMode = true;
    int cmee = 0;
    int cnmi[5] = {2, 1, 0, 0, 0};  // mode, mt, bm, ds, bfr
    std::string charset = "GSM";
    int creg = 0;
    int cgreg = 0;
    bool csdh = false;
    bool clip = false;
    int csmp[4] = {17, 167, 0, 0};  // fo, vp, pid, dcs
    int copsFormat = 0;             // 0 long name, 1 short name, 2 numeric
    std::string mem[3];             // AT+CPMS: read/delete, write/send, receive
    bool verbose = true;            // ATV1: result codes as words; ATV0: as numbers
    int csms = 0;                   // AT+CSMS: 1 when the client acknowledges (AT+CNMA)
    int cscbMode = 0;               // AT+CSCB: 0 the types listed are taken
    std::string cscbMids, cscbDcss;
    // V.250's S-registers: S0 auto-answer rings, S3 line end, S4 response
    // formatting, S5 backspace, S6 dial pause, S7 connection time-out,
    // S8 comma pause, S10 disconnect delay.
    int sreg[11] = {0, -1, -1, 13, 10, 8, 2, 50, 2, -1, 14};
  };
  struct Entry {
    bool used = false;
    int stat = 0;     // 0 received unread, 1 received read, 2 stored unsent, 3 stored sent
    std::string pdu;  // hex, service-centre prefix included, as it was stored
  };
  struct Sent {
    std::vector<std::string> parts;
    size_t have = 0;
  };

  // An extended command as read: its name, its form, and a set's parameters.
  struct ExtCommand {
    std::string name;
    std::string args;
    bool exec = false, read = false, test = false, set = false;
  };
  // Runs the commands of one concern in the forms they take; kError for
  // any other form.
  using ExtHandler = std::string (SimModem::*)(const ExtCommand&);
  struct ExtEntry {
    const char* name;
    ExtHandler run;
  };
  static const ExtEntry kExtended[];

  // The line (SimModem.cpp).
  void feedCommandByte(char c);
  void feedPromptByte(char c);
  void commandLine();
  void out(const std::string& bytes);  // to Sink::send unless silent
  void notice(const std::string& text) { out("\r\n" + text + "\r\n"); }
  // The answer to a command, in the result form ATV asks for.
  void answer(const std::string& bytes);
  void answerAfter(const std::string& bytes, long ms);
  std::string shaped(const std::string& bytes) const;

  // The command table, the basic commands, the modem's identity and the
  // errors every concern answers with (SimCommands.cpp).
  std::string runLine(const std::string& body);
  std::string basic(const std::string& body, size_t& pos);
  std::string sRegister(const std::string& body, size_t& pos);
  std::string extended(const std::string& cmd);
  std::string testAnswer(const std::string& name) const;
  std::string identityCommand(const ExtCommand& c);
  std::string cmeError(int code) const;
  std::string smsBlocked() const;  // "+CMS ERROR" while the SIM is locked, else ""
  std::string simBlocked() const;  // "+CME ERROR" while the SIM is locked, else ""

  // Power-up, the SIM, the network and the timers (SimNetwork.cpp).
  void simNotice();
  void simReady();
  void searchNetwork();
  void setStat(int stat);
  bool registered() const { return mStat == 1 || mStat == 5; }
  void schedule(Timer t, long long inMs);
  void cancel(Timer t);
  void timerDue(Timer t);
  std::string simCommand(const ExtCommand& c);
  std::string cpin(const std::string& args);
  std::string networkCommand(const ExtCommand& c);
  std::string creg(const std::string& name, const std::string& args, bool read);
  std::string cops(const std::string& args, bool read);
  std::string cfun(const std::string& args);
  std::string cusd(const std::string& args);

  // The settings (SimSettings.cpp).
  std::string terminalSetting(const ExtCommand& c);
  std::string messageSetting(const ExtCommand& c);
  std::string cnmi(const std::string& args);
  std::string cpms(const std::string& args);
  std::string cscb(const std::string& args, bool read);
  std::string toCharset(const std::string& utf8) const;
  bool fromCharset(const std::string& text, std::string& utf8) const;

  // The storages (SimStorage.cpp).
  std::string storageCommand(const ExtCommand& c);
  std::vector<Entry>& storage(const std::string& mem) { return mem == "ME" ? mMe : mSm; }
  size_t used(const std::vector<Entry>& s) const;
  // Stores a PDU in `mem` (a received one: notify, in the receive storage):
  // its index, 0 when full or handed to the client at once.
  size_t store(const std::string& mem, const std::string& pdu, int stat, bool notify, bool statusReport);
  std::string listEntry(size_t index, const Entry& e, bool cmgr) const;
  std::string cmgl(const std::string& args, bool hasArgs);
  std::string cmgr(const std::string& args);
  void deleteSlot(std::vector<Entry>& s, size_t index);
  std::string cmgd(const std::string& args);
  std::string cnma();

  // Sending and the network's answers and reports (SimSend.cpp).
  std::string sendCommand(const ExtCommand& c);
  std::string cmgs(const std::string& args, bool write);
  void promptDone();
  // A message the network took: the sent lines, the answer ("+CMGS" or
  // "+CMSS" and its reference) after the network's delay, and its reports.
  void submitted(const std::string& pdu, const smspdu::Message& m, const std::string& head);
  std::string cmss(const std::string& args);
  long networkDelay();
  bool refusedPart(const smspdu::Message& m);
  // Queues the reports that `m` (sent as `pdu`, reference `ref`) earns.
  void networkReports(const std::string& pdu, const smspdu::Message& m, int ref);
  void reportsDue();

  // The operator's messages (SimOperator.cpp).  The service centre's stamp
  // for a new message of `sender`: now, or a second after that sender's
  // last one, since no phone submits two messages within one second.
  std::string stampFor(const std::string& sender);

  // Voice calls (SimCalls.cpp).
  std::string callCommand(const ExtCommand& c);
  std::string dial(const std::string& to);
  std::string answerCall();
  std::string hangUpHere();  // ATH and AT+CHUP
  std::string clcc() const;
  std::string cpas() const;
  std::string ceer() const;
  void callResultDue();
  void endCall(const std::string& cause);
  void ring();

  // The SIM's phonebook, the clock and the battery (SimPhonebook.cpp).
  std::string phonebookCommand(const ExtCommand& c);
  std::string clockCommand(const ExtCommand& c);
  std::string phonebook(const std::string& name, const std::string& args, bool read, bool test);
  std::string cclk(const std::string& args, bool read);
  std::string cbc() const;

  const Options mOptions;
  Sink& mSink;
  Settings mFactory, mProfile, mSet;

  // Line state.
  bool mSilent = false;
  std::string mSilentFrom;  // upper case; empty: none armed
  Prompt mPrompt = Prompt::None;
  std::string mCmd;  // command being received, without CR
  bool mCmdOverflow = false;
  std::string mPromptNumber;  // text mode: destination of the SMS being typed
  long mPromptLength = 0;     // PDU mode: TPDU octets announced
  int mPromptStat = 2;        // AT+CMGW: the stat to store with
  std::string mText;
  bool mTextOverflow = false;

  // Modem state.
  SimState mSim = SimState::Ready;
  std::string mPin;
  int mPinsLeft = 3;
  int mPuksLeft = 10;
  int mFun = 1;
  int mStat = 0;     // +CREG <stat> now
  int mNetStat = 1;  // what the network grants once the modem asks (the operator's `creg`)
  std::string mSmsc = "+491720000000";
  long mBaud = 115200;
  int mMsgRef = 0;
  int mConcatRef = 0;
  std::vector<Entry> mSm, mMe;
  std::map<std::string, Sent> mSent;  // parts of concatenated messages sent so far
  std::string mUssdReply;
  std::string mCallNumber;
  CallState mCall = CallState::None;
  bool mCallOutgoing = false;
  std::string mCallResult = "no-carrier";  // how the far end takes a call dialled
  long mCallResultMs = 2000;
  int mRings = 0;  // rings of the incoming call so far, for S0's auto-answer
  std::string mDialResult;  // mCallResult as it was when the call in progress was dialled
  std::string mCallCause;  // AT+CEER: why the last call ended
  bool mAckPending = false;  // a +CMT or +CDS waits for AT+CNMA

  struct Contact {
    std::string number;  // empty: the slot is free
    int type = 129;
    std::string name;    // UTF-8
  };
  std::vector<Contact> mPhonebook;
  long long mClockOffset = 0;  // seconds from the host's clock to the modem's
  int mClockZone = 0;          // quarters of an hour east of UTC
  std::multimap<long long, Timer> mTimers;

  std::map<std::string, long long> mLastStamp;  // stampFor()'s last stamp of each sender
  // The SIM and the network as they take their time.
  int mSimBusy = 0;
  int mRefusePart = 0;
  int mRefuseTimes = 0;

  // Status reports on their way from the network.
  struct DueReport {
    std::string recipient;
    int ref;
    int status;
  };
  std::string mReportMode;
  std::multimap<long long, DueReport> mDueReports;
  long mAnswerDelayMs = 0;  // for the answer of the command line being run
  uint64_t mNetworkSeed = 1;  // 64 bits on every board, 32-bit ones too
};

}  // namespace modemsim
