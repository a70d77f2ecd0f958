// The set-up sequence of the GSM facade, with its PIN and PUK handling.
#include "GSM.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "BoundedCopy.h"
#include "Command.h"
#include "DaemonStatus.h"
#include "LogEscape.h"
#include "Modem.h"
#include "ThreadWatch.h"

namespace {

// The PUK and the new PIN read from the console: at most this many digits
// each (a PUK has 8, a PIN 4 to 8).
constexpr size_t kConsoleDigits = 16;
using ConsoleDigits = char[kConsoleDigits + 1];

enum class ConsoleRead { GOT, NONE, REFUSED };

// Reads one line from standard input into `out`: GOT when it holds one
// number of at most kConsoleDigits digits (blanks around it aside);
// REFUSED for anything else, a longer number, other characters or two
// words (never cut nor split: a PUK cut short is a wrong one, and each
// wrong one uses up one of the SIM's few PUK attempts); NONE when no line
// comes by `deadline`, or once `abortFd` is readable (the daemon stops).
// Empty lines are passed over.  Read byte by byte from the descriptor, so
// that nothing waits in stdio's buffer for a later call.  The prompt has a
// bound of its own, so the wait marks the thread's progress each second.
ConsoleRead readDigits(ConsoleDigits& out, int abortFd, std::chrono::steady_clock::time_point deadline) {
  char word[kConsoleDigits + 1] = {};
  size_t n = 0;         // bytes of the line but its blanks, also those beyond its room
  bool bad = false;     // a byte that is not a digit, or a second word
  bool ended = false;   // a blank after the first word
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {abortFd, POLLIN, 0}};
    const int r = ::poll(p, abortFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      cThreadWatch::instance().beat();
      continue;
    }
    if (r < 0 || (abortFd >= 0 && p[1].revents != 0)) break;
    char c;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;  // end of input
    if (c == '\n') {
      if (n > 0) break;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (n > 0) ended = true;
      continue;
    }
    if (ended || !std::isdigit(static_cast<unsigned char>(c))) bad = true;
    if (n < kConsoleDigits) word[n] = c;
    ++n;
  }
  ConsoleRead result = ConsoleRead::NONE;
  if (bad || n > kConsoleDigits) {
    result = ConsoleRead::REFUSED;
  } else if (n > 0) {
    copyBounded(out, word);
    result = ConsoleRead::GOT;
  }
  std::memset(word, 0, sizeof word);
  return result;
}

}  // namespace

void Gsm::logOperator(const char* op) {
  if (op[0] == '0' || op[0] == '\0') {
    debug("No registered operator is detected\n\n");
  } else {
    debug("Net operator:%s \n\n", logEscape(op).c_str());
  }
}

struct Gsm::SetupState {
  char id[CmdMdmID::kIdSize] = {};
  bool idOk = false;
  bool inserted = false;
  ErrStat::eErrStat simQuery = ErrStat::UNKNOWN;
  Pinstat::ePinStat state = Pinstat::UNKNOWN;
  float rssi = 99.0f;
  float ber = 99.0f;
  char op[CmdNetOperator::kOperatorSize] = {};
  bool opOk = false;
  bool registered = false;
  bool pduOk = false;
};

bool Gsm::setupModem() {
  Modem* m = mdm;
  if (m == nullptr) {
    info("Error with modem setup\n");
    return false;
  }
  SetupState st;
  prepareLine(m);

  st.idOk = errorHandle(m->qMdmID(st.id)) == ErrStat::OK;
  if (st.idOk) debug("Modem ID: %s\n", logEscape(st.id).c_str());

  unlockSim(m, st);
  if (st.state == Pinstat::READY) chooseStorage(m);
  if (st.state == Pinstat::READY) readHomeCountry(m);

  if (errorHandle(m->qSignalStr(&st.rssi, &st.ber)) == ErrStat::OK) {
    debug("RSSI:%fdBm\tBER:%f\n\n", static_cast<double>(st.rssi), static_cast<double>(st.ber));
  }

  if (!waitForNetwork(m, st)) return false;

  // Messages are listed and sent in PDU mode only: a modem that refuses it
  // cannot serve SMS commands.
  st.pduOk = errorHandle(m->qSMSPduMode()) == ErrStat::OK;
  if (st.pduOk) {
    debug("Sms PDU mode enabled\n");
  } else {
    debug("Sms PDU mode error\n");
  }

  logSummary(st);
  // A bit-error rate of 99 means "not known", which many idle modems
  // report; only a signal strength of 99 means no signal.
  const bool signalOk = st.rssi != 99.0f;
  const bool ok = st.idOk && st.inserted && signalOk && st.state == Pinstat::READY && st.registered && st.pduOk;
  mDescription = signalOk ? "signal " + std::to_string(static_cast<int>(st.rssi)) + " dBm" : "no signal";
  if (st.opOk && st.op[0] != '\0') mDescription += std::string(", operator ") + st.op;
  if (!st.registered) mDescription += ", not registered";
  if (!ok) info("Error with modem setup\n");
  return ok;
}

