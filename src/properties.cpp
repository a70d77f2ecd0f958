#include "properties.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

enum class LineRead { kLine, kEnd, kTooLong };

// Reads one line of at most kLineBuffer - 1 characters; the newline is
// consumed and not stored.  A line that does not fit ends the reading, as a
// fixed line buffer of kLineBuffer characters would.
LineRead readLine(std::FILE* f, std::string& line) {
  line.clear();
  int c = std::getc(f);
  if (c == EOF) return LineRead::kEnd;
  while (c != EOF && c != '\n') {
    if (line.size() == cProperties::kLineBuffer - 1) return LineRead::kTooLong;
    line.push_back(static_cast<char>(c));
    c = std::getc(f);
  }
  return LineRead::kLine;
}

}  // namespace

bool cProperties::load(const char* filename) {
  std::unique_ptr<std::FILE, FileCloser> f(filename != nullptr ? std::fopen(filename, "r") : nullptr);
  if (!f) {
    std::printf("Failed to load input file %s\n", filename != nullptr ? filename : "(null)");
    std::fflush(stdout);
    return false;
  }
  mPropsMap.clear();

  std::string line;
  LineRead r;
  while ((r = readLine(f.get(), line)) == LineRead::kLine) {
    // Texts are C strings: a NUL byte ends the line's text.
    line.resize(std::strlen(line.c_str()));
    size_t hash = line.find('#');
    if (hash == 0) continue;
    if (hash != std::string::npos) line.resize(hash);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    mPropsMap.emplace(line.substr(0, eq), line.substr(eq + 1));  // keeps the first
  }
  return true;
}

const char* cProperties::getString(const char* key, const char* def) const {
  if (key == nullptr) return def;
  auto it = mPropsMap.find(key);
  return it != mPropsMap.end() ? it->second.c_str() : def;
}

int cProperties::getInt(const char* key, int def) const {
  if (key == nullptr) return def;
  auto it = mPropsMap.find(key);
  if (it == mPropsMap.end()) return def;
  return static_cast<int>(std::strtol(it->second.c_str(), nullptr, 10));
}
