// Power-up, the SIM and the network: the notices of a modem waking up, the
// PIN and PUK, registration, the radio (AT+CFUN), USSD, and the timers that
// let the SIM and the network take their time.
#include "SimAt.h"
#include "SimModem.h"

namespace modemsim {

using namespace at;

namespace {

const char* const kLac = "\"00A1\",\"1B2C\"";
const long kRestartMs = 100;
const long kUssdMs = 100;

}  // namespace

void SimModem::powerUp() {
  lineReset();
  mTimers.clear();
  mSet = mProfile;
  mFun = 1;
  mStat = 0;
  mCall = CallState::None;
  mCallNumber.clear();
  mSent.clear();
  mAckPending = false;
  // The SIM forgets that its PIN was given; a blocked one stays blocked.
  if (mSim == SimState::Ready && (mOptions.pinLocked || mOptions.pukLocked)) mSim = SimState::NeedPin;
  notice("RDY");
  notice("+CFUN: 1");
  mSink.report("power-up");
  // The SIM speaks once it has woken up, a moment after the modem; with no
  // such moment, in the same breath.
  if (mOptions.readyDelayMs > 0) {
    schedule(Timer::SimNotice, mOptions.readyDelayMs);
  } else {
    simNotice();
  }
}

void SimModem::simNotice() {
  switch (mSim) {
    case SimState::Ready:
      notice("+CPIN: READY");
      break;
    case SimState::NeedPin:
      notice("+CPIN: SIM PIN");
      break;
    case SimState::NeedPuk:
      notice("+CPIN: SIM PUK");
      break;
    case SimState::Blocked:
      notice("+CPIN: NOT READY");
      break;
  }
  if (mSim == SimState::Ready) searchNetwork();
}

void SimModem::simReady() {
  // The SIM takes its time to open up after the PIN; the OK comes first,
  // and its "+CPIN: READY" stands for the power-up's notice still due.
  cancel(Timer::SimNotice);
  schedule(Timer::SimReady, mOptions.readyDelayMs);
}

void SimModem::searchNetwork() {
  if (mOptions.bootMs > 0 && mFun == 1) setStat(2);
  schedule(Timer::NetworkReady, mOptions.bootMs);
}

void SimModem::setStat(int stat) {
  if (stat == mStat) return;
  mStat = stat;
  mSink.report("creg " + std::to_string(stat));
  std::string where = registered() ? std::string(",") + kLac : "";
  if (mSet.creg == 1) notice("+CREG: " + std::to_string(stat));
  if (mSet.creg == 2) notice("+CREG: " + std::to_string(stat) + where);
  if (mSet.cgreg == 1) notice("+CGREG: " + std::to_string(stat));
  if (mSet.cgreg == 2) notice("+CGREG: " + std::to_string(stat) + where);
}

// The clock reads whole milliseconds, cut down: "now" may be most of a
// millisecond past what it says, and a timer due at now + inMs could go off
// that much before its delay is over.  One more millisecond makes every
// delay a lower bound, as a client that times the modem measures it; a
// timer of no delay still goes off at the next tick.
void SimModem::schedule(Timer t, long long inMs) {
  mTimers.emplace(mSink.nowMs() + (inMs > 0 ? inMs + 1 : 0), t);
}

void SimModem::cancel(Timer t) {
  for (auto it = mTimers.begin(); it != mTimers.end();) {
    it = it->second == t ? mTimers.erase(it) : std::next(it);
  }
}

long long SimModem::nextDue() const { return mTimers.empty() ? -1 : mTimers.begin()->first; }

void SimModem::tick() {
  long long now = mSink.nowMs();
  while (!mTimers.empty() && mTimers.begin()->first <= now) {
    Timer t = mTimers.begin()->second;
    mTimers.erase(mTimers.begin());
    timerDue(t);
  }
}

void SimModem::timerDue(Timer t) {
  switch (t) {
    case Timer::PowerUp:
      powerUp();
      break;
    case Timer::SimNotice:
      simNotice();
      break;
    case Timer::CallResult:
      callResultDue();
      break;
    case Timer::SimReady:
      notice("+CPIN: READY");
      searchNetwork();
      break;
    case Timer::NetworkReady:
      if (mFun == 1) setStat(mNetStat);
      notice("Call Ready");
      notice("SMS Ready");
      break;
    case Timer::Register:
      if (mFun == 1 && mSim == SimState::Ready) setStat(mNetStat);
      break;
    case Timer::Ring:
      ring();
      break;
    case Timer::Ussd:
      notice(mUssdReply);
      break;
    case Timer::Report:
      reportsDue();
      break;
  }
}

std::string SimModem::simCommand(const ExtCommand& c) {
  if (c.name == "CSMINS" && c.read) return line("+CSMINS: 0,1") + kOk;
  if (c.name == "CSMINS" && c.set) return c.args == "0" || c.args == "1" ? kOk : kError;
  if (c.name == "CPIN" && mSimBusy > 0) {
    --mSimBusy;
    mSink.report("sim busy");
    return cmeError(14);
  }
  if (c.name == "CPIN" && c.read) {
    if (mSim == SimState::Blocked) return cmeError(13);
    const char* word = mSim == SimState::Ready ? "READY" : mSim == SimState::NeedPin ? "SIM PIN" : "SIM PUK";
    return line(std::string("+CPIN: ") + word) + kOk;
  }
  if (c.name == "CPIN" && c.set) return cpin(c.args);
  return kError;
}

std::string SimModem::cpin(const std::string& args) {
  std::vector<Arg> a;
  if (!splitArgs(args, a) || a.size() > 2 || a[0].value.empty()) return kError;
  switch (mSim) {
    case SimState::Ready:
      return cmeError(3);  // operation not allowed: nothing to unlock
    case SimState::NeedPin:
      // The SIM judges the PIN in its own time, and the modem answers
      // nothing else meanwhile.
      mAnswerDelayMs = mOptions.pinDelayMs;
      if (a[0].value == mPin) {  // a second parameter is ignored here
        mSim = SimState::Ready;
        mPinsLeft = 3;
        mSink.report("pin ok");
        simReady();
        return kOk;
      }
      --mPinsLeft;
      mSink.report("pin wrong " + std::to_string(mPinsLeft) + " left");
      if (mPinsLeft == 0) mSim = SimState::NeedPuk;
      return cmeError(16);
    case SimState::NeedPuk:
      if (a.size() != 2 || !digits(a[1].value, 4, 8)) return cmeError(16);  // no new PIN: costs no try
      if (a[0].value != mOptions.puk) {
        --mPuksLeft;
        mSink.report("puk wrong " + std::to_string(mPuksLeft) + " left");
        if (mPuksLeft == 0) mSim = SimState::Blocked;
        return cmeError(16);
      }
      mPin = a[1].value;
      mPinsLeft = 3;
      mPuksLeft = 10;
      mSim = SimState::Ready;
      mSink.report("puk ok");
      simReady();
      return kOk;
    case SimState::Blocked:
      return cmeError(13);
  }
  return kError;
}

std::string SimModem::networkCommand(const ExtCommand& c) {
  if (c.name == "CGATT" && c.read) return line(std::string("+CGATT: ") + (registered() ? "1" : "0")) + kOk;
  if (c.name == "CGATT" && c.set) return c.args == "0" || c.args == "1" ? kOk : kError;
  if (c.name == "CSQ" && c.exec)
    return line("+CSQ: " + std::to_string(mOptions.rssi) + "," + std::to_string(mOptions.ber)) + kOk;
  if ((c.name == "CREG" || c.name == "CGREG") && (c.read || c.set)) return creg(c.name, c.args, c.read);
  if (c.name == "COPS" && (c.read || c.set)) return cops(c.args, c.read);
  if (c.name == "CFUN" && c.read) return line("+CFUN: " + std::to_string(mFun)) + kOk;
  if (c.name == "CFUN" && c.set) return cfun(c.args);
  if (c.name == "CUSD" && c.read) return line("+CUSD: 1") + kOk;
  if (c.name == "CUSD" && c.set) return cusd(c.args);
  return kError;
}

std::string SimModem::creg(const std::string& name, const std::string& args, bool read) {
  int& n = name == "CREG" ? mSet.creg : mSet.cgreg;
  if (read) {
    std::string r = "+" + name + ": " + std::to_string(n) + "," + std::to_string(mStat);
    if (n == 2 && registered()) r += std::string(",") + kLac;
    return line(r) + kOk;
  }
  std::vector<long> v;
  if (!numbers(args, v, 1, 2) || v.empty() || v[0] < 0) return kError;
  n = static_cast<int>(v[0]);
  return kOk;
}

std::string SimModem::cops(const std::string& args, bool read) {
  if (read) {
    if (!mOptions.cops.empty()) return line("+COPS: " + mOptions.cops) + kOk;
    if (!registered()) return line("+COPS: 0") + kOk;
    std::string oper = mSet.copsFormat == 2 ? kOperatorCode : kOperatorName;
    return line("+COPS: 0," + std::to_string(mSet.copsFormat) + ",\"" + oper + "\"") + kOk;
  }
  std::vector<Arg> a;
  if (!splitArgs(args, a) || a.size() > 4) return kError;
  long mode = number(a[0].value);
  long format = a.size() > 1 && !a[1].value.empty() ? number(a[1].value) : -1;
  if (mode < 0 || mode > 4 || format > 2 || (a.size() > 1 && !a[1].value.empty() && format < 0)) return kError;
  if (format >= 0) mSet.copsFormat = static_cast<int>(format);
  if (mode == 3) return kOk;
  std::string blocked = simBlocked();
  if (!blocked.empty()) return blocked;
  if (mode == 2) {
    setStat(0);
    return kOk;
  }
  if (mode == 1 || mode == 4) {
    if (a.size() < 3 || !a[2].quoted) return kError;
    if (a[2].value != kOperatorName && a[2].value != kOperatorCode) {
      if (mode == 1) return cmeError(32);
    }
  }
  if (mFun == 1) setStat(mNetStat);
  return kOk;
}

std::string SimModem::cfun(const std::string& args) {
  std::vector<long> v;
  if (!numbers(args, v, 2, 4) || v.empty() || v[0] < 0) return kError;
  long fun = v[0], rst = v.size() > 1 ? v[1] : 0;
  if ((fun != 0 && fun != 1 && fun != 4) || rst > 1) return kError;
  if (rst == 1) {
    mSink.report("restart");
    schedule(Timer::PowerUp, kRestartMs);
    return kOk;
  }
  if (fun != 1) {
    mFun = static_cast<int>(fun);
    cancel(Timer::Register);
    setStat(0);
  } else if (mFun != 1) {
    mFun = 1;
    if (mSim == SimState::Ready) schedule(Timer::Register, mOptions.bootMs);
  }
  return kOk;
}

std::string SimModem::cusd(const std::string& args) {
  std::vector<Arg> a;
  if (!splitArgs(args, a) || a.size() > 3) return kError;
  long n = number(a[0].value);
  if (n < 0 || n > 2) return kError;
  if (a.size() == 1) return kOk;
  if (!a[1].quoted) return kError;
  std::string blocked = simBlocked();
  if (!blocked.empty()) return blocked;
  if (n == 2) return kOk;  // the session is cancelled: no answer from the network
  // The network answers after the modem's OK.
  mUssdReply = "+CUSD: 0,\"Answer to " + a[1].value + "\",15";
  schedule(Timer::Ussd, kUssdMs);
  return kOk;
}

}  // namespace modemsim
