/*
 * Reads the start of a small text file afresh on each call and accepts it only as one decimal int
 * with optional white space around it.
 */
#include "WoxIdentifier.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cKlog.h"

WoxIdentifier::WoxIdentifier(cKlog* logger) : mLogger(logger) {}

const char* WoxIdentifier::path() {
  const char* env = std::getenv("NAX_HARDWARE_FILE");
  return env != nullptr && env[0] != '\0' ? env : kDefaultPath;
}

int WoxIdentifier::getHardwareNumber() {
  const char* file = path();
  std::FILE* f = std::fopen(file, "r");
  if (f == nullptr) {
    if (mLogger != nullptr) mLogger->error("Cannot read hardware number from %s: %s", file, std::strerror(errno));
    return kUnknown;
  }
  // The file holds one short number; anything longer is not ours.
  char buf[32];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';

  char* end = nullptr;
  // strtol leaves errno alone on success, so a stale ERANGE would reject a good number.
  errno = 0;
  long value = std::strtol(buf, &end, 10);
  bool digits = end != buf;
  while (end != nullptr && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
  // "12 " passes, "12x" stops at the x; the int limits matter where long is wider, since the cast
  // would change the value.
  if (!digits || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    if (mLogger != nullptr) mLogger->error("Hardware file %s holds no decimal number", file);
    return kUnknown;
  }
  return static_cast<int>(value);
}
