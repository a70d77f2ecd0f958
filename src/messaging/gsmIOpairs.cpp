/*
 * Reads the message directory, an XML file of Label elements, into a list of entries with a label,
 * a message and numbers. getGsmInfoList() sets up the stream callbacks; for each Label,
 * readChild() has readEntry() build an entry, then either adds it to the list or merges its
 * numbers into an earlier entry with the same label and message. With a report set, what is cut,
 * ignored or merged is noted with its line. A file that fails partway yields an empty list, never
 * a partial one.
 */
#include "gsmIOpairs.h"

#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "ReadReport.h"
#include "XmlRead.h"

namespace {

using xmlread::attribute;
using xmlread::isElement;
using xmlread::text;
using xmlread::XmlText;

const char* const kNoAttributes[] = {nullptr};
const char* const kLabelAttributes[] = {"name", nullptr};
const char* const kValueAttributes[] = {"value", nullptr};

// Without a report (the daemon) only the entry is built.
cgsmMessageInfo* readEntry(xmlNodePtr label, ReadReport* report, const char* file) {
  using xmlreport::lineOf;
  // An entry comes back even for a Label with nothing usable in it, and the caller owns it.
  auto* entry = new cgsmMessageInfo();
  xmlreport::attributes(report, file, label, kLabelAttributes);
  if (XmlText name = attribute(label, "name")) {
    entry->set_label(text(name));
    // The setter cuts silently, so a stored label shorter than the given one is the sign of a cut.
    if (report != nullptr && std::strlen(text(name)) > std::strlen(entry->get_label())) {
      reportDropped(report, file, lineOf(label), "name of %zu characters cut to %zu: \"%s\"", std::strlen(text(name)),
                    std::strlen(entry->get_label()), entry->get_label());
    } else if (text(name)[0] == '\0') {
      reportDropped(report, file, lineOf(label), "Label with an empty name: the entry's label is empty");
    }
  } else {
    reportDropped(report, file, lineOf(label), "Label without name: the entry's label is empty");
  }
  // Line of the last message taken, 0 while there is none; it serves both the note on a replaced
  // message and the check for a missing one.
  int messageLine = 0;
  for (xmlNodePtr n = label->children; n != nullptr; n = n->next) {
    if (isElement(n, "message")) {
      xmlreport::attributes(report, file, n, kValueAttributes);
      if (XmlText v = attribute(n, "value")) {
        if (messageLine != 0) {
          reportDropped(report, file, lineOf(n), "a second message replaces the one of line %d", messageLine);
        }
        messageLine = lineOf(n);
        entry->set_message(text(v));
        if (report != nullptr && std::strlen(text(v)) > std::strlen(entry->get_message())) {
          reportDropped(report, file, lineOf(n), "message of %zu characters cut to %zu", std::strlen(text(v)),
                        std::strlen(entry->get_message()));
        }
      } else {
        reportDropped(report, file, lineOf(n), "message without value ignored");
      }
    } else if (isElement(n, "number")) {
      xmlreport::attributes(report, file, n, kValueAttributes);
      if (XmlText v = attribute(n, "value")) {
        // Taken before the add, so that a refusal can be told apart: in a full entry even a
        // repeated number is reported as beyond the limit, not as a repeat.
        bool full = entry->get_numCount() >= cgsmMessageInfo::kMaxNumbers;
        if (!full && entry->has_number(text(v))) {
          reportDropped(report, file, lineOf(n), "number \"%s\" listed again in this entry: it gets one SMS, once",
                        text(v));
        } else if (!entry->add_number(text(v))) {
          if (full) {
            reportDropped(report, file, lineOf(n), "number beyond the %dth ignored", cgsmMessageInfo::kMaxNumbers);
          } else {
            reportDropped(report, file, lineOf(n), "number \"%s\" refused: empty or longer than %d characters",
                          text(v), cgsmMessageInfo::kMaxNumberLength);
          }
        }
      } else {
        reportDropped(report, file, lineOf(n), "number without value ignored");
      }
    } else {
      xmlreport::ignored(report, file, n, "Label");
    }
  }
  if (report != nullptr && messageLine == 0) {
    reportDropped(report, file, lineOf(label), "Label without message: the entry's message is empty");
  }
  if (report != nullptr && entry->get_numCount() == 0) {
    reportDropped(report, file, lineOf(label), "Label without a number: no one gets its alarm or may command it");
  }
  return entry;
}

}  // namespace

// The list pointer is valid before any file is read. mOwnEmpty keeps hold of this first list,
// since mGsmInfoList moves on with each read.
cgsmIOpairs::cgsmIOpairs()
    : cKlog("cgsmIOpairs"), mGsmInfoList(new cEnumeratedList<cgsmMessageInfo>()), mOwnEmpty(mGsmInfoList) {}

