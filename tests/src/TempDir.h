// A temporary directory for test files, of its own, removed with
// everything in it: under TMPDIR when that leaves its path short, else
// under /tmp.  The fallback is there because the daemon's configured paths
// hold at most 31 characters (the directory, a slash and a file name such
// as "door-open.json"), and the scenes' configurations name files in this
// directory.  Either way the name is made by mkdtemp, never a fixed one:
// no directory is shared, and a test that cannot make one fails.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

class TempDir {
 public:
  // The longest path the directory may have.
  static constexpr size_t kMaxPath = 16;

  TempDir() {
    const char* env = std::getenv("TMPDIR");
    std::string base = env != nullptr && *env == '/' ? env : "";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base.empty() || base.size() + 9 > kMaxPath) base = "/tmp";
    std::string pattern = base + "/pvXXXXXX";
    std::vector<char> t(pattern.begin(), pattern.end());
    t.push_back('\0');
    if (mkdtemp(t.data()) == nullptr)
      throw std::runtime_error("no temporary directory in " + base + ": " + std::strerror(errno));
    mPath = t.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(mPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return mPath; }
  std::string file(const std::string& name) const { return mPath + "/" + name; }
  // Writes `content` to NAME and returns the file's path.
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string mPath;
};
