// Reader of the XML rule file (root element io_connections).
//
// Each call of getConnectionLst() reads the file anew and hands out an
// independent list of naxConnection objects in file order; the caller owns
// the list, its connections and their terms.  The reader keeps nothing but
// the path, which it does not copy: the string must outlive the reader.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <mutex>

#include "cKlog.h"
#include "naxTrigger.h"

class KList;
class ReadReport;

// Every XML read of the process holds this lock from parsing to the parser
// clean-up, since the clean-up resets the XML library's global state.
std::mutex& xmlReadLock();

class cIOpairs : public cKlog {
 public:
  explicit cIOpairs(const char* filename);
  ~cIOpairs() override;

  // A new list of the file's complete rules, or NULL (with "No Connections
  // Returning NULL") when the file cannot be parsed, has another root or
  // yields no complete rule.
  KList* getConnectionLst();

  // Type text of a dev_type attribute to its code; 255 for any other text.
  static uint8_t parseDevType(const char* text);

  // With a report set, every read also hands it what the file holds that
  // the reader skips, cuts or reads otherwise than it looks, with its line,
  // and where each rule and action of the result came from.  The report
  // stays the caller's; NULL (the default) switches this off.
  void setReport(ReadReport* report) { mReport = report; }

 private:
  naxTrigger* getTrigger(xmlNodePtr node);
  naxTrigger* getAction(xmlNodePtr node);
  void setOperation(xmlNodePtr node, naxTrigger* term);
  void getDetailProperties(xmlNodePtr node, char* label, uint8_t* type, bool* invert);

  // Report helpers; each does nothing without a report.
  void report(xmlNodePtr node, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void reportIgnored(xmlNodePtr node, const char* parent);
  void reportAttributes(xmlNodePtr node, const char* const* known);

  const char* mFilename;
  ReadReport* mReport = nullptr;
};
