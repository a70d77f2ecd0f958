#include "properties.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ReadReport.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

enum class LineRead { kLine, kEnd, kTooLong };

// Reads one line of at most kLineBuffer - 1 characters; the newline is
// consumed and not stored.  A line that does not fit ends the reading, as a
// fixed line buffer of kLineBuffer characters would.  A carriage return
// before a newline is kept (DOS line ends: the checker says so); one that
// no newline follows ends the line and sets `loneCr`.
LineRead readLine(std::FILE* f, std::string& line, bool& loneCr) {
  line.clear();
  int c = std::getc(f);
  if (c == EOF) return LineRead::kEnd;
  while (c != EOF && c != '\n') {
    if (c == '\r') {
      int next = std::getc(f);
      if (next != '\n') {
        if (next != EOF) std::ungetc(next, f);
        loneCr = true;
        return LineRead::kLine;
      }
      std::ungetc(next, f);
    }
    if (line.size() == cProperties::kLineBuffer - 1) return LineRead::kTooLong;
    line.push_back(static_cast<char>(c));
    c = std::getc(f);
  }
  return LineRead::kLine;
}

// What a file is, for a refusal.
const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\f\v") == std::string::npos; }

}  // namespace

int openRegularFile(const char* path, std::string& why, long long* size) {
  if (path == nullptr) {
    why = "no file name";
    return -1;
  }
  // O_NONBLOCK: open() returns at once even on a FIFO without a writer; the
  // file is refused before anything waits on it.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    why = std::string("not a regular file (") + kindOf(st.st_mode) + ")";
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  why.clear();
  if (size != nullptr) *size = static_cast<long long>(st.st_size);
  return fd;
}

bool parseByteSize(const char* text, long long* bytes) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  long long v = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > (1ll << 40)) return false;  // no board reads a file that large
  }
  if (*p == 'K' || *p == 'k') {
    v <<= 10;
    ++p;
  } else if (*p == 'M' || *p == 'm') {
    v <<= 20;
    ++p;
  }
  if (*p != '\0' || v <= 0) return false;
  *bytes = v;
  return true;
}

void releaseFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

const PropertyKey* findPropertyKey(const char* key) {
  if (key == nullptr) return nullptr;
  for (const PropertyKey& k : kPropertyKeys) {
    if (std::strcmp(k.key, key) == 0) return &k;
  }
  return nullptr;
}

bool cProperties::load(const char* filename) {
  const char* name = filename != nullptr ? filename : "(null)";
  ReadScope scope(mReport, name);
  std::string why;
  int fd = openRegularFile(filename, why);
  std::unique_ptr<std::FILE, FileCloser> f(fd >= 0 ? ::fdopen(fd, "r") : nullptr);
  if (!f) {
    if (fd >= 0) {
      why = std::strerror(errno);
      ::close(fd);
    }
    mLoadError = why;
    std::printf("Failed to load input file %s\n", name);
    std::fflush(stdout);
    if (mReport != nullptr) mReport->unreadable(name, 0, why.c_str());
    return false;
  }
  mLoadError.clear();
  mPropsMap.clear();
  mLines.clear();

  std::string line;
  LineRead r;
  int lineNo = 0;
  bool loneCr = false;
  bool loneCrTold = false;
  while ((r = readLine(f.get(), line, loneCr)) == LineRead::kLine) {
    ++lineNo;
    if (loneCr && !loneCrTold) {
      reportDropped(mReport, name, lineNo,
                    "line ends in a carriage return alone (old Mac line ends): such carriage returns are read as "
                    "line ends");
      loneCrTold = true;
    }
    // Texts are C strings: a NUL byte ends the line's text.
    size_t len = std::strlen(line.c_str());
    if (len < line.size()) {
      reportDropped(mReport, name, lineNo, "NUL byte: the rest of the line is ignored");
      line.resize(len);
    }
    size_t hash = line.find('#');
    if (hash == 0) continue;
    if (hash != std::string::npos) {
      size_t eqBefore = line.find('=');
      // "key=a#b" reads like a value with a "#" in it, "key=a #b" like a comment.
      if (mReport != nullptr && eqBefore != std::string::npos && eqBefore + 1 < hash &&
          std::isspace(static_cast<unsigned char>(line[hash - 1])) == 0) {
        reportDropped(mReport, name, lineNo, "\"#\" inside the value starts a comment: the value is cut there");
      }
      line.resize(hash);
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      if (mReport != nullptr && !blank(line)) reportDropped(mReport, name, lineNo, "line without \"=\" skipped");
      continue;
    }
    auto stored = mPropsMap.emplace(line.substr(0, eq), line.substr(eq + 1));  // keeps the first
    if (mReport == nullptr) continue;
    if (stored.second) {
      mLines[stored.first->first] = lineNo;
    } else {
      reportDropped(mReport, name, lineNo, "key \"%s\" given again: this line is ignored, line %d counts",
                    stored.first->first.c_str(), mLines[stored.first->first]);
    }
  }
  if (r == LineRead::kTooLong) {
    reportDropped(mReport, name, lineNo + 1, "line longer than %d characters: it and the rest of the file are ignored",
                  kLineBuffer - 1);
  }
  return true;
}

const char* cProperties::getString(const char* key, const char* def) const {
  if (key == nullptr) return def;
  auto it = mPropsMap.find(key);
  return it != mPropsMap.end() ? it->second.c_str() : def;
}

const char* cProperties::getField(const PropertyKey& k, bool* refused) const {
  const char* v = getString(k.key, k.def);
  bool tooLong = std::strlen(v) > k.width;
  if (refused != nullptr) *refused = tooLong;
  return tooLong ? k.def : v;
}

int cProperties::getLine(const std::string& key) const {
  auto it = mLines.find(key);
  return it != mLines.end() ? it->second : 0;
}

int cProperties::getInt(const char* key, int def) const {
  if (key == nullptr) return def;
  auto it = mPropsMap.find(key);
  if (it == mPropsMap.end()) return def;
  return static_cast<int>(std::strtol(it->second.c_str(), nullptr, 10));
}
