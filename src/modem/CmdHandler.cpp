#include "CmdHandler.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "Command.h"
#include "LogEscape.h"
#include "ThreadWatch.h"
#include "e_numsHeader.h"
#include "serialDriver.h"

// ---------------------------------------------------------------- AtFramer

AtFramer::Result AtFramer::feed(unsigned char c) {
  if (c == '\r' || c == '\n') {
    std::memcpy(mOut, mBuf, mLen + 1);
    mOutTruncated = mOverflow;
    mLen = 0;
    mBuf[0] = '\0';
    mOverflow = false;
    return LINE;
  }
  if (mOverflow) return NOTHING;
  if (mLen == kMaxLine) {
    mOverflow = true;
    return NOTHING;
  }
  mBuf[mLen++] = c;
  mBuf[mLen] = '\0';
  if (mPromptExpected && mLen == 2 && mBuf[0] == '>' && mBuf[1] == ' ') {
    mLen = 0;
    mBuf[0] = '\0';
    return PROMPT;
  }
  return NOTHING;
}

// ---------------------------------------------------------------- CmdHandler

namespace {

// The modem's echo of a command: its text, maybe with the Ctrl-Z that
// ended a PDU, as one line.
bool isEcho(const unsigned char* line, const std::string& echo) {
  if (echo.empty()) return false;
  size_t n = std::strlen(reinterpret_cast<const char*>(line));
  if (n > 0 && line[n - 1] == 0x1a) --n;
  return n == echo.size() && std::memcmp(line, echo.data(), n) == 0;
}

bool startsWith(const unsigned char* line, const char* prefix) {
  return std::strncmp(reinterpret_cast<const char*>(line), prefix, std::strlen(prefix)) == 0;
}

// "+CDS: " in PDU mode gives the TPDU's length alone; in text mode the
// report itself follows on the same line.
bool isDigits(const unsigned char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

bool isHexLine(const unsigned char* s) {
  size_t n = 0;
  for (; s[n] != '\0'; ++n) {
    if (!std::isxdigit(s[n])) return false;
  }
  return n > 0 && n % 2 == 0;
}

}  // namespace

CmdHandler::CmdHandler(serialDriver* serial) : cKlog("CmdHandler"), serial(serial) {
  if (::pipe2(mWake, O_CLOEXEC) != 0) {
    mWake[0] = mWake[1] = -1;
    error("Could not create the receiver's wake-up pipe: %s\n", std::strerror(errno));
  }
}

CmdHandler::~CmdHandler() {
  mStop = true;
  if (mWake[1] >= 0) {
    char b = 0;
    (void)!::write(mWake[1], &b, 1);
  }
  if (mThreadStarted) pthread_join(mThread, nullptr);
  for (int fd : mWake) {
    if (fd >= 0) ::close(fd);
  }
}

void CmdHandler::init(CmdHandler* self) {
  instance = self;
  if (pthread_create(&mThread, nullptr, &CmdHandler::rx_thread, self) == 0) {
    mThreadStarted = true;
  } else {
    error("Could not start the receiver thread\n");
  }
}

void* CmdHandler::rx_thread(void* arg) {
  static_cast<CmdHandler*>(arg)->receive();
  return nullptr;
}

Command* CmdHandler::getCurrCmd() {
  MutexLock l(mLock);
  return currCmd;
}

void CmdHandler::abort() {
  {
    MutexLock l(mLock);
    mAborted = true;
  }
  mDone.notify_all();
}

void CmdHandler::execute(Command* cmd) {
  if (cmd == nullptr || cmd->isRefused() || mAborted) return;
  MutexLock oneAtATime(buffMutex);
  if (mAborted) return;
  // Each command, and each resync, is bounded: starting one is progress.
  cThreadWatch::instance().beat();
  if (mOutOfStep) {
    resync();
    cThreadWatch::instance().beat();
  }
  runLocked(cmd);
  if (cmd->getErrStat() == ErrStat::TIMEOUT) mOutOfStep = true;
}

void CmdHandler::runLocked(Command* cmd) {
  const auto tout = std::chrono::seconds(std::max(cmd->getTout(), 1));
  const char* text = cmd->getATstring();
  const Clock::time_point start = Clock::now();
  {
    MutexLock l(mLock);
    currCmd = cmd;
    mEcho.assign(text);
    while (!mEcho.empty() && (mEcho.back() == '\r' || mEcho.back() == '\n' || mEcho.back() == 0x1a)) mEcho.pop_back();
    cmd->setBusy();
  }
  if (isEnabled(cKlog::DEBUG)) {
    // The line's own ends are the layout's; anything else that does not
    // print is escaped, should a command ever carry outside text.
    std::string shown = cmd->getLogString();
    while (!shown.empty() && (shown.back() == '\r' || shown.back() == '\n' || shown.back() == 0x1a)) shown.pop_back();
    debug("Sending AT command:%s\n", logEscape(shown.data(), shown.size()).c_str());
  }
  serial->send(const_cast<char*>(text), static_cast<int>(std::strlen(text)));
  const Clock::time_point sent = Clock::now();

  MutexLock l(mLock);
  const Clock::time_point cap = start + tout * kCapFactor;
  // A command whose result the network or the SIM decides may answer long
  // after its silence time-out: it stays current, so that the late result
  // is still its own, up to its late bound from the send.
  const auto late = std::chrono::seconds(std::max(cmd->lateBound(), 0));
  bool lateSaid = false;
  Clock::time_point beatAt = Clock::now();
  Clock::time_point heard = mLastByte;
  // A text command already ended with Ctrl-Z: abandoning its wait leaves
  // the modem at its command prompt, whatever the network answers.
  while (cmd->isBusy() && !mAborted) {
    // Silence counts from the last byte on the line, or from the send.
    const Clock::time_point silent = std::min(std::max(mLastByte, sent) + tout, cap);
    const Clock::time_point deadline = late.count() > 0 ? std::max(silent, sent + late) : silent;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      cmd->setTimeOut();
      cmd->setDone();
      break;
    }
    if (now >= silent && !lateSaid) {
      lateSaid = true;
      info("No result to %s within %d s: still listening for it up to %lld s after it was sent\n", cmd->lateWhat(),
           cmd->getTout(), static_cast<long long>(late.count()));
    }
    // A modem that talks, or a wait for the network, is progress; a
    // silent modem is not, beyond its command's own time-out.
    if (now - beatAt >= kBeat && (mLastByte != heard || late.count() > 0)) {
      cThreadWatch::instance().beat();
      beatAt = now;
      heard = mLastByte;
    }
    mDone.wait_until(mLock, std::min(deadline, now + kBeat));
  }
  currCmd = nullptr;
  mEcho.clear();
  // Stopped while the modem may open its text prompt: ESC closes it, so
  // that the modem is left at its command prompt, with nothing sent.
  if (mAborted && cmd->expectsPrompt()) {
    l.unlock();
    static const char kEsc[] = "\x1b";
    serial->send(const_cast<char*>(kEsc), 1);
  }
}

