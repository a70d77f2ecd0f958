#include "SimPinMemory.h"

#include <fcntl.h>
#include <sys/stat.h>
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

std::string cSimPinMemory::stored(const std::string& identity) {
  // Identities are a word and digits; anything else is stored as unknown
  // rather than let into the file.
  const size_t space = identity.find(' ');
  const bool plain = plainIdentity(identity.substr(0, space)) && space != std::string::npos &&
                     plainIdentity(identity.substr(space + 1)) && identity.find(' ', space + 1) == std::string::npos;
  return plain ? identity : "SIM unknown";
}

std::string cSimPinMemory::digestOf(const std::string& saltHex, const std::string& pin) {
  std::string input = saltHex + ":" + pin;
  const std::string d = sha256::hex(sha256::of(input));
  std::fill(input.begin(), input.end(), '\0');
  return d;
}

void cSimPinMemory::load() {
  mRecords.clear();
  mLoadError.clear();
  if (mDir.empty()) return;
  std::ifstream in(path());
  if (!in.is_open()) {
    // Not there yet (nor, maybe, its directory) is no loss; anything else
    // may hide a refusal.
    if (errno != ENOENT && errno != ENOTDIR) mLoadError = path() + ": " + std::strerror(errno);
    return;
  }
  std::string line;
  while (mRecords.size() < kMaxRecords && std::getline(in, line)) {
    if (line.size() > 256) continue;
    std::istringstream words(line);
    std::string tag, idWord, idValue, salt, digest;
    // "refused WORD VALUE SALT DIGEST" (the identity is two words).
    if (!(words >> tag >> idWord >> idValue >> salt >> digest) || (tag != "refused" && tag != "pending")) continue;
    if (!isHex(salt, 32) || !isHex(digest, 64)) continue;
    mRecords.push_back({tag, idWord + " " + idValue, salt, digest});
  }
  if (in.bad()) mLoadError = path() + ": read error";
}

bool cSimPinMemory::find(const char* kind, const std::string* identity, const std::string& pin) {
  load();  // another process (the daemon before a restart) may have written
  for (const auto* records : {&mRecords, &mUnsaved}) {
    for (const Record& r : *records) {
      if (r.kind == kind && (identity == nullptr || r.identity == stored(*identity)) && matches(r, pin)) return true;
    }
  }
  return false;
}

bool cSimPinMemory::refused(const std::string& identity, const std::string& pin) {
  return find("refused", &identity, pin);
}

bool cSimPinMemory::pending(const std::string& identity, const std::string& pin) {
  return find("pending", &identity, pin);
}

bool cSimPinMemory::anyPending(const std::string& pin) { return find("pending", nullptr, pin); }

bool cSimPinMemory::add(const char* kind, const std::string& identity, const std::string& pin, std::string* why) {
  load();
  unsigned char salt[16];
  if (!randomBytes(salt, sizeof salt)) {
    if (why != nullptr) *why = std::string("no random salt: ") + std::strerror(errno);
    return false;
  }
  Record r{kind, stored(identity), sha256::hex(salt, sizeof salt), ""};
  r.digest = digestOf(r.salt, pin);
  // A file that could not be read is not written over: it may hold
  // refusals.
  if (!mLoadError.empty()) {
    if (why != nullptr) *why = mLoadError;
    if (r.kind == "refused") mUnsaved.push_back(r);
    return false;
  }
  // One entry is under way at a time, and a refusal ends the entry it
  // judged.
  for (auto it = mRecords.begin(); it != mRecords.end();) {
    const bool ended = it->kind == "pending" && (r.kind == "pending" || (it->identity == r.identity && matches(*it, pin)));
    it = ended ? mRecords.erase(it) : it + 1;
  }
  mRecords.push_back(r);
  while (mRecords.size() > kMaxRecords) mRecords.erase(mRecords.begin());
  if (save(why)) return true;
  if (r.kind == "refused") mUnsaved.push_back(r);
  return false;
}

bool cSimPinMemory::remember(const std::string& identity, const std::string& pin, std::string* why) {
  return add("refused", identity, pin, why);
}

bool cSimPinMemory::beginEntry(const std::string& identity, const std::string& pin, std::string* why) {
  if (mDir.empty()) {
    if (why != nullptr) *why = "no state directory";
    return false;
  }
  return add("pending", identity, pin, why);
}

void cSimPinMemory::forget(const std::string& sim) {
  const std::string identity = stored(sim);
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

void cSimPinMemory::forget(const std::string& sim, const std::string& pin) {
  const std::string identity = stored(sim);
  for (auto it = mUnsaved.begin(); it != mUnsaved.end();) {
    it = it->identity == identity && matches(*it, pin) ? mUnsaved.erase(it) : it + 1;
  }
  load();
  const size_t before = mRecords.size();
  for (auto it = mRecords.begin(); it != mRecords.end();) {
    it = it->identity == identity && matches(*it, pin) ? mRecords.erase(it) : it + 1;
  }
  if (mRecords.size() != before) save(nullptr);
}

bool cSimPinMemory::makeDirectory(std::string* why) const {
  // Each missing level is made, as the daemon's own: nobody else needs to
  // look into it.
  for (size_t at = 1;; ++at) {
    at = mDir.find('/', at);
    const std::string level = mDir.substr(0, at);
    if (!level.empty() && ::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      if (why != nullptr) *why = level + ": " + std::strerror(errno);
      return false;
    }
    if (at == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(mDir.c_str(), &st) != 0) {
    if (why != nullptr) *why = mDir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (why != nullptr) *why = mDir + ": not a directory";
    return false;
  }
  return true;
}

bool cSimPinMemory::save(std::string* why) {
  if (mDir.empty()) {
    if (why != nullptr) *why = "no state directory";
    return false;
  }
  if (!makeDirectory(why)) return false;
  // Written whole beside the file and renamed over it: a power cut leaves
  // the old records or the new ones, never half a file.
  const std::string tmp = path() + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (why != nullptr) *why = tmp + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  for (const Record& r : mRecords) text += r.kind + " " + r.identity + " " + r.salt + " " + r.digest + "\n";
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
  if (dfd < 0 || ::fsync(dfd) != 0) err = errno;
  if (dfd >= 0) ::close(dfd);
  if (err != 0) {
    if (why != nullptr) *why = mDir + ": " + std::strerror(err);
    return false;
  }
  return true;
}
