/*
 * Runs the daemon's own readers over a configuration, a rule file and a directory file, and prints
 * what they drop or change, what does not fit together, and then what they hold. check() drives
 * it: one Collector is handed to each reader as its report, and the checks here add their findings
 * to the same object. The configuration must come first, because it yields the size limit and the
 * paths of the other two files. The lists stay alive until printing is done, since findings and
 * dumps look up line numbers by object pointer. Findings are sorted only when printed, so checks
 * may run in whatever order suits them.
 */
#include "Checker.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "GSMIOmanager.h"
#include "IOpairs.h"
#include "KList.h"
#include "PhoneNumber.h"
#include "enum_list.h"
#include "gsmIOpairs.h"
#include "gsmMessageInfo.h"
#include "naxConnection.h"
#include "naxTrigger.h"
#include "properties.h"

namespace pelvadcheck {

namespace {

// The values are sort keys: printFindings() puts configuration findings first, then rules, then
// directory, whenever they were added.
enum FileOrder { kConfigFile = 0, kRuleFile = 1, kDirectoryFile = 2 };

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  // Text made only of blanks has no first character to keep, and substr() would throw on npos.
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool sameIgnoringCase(const std::string& a, const char* b) {
  // Equal lengths are settled first so that b[i] below stays inside the string.
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower() is undefined for a negative char, which bytes from 0x80 up can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The log configuration takes its keys after leading blanks too.
bool isLogKey(const std::string& key) {
  size_t b = key.find_first_not_of(" \t");
  return b != std::string::npos && key.compare(b, std::strlen(kLogPropertyPrefix), kLogPropertyPrefix) == 0;
}

// ---------------------------------------------------------------- configuration

// What the daemon would take for its keys, after the checks.
struct Settings {
  std::string ioPairFile;
  std::string gsmconfigFile;
};

// Picks one hint at most. Stray blanks are tried first and need an exact match of the trimmed key;
// otherwise the trimmed key is compared without case, so a key with both blanks and wrong case
// still gets the case hint. An unknown key that resembles nothing is reported without a hint.
void checkUnknownKey(Collector& c, const char* file, const std::string& key, int line) {
  std::string msg = "unknown key " + quoted(key) + " ignored";
  std::string bare = trimmed(key);
  if (key.empty()) {
    msg = "line with an empty key ignored";
  } else if (bare != key && findPropertyKey(bare.c_str()) != nullptr) {
    msg += ": blanks around \"=\" belong to the key (write " + bare + "=VALUE)";
  } else {
    for (const PropertyKey& k : kPropertyKeys) {
      if (sameIgnoringCase(bare, k.key)) {
        msg += std::string(": keys are case-sensitive (") + k.key + ")";
        break;
      }
    }
  }
  c.add(kConfigFile, file, line, msg);
}

void checkValue(Collector& c, const char* file, const PropertyKey& k, const std::string& value, int line) {
  // A value of exactly k.width characters passes. An over-long one gets this finding alone, since
  // its blanks no longer matter once the default applies. The default of a secret key is left out
  // of the text.
  if (value.size() > k.width) {
    c.add(kConfigFile, file, line,
          std::string("value of ") + k.key + " has " + std::to_string(value.size()) + " characters, more than " +
              std::to_string(k.width) + ": refused, the default " + (k.secret ? "" : quoted(k.def) + " ") + "applies");
    return;
  }
  if (!value.empty() && value.back() == '\r') {
    c.add(kConfigFile, file, line,
          std::string("value of ") + k.key +
              " ends in a carriage return, which is part of the value (a file with DOS line ends?)");
  } else if (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    c.add(kConfigFile, file, line, std::string("value of ") + k.key + " ends in a blank, which is part of the value");
  }
  // Tested apart from the end of the value, so a value that is a single blank gets both findings.
  if (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    c.add(kConfigFile, file, line,
          std::string("value of ") + k.key + " starts with a blank, which is part of the value");
  }
}

// Reports on each pair of the configuration, then sets the reader limit and works out the two
// paths. It must run before the rule and directory readers start, as both results are meant for
// them.
Settings checkConfiguration(Collector& c, const char* file, const cProperties& props) {
  for (const auto& pair : props.getAll()) {
    int line = props.getLine(pair.first);
    const PropertyKey* k = findPropertyKey(pair.first.c_str());
    if (k != nullptr) {
      checkValue(c, file, *k, pair.second, line);
    } else if (!isLogKey(pair.first)) {
      checkUnknownKey(c, file, pair.first, line);
    }
  }
  // The readers refuse what the daemon would refuse.
  const PropertyKey& limitKey = kPropertyKeys[kPropMaxXmlFileSize];
  long long limit = 0;
  if (!parseByteSize(props.getField(limitKey), &limit)) {
    c.add(kConfigFile, file, props.getLine(limitKey.key),
          std::string("value of ") + limitKey.key + " is not a byte count (digits, then K or M if wanted): the default " +
              quoted(limitKey.def) + " applies");
    // Fills limit from the default text, so that setSizeLimit() gets a usable number after a bad
    // value.
    parseByteSize(limitKey.def, &limit);
  }
  xmlread::setSizeLimit(limit);
  // The files the daemon would read: the configured ones, or its defaults
  // (which its tests point at a folder of their own).
  auto named = [&props](ePropertyKey id) {
    const PropertyKey& k = kPropertyKeys[id];
    const std::string def = GSMIOmanager::testDefault(id);
    // v may point into def when the key is absent, so def has to live until the result has been
    // copied into a std::string.
    const char* v = props.getString(k.key, def.c_str());
    // The same width test as in checkValue(): a value reported there as refused is not used as a
    // path here either.
    return std::strlen(v) > k.width ? def : std::string(v);
  };
  return Settings{named(kPropIoPairFile), named(kPropGsmConfigFile)};
}

// ---------------------------------------------------------------- rules

template <class F>
void forEachTerm(const naxTrigger* t, const F& f) {
  // Walks depth first and calls f on a combined term before its parts, so f sees the groups as
  // well as the single triggers. The list data is untyped; the cast holds only while trigger lists
  // contain naxTrigger objects.
  if (t == nullptr) return;
  f(t);
  if (t->getTriggerLst() == nullptr) return;
  for (KListNode* n = t->getTriggerLst()->mStart; n != nullptr; n = n->mNext) {
    forEachTerm(static_cast<const naxTrigger*>(n->mData), f);
  }
}

// A number in two entries of one name gets one alarm, not one per entry;
// a number in two entries of one message text commands both with one SMS.
void checkSharedNumbers(Collector& c, const std::string& dirFile, cEnumeratedList<cgsmMessageInfo>* dir) {
  // By file order: the list holds the last entry first.
  std::vector<const cgsmMessageInfo*> entries;
  for (cListNode<cgsmMessageInfo>* n = dir != nullptr ? dir->mHead : nullptr; n != nullptr; n = n->mNext)
    entries.push_back(n->mObject);
  // Turned to file order so that emplace() below keeps the earliest entry, and the later one gets
  // the finding that points back to it.
  std::reverse(entries.begin(), entries.end());
  // The zero byte keeps name and number apart: without it, name "A1" with number "23" and name "A"
  // with number "123" would give the same key.
  std::map<std::string, const cgsmMessageInfo*> byLabel, byMessage;  // "KEY\0NUMBER" -> first entry
  for (const cgsmMessageInfo* e : entries) {
    for (int i = 0; i < e->get_numCount(); ++i) {
      const std::string number = e->get_numList(i);
      auto label = byLabel.emplace(std::string(e->get_label()) + '\0' + number, e);
      if (!label.second) {
        c.add(kDirectoryFile, dirFile, c.entryLine(e),
              "number " + number + " is in the entry of line " + std::to_string(c.entryLine(label.first->second)) +
                  " with the same name too: it gets one alarm SMS, not one per entry");
      }
      auto message = byMessage.emplace(std::string(e->get_message()) + '\0' + number, e);
      // If the first entry with this message has the same name too, the name check above has
      // already reported the number, so it is not reported twice.
      if (!message.second && std::strcmp(message.first->second->get_label(), e->get_label()) != 0) {
        c.add(kDirectoryFile, dirFile, c.entryLine(e),
              "number " + number + " is in the entry of line " + std::to_string(c.entryLine(message.first->second)) +
                  " with the same message too: one SMS from it is a command for both entries");
      }
    }
  }
}

// How the daemon will take a directory number, where that is not plain
// from the number itself: "" for "+" and digits.
std::string numberForm(const char* typed) {
  // Parsed with an empty Country, because no SIM is at hand here. The answer therefore shows what
  // can be told from the digits alone, and only the international form is spelled out.
  const phone::Number n = phone::parseTyped(typed, phone::Country());
  switch (n.form) {
    case phone::Number::International:
      return typed[0] == '+' ? "" : " (international form " + phone::internationalForm(n, phone::Country()) + ")";
    case phone::Number::National:
      return " (national form: its international form is that of the SIM's home country)";
    case phone::Number::Plain:
      return " (neither international nor national: matches only a sender reported so)";
    default:
      return " (no telephone number: matches no sender)";
  }
}

// Numbers that the daemon can place only with the SIM's home country, or
// never: an installer should know before a command goes unobeyed.
void checkNumberForms(Collector& c, const std::string& dirFile, cEnumeratedList<cgsmMessageInfo>* dir) {
  for (cListNode<cgsmMessageInfo>* n = dir != nullptr ? dir->mHead : nullptr; n != nullptr; n = n->mNext) {
    const cgsmMessageInfo* e = n->mObject;
    for (int i = 0; i < e->get_numCount(); ++i) {
      const std::string number = e->get_numList(i);
      const phone::Number p = phone::parseTyped(number, phone::Country());
      // A number that already stands in international form needs no home country, so there is
      // nothing to warn about.
      if (p.form == phone::Number::International) continue;
      std::string why;
      if (p.form == phone::Number::National) {
        why = "is in national form: it meets a sender in international form only once the SIM tells its home "
              "country, and then as a number of that country; write it with + and the country code to be sure";
      } else if (p.form == phone::Number::Plain) {
        why = "has no + or trunk prefix: its international form cannot be told, and it meets only a sender "
              "reported with exactly these digits";
      } else {
        why = "is no telephone number: no sender ever meets it";
      }
      // The list runs from the last entry to the first, but printFindings() orders by line, so no
      // reversal is needed here.
      c.add(kDirectoryFile, dirFile, c.entryLine(e), "number " + escaped(number) + " " + why);
    }
  }
}

// Ties the rules and the directory together: entries that no rule uses and
// GSM actions that no entry serves.
void crossCheck(Collector& c, const std::string& ruleFile, KList* rules, const std::string& dirFile,
                cEnumeratedList<cgsmMessageInfo>* dir) {
  // Works in three passes whose order matters: the rules fill gsmActions and triggerLabels, the
  // directory pass tests against them while filling entryLabels, and the last pass tests the GSM
  // actions against entryLabels.
  std::set<std::string> gsmActions;
  std::set<std::string> triggerLabels;
  std::set<std::string> entryLabels;
  if (rules != nullptr) {
    for (KListNode* n = rules->mStart; n != nullptr; n = n->mNext) {
      const auto* rule = static_cast<const naxConnection*>(n->mData);
      const naxTrigger* a = rule->getAction();
      if (a != nullptr && a->getType() == naxTrigger::kTypeGSM) gsmActions.insert(a->getLabel());
      forEachTerm(rule->getTrigger(), [&](const naxTrigger* t) {
        // Unnamed terms are left out, so an empty label never counts as a use of an entry.
        if (t->getLabel()[0] != '\0') triggerLabels.insert(t->getLabel());
      });
    }
  }
  for (cListNode<cgsmMessageInfo>* n = dir != nullptr ? dir->mHead : nullptr; n != nullptr; n = n->mNext) {
    const char* label = n->mObject->get_label();
    // Inserted before the test below, because used entries must also be known to the last pass.
    entryLabels.insert(label);
    // An entry passes if either an action or a trigger carries its label; one without a label is
    // not reported here.
    if (label[0] == '\0' || gsmActions.count(label) != 0 || triggerLabels.count(label) != 0) continue;
    c.add(kDirectoryFile, dirFile, c.entryLine(n->mObject),
          "entry " + quoted(label) +
              " is carried by no GSM action and no trigger: no alarm is sent for it and its ON/OFF commands "
              "switch nothing");
  }
  // Reached with null rules only after the directory pass, which then found both rule sets empty
  // and reported each labelled entry.
  if (rules == nullptr) return;
  for (KListNode* n = rules->mStart; n != nullptr; n = n->mNext) {
    const naxTrigger* a = static_cast<const naxConnection*>(n->mData)->getAction();
    // Tested per action, not per label: two rules with the same missing label give two findings,
    // each at the line of its own action.
    if (a == nullptr || a->getType() != naxTrigger::kTypeGSM || entryLabels.count(a->getLabel()) != 0) continue;
    c.add(kRuleFile, ruleFile, c.actionLine(a),
          "GSM action " + quoted(a->getLabel()) + " names no directory entry: its alarm goes to no one");
  }
}

// ---------------------------------------------------------------- output

void printFindings(const std::vector<Finding>& findings, const std::map<std::string, size_t>& unshown) {
  std::vector<const Finding*> sorted;
  sorted.reserve(findings.size());
  for (const Finding& f : findings) sorted.push_back(&f);
  // The sort must be stable: findings of one file and line keep the order in which they were
  // added, so what a reader reported stays ahead of what the later checks say.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Finding* a, const Finding* b) {
    if (a->fileOrder != b->fileOrder) return a->fileOrder < b->fileOrder;
    return a->line < b->line;
  });
  for (const Finding* f : sorted) {
    std::printf("%s:%d: %s%s\n", escaped(f->file).c_str(), f->line, f->unreadable ? "cannot be read: " : "",
                escaped(f->message).c_str());
  }
  for (const auto& u : unshown) {
    std::printf("%s:0: %zu more things dropped or changed, not shown: only the first %zu of a file are\n",
                escaped(u.first).c_str(), u.second, Collector::kShownPerFile);
  }
}

void printSettings(const char* file, const cProperties& props) {
  std::printf("Configuration %s\n", escaped(file).c_str());
  for (const PropertyKey& k : kPropertyKeys) {
    bool refused = false;
    const char* v = props.getField(k, &refused);
    // A refused value counts as not given, so its line is marked as default although the key is
    // present in the file.
    bool given = props.getString(k.key, nullptr) != nullptr && !refused;
    std::printf("\t%s=%s%s\n", k.key, k.secret ? "(not shown)" : escaped(v).c_str(), given ? "" : " (default)");
  }
}

void printRules(const Collector& c, const std::string& file, KList* rules) {
  int count = rules != nullptr ? rules->size() : 0;
  std::printf("\nRules %s: %d rule%s\n", escaped(file).c_str(), count, count == 1 ? "" : "s");
  std::fflush(stdout);
  if (rules == nullptr) return;
  int i = 0;
  for (KListNode* n = rules->mStart; n != nullptr; n = n->mNext) {
    const auto* rule = static_cast<const naxConnection*>(n->mData);
    std::printf("# rule %d, line %d\n", ++i, c.ruleLine(rule));
    // The heading is pushed out before show() writes, so it stays ahead of the dump even if show()
    // does not go through this buffer.
    std::fflush(stdout);
    rule->show();  // the daemon's own dump
  }
}

void printDirectory(const Collector& c, const std::string& file, cEnumeratedList<cgsmMessageInfo>* dir) {
  int count = 0;
  for (cListNode<cgsmMessageInfo>* n = dir != nullptr ? dir->mHead : nullptr; n != nullptr; n = n->mNext) ++count;
  // The daemon's list holds the entries newest first; it is shown as held.
  std::printf("\nDirectory %s: %d entr%s (as the daemon holds them, the last of the file first)\n",
              escaped(file).c_str(), count, count == 1 ? "y" : "ies");
  int i = 0;
  for (cListNode<cgsmMessageInfo>* n = dir != nullptr ? dir->mHead : nullptr; n != nullptr; n = n->mNext) {
    cgsmMessageInfo* e = n->mObject;
    std::printf("# entry %d, line %d\n", ++i, c.entryLine(e));
    std::printf("<ENTRY>\n");
    // Texts from the file are escaped so that a line break or control character in them cannot
    // upset the layout of the dump.
    std::printf("\tLabel: %s\n", escaped(e->get_label()).c_str());
    std::printf("\tMessage: %s\n", escaped(e->get_message()).c_str());
    for (int k = 0; k < e->get_numCount(); ++k) {
      std::printf("\tNumber: %s%s\n", escaped(e->get_numList(k)).c_str(), numberForm(e->get_numList(k)).c_str());
    }
    std::printf("</ENTRY>\n");
  }
}

}  // namespace