void Gsm::prepareLine(Modem* m) {
  // This set-up covers whatever reset the modem reported before it.
  m->takeReset();

  // Modems power up echoing every command; an echo is no reply.
  if (errorHandle(m->qEchoOff()) == ErrStat::OK) debug("Echo off\n");
  m->takeReset();
  // Errors by number, so that the log can say what went wrong.
  if (errorHandle(m->qNumericErrors()) == ErrStat::OK) debug("Numeric errors on\n");
  if (errorHandle(m->qSetBaudRate()) == ErrStat::OK) debug("Baud Rate set\n");
}

void Gsm::unlockSim(Modem* m, SetupState& st) {
  st.simQuery = errorHandle(m->qSIMin(&st.inserted));
  if (st.simQuery == ErrStat::OK) {
    debug("%s", st.inserted ? "SIM card is inserted\n\n" : "SIM card is NOT inserted\n\n");
  }

  Pinstat::ePinStat& state = st.state;
  mPinHeld = false;
  state = awaitPinState(m);
  settleEarlierEntry(m, state);
  if (state == Pinstat::SIM_PIN) {
    debug("Attempt %d \n", 1);
    enterPinOnce(m, state);
  } else if (state == Pinstat::SIM_PUK) {
    // Only a person may spend the SIM's few PUK attempts.
    enterPuk();
    state = awaitPinState(m);
  }
  if (state == Pinstat::READY) debug("SIM card is ready\n\n");
  // Not every modem knows the SIM-inserted query; one that rejects it
  // still proves its SIM by answering READY to the PIN state query.
  if (st.simQuery == ErrStat::MDMERR && state == Pinstat::READY) {
    st.inserted = true;
    debug("SIM-inserted query not supported: the SIM answered READY\n");
  }
}

void Gsm::chooseStorage(Modem* m) {
  // "+CMTI" for every message, whatever the modem's default; one storage
  // for reading, writing and receiving, so a notice names where to read.
  if (errorHandle(m->iNewMessageNotices()) == ErrStat::OK) debug("New-message notices on\n");
  char memory[Modem::kStorageNameSize] = {};
  int used = 0;
  int total = 0;
  if (errorHandle(m->iChooseStorage(memory, &used, &total)) == ErrStat::OK) {
    mStorage = memory;
    mReadMemory = memory;
    mStorageSlots = total;
    debug("Message storage %s: %d of %d used\n", logEscape(memory).c_str(), used, total);
    if (total > 0 && used >= total)
      warn("Message storage %s is full: it is read and emptied now", logEscape(memory).c_str());
  }
}

void Gsm::readHomeCountry(Modem* m) {
  // National forms of senders' numbers are told apart by it.
  char imsi[CmdImsi::kImsiSize] = {};
  if (errorHandle(m->qImsi(imsi)) != ErrStat::OK) {
    info("The SIM tells no IMSI: senders' numbers match only in the form the directory gives\n");
    mHome = phone::Country();
    return;
  }
  mHome = phone::countryOfImsi(imsi);
  if (mHome.known()) {
    debug("Home country of the SIM: +%s (mobile country code %.3s)\n", mHome.code.c_str(), imsi);
  } else {
    info("Mobile country code %.3s of the SIM is of no known country: senders' numbers match only in the form the "
         "directory gives\n",
         imsi);
  }
}

