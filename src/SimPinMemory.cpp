#include "SimPinMemory.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Sha256.h"

namespace {

bool randomBytes(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool isHex(const std::string& s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Identities are digits after a word; anything else never reaches a file.
bool plainIdentity(const std::string& s) {
  if (s.empty() || s.size() > 40) return false;
  for (char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

cSimPinMemory::cSimPinMemory(std::string directory) : mDir(std::move(directory)) { load(); }

std::string cSimPinMemory::digestOf(const std::string& saltHex, const std::string& pin) {
  std::string input = saltHex + ":" + pin;
  const std::string d = sha256::hex(sha256::of(input));
  std::fill(input.begin(), input.end(), '\0');
  return d;
}

void cSimPinMemory::load() {
  mRecords.clear();
  if (mDir.empty()) return;
  std::ifstream in(path());
  std::string line;
  while (mRecords.size() < kMaxRecords && std::getline(in, line)) {
    if (line.size() > 256) continue;
    std::istringstream words(line);
    std::string tag, idWord, idValue, salt, digest;
    // "refused WORD VALUE SALT DIGEST" (the identity is two words).
    if (!(words >> tag >> idWord >> idValue >> salt >> digest) || tag != "refused") continue;
    if (!isHex(salt, 32) || !isHex(digest, 64)) continue;
    mRecords.push_back({idWord + " " + idValue, salt, digest});
  }
}

bool cSimPinMemory::refused(const std::string& identity, const std::string& pin) {
  load();  // another process (the daemon before a restart) may have written
  for (const auto* records : {&mRecords, &mUnsaved}) {
    for (const Record& r : *records) {
      if (r.identity == identity && digestOf(r.salt, pin) == r.digest) return true;
    }
  }
  return false;
}

bool cSimPinMemory::remember(const std::string& identity, const std::string& pin, std::string* why) {
  load();
  unsigned char salt[16];
  if (!randomBytes(salt, sizeof salt)) {
    if (why != nullptr) *why = std::string("no random salt: ") + std::strerror(errno);
    return false;
  }
  // Identities are a word and digits; anything else is stored as unknown
  // rather than let into the file.
  const size_t space = identity.find(' ');
  const bool plain = plainIdentity(identity.substr(0, space)) && space != std::string::npos &&
                     plainIdentity(identity.substr(space + 1)) && identity.find(' ', space + 1) == std::string::npos;
  Record r{plain ? identity : "SIM unknown", sha256::hex(salt, sizeof salt), ""};
  r.digest = digestOf(r.salt, pin);
  mRecords.push_back(r);
  while (mRecords.size() > kMaxRecords) mRecords.erase(mRecords.begin());
  if (save(why)) return true;
  mUnsaved.push_back(r);
  return false;
}

void cSimPinMemory::forget(const std::string& identity) {
  for (auto it = mUnsaved.begin(); it != mUnsaved.end();) {
    it = it->identity == identity ? mUnsaved.erase(it) : it + 1;
  }
  load();
  const size_t before = mRecords.size();
  for (auto it = mRecords.begin(); it != mRecords.end();) {
    it = it->identity == identity ? mRecords.erase(it) : it + 1;
  }
  if (mRecords.size() != before) save(nullptr);
}

bool cSimPinMemory::save(std::string* why) {
  if (mDir.empty()) {
    if (why != nullptr) *why = "no state directory";
    return false;
  }
  // Written whole beside the file and renamed over it: a power cut leaves
  // the old records or the new ones, never half a file.
  const std::string tmp = path() + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (why != nullptr) *why = tmp + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  for (const Record& r : mRecords) text += "refused " + r.identity + " " + r.salt + " " + r.digest + "\n";
  int err = 0;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(tmp.c_str(), path().c_str()) != 0) err = errno;
  if (err != 0) {
    if (why != nullptr) *why = path() + ": " + std::strerror(err);
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename itself survives a power cut once the directory is synced.
  int dfd = ::open(mDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return true;
}