namespace {

// "AT", answered by "OK" only; anything else the modem sends meanwhile
// goes to the notice handler as usual.
class Probe : public Command {
 public:
  Probe() : Command(nullptr) { tout = 1; }
  void handleData(unsigned char*) override {}
};

}  // namespace

void CmdHandler::resync() {
  // A late "> " leaves the modem waiting for a text: ESC ends it without
  // sending anything.
  static const char kEsc[] = "\x1b";
  serial->send(const_cast<char*>(kEsc), 1);
  // Until the line has been quiet for a while: late replies end up with
  // the notice handler, whose base handler reads only notices.
  waitForQuiet(kQuiet, true);
  // A modem that did not answer the last probes gets one, so that a dead
  // modem costs each command one probe more, not several.
  const int probes = mResyncFailed ? 1 : kProbes;
  for (int i = 0; i < probes && !mAborted; ++i) {
    Probe probe;
    runLocked(&probe);
    if (probe.getErrStat() == ErrStat::OK) {
      if (i > 0) {
        // The "OK" may have been an earlier probe's, late: the line is in
        // step only once it has been quiet for as long as a probe waits.
        waitForQuiet(std::chrono::seconds(1), false);
      }
      mOutOfStep = false;
      mResyncFailed = false;
      debug("Line back in step after a time-out\n");
      return;
    }
  }
  // Still out of step: the next command tries again; the watchdog counts
  // the time-outs of the commands themselves.
  mResyncFailed = true;
  debug("Line not back in step after a time-out\n");
}

