// Reader of the XML rule file (root element io_connections).
//
// Each call of getConnectionLst() reads the file anew and hands out an
// independent list of naxConnection objects in file order; the caller owns
// the list, its connections and their terms.  The reader keeps nothing but
// the path, which it does not copy: the string must outlive the reader.
#pragma once

#include <libxml/tree.h>

#include <cstdint>

#include "XmlRead.h"
#include "cKlog.h"
#include "naxTrigger.h"

class KList;
class ReadReport;
class naxConnection;

// Deletes a rule list with its connections (and so their terms); NULL
// does nothing.
void deleteConnectionList(KList* rules);

class cIOpairs : public cKlog {
 public:
  explicit cIOpairs(const char* filename);
  ~cIOpairs() override;

  // A new list of the file's complete rules, or NULL (with "No Connections
  // Returning NULL") when the file cannot be parsed, has another root or
  // yields no complete rule.
  KList* getConnectionLst();

  // The last getConnectionLst() refused the file (over the size limit, or
  // out of memory), which its one error line said: NULL then means "keep
  // the rules in force", not "the file gives no rule".
  bool lastReadRefused() const { return mRefused; }

  // Type text of a dev_type attribute to its code; 255 for any other text.
  static uint8_t parseDevType(const char* text);

  // With a report set, every read also hands it what the file holds that
  // the reader skips, cuts or reads otherwise than it looks, with its line,
  // and where each rule and action of the result came from.  The report
  // stays the caller's; NULL (the default) switches this off.
  void setReport(ReadReport* report) { mReport = report; }

 private:
  // One child of the root element of `file`: a complete rule is appended
  // to `lst` while it has room, else counted in *beyond (the first such
  // rule's line in *beyondLine).
  void readRule(xmlNodePtr c, const char* file, KList* lst, size_t* beyond, int* beyondLine);
  // What is told once the root element ended.
  void endRules(xmlNodePtr root, const char* file, KList* lst, size_t beyond, int beyondLine);
  // One <connection>: the complete rule, or NULL (reported) when it lacks
  // a usable trigger or action.
  naxConnection* readConnection(xmlNodePtr c, const char* file);
  naxTrigger* getTrigger(xmlNodePtr node);
  naxTrigger* getAction(xmlNodePtr node);
  void setOperation(xmlNodePtr node, naxTrigger* term);
  void getDetailProperties(xmlNodePtr node, char* label, uint8_t* type, bool* invert);

  // A report about `node`; nothing without a report.
  void report(xmlNodePtr node, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  const char* mFilename;
  ReadReport* mReport = nullptr;
  bool mRefused = false;
};
