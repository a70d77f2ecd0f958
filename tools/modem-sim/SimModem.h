// The modem side of modem-sim: a GSM modem in SMS text mode as a pure state
// machine.  It is fed the bytes that arrive on the line and answers through a
// Sink; it owns no descriptor and no clock, so the program around it decides
// how bytes reach the pseudo-terminal and when delayed answers go out.
//
// Single-threaded: every call comes from the simulator's poll loop.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace modemsim {

// Settings from the command line.
struct Options {
  bool pinLocked = false;            // --pin: the SIM asks for its PIN
  std::string pin = "1234";          // the SIM's PIN
  bool pukLocked = false;            // --puk: the SIM starts blocked
  std::string puk = "12345678";      // the SIM's PUK
  bool echo = false;                 // --echo: echo at start (and after ATZ)
  int slots = 20;                    // --slots: message storage size
  bool csmins = true;                // false with --no-csmins
  std::string csq = "20,0";          // --csq: text after "+CSQ: "
  std::string cops;                  // --cops: text after "+COPS: " (empty: built in)
  std::vector<std::string> fail;     // --fail: command prefixes answered "ERROR"
};

// The lines of the ATI reply; the last one is the short model and revision.
extern const char* const kIdentity[];
extern const size_t kIdentityLines;

// Where the modem's output goes.
class Sink {
 public:
  virtual ~Sink() = default;
  // The answer to a command (result codes, data, the SMS prompt): held back
  // by the operator's `delay`.
  virtual void answer(const std::string& bytes) = 0;
  // Echo and unsolicited notices: sent at once.
  virtual void send(const std::string& bytes) = 0;
  // One line for standard output (no line end).
  virtual void report(const std::string& line) = 0;
};

// Printable form of outside bytes for a report line: printable ASCII kept,
// backslash doubled, everything else as \xHH.  A report is always one line.
std::string escape(const std::string& bytes);

class SimModem {
 public:
  // The longest command line kept; a longer one is answered "ERROR".
  static constexpr size_t kMaxCommand = 512;
  // The longest SMS text accepted after the prompt.
  static constexpr size_t kMaxText = 1024;

  SimModem(const Options& options, Sink& sink);

  // Bytes received from the line, in any pieces.
  void feed(const char* data, size_t n);

  // Operator commands from standard input.
  void incomingSms(const std::string& number, const std::string& text);
  void ussdNotice(const std::string& text);
  void setSilent(bool on);
  bool silent() const { return mSilent; }
  void showStorage();
  // Forgets a half-received command or SMS text (the line was replaced).
  void lineReset();

 private:
  enum class SimState { Ready, NeedPin, NeedPuk };
  struct Message {
    bool used = false;
    bool read = false;
    std::string number, text, stamp;
  };

  void feedCommandByte(char c);
  void feedTextByte(char c);
  void commandLine();
  std::string execute(const std::string& norm);
  std::string cpin(const std::string& args);
  std::string cmgs(const std::string& args);
  std::string cmgl(const std::string& args, bool hasArgs);
  std::string cmgr(const std::string& args);
  std::string cmgd(const std::string& args);
  std::string cusd(const std::string& args);
  std::string smsBlocked() const;  // "+CMS ERROR" while the SIM is locked, else ""
  void deleteSlot(size_t index);
  void out(const std::string& bytes);  // to Sink::send unless silent

  const Options mOptions;
  Sink& mSink;

  // Line state.
  bool mEcho;
  bool mSilent = false;
  bool mTextMode = false;  // between the prompt and Ctrl-Z / ESC
  std::string mCmd;        // command being received, without CR
  bool mCmdOverflow = false;
  std::string mTextNumber;  // destination of the SMS being typed
  std::string mText;
  bool mTextOverflow = false;

  // Modem state.
  SimState mSim;
  std::string mPin;
  int mWrongPins = 0;
  std::string mCharset = "GSM";
  long mBaud = 115200;
  int mMsgRef = 0;
  std::vector<Message> mStore;  // slot i+1
};

}  // namespace modemsim
