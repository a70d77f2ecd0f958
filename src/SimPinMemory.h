// What the daemon remembers across restarts about PINs that a SIM refused:
// every wrong PIN brings the SIM nearer to asking for its PUK, so a PIN
// that one SIM refused is not entered into that SIM again, by this process
// or the next, until the configured PIN or the SIM changes.
//
// One file in the state directory, one record a line:
//   refused IDENTITY SALT DIGEST
// IDENTITY is the SIM's ("ICCID 8949..." or "IMSI 2620..."; "unknown" when
// the SIM told neither), SALT 16 random bytes and DIGEST the SHA-256 of SALT
// and the PIN, both in hex: the PIN itself is never written.  A record is
// dropped once a PIN unlocks that SIM.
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

  std::string path() const { return mDir.empty() ? "" : mDir + "/" + kFileName; }

 private:
  struct Record {
    std::string identity, salt, digest;
  };
  void load();
  bool save(std::string* why);
  static std::string digestOf(const std::string& saltHex, const std::string& pin);

  std::string mDir;
  std::vector<Record> mRecords;
  // Refusals the file could not take: they last as long as the process.
  std::vector<Record> mUnsaved;
};
