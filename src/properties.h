// Reader of the daemon's key=value configuration file.
//
// Lines are "key=value"; a "#" starts a comment (a line that begins with it
// is skipped).  Nothing is trimmed: blanks, tabs and a carriage return stay
// part of key and value.  The first occurrence of a key wins.  Not safe for
// concurrent use; the daemon reads its configuration once, on one thread.
#pragma once

#include <map>
#include <string>

class cProperties {
 public:
  // Longest line, line end excluded; a longer line ends the reading.
  static constexpr int kLineBuffer = 256;

  cProperties() = default;

  // Reads `filename` into the map, replacing what it held.  False, with
  // "Failed to load input file NAME" on standard output, when the file
  // cannot be opened; the map then keeps what it held.
  bool load(const char* filename);

  // The stored value of `key`, or `def`.  The text belongs to the reader
  // and stays valid until its map changes.
  const char* getString(const char* key, const char* def) const;

  // The stored value read as a decimal number (as strtol with base 10 does,
  // no digits giving 0), or `def` when the key is not stored.
  int getInt(const char* key, int def) const;

 private:
  std::map<std::string, std::string> mPropsMap;
};