bool Gsm::waitForNetwork(Modem* m, SetupState& st) {
  // The network needs a moment before the operator query means anything,
  // unless the modem says it is registered already (set up again after a
  // silence or a reset): commands waiting on the storage are not held up
  // by a wait that serves nothing.
  int already = -1;
  const bool registeredNow = errorHandle(m->qRegistration(&already)) == ErrStat::OK && (already == 1 || already == 5);
  if (!registeredNow && pause(std::chrono::seconds(3))) return false;

  st.opOk = errorHandle(m->qNetOperator(st.op)) == ErrStat::OK;
  if (st.opOk) logOperator(st.op);
  // Registered means able to send: the network says so, or an operator is
  // named.  A modem still searching gets a while to find its network.
  st.registered = isRegistered(m, st.opOk, st.op);
  // Without a ready SIM no network takes the modem: no use waiting.
  const bool ready = st.state == Pinstat::READY;
  const auto waitUntil = std::chrono::steady_clock::now() + (ready ? mRegistrationWait : std::chrono::milliseconds(0));
  if (!st.registered && ready) {
    info("Modem not registered on a network: waiting up to %lld s\n",
         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(mRegistrationWait).count()));
  }
  while (!st.registered && std::chrono::steady_clock::now() < waitUntil) {
    if (pause(std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(2),
                                                            waitUntil - std::chrono::steady_clock::now())))
      return false;
    st.opOk = errorHandle(m->qNetOperator(st.op)) == ErrStat::OK;
    st.registered = isRegistered(m, st.opOk, st.op);
  }
  if (!st.registered) info("Modem not registered on a network\n");
  return true;
}

void Gsm::logSummary(const SetupState& st) {
  debug("*****************Initialization summary*******************\n");
  if (st.idOk) {
    debug("Modem ID: %s deleted\n", logEscape(st.id).c_str());
  } else {
    debug("Could not obtain modem ID\n");
  }
  debug("%s", st.inserted ? "SIM card is inserted\n" : "SIM card is NOT inserted\n");
  if (st.state == Pinstat::READY) debug("SIM card status is READY\n");
  if (st.rssi == 99.0f) {
    debug("Could not obtain signal strength\n");
  } else {
    debug("Signal strength:\nRSSI:%fdBm\tBER:%f\n", static_cast<double>(st.rssi), static_cast<double>(st.ber));
  }
  if (st.opOk) {
    logOperator(st.op);
  } else {
    debug("Could not obtain Net operator\n");
  }
}

bool Gsm::isRegistered(Modem* m, bool opOk, const char* op) {
  int stat = -1;
  if (m->qRegistration(&stat) == ErrStat::OK && (stat == 1 || stat == 5)) return true;
  // An operator answer without a name ("+COPS: 0") is no registration.
  return opOk && op[0] != '\0' && std::strcmp(op, "\"\"") != 0;
}

ErrStat::eErrStat Gsm::enterPin() {
  Modem* m = mdm;
  if (m == nullptr) return ErrStat::UNKNOWN;
  ErrStat::eErrStat e = errorHandle(m->iEnterPin());
  if (e == ErrStat::OK) debug("Pin entered successfully\n");
  return e;
}

void Gsm::enterPuk() {
  Modem* m = mdm;
  if (m == nullptr) return;
  // A guessed PUK uses up one of the SIM's few PUK attempts, so without
  // both numbers from the console nothing is sent.
  ConsoleDigits puk = {};
  ConsoleDigits newPin = {};
  // Both numbers within a bound below the thread's watchdog bound; a stop
  // ends the prompt at once.
  const auto deadline = std::chrono::steady_clock::now() + kPukPromptBound;
  std::printf("Puk required\nEnter Puk:");
  std::fflush(stdout);
  ConsoleRead got = readDigits(puk, mAbortPipe[0], deadline);
  if (got == ConsoleRead::GOT) {
    std::printf("Enter new pin:");
    std::fflush(stdout);
    got = readDigits(newPin, mAbortPipe[0], deadline);
  }
  if (got != ConsoleRead::GOT) {
    if (got == ConsoleRead::REFUSED) {
      info("SIM card needs its PUK: what standard input gave is not a number of at most %zu digits, nothing sent\n",
           kConsoleDigits);
    } else {
      info("SIM card needs its PUK: none read from standard input, nothing sent\n");
    }
    cDaemonStatus::instance().setModemHeld("SIM asks for its PUK");
  } else if (errorHandle(m->iEnterPuk(puk, newPin)) == ErrStat::OK) {
    debug("Puk and new pin entered successfully\n");
  }
  std::memset(puk, 0, sizeof puk);
  std::memset(newPin, 0, sizeof newPin);
}

