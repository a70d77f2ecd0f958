// The single path between command objects and the serial line.
//
// The executor, execute(), runs one command at a time: it makes the command
// current, writes its text and waits on a condition variable until the
// command is complete (final result, prompt, or silence time-out), then
// takes the command back.  The receiver, a thread started by init(), blocks
// in poll() on the line from init on, cuts the bytes into lines with
// AtFramer and hands each line to the current command, or, with none
// current, to the notice handler (so unsolicited notices are never lost).
//
// A modem may echo what it is sent: a line that is the current command's
// own text is dropped, never read as its reply.  A command that timed out
// may still be answered later: before the next command the line is brought
// back in step (ESC for a prompt that may stand open, silence, then "AT"
// until "OK"), so that no late reply is credited to another command.
//
// Lock order: buffMutex (one command at a time) before mLock (the receiver's
// hand-over state), as declared on buffMutex.  The receiver calls into commands only under mLock, so
// once execute() has returned the receiver can no longer touch its command,
// and the caller may read its results and delete it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "ThreadSafety.h"
#include "cKlog.h"

class Command;
class serialDriver;

// Cuts the modem's byte stream into reply lines.  A pure function of the
// bytes fed (and of whether a text prompt is expected); no thread, no
// device.  Every CR and every LF ends a line (so CR LF yields a line and an
// empty line).  A line over kMaxLine bytes is handed on cut to its first
// kMaxLine bytes, the rest up to its line end dropped.  With a prompt
// expected, a line start of "> " is reported as the prompt at once, without
// waiting for a line end that never comes.
class AtFramer {
 public:
  enum Result { NOTHING, LINE, PROMPT };
  // A listed PDU with its SMSC prefix is at most 374 hex digits.
  static constexpr size_t kMaxLine = 511;

  Result feed(unsigned char c);
  void setPromptExpected(bool expected) { mPromptExpected = expected; }

  // The line of the last LINE result, NUL-terminated, without CR or LF;
  // valid until the next feed().
  unsigned char* line() { return mOut; }
  // True when the last LINE was cut.
  bool truncated() const { return mOutTruncated; }

 private:
  unsigned char mBuf[kMaxLine + 1] = {};
  size_t mLen = 0;
  bool mOverflow = false;
  bool mPromptExpected = false;
  unsigned char mOut[kMaxLine + 1] = {};
  bool mOutTruncated = false;
};

class CmdHandler : public cKlog {
 public:
  // `serial` is the open port; not owned.
  explicit CmdHandler(serialDriver* serial);
  // Stops and joins the receiver (the daemon keeps its handler for ever).
  ~CmdHandler() override;

  CmdHandler(const CmdHandler&) = delete;
  CmdHandler& operator=(const CmdHandler&) = delete;

  // Where lines go while no command is current; set before init().  Its
  // base handler turns notices into events.  Not owned.
  void setNoticeHandler(Command* cmd) { mNoticeCmd = cmd; }

  // Starts the receiver thread; call once, with the handler itself.
  void init(CmdHandler* self);
  static void* rx_thread(void* arg);

  // Runs one command to completion and detaches it before returning; the
  // result is in the command (errStat and its own fields).  A refused
  // command is not sent.
  void execute(Command* cmd) EXCLUDES(buffMutex, mLock);

  // The command being executed, or null between commands.
  Command* getCurrCmd() EXCLUDES(mLock);
  serialDriver* getSerial() { return serial; }

  // Overall limit on one command, in silence time-outs: a modem that keeps
  // talking without a final result cannot hold a command for ever.
  static constexpr int kCapFactor = 3;

  // Ends the command being executed at once (its result stays UNKNOWN)
  // and refuses every later one: for a daemon that stops.  Any thread.
  void abort() EXCLUDES(mLock);
  bool aborted() const { return mAborted; }

  // Times the receiver reopened a lost line (a modem replaced or reset).
  unsigned reopens() const { return mReopens; }

  // Bringing the line back in step after a time-out: the silence awaited,
  // its overall bound, and the "AT" probes tried.
  static constexpr std::chrono::milliseconds kQuiet{300};
  static constexpr std::chrono::milliseconds kDrainMax{3000};
  static constexpr int kProbes = 3;
  // The receiver handles what one read brought within this.
  static constexpr std::chrono::seconds kListenBound{25};
  // How often a long wait tells the thread watch that it is alive.
  static constexpr std::chrono::milliseconds kBeat{1000};

 private:
  using Clock = std::chrono::steady_clock;

  void receive();
  void handleBytes(const unsigned char* data, size_t n) EXCLUDES(mLock);
  // Sends `cmd` and waits until it is complete.
  void runLocked(Command* cmd) REQUIRES(buffMutex) EXCLUDES(mLock);
  // After a time-out: drains the line and probes it.
  void resync() REQUIRES(buffMutex) EXCLUDES(mLock);
  // Waits, for at most kDrainMax, until the line has been quiet for `quiet`
  // since its last byte (or since now, with `fromNow`), or abort().
  void waitForQuiet(std::chrono::milliseconds quiet, bool fromNow) EXCLUDES(mLock);
  bool waitForStop(int ms);

  // Constant after construction.
  serialDriver* serial;
  CmdHandler* instance = nullptr;  // the handler itself, as init() was given it; read by nothing
  Command* mNoticeCmd = nullptr;
  int mWake[2] = {-1, -1};  // self-pipe that ends the receiver's wait
  pthread_t mThread{};
  bool mThreadStarted = false;

  Mutex buffMutex ACQUIRED_BEFORE(mLock);  // held by execute() for a whole command
  bool mOutOfStep GUARDED_BY(buffMutex) = false;
  bool mResyncFailed GUARDED_BY(buffMutex) = false;

  Mutex mLock;
  CondVar mDone;
  Command* currCmd GUARDED_BY(mLock) = nullptr;
  std::string mEcho GUARDED_BY(mLock);
  // "+CDS: LENGTH" came: the next line that is not empty is its PDU, the
  // notice handler's whatever command is current.
  bool mReportPduNext GUARDED_BY(mLock) = false;  // the current command's text without its terminator
  Clock::time_point mLastByte GUARDED_BY(mLock){};
  AtFramer mFramer GUARDED_BY(mLock);  // used by the receiver only

  std::atomic<bool> mStop{false};
  std::atomic<unsigned> mReopens{0};
  std::atomic<bool> mAborted{false};
};
