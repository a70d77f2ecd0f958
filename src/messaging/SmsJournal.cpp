/*
 * Keeps up to mKeep 64-bit keys in memory and in a file, so that a key added before a restart is
 * known after it. open() loads the file and has to come before the first add(), which remembers a
 * key, appends one record and syncs it. Once the file holds twice the bound, rewrite() replaces it
 * with just the remembered keys, through a temporary file and a rename. A failed write or rewrite
 * leaves mFd at -1, and the next add() then writes the whole journal again.
 */
#include "SmsJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Reads errno, so it has to run before a close() or unlink() on the same path can change it.
std::string reason(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Fills 17 bytes, lowest digit first from the right, without a terminating zero: key 0x1f gives
// fourteen zeros, "1f" and a newline.
void format(uint64_t key, char* out) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    out[i] = kHex[key & 15];
    key >>= 4;
  }
  out[16] = '\n';
}

// "journal" gives ".", "/journal" gives "/" and "/a/b" gives "/a".
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

cSmsJournal::cSmsJournal(std::string path, size_t keep) : mPath(std::move(path)), mKeep(keep < 1 ? 1 : keep) {}

cSmsJournal::~cSmsJournal() {
  if (mFd >= 0) ::close(mFd);
}

// FNV-1a over the bytes. The keys are kept on disk, so another hash would no longer match the
// records of existing journals.
uint64_t cSmsJournal::keyOf(const std::string& identity) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : identity) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// mKeys and mOrder hold the same keys. A repeat keeps its old place: with a bound of 2, adding A,
// B, A, C drops A.
void cSmsJournal::remember(uint64_t key) {
  if (!mKeys.insert(key).second) return;
  mOrder.push_back(key);
  while (mOrder.size() > mKeep) {
    mKeys.erase(mOrder.front());
    mOrder.pop_front();
  }
}

// Only memory changes here; the record stays in the file until a rewrite.
void cSmsJournal::forget(uint64_t key) {
  if (mKeys.erase(key) == 0) return;
  for (auto it = mOrder.begin(); it != mOrder.end(); ++it) {
    if (*it == key) {
      mOrder.erase(it);
      break;
    }
  }
}

bool cSmsJournal::open(std::string* problem) {
  const std::string dir = directoryOf(mPath);
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    *problem = reason("cannot make the directory", dir);
    return false;
  }
  bool torn = false;
  size_t records = 0;
  const int in = ::open(mPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    std::string data;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      // A journal a hundred times its bound is no journal of this daemon.
      if (data.size() > 200 * kRecord * mKeep) break;
    }
    ::close(in);
    for (size_t at = 0; at + kRecord <= data.size(); at += kRecord) {
      uint64_t key = 0;
      // The newline at a fixed place shows that the records are still in step; the first bad one
      // ends the load, and those before it are kept.
      bool ok = data[at + 16] == '\n';
      for (size_t i = 0; ok && i < 16; ++i) {
        const int v = hexValue(data[at + i]);
        ok = v >= 0;
        key = (key << 4) | static_cast<uint64_t>(v < 0 ? 0 : v);
      }
      if (!ok) {
        torn = true;
        break;
      }
      remember(key);
      ++records;
    }
    if (data.size() % kRecord != 0) torn = true;
  }
  // Counts repeats and keys already pushed out too, since they take room in the file.
  mOnDisk = records;
  // A torn tail is cut off, so that the next record starts a line of its own.
  if (torn || records > mOrder.size()) return rewrite(problem);
  mFd = ::open(mPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (mFd < 0) {
    *problem = reason("cannot open", mPath);
    return false;
  }
  return true;
}

bool cSmsJournal::rewrite(std::string* problem) {
  const std::string tmp = mPath + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) {
    *problem = reason("cannot write", tmp);
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    return false;
  }
  std::vector<char> data(mOrder.size() * kRecord);
  for (size_t i = 0; i < mOrder.size(); ++i) format(mOrder[i], &data[i * kRecord]);
  // Synced before the rename, so that the journal's name never points to content that has not
  // reached the disk.
  const bool ok = writeAll(fd, data.data(), data.size()) && ::fsync(fd) == 0;
  if (!ok) *problem = reason("cannot write", tmp);
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), mPath.c_str()) != 0) {
    if (ok) *problem = reason("cannot rename to", mPath);
    ::unlink(tmp.c_str());
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    return false;
  }
  // The rename itself must reach the disk before the file is trusted.
  const int d = ::open(directoryOf(mPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  // The old descriptor still refers to the replaced file, and records appended through it would be
  // lost.
  if (mFd >= 0) ::close(mFd);
  mFd = ::open(mPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (mFd < 0) {
    *problem = reason("cannot open", mPath);
    return false;
  }
  mOnDisk = mOrder.size();
  return true;
}

// The key is remembered even when false comes back: that result speaks of the disk alone.
bool cSmsJournal::add(uint64_t key, std::string* problem) {
  remember(key);
  // A journal that could not be written is tried again with each record:
  // the whole of what is remembered goes out once it can be.
  if (mFd < 0) return rewrite(problem);
  char rec[kRecord];
  format(key, rec);
  if (!writeAll(mFd, rec, sizeof rec) || ::fdatasync(mFd) != 0) {
    *problem = reason("cannot write", mPath);
    // What half went out is cut at the next open, or by the next rewrite.
    ::close(mFd);
    mFd = -1;
    return false;
  }
  // With a bound of 100, the 200th record triggers a rewrite down to 100, so rewrites stay rare.
  if (++mOnDisk >= 2 * mKeep) return rewrite(problem);
  return true;
}
