// The modem's line: the bytes the client sends, framed as command lines or
// as the text after an SMS prompt, and the answers and notices shaped as
// ATV asks.  The commands themselves are run by the other Sim*.cpp files,
// a file a concern.
#include "SimModem.h"

#include <cctype>

#include "SimAt.h"

namespace modemsim {

using namespace at;

namespace {

const char kCtrlZ = 0x1A;
const char kEsc = 0x1B;
const size_t kPhonebookSlots = 50;

// Upper case and without blanks outside double quotes, as modems read a
// command; the text inside quotes stays as it was sent.  False when a quote
// is left open.
bool normalise(const std::string& in, std::string& out) {
  bool quoted = false;
  for (char c : in) {
    if (c == '"') {
      quoted = !quoted;
      out += c;
    } else if (quoted) {
      out += c;
    } else if (c != ' ' && c != '\t') {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return !quoted;
}

}  // namespace

const char* const kIdentity[] = {"modem-sim GSM modem simulator", "MSIM800 R01.00"};
const size_t kIdentityLines = sizeof kIdentity / sizeof kIdentity[0];

SimModem::SimModem(const Options& options, Sink& sink)
    : mOptions(options),
      mSink(sink),
      mSim(options.pukLocked   ? SimState::NeedPuk
           : options.pinLocked ? SimState::NeedPin
                               : SimState::Ready),
      mPin(options.pin),
      mSm(static_cast<size_t>(options.slots)),
      mMe(static_cast<size_t>(options.slots)),
      mPhonebook(kPhonebookSlots) {
  mFactory.cmee = options.cmee;
  mFactory.cnmi[1] = options.cnmi ? 1 : 0;
  for (std::string& m : mFactory.mem) m = options.storage;
  // A SIM as it comes from the shop: the operator's own numbers.
  mPhonebook[0] = Contact{"+491720000100", 145, "Service"};
  mPhonebook[1] = Contact{"22000", 129, "Mailbox"};
  mProfile = mFactory;
  mProfile.echo = options.echo;
  mSet = mProfile;
}

void SimModem::out(const std::string& bytes) {
  if (!mSilent) mSink.send(shaped(bytes));
}

void SimModem::answer(const std::string& bytes) { mSink.answer(shaped(bytes)); }

void SimModem::answerAfter(const std::string& bytes, long ms) { mSink.answerAfter(shaped(bytes), ms); }

std::string SimModem::shaped(const std::string& bytes) const { return mSet.verbose ? bytes : numericForm(bytes); }

void SimModem::feed(const char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (mPrompt != Prompt::None) {
      feedPromptByte(data[i]);
    } else {
      feedCommandByte(data[i]);
    }
  }
}

void SimModem::feedCommandByte(char c) {
  if (mSet.echo && c != kCtrlZ && c != kEsc) {
    // Echo is raw: it is the client's own bytes, not an answer.
    if (!mSilent) mSink.send(std::string(1, c));
  }
  if (c == static_cast<char>(mSet.sreg[3])) {
    commandLine();
    return;
  }
  if (c == static_cast<char>(mSet.sreg[5])) {
    if (!mCmd.empty() && !mCmdOverflow) mCmd.pop_back();
    return;
  }
  switch (c) {
    case '\r':
    case '\n':
      return;  // line feeds between commands are ignored, as modems do
    case kCtrlZ:
    case kEsc:
      // Outside text entry these end nothing; drop what came before them so
      // that a text sent without a prompt does not spoil the next command.
      if (!mCmd.empty() || mCmdOverflow) mSink.report("ignored " + escape(mCmd));
      mCmd.clear();
      mCmdOverflow = false;
      return;
    default:
      if (mCmd.size() < kMaxCommand) {
        mCmd += c;
      } else {
        mCmdOverflow = true;
      }
  }
}

void SimModem::feedPromptByte(char c) {
  if (c == kCtrlZ) {
    promptDone();
    return;
  }
  if (c == kEsc) {
    mPrompt = Prompt::None;
    mSink.report("cancelled " + escape(mPromptNumber));
    answer(kOk);
    mText.clear();
    return;
  }
  if (mSet.echo && !mSilent) mSink.send(std::string(1, c));
  bool pdu = mPrompt == Prompt::PduSubmit || mPrompt == Prompt::PduWrite;
  if (pdu && (c == '\r' || c == '\n')) return;  // hex typed in lines
  if (mText.size() < kMaxText) {
    mText += c;
  } else {
    mTextOverflow = true;
  }
}

void SimModem::commandLine() {
  std::string raw;
  raw.swap(mCmd);
  bool overflow = mCmdOverflow;
  mCmdOverflow = false;

  size_t first = raw.find_first_not_of(std::string(" \t\0", 3));
  if (first == std::string::npos && !overflow) return;  // an empty line gets no answer

  mSink.report("at " + escape(raw) + (overflow ? "..." : ""));
  if (!mSilentFrom.empty() && !mSilent) {
    std::string head = raw.substr(first, mSilentFrom.size());
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (head == mSilentFrom) {
      mSilentFrom.clear();
      setSilent(true);
      mSink.report("silent on");
    }
  }
  if (mSilent) return;
  if (overflow) {
    answer(kError);
    return;
  }
  std::string norm;
  if (!normalise(raw.substr(first), norm)) {
    answer(kError);
    return;
  }
  for (const std::string& f : mOptions.fail) {
    if (startsWith(norm, f)) {
      answer(kError);
      return;
    }
  }
  if (!startsWith(norm, "AT")) {
    answer(kError);
    return;
  }
  mAnswerDelayMs = 0;
  const std::string reply = runLine(norm.substr(2));
  if (reply.empty()) return;  // held back in its own time (AT+CMSS)
  if (mAnswerDelayMs > 0) {
    answerAfter(reply, mAnswerDelayMs);
  } else {
    answer(reply);
  }
}

void SimModem::setSilent(bool on) {
  mSilent = on;
  // A silent modem takes no SMS text: what follows is framed as commands.
  if (on) lineReset();
}

void SimModem::lineReset() {
  mCmd.clear();
  mCmdOverflow = false;
  mPrompt = Prompt::None;
  mText.clear();
  mTextOverflow = false;
}

}  // namespace modemsim
