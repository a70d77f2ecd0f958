// Wire format of the object-server connection: one JSON object per line
// (docs/object-protocol.md).  The client and the simulator both encode and
// decode through these functions only.
//
// Every function here is pure and total: any byte string gives either a
// message or an error text, never an exception, a crash or unbounded work.
// Safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cObject.h"

namespace objproto {

// Longest line accepted, in bytes, not counting the newline.  Longer lines
// are dropped whole by the readers.
constexpr size_t kMaxLineBytes = 1u << 20;

// Deepest nesting of JSON arrays and objects accepted in a line.  Messages
// need three levels; the cap keeps hostile input from costing stack.
constexpr int kMaxDepth = 16;

// The TCP port used when an address names none.
constexpr int kDefaultPort = 60000;

// Deletes the objects of a list, then the list.
struct ObjectListDeleter {
  void operator()(cObjectList* list) const {
    if (list != nullptr) {
      list->deleteObjects();
      delete list;
    }
  }
};
using OwnedObjectList = std::unique_ptr<cObjectList, ObjectListDeleter>;

// One decoded line.
struct Message {
  uint8_t msgType = cObjectList::MSG_GET;  // cObjectList::eMsgType, or any other 8-bit value
  bool hasId = false;                      // always true for MSG_GET and MSG_REPLY
  uint64_t id = 0;                         // request id of a get and its reply
  bool more = false;                       // a reply part that further parts of the same id follow
  OwnedObjectList objects;                 // never NULL in a decoded message; its type is msgType
};

struct DecodeResult {
  Message message;    // valid when error is empty
  std::string error;  // printable ASCII, at most a few hundred bytes
  bool ok() const { return error.empty(); }
};

// Decodes one line (a trailing "\n" or "\r\n" is allowed).  Objects of kinds
// without a class of their own become cObjectOther with their type.
DecodeResult decodeMessage(const char* data, size_t len);
DecodeResult decodeMessage(const std::string& line);
// The same through the JSON library's parser alone, without the scanner of
// plain lines that decodeMessage() tries first: what both give must be the
// same for every line (the tests and the fuzzer check it).
DecodeResult decodeMessageByLibrary(const char* data, size_t len);

// Encodes a message as one line ending in "\n".  `id` is written when
// `hasId` (it must be for MSG_GET and MSG_REPLY).  Labels that are not valid
// UTF-8 have their bad bytes replaced by U+FFFD.  Does not move the walk of
// `objects`.
std::string encodeMessage(uint8_t msgType, bool hasId, uint64_t id, const cObjectList& objects);

// A single object, as it appears inside "objects" (no newline).  For logs
// and tests.
std::string encodeObject(const cObject& object);

// Messages too long for one line go in parts.  A get is split into several
// gets, each with an id of its own; a reply into lines of the same id, each
// but the last carrying "more":true.  The helpers below do the packing; the
// caller numbers and frames the parts.

// Bytes a line needs around its objects: the message's own keys, the
// largest id and the "more" flag.
constexpr size_t kLineFrameBytes = 96;

struct PackResult {
  // The encoded objects of each part, comma-separated, in object order.
  // Always at least one part (empty for an empty list).
  std::vector<std::string> groups;
  // Indexes of the objects that alone do not fit a line; left out.
  std::vector<size_t> oversized;
};

// Packs the objects into as few parts as fit `maxLineBytes` each, framing
// included, keeping their order.
PackResult packObjects(const cObjectList& objects, size_t maxLineBytes = kMaxLineBytes);

// One line of a message holding `objects` (a group of packObjects), ending
// in "\n".  With a single group and `more` false it equals encodeMessage().
std::string encodeLine(uint8_t msgType, bool hasId, uint64_t id, bool more, const std::string& objects);

// Cuts a byte stream into lines, keeping at most `maxBytes` of a line in
// memory.  A line longer than that is dropped whole: its bytes up to the
// next newline are skipped without being kept.  A pure function of the bytes
// fed; one object per stream, not for concurrent use.
class LineReader {
 public:
  explicit LineReader(size_t maxBytes = kMaxLineBytes) : mMax(maxBytes) {}

  // Feeds `len` bytes.  Calls onLine(const std::string&) for every complete
  // line (without its newline) and onOverlong() once for every line that was
  // too long, both in stream order.
  template <class OnLine, class OnOverlong>
  void feed(const char* data, size_t len, OnLine&& onLine, OnOverlong&& onOverlong) {
    while (len > 0) {
      const void* hit = std::memchr(data, '\n', len);
      const char* nl = static_cast<const char*>(hit);
      size_t seg = nl != nullptr ? static_cast<size_t>(nl - data) : len;
      if (mDiscarding) {
        if (nl != nullptr) mDiscarding = false;
      } else if (mLine.size() + seg > mMax) {
        mLine.clear();
        mLine.shrink_to_fit();
        mDiscarding = nl == nullptr;
        onOverlong();
      } else {
        mLine.append(data, seg);
        if (nl != nullptr) {
          onLine(static_cast<const std::string&>(mLine));
          mLine.clear();
        }
      }
      if (nl == nullptr) return;
      data = nl + 1;
      len -= seg + 1;
    }
  }

  // Bytes of an unfinished line held now.
  size_t pending() const { return mLine.size(); }

 private:
  size_t mMax;
  std::string mLine;
  bool mDiscarding = false;
};

// Splits an address of the form "HOST", "HOST:PORT", "[V6ADDR]" or
// "[V6ADDR]:PORT"; a bare IPv6 address ("::1") names no port.  Without a
// port, `defaultPort` applies.  False with `error` set when the text is
// empty or the port is not a number from 1 to 65535.
bool splitHostPort(const std::string& text, int defaultPort, std::string& host, int& port, std::string& error);

// `text` with every byte outside printable ASCII written as \xNN, cut to
// `maxBytes` (with "..." appended when cut): safe to put into a log line.
std::string printable(const std::string& text, size_t maxBytes = 200);

}  // namespace objproto