void CmdHandler::waitForQuiet(std::chrono::milliseconds quiet, bool fromNow) {
  MutexLock l(mLock);
  const Clock::time_point start = Clock::now();
  const Clock::time_point cap = start + kDrainMax;
  for (;;) {
    const Clock::time_point quietAt = (fromNow ? std::max(mLastByte, start) : mLastByte) + quiet;
    const Clock::time_point now = Clock::now();
    if (now >= quietAt || now >= cap || mAborted) break;
    mDone.wait_until(mLock, std::min(quietAt, cap));
  }
}

bool CmdHandler::waitForStop(int ms) {
  pollfd p{mWake[0], POLLIN, 0};
  ::poll(&p, 1, ms);
  return mStop;
}

void CmdHandler::receive() {
  const int fd = serial->getFD();
  bool lost = false;
  bool lostLogged = false;
  bool reopenLogged = false;
  unsigned char buf[256];
  cThreadWatch& watch = cThreadWatch::instance();
  const int me = watch.add("modem receiver");

  while (!mStop) {
    // Waiting on the line, or for it to come back, is where it should be;
    // handing on what it read takes no time.
    watch.idle(me);
    if (lost) {
      // The device went away: try it again once a second, without
      // filling the log while it stays away.
      if (waitForStop(1000)) break;
      if (serial->reopen()) {
        lost = false;
        ++mReopens;
        if (!reopenLogged) info("Serial line reopened\n");
        reopenLogged = true;
        if (mNoticeCmd != nullptr) mNoticeCmd->lineReplaced();
      }
      continue;
    }

    pollfd fds[2] = {{fd, POLLIN, 0}, {mWake[0], POLLIN, 0}};
    // No time-out: the executor times its commands, and an idle line
    // costs nothing.
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      debug("Listen thread error\n");
      if (waitForStop(1000)) break;
      continue;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;

    watch.busy(me, kListenBound);
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      lostLogged = reopenLogged = false;
      handleBytes(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of file or an error such as EIO: the other end hung up.
    lost = true;
    if (!lostLogged) info("Serial line lost; trying to reopen it every second\n");
    lostLogged = true;
  }
  watch.remove(me);
}

void CmdHandler::handleBytes(const unsigned char* data, size_t n) {
  bool completed = false;
  {
    MutexLock l(mLock);
    mLastByte = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      Command* cur = currCmd;
      const bool waiting = cur != nullptr && cur->isBusy();
      mFramer.setPromptExpected(waiting && cur->expectsPrompt());
      switch (mFramer.feed(data[i])) {
        case AtFramer::LINE: {
          if (mFramer.truncated()) info("Reply line longer than %zu bytes: the rest was dropped\n", AtFramer::kMaxLine);
          unsigned char* line = mFramer.line();
          if (mReportPduNext && line[0] != '\0') {
            mReportPduNext = false;
            // Never the current command's: a report's PDU read as part of
            // a listing would be taken for a stored message.
            if (isHexLine(line)) {
              if (mNoticeCmd != nullptr) mNoticeCmd->reportPdu(line);
              break;
            }
          }
          if (startsWith(line, "+CDS: ") && isDigits(line + 6)) mReportPduNext = true;
          if (waiting && isEcho(mFramer.line(), mEcho)) break;
          // Lines after the final result and before the command is taken
          // back go to the notice handler, like lines between commands.
          Command* target = waiting ? cur : mNoticeCmd;
          if (target != nullptr) target->parseData(mFramer.line());
          if (waiting && !cur->isBusy()) completed = true;
          break;
        }
        case AtFramer::PROMPT:
          cur->promptReceived();
          completed = true;
          break;
        case AtFramer::NOTHING:
          break;
      }
    }
  }
  if (completed) mDone.notify_all();
}