// Lists handed out by getGsmInfoList() are not freed here; deleteGsmInfoList() releases such a
// list with its entries.
cgsmIOpairs::~cgsmIOpairs() { delete mOwnEmpty; }

cEnumeratedList<cgsmMessageInfo>* cgsmIOpairs::getGsmInfoList(const char* file) {
  auto* lst = new cEnumeratedList<cgsmMessageInfo>();
  // Read as a stream: each <Label> is built into its entry and freed before
  // the next is parsed, so a read costs the entries it keeps, not a
  // multiple of the file.
  Entries entries;
  entries.list = lst;
  xmlread::StreamReader reader;
  reader.begin = [&](xmlNodePtr root, const char* name) {
    // Returning false for a foreign root stops its children from being taken as entries.
    if (!isElement(root, "gsm_connections")) {
      reportDropped(mReport, name, xmlreport::lineOf(root), "root element <%s> is not <gsm_connections>: no entry read",
                    xmlread::nameOf(root));
      return false;
    }
    xmlreport::attributes(mReport, name, root, kNoAttributes);
    return true;
  };
  reader.child = [&](xmlNodePtr c, const char* name) { readChild(c, name, entries); };
  // Repeats are counted over the whole file and give one warning at its end, with or without a
  // report.
  reader.end = [&](xmlNodePtr root, const char* name) {
    if (root == nullptr || !isElement(root, "gsm_connections") || entries.merged == 0) return;
    warn("Message directory %s: %zu entries repeat an earlier one (same name and message) and were merged into it",
         name, entries.merged);
  };
  const xmlread::ReadOutcome outcome = xmlread::streamFile(file, "Message directory", *this, mReport, reader);
  if (outcome != xmlread::ReadOutcome::kRead) {
    // Nothing of a file that is refused or broken counts, not even what was
    // read before the memory ran out or the file changed.
    if (outcome != xmlread::ReadOutcome::kRefused) debug("Fail open\n");
    // The map points into the entries about to be deleted, so it is emptied first.
    entries.seen.clear();
    deleteGsmInfoList(lst);
    lst = new cEnumeratedList<cgsmMessageInfo>();
  }
  mGsmInfoList = lst;
  return lst;
}

void cgsmIOpairs::readChild(xmlNodePtr c, const char* name, Entries& entries) {
  if (!isElement(c, "Label")) {
    xmlreport::ignored(mReport, name, c, "gsm_connections");
    return;
  }
  // One that repeats an earlier entry (by name and message) is merged into
  // it, so that its numbers get each alarm and reply once.
  std::unique_ptr<cgsmMessageInfo> entry(readEntry(c, mReport, name));
  const int line = xmlreport::lineOf(c);
  // Built from the stored texts, so labels that differ only past the cut count as the same. The
  // zero byte keeps the halves apart: "ab" with "c" and "a" with "bc" give different keys.
  std::string key = std::string(entry->get_label()) + '\0' + entry->get_message();
  auto it = entries.seen.find(key);
  if (it == entries.seen.end()) {
    // The map only borrows the entry, for later merges; the list gets the pointer before the
    // unique_ptr lets go of it.
    entries.seen.emplace(std::move(key), std::make_pair(entry.get(), line));
    entries.list->insert(entry.get());
    cgsmMessageInfo* kept = entry.release();
    if (mReport != nullptr) mReport->locatedEntry(kept, line);
    return;
  }
  // The repeat itself is freed on return, so only its numbers live on, in the first entry.
  mergeEntry(it->second.first, entry.get(), name, line, it->second.second);
  ++entries.merged;
}

// Numbers the first entry already has count neither as added nor as beyond: merging A, B into an
// entry with A and free room adds 1.
void cgsmIOpairs::mergeEntry(cgsmMessageInfo* first, const cgsmMessageInfo* repeat, const char* name, int line,
                             int firstLine) {
  int added = 0;
  int beyond = 0;
  for (int i = 0; i < repeat->get_numCount(); ++i) {
    const char* number = repeat->get_numList(i);
    if (first->has_number(number)) continue;
    if (first->add_number(number))
      ++added;
    else
      ++beyond;
  }
  reportDropped(mReport, name, line,
                "entry \"%s\" repeats the entry of line %d (same name and message): merged into it, %d "
                "number%s added%s",
                repeat->get_label(), firstLine, added, added == 1 ? "" : "s",
                beyond > 0 ? ", the rest beyond the tenth ignored" : "");
}

// Frees the entries together with the list, so no pointer to an entry may be used afterwards.
void deleteGsmInfoList(cEnumeratedList<cgsmMessageInfo>* list) {
  if (list == nullptr) return;
  for (cListNode<cgsmMessageInfo>* n = list->mHead; n != nullptr; n = n->mNext) delete n->mObject;
  delete list;
}
