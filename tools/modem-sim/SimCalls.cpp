// Voice calls: one at a time, as a modem of this kind handles them.  A call
// the client dials is answered OK at once and ends later with a notice
// (NO CARRIER, BUSY or NO ANSWER, as the operator chose with `call-result`),
// or is taken by the far end and lasts until either side hangs up; an
// incoming call rings until it is answered or given up.
#include <cctype>

#include "SimAt.h"
#include "SimModem.h"

namespace modemsim {

using namespace at;

namespace {

const long kRingMs = 3000;

}  // namespace

bool SimModem::setCallResult(const std::string& word, long ms) {
  if (word != "no-carrier" && word != "busy" && word != "no-answer" && word != "answer") return false;
  mCallResult = word;
  mCallResultMs = ms;
  return true;
}

std::string SimModem::dial(const std::string& to) {
  if (mSim == SimState::NeedPin) return cmeError(11);
  if (mSim == SimState::NeedPuk) return cmeError(12);
  if (mSim == SimState::Blocked) return cmeError(13);
  // A voice call ends in ";"; without it the number asks for a data call,
  // which this modem has no service for: the attempt fails at once.
  if (to.empty() || to.back() != ';') {
    mSink.report("dial " + escape(to));
    return line("NO CARRIER");
  }
  // Dialling from a phonebook (">") or a stored number ("S=") is not
  // offered; ignoring their characters would dial some other number.
  if (startsWith(to, ">") || startsWith(to, "S=")) return kError;
  std::string number;
  for (char c : to.substr(0, to.size() - 1)) {
    // Digits, '+', '*', '#' and the DTMF letters make the number; the dial
    // modifiers (T, P, W, ',', '!', '@') mean nothing on GSM, and anything
    // else a user may write in a number ('-', '(', ')', '.') is ignored.
    const bool dtmf = c >= 'A' && c <= 'D';
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '*' || c == '#' || dtmf) number += c;
  }
  if (number.empty() || number.find('+', 1) != std::string::npos) return kError;
  if (mCall != CallState::None) return cmeError(3);  // the line has its call already
  if (!registered()) return cmeError(30);
  mSink.report("dial " + escape(to));
  mCall = CallState::Dialling;
  mCallOutgoing = true;
  mCallNumber = number;
  // The far end's answer is the one chosen when the call was dialled.
  mDialResult = mCallResult;
  schedule(Timer::CallResult, mCallResultMs);
  return kOk;
}

void SimModem::callResultDue() {
  if (mCall != CallState::Dialling) return;
  if (mDialResult == "answer") {
    mCall = CallState::Active;
    mSink.report("call connected " + escape(mCallNumber));
    return;
  }
  const bool busy = mDialResult == "busy", noAnswer = mDialResult == "no-answer";
  const char* word = busy ? "BUSY" : noAnswer ? "NO ANSWER" : "NO CARRIER";
  endCall(busy ? "User busy" : noAnswer ? "No user responding" : "Call rejected");
  notice(word);
  mSink.report(std::string("call result ") + word);
}

void SimModem::endCall(const std::string& cause) {
  mCall = CallState::None;
  mCallOutgoing = false;
  cancel(Timer::Ring);
  cancel(Timer::CallResult);
  mCallCause = cause;
}

std::string SimModem::answerCall() {
  if (mCall != CallState::Ringing) return line("NO CARRIER");
  mCall = CallState::Active;
  cancel(Timer::Ring);
  mSink.report("answered");
  return kOk;
}

std::string SimModem::hangUpHere() {
  if (mCall != CallState::None) {
    endCall("Normal call clearing");
    mSink.report("hung up");
  }
  return kOk;
}

std::string SimModem::clcc() const {
  if (mCall == CallState::None) return kOk;
  // <id>,<dir>,<stat>,<mode>,<mpty>,<number>,<type>: stat 0 active,
  // 3 alerting (the far end rings), 4 incoming; mode 0 voice.
  const char* stat = mCall == CallState::Active ? "0" : mCall == CallState::Dialling ? "3" : "4";
  const int type = startsWith(mCallNumber, "+") ? 145 : 129;
  return line(std::string("+CLCC: 1,") + (mCallOutgoing ? "0," : "1,") + stat + ",0,0,\"" + mCallNumber + "\"," +
              std::to_string(type)) +
         kOk;
}

std::string SimModem::cpas() const {
  // 0 ready, 3 ringing, 4 a call in progress.
  const char* activity = mCall == CallState::None ? "0" : mCall == CallState::Ringing ? "3" : "4";
  return line(std::string("+CPAS: ") + activity) + kOk;
}

std::string SimModem::ceer() const {
  return line("+CEER: " + (mCallCause.empty() ? std::string("No cause information available") : mCallCause)) + kOk;
}

void SimModem::call(const std::string& number) {
  if (mCall == CallState::Dialling || (mCall == CallState::Active && mCallOutgoing)) {
    // Busy with a call of its own: the network tells the caller so.
    mSink.report("busy, call of " + escape(number) + " refused");
    return;
  }
  cancel(Timer::Ring);
  mCallNumber = number;
  mCall = CallState::Ringing;
  mCallOutgoing = false;
  mRings = 0;
  mSink.report("call " + escape(number));
  ring();
}

void SimModem::ring() {
  if (mCall != CallState::Ringing) return;
  notice("RING");
  if (mSet.clip) {
    int type = startsWith(mCallNumber, "+") ? 145 : 129;
    notice("+CLIP: \"" + mCallNumber + "\"," + std::to_string(type) + ",\"\",0,\"\",0");
  }
  // S0 set to N > 0 answers the call itself at its Nth ring, as ATA would.
  if (mSet.sreg[0] > 0 && ++mRings >= mSet.sreg[0]) {
    out(answerCall());
    return;
  }
  schedule(Timer::Ring, kRingMs);
}

void SimModem::hangup() {
  if (mCall == CallState::None) {
    mSink.report("no call");
    return;
  }
  endCall("Normal call clearing");
  notice("NO CARRIER");
  mSink.report("call ended");
}

std::string SimModem::callCommand(const ExtCommand& c) {
  if (c.name == "CPAS" && c.exec) return cpas();
  if (c.name == "CEER" && c.exec) return ceer();
  if (c.name == "CLCC" && c.exec) return clcc();
  if (c.name == "CHUP" && c.exec) return hangUpHere();
  return kError;
}

}  // namespace modemsim
