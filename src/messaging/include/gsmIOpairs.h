// Reader of the message directory file (XML, root element gsm_connections).
//
// Each call of getGsmInfoList() reads the file anew and hands out a new
// list of cgsmMessageInfo entries in reverse file order (the last Label
// element first).  The caller owns the list and its entries; release them
// with deleteGsmInfoList().  The reader keeps a pointer to the list of its
// last read, which it does not own.
//
// Threads: any; reads share xmlReadLock() with the rule reader, since each
// read ends with the XML library's global clean-up.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>

#include "cKlog.h"
#include "enum_list.h"
#include "gsmMessageInfo.h"

class ReadReport;

class cgsmIOpairs : public cKlog {
 public:
  cgsmIOpairs();
  ~cgsmIOpairs() override;

  cgsmIOpairs(const cgsmIOpairs&) = delete;
  cgsmIOpairs& operator=(const cgsmIOpairs&) = delete;

  // A new list of the file's entries, never NULL: a file that cannot be
  // read or parsed, or whose root is not gsm_connections, yields an empty
  // list (the parser's reports go to the log).
  cEnumeratedList<cgsmMessageInfo>* getGsmInfoList(const char* file);

  // The list of the last read (the first: an empty list this reader owns).
  cEnumeratedList<cgsmMessageInfo>* getLastList() const { return mGsmInfoList; }

  // With a report set, every read also hands it what the file holds that
  // the reader skips, cuts or refuses, with its line, and where each entry
  // came from.  The report stays the caller's; NULL (the default) switches
  // this off.
  void setReport(ReadReport* report) { mReport = report; }

 private:
  // What a read has made so far: the list, its entries by name and message
  // (with their lines), and how many repeats were merged.
  struct Entries {
    cEnumeratedList<cgsmMessageInfo>* list = nullptr;
    std::unordered_map<std::string, std::pair<cgsmMessageInfo*, int>> seen;
    size_t merged = 0;
  };
  // One child of the root element of `name`: an entry added to (or merged
  // into) `entries`, anything else reported.
  void readChild(xmlNodePtr c, const char* name, Entries& entries);
  // Folds the numbers of `repeat` (line `line`) into the earlier entry
  // `first` of the same name and message (line `firstLine`).
  void mergeEntry(cgsmMessageInfo* first, const cgsmMessageInfo* repeat, const char* name, int line, int firstLine);

  cEnumeratedList<cgsmMessageInfo>* mGsmInfoList;
  cEnumeratedList<cgsmMessageInfo>* mOwnEmpty;
  ReadReport* mReport = nullptr;
};

// Deletes a directory list and every entry in it; NULL is ignored.
void deleteGsmInfoList(cEnumeratedList<cgsmMessageInfo>* list);
