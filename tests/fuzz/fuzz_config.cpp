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
#include "ReadReport.h"
#include "properties.h"

namespace {

// The pairs a file holds: lines end at "\n" or at a "\r" that no "\n"
// follows (a last line may lack both); a "\r" before a "\n" belongs to the
// line; a line of 256 or more characters ends the reading; a NUL ends a line's
// text; "#" first skips the line, later cuts it; without "=" the line is
// skipped; key before the first "=", value after it; nothing trimmed; the
// first occurrence of a key wins.
FUZZ_HARNESS std::map<std::string, std::string> model(const std::string& file) {
  std::map<std::string, std::string> pairs;
  size_t pos = 0;
  while (pos < file.size()) {
    size_t end = pos;
    while (end < file.size() && file[end] != '\n' &&
           !(file[end] == '\r' && (end + 1 == file.size() || file[end + 1] != '\n')))
      ++end;
    if (end - pos >= static_cast<size_t>(cProperties::kLineBuffer)) break;
    std::string line = file.substr(pos, end - pos);
    pos = end < file.size() ? end + 1 : file.size();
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

// Collects what a read reports and checks each message on its way.
class CheckingReport : public ReadReport {
 public:
  explicit CheckingReport(int lines) : mLines(lines) {}
  void dropped(const char* file, int line, const char* message) override { check(file, line, message); }
  void unreadable(const char* file, int line, const char* message) override { check(file, line, message); }

 private:
  void check(const char* file, int line, const char* message) {
    FUZZ_CHECK(file != nullptr && message != nullptr);
    FUZZ_CHECK(std::strlen(message) < static_cast<size_t>(kMaxMessage));
    FUZZ_CHECK(line >= 0 && line <= mLines + 1);
  }
  int mLines;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quietProcess();
  return 0;
}

extern "C" FUZZ_HARNESS int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzsupport::MemFile file;
  file.set(data, size);

  cProperties props;
  FUZZ_CHECK(props.load(file.path()));

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto expected = model(bytes);
  FUZZ_CHECK(props.getAll() == expected);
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

  // The fields the daemon takes: the stored value when it fits, else the
  // default.
  for (const PropertyKey& k : kPropertyKeys) {
    bool refused = false;
    const char* v = props.getField(k, &refused);
    FUZZ_CHECK(std::strlen(v) <= k.width);
    const auto it = expected.find(k.key);
    FUZZ_CHECK(refused == (it != expected.end() && it->second.size() > k.width));
    FUZZ_CHECK(std::strcmp(v, it != expected.end() && !refused ? it->second.c_str() : k.def) == 0);
  }

  // With a report the same pairs are stored, each with the line it came
  // from.
  {
    // Lines end at a newline or at a carriage return that none follows.
    int lines = 0;
    for (size_t i = 0; i < size; ++i)
      lines += data[i] == '\n' || (data[i] == '\r' && (i + 1 == size || data[i + 1] != '\n'));
    CheckingReport report(lines + 1);
    cProperties reported;
    reported.setReport(&report);
    FUZZ_CHECK(reported.load(file.path()));
    FUZZ_CHECK(reported.getAll() == expected);
    for (const auto& kv : expected) {
      const int line = reported.getLine(kv.first);
      FUZZ_CHECK(line >= 1 && line <= lines + 1);
    }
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
