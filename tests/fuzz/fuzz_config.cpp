// The configuration reader on any bytes as a file.
//
// Beyond surviving the input, the reader must store exactly the pairs that
// the file format gives; a small model of the format, written from its
// rules and not from the reader's code, tells what those are.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "properties.h"

namespace {

// The pairs a file holds: lines end at "\n" (a last line may lack it); a
// line of 256 or more characters ends the reading; a NUL ends a line's
// text; "#" first skips the line, later cuts it; without "=" the line is
// skipped; key before the first "=", value after it; nothing trimmed; the
// first occurrence of a key wins.
std::map<std::string, std::string> model(const std::string& file) {
  std::map<std::string, std::string> pairs;
  size_t pos = 0;
  while (pos < file.size()) {
    size_t nl = file.find('\n', pos);
    size_t end = nl == std::string::npos ? file.size() : nl;
    if (end - pos >= static_cast<size_t>(cProperties::kLineBuffer)) break;
    std::string line = file.substr(pos, end - pos);
    pos = nl == std::string::npos ? file.size() : nl + 1;
    line.resize(std::strlen(line.c_str()));
    size_t hash = line.find('#');
    if (hash == 0) continue;
    if (hash != std::string::npos) line.resize(hash);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    pairs.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quietProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzsupport::MemFile file;
  file.set(data, size);

  cProperties props;
  FUZZ_CHECK(props.load(file.path()));

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto expected = model(bytes);
  for (const auto& kv : expected) {
    const char* got = props.getString(kv.first.c_str(), nullptr);
    FUZZ_CHECK(got != nullptr);
    FUZZ_CHECK(kv.second == got);
    FUZZ_CHECK(props.getInt(kv.first.c_str(), 0) == static_cast<int>(std::strtol(got, nullptr, 10)));
  }
  // The daemon's own keys: present exactly when the model has them.
  for (const char* key : {"host", "ioPairFile", "serialPortName", "gsmconfigFile", "simPin", ""}) {
    const char* got = props.getString(key, nullptr);
    FUZZ_CHECK((got != nullptr) == (expected.count(key) == 1));
  }

  // A second load of the same reader replaces the whole map.
  static fuzzsupport::MemFile other;
  other.set(std::string("host=second\n"));
  FUZZ_CHECK(props.load(other.path()));
  FUZZ_CHECK(std::strcmp(props.getString("host", ""), "second") == 0);
  for (const auto& kv : expected) {
    if (kv.first != "host") FUZZ_CHECK(props.getString(kv.first.c_str(), nullptr) == nullptr);
  }
  return 0;
}