// ---------------------------------------------------------------- the PIN

void Gsm::setStateDirectory(const std::string& dir) { mPinMemory = std::make_unique<cSimPinMemory>(dir); }

namespace {

// The SIM is busy, not reachable yet, or failed for the moment: none of
// them has judged a PIN.
bool simNotReady(int code) {
  return code == Command::kCmeBase + 14 || code == Command::kCmeBase + 10 || code == Command::kCmeBase + 13;
}

}  // namespace

Pinstat::ePinStat Gsm::awaitPinState(Modem* m, bool afterEntry) {
  const auto begun = std::chrono::steady_clock::now();
  const auto until = begun + mSimWait;
  bool said = false;
  for (;;) {
    Pinstat::ePinStat state = Pinstat::UNKNOWN;
    const ErrStat::eErrStat e = errorHandle(m->qPinStat(&state));
    if (e == ErrStat::OK && state != Pinstat::UNKNOWN) {
      if (said && afterEntry) {
        info("The SIM told its state after %lld s of asking\n",
             static_cast<long long>(
                 std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun).count()));
      }
      return state;
    }
    const bool notReady = e == ErrStat::MDMERR && simNotReady(m->lastErrorCode());
    if (afterEntry) {
      // Whether the SIM took the PIN is unknown until it tells: no silence,
      // however long, counts as a refusal, and entering the PIN again could
      // cost the SIM a try.
      if (!said) {
        info("The SIM has not told its state after the PIN entry: asking until it does\n");
        said = true;
      }
    } else {
      // A modem that refuses the query outright will not answer it later.
      if (e == ErrStat::MDMERR && !notReady) return Pinstat::UNKNOWN;
      if (std::chrono::steady_clock::now() >= until) {
        info("The SIM did not tell its PIN state within %lld s\n",
             static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(mSimWait).count()));
        return Pinstat::UNKNOWN;
      }
      if (!said) {
        info("The SIM is %s: waiting up to %lld s for it\n", notReady ? "busy or not ready" : "not answering",
             static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(mSimWait).count()));
        said = true;
      }
    }
    if (pause(std::chrono::seconds(2))) return Pinstat::UNKNOWN;
    cThreadWatch::instance().beat();
  }
}

void Gsm::settleEarlierEntry(Modem* m, Pinstat::ePinStat state) {
  // A SIM that asks for its PIN is judged where the PIN would be entered.
  if (state != Pinstat::READY && state != Pinstat::SIM_PUK) return;
  if (!mPinMemory) mPinMemory = std::make_unique<cSimPinMemory>();
  const std::string pin = m->configuredPin();
  if (!mPinMemory->anyPending(pin)) return;
  std::string id = m->qSimIdentity();
  if (id.empty()) id = "SIM unknown";
  if (state == Pinstat::READY) {
    // The SIM took the PIN whose result never came.  A SIM that could not
    // tell who it is while locked may tell its IMSI once unlocked.
    const bool unknownBefore = id != "SIM unknown" && mPinMemory->pending("SIM unknown", pin);
    if (!mPinMemory->pending(id, pin) && !unknownBefore) return;
    info("The SIM took the PIN entered before its result came (%s)\n", id.c_str());
    mPinMemory->forget(id, pin);
    if (unknownBefore) mPinMemory->forget("SIM unknown", pin);
    return;
  }
  if (!mPinMemory->pending(id, pin)) return;
  noteRefusal(m, id, "the SIM asks for its PUK after an entry whose result never came");
}

