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

#include "Command.h"
#include "DaemonStatus.h"
#include "Modem.h"

namespace {

bool allDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Reads one whitespace-delimited word of at most 16 digits from standard
// input into `out` (17 bytes); false when there is none by `deadline`, or
// once `abortFd` is readable (the daemon stops).  Read byte by byte from
// the descriptor, so that nothing waits in stdio's buffer for a later call.
bool readDigits(char* out, int abortFd, std::chrono::steady_clock::time_point deadline) {
  char word[64] = {};
  size_t n = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {abortFd, POLLIN, 0}};
    const int r = ::poll(p, abortFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (abortFd >= 0 && p[1].revents != 0)) break;
    char c;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;  // end of input
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (n > 0) break;
      continue;
    }
    if (n + 1 < sizeof word) word[n++] = c;
  }
  word[n] = '\0';
  bool ok = n > 0 && std::strlen(word) <= 16 && allDigits(word);
  if (ok) std::strcpy(out, word);
  std::memset(word, 0, sizeof word);
  return ok;
}

}  // namespace

void Gsm::logOperator(const char* op) {
  if (op[0] == '0' || op[0] == '\0') {
    debug("No registered operator is detected\n\n");
  } else {
    debug("Net operator:%s \n\n", op);
  }
}

struct Gsm::SetupState {
  char id[32] = {};
  bool idOk = false;
  bool inserted = false;
  ErrStat::eErrStat simQuery = ErrStat::UNKNOWN;
  Pinstat::ePinStat state = Pinstat::UNKNOWN;
  float rssi = 99.0f;
  float ber = 99.0f;
  char op[32] = {};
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
  if (st.idOk) debug("Modem ID: %s\n", st.id);

  unlockSim(m, st);
  if (st.state == Pinstat::READY) chooseStorage(m);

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
  errorHandle(m->qPinStat(&state));

  // At most two attempts; an entered PIN is never retried, since every
  // wrong try brings the SIM nearer to asking for its PUK.  Once the SIM
  // has refused the PIN it is never entered again by this process.
  int attempt = 1;
  while (state != Pinstat::READY && attempt != 3) {
    debug("Attempt %d \n", attempt);
    ErrStat::eErrStat e = errorHandle(m->qPinStat(&state));
    ++attempt;
    if (e != ErrStat::OK) continue;
    if (state == Pinstat::SIM_PIN) {
      if (mPinRefused) {
        cDaemonStatus::instance().setModemHeld("SIM refused the PIN");
        break;
      }
      const ErrStat::eErrStat entered = enterPin();
      const bool queried = errorHandle(m->qPinStat(&state)) == ErrStat::OK;
      const bool wrongPin = m->lastErrorCode() == Command::kCmeBase + 16;
      if (wrongPin || (entered == ErrStat::MDMERR && queried && state != Pinstat::READY) ||
          (entered == ErrStat::OK && queried && (state == Pinstat::SIM_PIN || state == Pinstat::SIM_PUK))) {
        mPinRefused = true;
        cDaemonStatus::instance().setModemHeld("SIM refused the PIN");
        error("The SIM refused the configured PIN: it is not entered again until pelvad restarts; correct simPin "
              "in the configuration (the SIM asks for its PUK after a few wrong PINs)");
      }
      if (queried) break;
      continue;
    }
    if (state == Pinstat::SIM_PUK) enterPuk();
    if (errorHandle(m->qPinStat(&state)) == ErrStat::OK) break;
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
  char memory[8] = {};
  int used = 0;
  int total = 0;
  if (errorHandle(m->iChooseStorage(memory, &used, &total)) == ErrStat::OK) {
    mStorage = memory;
    mReadMemory = memory;
    debug("Message storage %s: %d of %d used\n", memory, used, total);
    if (total > 0 && used >= total) warn("Message storage %s is full: it is read and emptied now", memory);
  }
}

bool Gsm::waitForNetwork(Modem* m, SetupState& st) {
  // The network needs a moment before the operator query means anything.
  if (pause(std::chrono::seconds(3))) return false;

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
    debug("Modem ID: %s deleted\n", st.id);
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
  char puk[17] = {};
  char newPin[17] = {};
  // Both numbers within a bound below the thread's watchdog bound; a stop
  // ends the prompt at once.
  const auto deadline = std::chrono::steady_clock::now() + kPukPromptBound;
  std::printf("Puk required\nEnter Puk:");
  std::fflush(stdout);
  bool got = readDigits(puk, mAbortPipe[0], deadline);
  if (got) {
    std::printf("Enter new pin:");
    std::fflush(stdout);
    got = readDigits(newPin, mAbortPipe[0], deadline);
  }
  if (!got) {
    info("SIM card needs its PUK: none read from standard input, nothing sent\n");
    cDaemonStatus::instance().setModemHeld("SIM asks for its PUK");
  } else if (errorHandle(m->iEnterPuk(puk, newPin)) == ErrStat::OK) {
    debug("Puk and new pin entered successfully\n");
  }
  std::memset(puk, 0, sizeof puk);
  std::memset(newPin, 0, sizeof newPin);
}
