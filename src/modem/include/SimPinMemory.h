// What the daemon remembers across restarts about PINs that a SIM refused:
// every wrong PIN brings the SIM nearer to asking for its PUK, so a PIN
// that one SIM refused is not entered into that SIM again, by this process
// or the next, until the configured PIN or the SIM changes.  An entry whose
// outcome is not known yet is remembered too, before the PIN goes out: a
// stop or a power cut while the SIM judges it must not lead to a second
// entry of a PIN that may have been wrong.
//
// One file in the state directory, one record a line:
//   refused IDENTITY SALT DIGEST
//   pending IDENTITY SALT DIGEST
// IDENTITY is the SIM's ("ICCID 8949..." or "IMSI 2620..."; "unknown" when
// the SIM told neither), SALT 16 random bytes and DIGEST the SHA-256 of SALT
// and the PIN, both in hex: the PIN itself is never written.  A SIM's
// records are dropped once a PIN unlocks it.  The directory is made (0700)
// when it is missing.
//
// Threads: used by one thread (the GSM handler's).
#pragma once

#include <string>
#include <vector>

class cSimPinMemory {
 public:
  static constexpr const char* kFileName = "sim-pin-refusals";
  // Records kept; beyond it the oldest go (a board sees few SIMs).
  static constexpr size_t kMaxRecords = 16;

  // `directory` holds the file; "" keeps the records in memory only.
  explicit cSimPinMemory(std::string directory = "");

  // True when `pin` was refused by the SIM `identity`.
  bool refused(const std::string& identity, const std::string& pin);
  // Remembers the refusal; false (with the reason in `why`) when the file
  // could not be written: the refusal then lasts until the process ends.
  bool remember(const std::string& identity, const std::string& pin, std::string* why);
  // A PIN unlocked this SIM: its records go.
  void forget(const std::string& identity);
  // The SIM took `pin`: the records of that SIM and PIN go.
  void forget(const std::string& identity, const std::string& pin);

  // Records, durably (written, synced, renamed, the directory synced), that
  // `pin` is about to be entered into the SIM `identity`; it replaces any
  // earlier such record.  False, with the reason in `why`, when it could
  // not be made durable: the PIN must not be entered then.
  bool beginEntry(const std::string& identity, const std::string& pin, std::string* why);
  // True while an entry of `pin` into `identity` has no known outcome.
  bool pending(const std::string& identity, const std::string& pin);
  // True when some entry of `pin`, into whatever SIM, has no known outcome.
  bool anyPending(const std::string& pin);

  const std::string& directory() const { return mDir; }
  std::string path() const { return mDir.empty() ? "" : mDir + "/" + kFileName; }

 private:
  struct Record {
    std::string kind, identity, salt, digest;
  };
  void load();
  bool save(std::string* why);
  bool makeDirectory(std::string* why) const;
  bool matches(const Record& r, const std::string& pin) const { return digestOf(r.salt, pin) == r.digest; }
  bool find(const char* kind, const std::string* identity, const std::string& pin);
  bool add(const char* kind, const std::string& identity, const std::string& pin, std::string* why);
  // The identity as the file keeps it.
  static std::string stored(const std::string& identity);
  static std::string digestOf(const std::string& saltHex, const std::string& pin);

  std::string mDir;
  std::vector<Record> mRecords;
  // Refusals the file could not take: they last as long as the process.
  std::vector<Record> mUnsaved;
  // Why the file could not be read ("" when it could, or is not there yet):
  // records may be missing, so no entry may begin.
  std::string mLoadError;
};