void Gsm::enterPinOnce(Modem* m, Pinstat::ePinStat& state) {
  if (!mPinMemory) mPinMemory = std::make_unique<cSimPinMemory>();
  std::string id = m->qSimIdentity();
  if (id.empty()) id = "SIM unknown";
  const std::string pin = m->configuredPin();
  mPinHeld = false;
  if (mPinMemory->refused(id, pin)) {
    mPinRefused = true;
    if (!mRefusalLogged) {
      error("The SIM refused the configured PIN before (%s): it is not entered again until simPin in the "
            "configuration or the SIM changes",
            id.c_str());
      mRefusalLogged = true;
    }
    return;
  }
  // A SIM that does not tell who it is now may be the one the PIN went to.
  if (id == "SIM unknown" ? mPinMemory->anyPending(pin) : mPinMemory->pending(id, pin)) {
    // Stopped, or cut off, while the SIM judged the PIN: a SIM that still
    // asks for it may have refused it, and a second wrong entry brings it
    // nearer to its PUK.
    noteRefusal(m, id, "still SIM PIN after an entry whose result never came");
    return;
  }
  mPinRefused = false;
  mRefusalLogged = false;
  // The entry is on record before the PIN goes out, so that no stop or
  // power cut can leave its outcome unknown to the next start.
  std::string why;
  if (!mPinMemory->beginEntry(id, pin, &why)) {
    mPinHeld = true;
    if (!mHeldLogged) {
      error("The PIN is not entered: the state directory %s cannot keep the record of its entry (%s); the PIN is "
            "entered only when its outcome will be known, at the first set-up after the directory is writable",
            mPinMemory->directory().empty() ? "(none set)" : mPinMemory->directory().c_str(), why.c_str());
      mHeldLogged = true;
    }
    return;
  }
  if (mHeldLogged) info("The state directory %s is writable: entering the PIN\n", mPinMemory->directory().c_str());
  mHeldLogged = false;
  // A SIM busy with something else has not judged the PIN: it is asked
  // again a few times, each entry after a fresh state query.
  constexpr int kBusyTries = 5;
  for (int tries = 1;; ++tries) {
    const ErrStat::eErrStat e = enterPin();
    const int code = m->lastErrorCode();
    if (e == ErrStat::MDMERR && simNotReady(code) && tries < kBusyTries) {
      info("The SIM could not take the PIN now: asking again\n");
      if (pause(std::chrono::seconds(2))) {
        mPinMemory->forget(id, pin);  // busy: nothing was judged
        return;
      }
      state = awaitPinState(m);
      if (state != Pinstat::SIM_PIN) {
        // Busy meant nothing was judged; READY means some PIN unlocked it.
        if (state == Pinstat::READY) {
          mPinMemory->forget(id);
        } else {
          mPinMemory->forget(id, pin);
        }
        return;
      }
      continue;
    }
    if (e == ErrStat::UNKNOWN) {
      // Cut short by a stop: the SIM may be judging it, so the record
      // stays for the next start.  Otherwise it was never sent (a PIN the
      // command refuses): nothing was judged.
      if (!pause(std::chrono::steady_clock::duration::zero())) mPinMemory->forget(id, pin);
      return;
    }
    if (e == ErrStat::TIMEOUT) {
      info("The PIN entry got no result within %d s: asking the SIM's state\n", CmdEnterPin::kResultBound);
    }
    // An entry that was answered is judged by its answer and the state
    // after it; one that was not, by the state the SIM tells in the end.
    state = awaitPinState(m, true);
    if (state == Pinstat::READY) {
      mPinMemory->forget(id);
      return;
    }
    // Stopped before the SIM told: the record stays for the next start.
    if (state == Pinstat::UNKNOWN) return;
    if (e == ErrStat::MDMERR && simNotReady(code)) {
      // Still busy after every try: nothing was judged; the next set-up
      // asks again.
      info("The SIM stayed busy: the PIN was not judged\n");
      mPinMemory->forget(id, pin);
      return;
    }
    // Refused, or still asking after an entry whose result never came:
    // either way another entry of the same PIN may cost the SIM a try.
    const char* how = e == ErrStat::MDMERR ? (code == Command::kCmeBase + 16 ? "incorrect password" : "an error")
                      : e == ErrStat::OK  ? "accepted, yet the SIM still asks"
                                          : "still SIM PIN after an entry whose result never came";
    noteRefusal(m, id, how);
    return;
  }
}

void Gsm::noteRefusal(Modem* m, const std::string& identity, const char* how) {
  mPinRefused = true;
  mRefusalLogged = true;
  std::string why;
  const bool kept = mPinMemory->remember(identity, m->configuredPin(), &why);
  error("The SIM refused the configured PIN (%s; %s): it is not entered again until simPin in the configuration "
        "or the SIM changes; correct simPin (the SIM asks for its PUK after a few wrong PINs)%s%s",
        how, identity.c_str(), kept ? "" : "; the refusal could not be stored: ",
        kept ? "" : why.c_str());
}
