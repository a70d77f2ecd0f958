// Reader of the daemon's key=value configuration file.
//
// Lines are "key=value"; a "#" starts a comment (a line that begins with it
// is skipped).  Nothing is trimmed: blanks, tabs and a carriage return
// before the newline stay part of key and value.  A carriage return that no
// newline follows ends a line (files with old Mac line ends).  The first
// occurrence of a key wins.  Not safe for concurrent use; the daemon reads
// its configuration once, on one thread.
#pragma once

#include <limits.h>

#include <cstddef>
#include <map>
#include <string>

class ReadReport;

// One key of the daemon's configuration: its name, the longest value that
// its field of the configuration record holds (terminator excluded), its
// default, and whether its value is a secret that no log line may show.
struct PropertyKey {
  const char* key;
  size_t width;
  const char* def;
  bool secret;
};

enum ePropertyKey { kPropHost, kPropIoPairFile, kPropSerialPortName, kPropGsmConfigFile, kPropSimPin, kPropStateDirectory, kPropMaxXmlFileSize, kPropCount };

// The daemon's keys, shared by the manager and the configuration checker.
inline constexpr PropertyKey kPropertyKeys[kPropCount] = {
    {"host", 31, "127.0.0.1", false},
    {"ioPairFile", 31, "/etc/nax/pelvadriver.xml", false},
    {"serialPortName", 31, "/dev/ttyS3", false},
    {"gsmconfigFile", 31, "/etc/nax/gsmconnections.xml", false},
    {"simPin", 7, "4817", true},
    {"stateDirectory", 31, "/var/lib/pelvad", false},
    // Largest rule file and message directory read, in bytes, with an
    // optional K or M (1024-based); room for every rule the daemon keeps.
    {"maxXmlFileSize", 15, "16M", false},
};

// The bytes of the record's field for key `k`, terminator included.
constexpr size_t propertyFieldSize(ePropertyKey k) { return kPropertyKeys[k].width + 1; }

// The daemon's configuration record.  Each field is NUL-terminated and as
// wide as its key's value may be; a configured value that does not fit is
// refused and the default applies.  The configuration path holds any path
// the system can open.
struct _property_values {
  static constexpr size_t kConfigPathSize = PATH_MAX;

  char configFile[kConfigPathSize];
  char host[propertyFieldSize(kPropHost)];
  char ioPairFile[propertyFieldSize(kPropIoPairFile)];
  char serialPortName[propertyFieldSize(kPropSerialPortName)];
  char gsmconfigFile[propertyFieldSize(kPropGsmConfigFile)];
  char simPin[propertyFieldSize(kPropSimPin)];
  char stateDirectory[propertyFieldSize(kPropStateDirectory)];  // what must outlive a restart
  char maxXmlFileSize[propertyFieldSize(kPropMaxXmlFileSize)];  // largest rule file and directory read
};

// A byte count as maxXmlFileSize takes it: decimal digits and an optional
// K or M (times 1024 or 1048576), more than 0.  False for anything else.
bool parseByteSize(const char* text, long long* bytes);

// Keys that begin with this belong to the log configuration (cKlog::init).
inline constexpr const char* kLogPropertyPrefix = "log4cpp.";

// Opens `path` for reading only when it is a regular file, without ever
// waiting in open() (a FIFO opened for reading waits for a writer; a device
// may never answer).  A blocking, close-on-exec descriptor, or -1 with `why`
// set: the system's reason, or "not a regular file (a FIFO)" and the like.
// Every file the daemon and its checker read goes through here.
// `size`, when given, receives the file's size.
int openRegularFile(const char* path, std::string& why, long long* size = nullptr);

// Gives the memory of a large read back to the system: the allocator keeps
// what a big parse freed, and the daemon would stay at its peak.
void releaseFreedMemory();

// The entry of `key` (exact, case-sensitive), or NULL for a key that the
// daemon does not know.  Log keys are not in the table.
const PropertyKey* findPropertyKey(const char* key);

class cProperties {
 public:
  // Longest line, line end excluded; a longer line ends the reading.
  static constexpr int kLineBuffer = 256;

  cProperties() = default;

  // Reads `filename` into the map, replacing what it held.  False, with
  // "Failed to load input file NAME" on standard output, when the file
  // cannot be opened or is not a regular file (loadError() says why); the
  // map then keeps what it held.
  bool load(const char* filename);
  // Why the last load() failed; empty after one that succeeded.
  const std::string& loadError() const { return mLoadError; }

  // With a report set, load() also hands it every line that it skips or
  // cuts (and an unopenable file), and keeps the line of each stored key
  // for getLine().  The report stays the caller's; NULL (the default)
  // switches this off.
  void setReport(ReadReport* report) { mReport = report; }

  // The stored value of `key`, or `def`.  The text belongs to the reader
  // and stays valid until its map changes.
  const char* getString(const char* key, const char* def) const;

  // The stored value read as a decimal number (as strtol with base 10 does,
  // no digits giving 0), or `def` when the key is not stored.
  int getInt(const char* key, int def) const;

  // The value that the daemon takes for `k`: the stored one when it fits
  // the field, else the default.  *refused (if given) tells whether a stored
  // value was refused for its length.
  const char* getField(const PropertyKey& k, bool* refused = nullptr) const;

  // The line (counted from 1) that the stored value of `key` came from; 0
  // when the key is not stored or the file was loaded without a report.
  int getLine(const std::string& key) const;

  // Every stored pair, ordered by key.
  const std::map<std::string, std::string>& getAll() const { return mPropsMap; }

 private:
  std::map<std::string, std::string> mPropsMap;
  std::map<std::string, int> mLines;  // filled only with a report
  ReadReport* mReport = nullptr;
  std::string mLoadError;
};
