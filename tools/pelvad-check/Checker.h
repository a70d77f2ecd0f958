// The configuration checker: reads the configuration, the rule file and the
// message directory with the daemon's own readers, collects what they drop
// or change, and prints that, the rules and the directory.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ReadReport.h"

namespace pelvadcheck {

// Exit statuses of the checker.
constexpr int kClean = 0;       // nothing dropped or changed
constexpr int kFindings = 1;    // something was
constexpr int kUnreadable = 2;  // a file could not be read (or a wrong command line)

// One report line: "FILE:LINE: message".
struct Finding {
  int fileOrder;  // configuration 0, rule file 1, directory 2: the print order
  std::string file;
  int line;
  std::string message;
  bool unreadable;
};

// Collects the readers' reports, tagged with the file being read.
class Collector : public ReadReport {
 public:
  void setFileOrder(int order) { mOrder = order; }

  void dropped(const char* file, int line, const char* message) override;
  void unreadable(const char* file, int line, const char* message) override;
  void refused(const char* file, int line, const char* message) override;
  void locatedRule(const naxConnection* rule, int line) override { mRuleLines[rule] = line; }
  void locatedAction(const naxTrigger* action, int line) override { mActionLines[action] = line; }
  void locatedEntry(const cgsmMessageInfo* entry, int line) override { mEntryLines[entry] = line; }

  // A finding of the checker's own (keys, limits, files tied together),
  // printed with the findings of the file of print order `order`.
  void add(int order, const std::string& file, int line, const std::string& message);

  const std::vector<Finding>& findings() const { return mFindings; }
  // A file that the readers find fault with at every element (a file of
  // something else, or generated wrong) would cost memory in proportion to
  // its size: of what they drop or change, only the first kShownPerFile
  // findings of each file are kept, the rest counted here by file.
  static constexpr size_t kShownPerFile = 1000;
  const std::map<std::string, size_t>& unshown() const { return mUnshown; }
  // True when `file` was reported unreadable (or refused) during this run.
  bool isUnreadable(const std::string& file) const;

  int ruleLine(const naxConnection* r) const { return find(mRuleLines, r); }
  int actionLine(const naxTrigger* a) const { return find(mActionLines, a); }
  int entryLine(const cgsmMessageInfo* e) const { return find(mEntryLines, e); }

 private:
  template <class T>
  static int find(const std::map<const T*, int>& m, const T* k) {
    auto it = m.find(k);
    return it != m.end() ? it->second : 0;
  }

  int mOrder = 0;
  std::vector<Finding> mFindings;
  std::set<std::string> mRefused;
  std::map<std::string, size_t> mShown;
  std::map<std::string, size_t> mUnshown;
  std::map<const naxConnection*, int> mRuleLines;
  std::map<const naxTrigger*, int> mActionLines;
  std::map<const cgsmMessageInfo*, int> mEntryLines;
};

// Checks the configuration file `configPath` and the files it names, prints
// the result to standard output (where the rule dump writes too) and
// returns the exit status.
int check(const char* configPath);

// `text` with its control characters written as escapes (\r, \t, \xNN),
// so outside text cannot steer the terminal and a stray carriage return
// shows.
std::string escaped(const std::string& text);

}  // namespace pelvadcheck
