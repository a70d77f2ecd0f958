// The journal of handled SMS: what makes a command obeyed once, also when
// the daemon is killed between obeying it and deleting it from the modem.
//
// A record is the 64-bit hash of what identifies a message (its sender,
// service-centre time stamp, concatenation reference and parts, text),
// never its storage slot, which the modem reuses.  Records are appended as
// fixed 17-byte lines (16 hex digits, '\n'), each made durable with
// fsync() before add() returns.  A torn last record (a crash inside the
// write) is dropped on open.  The file is bounded: once it holds twice
// `keep` records it is rewritten with the newest `keep` (to a temporary
// file, renamed over it), far more than the storage of any modem holds.
//
// A journal that cannot be opened or written still remembers in memory,
// for the life of the process; writable() says so.
//
// Threads: one owner (the GSM handler); nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>

class cSmsJournal {
 public:
  explicit cSmsJournal(std::string path, size_t keep = 1024);
  ~cSmsJournal();
  cSmsJournal(const cSmsJournal&) = delete;
  cSmsJournal& operator=(const cSmsJournal&) = delete;

  // Reads the records there are and opens the file for appending (made,
  // with its directory, when missing).  False, with the reason, when it
  // cannot be written; the journal then works in memory.
  bool open(std::string* problem);

  bool contains(uint64_t key) const { return mKeys.count(key) != 0; }
  // Records `key`; false, with the reason, when it is not on disk (it is
  // remembered all the same).
  bool add(uint64_t key, std::string* problem);
  // Forgets `key` in memory (a record on disk stays until the file is
  // rewritten).
  void forget(uint64_t key);
  bool writable() const { return mFd >= 0; }
  size_t size() const { return mOrder.size(); }
  const std::string& path() const { return mPath; }

  // FNV-1a, 64 bits.
  static uint64_t keyOf(const std::string& identity);

  static constexpr size_t kRecord = 17;

 private:
  bool rewrite(std::string* problem);
  void remember(uint64_t key);

  std::string mPath;
  size_t mKeep;
  int mFd = -1;
  size_t mOnDisk = 0;  // records in the file
  std::deque<uint64_t> mOrder;
  std::unordered_set<uint64_t> mKeys;
};
