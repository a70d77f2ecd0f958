// A temporary directory for test files, removed with everything in it.
// Its path is short, since the daemon's configured paths hold at most 31
// characters.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/pvXXXXXX";
    mPath = mkdtemp(t) != nullptr ? t : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    if (mPath != "/tmp") std::filesystem::remove_all(mPath, ec);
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
