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

 private:
  naxTrigger* getTrigger(xmlNodePtr node);
  naxTrigger* getAction(xmlNodePtr node);
  void setOperation(xmlNodePtr node, naxTrigger* term);
  void getDetailProperties(xmlNodePtr node, char* label, uint8_t* type, bool* invert);

  const char* mFilename;
};