// Keeps the first kShownPerFile findings of a file and merely counts the rest: three calls beyond
// the limit leave three in mUnshown, which check() still adds to its total. The finding takes its
// place from mOrder, so setFileOrder() must precede the reader. Findings made through add() do not
// use up this limit.
void Collector::dropped(const char* file, int line, const char* message) {
  const std::string name = file != nullptr ? file : "";
  if (++mShown[name] > kShownPerFile) {
    ++mUnshown[name];
    return;
  }
  mFindings.push_back({mOrder, name, line, message != nullptr ? message : "", false});
}

// Not subject to the limit, because this flag decides the return value of check() and which cross
// checks run.
void Collector::unreadable(const char* file, int line, const char* message) {
  mFindings.push_back({mOrder, file != nullptr ? file : "", line, message != nullptr ? message : "", true});
}

void Collector::refused(const char* file, int line, const char* message) {
  // What the daemon refuses is a verdict on the file, not a failure to read
  // it; nothing of it is tied to the other files.
  mFindings.push_back({mOrder, file != nullptr ? file : "", line, message != nullptr ? message : "", false});
  // The finding counts as a drop, yet isUnreadable() answers true for the file, which keeps the
  // cross checks away from it.
  mRefused.insert(file != nullptr ? file : "");
}

// Takes the order as an argument since the cross checks run after the last reader, when mOrder
// still stands for the directory.
void Collector::add(int order, const std::string& file, int line, const std::string& message) {
  mFindings.push_back({order, file, line, message, false});
}

// Compares names exactly, so callers must ask with the same path text that the reader reported
// under.
bool Collector::isUnreadable(const std::string& file) const {
  return mRefused.count(file) != 0 || std::any_of(mFindings.begin(), mFindings.end(), [&](const Finding& f) {
           return f.unreadable && f.file == file;
         });
}

std::string escaped(const std::string& text) {
  std::string out;
  // Read as unsigned char so that bytes from 0x80 up, such as those of UTF-8, are not taken for
  // control characters; they pass unchanged. Byte 0x1b becomes the four characters \x1b.
  for (unsigned char ch : text) {
    if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch < 0x20 || ch == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      out += hex;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

int check(const char* configPath) {
  Collector c;

  c.setFileOrder(kConfigFile);
  cProperties props;
  // Each reader gets its report before it loads, or what it drops would go unrecorded.
  props.setReport(&c);
  // The daemon reads the path given, whatever its length, or does not start.
  props.load(configPath);
  Settings s = checkConfiguration(c, configPath, props);

  // The rule reader keeps the caller's pointer: the string outlives it.
  c.setFileOrder(kRuleFile);
  cIOpairs ruleReader(s.ioPairFile.c_str());
  ruleReader.setReport(&c);
  KList* rules = ruleReader.getConnectionLst();

  c.setFileOrder(kDirectoryFile);
  cgsmIOpairs dirReader;
  dirReader.setReport(&c);
  cEnumeratedList<cgsmMessageInfo>* dir = dirReader.getGsmInfoList(s.gsmconfigFile.c_str());

  // Against a file that could not be read every reference would be "missing".
  bool bothRead = !c.isUnreadable(s.ioPairFile) && !c.isUnreadable(s.gsmconfigFile);
  if (bothRead) crossCheck(c, s.ioPairFile, rules, s.gsmconfigFile, dir);
  // The checks on numbers look at the directory alone, so they still run when the rule file could
  // not be read.
  if (!c.isUnreadable(s.gsmconfigFile)) checkSharedNumbers(c, s.gsmconfigFile, dir);
  if (!c.isUnreadable(s.gsmconfigFile)) checkNumberForms(c, s.gsmconfigFile, dir);

  printFindings(c.findings(), c.unshown());
  if (!c.findings().empty()) std::printf("\n");
  printSettings(configPath, props);
  printRules(c, s.ioPairFile, rules);
  printDirectory(c, s.gsmconfigFile, dir);

  // A set, so that several findings on one unreadable file count it once.
  std::set<std::string> unreadable;
  size_t dropped = 0;
  for (const Finding& f : c.findings()) {
    if (f.unreadable) {
      unreadable.insert(f.file);
    } else {
      ++dropped;
    }
  }
  // Adds what was counted but not kept. Three findings, one of them unreadable, with two more
  // unshown, give a total of 2 + 2 = 4.
  for (const auto& u : c.unshown()) dropped += u.second;
  int rulesCount = rules != nullptr ? rules->size() : 0;
  int entries = 0;
  for (cListNode<cgsmMessageInfo>* n = dir != nullptr ? dir->mHead : nullptr; n != nullptr; n = n->mNext) ++entries;
  std::printf("\npelvad-check: %zu dropped or changed, %zu files unreadable; %d rules, %d directory entries\n", dropped,
              unreadable.size(), rulesCount, entries);
  std::fflush(stdout);

  // Freed last: the printing above passes these objects to the Collector for their lines.
  deleteConnectionList(rules);
  deleteGsmInfoList(dir);
  // An unreadable file outranks other findings, since the result is then incomplete.
  if (!unreadable.empty()) return kUnreadable;
  return dropped > 0 ? kFindings : kClean;
}

}  // namespace pelvadcheck
