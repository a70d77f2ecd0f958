// The wire protocol as pure functions: round trips, the refusal of bad
// lines, line cutting and address forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "ObjectProtocol.h"
#include "cObject.h"

using objproto::decodeMessage;
using objproto::encodeMessage;
using objproto::encodeObject;
using objproto::OwnedObjectList;

namespace {

// Builds a port on the heap with every field set by the caller except the toggle source, which is
// fixed. A null label is allowed and stands for a port without one. The caller takes ownership:
// the tests either add the result to a list that is cleaned up later or delete it themselves.
cObjectPort* port(cObject::eObjectTypes kind, const char* label, uint32_t serial, int id, int type,
                  cObject::eObjectStatus status) {
  auto* p = new cObjectPort(kind);
  p->setPortLabel(label);
  p->setDeviceSerial(serial);
  p->setPortId(id);
  p->setPortType(type);
  p->setPortStatus(status);
  p->setPortToggled(cObjectPort::PORT_TOGGLED_CCD);
  return p;
}

// Serial 7 and port id 10 are the same for each output, so tests tell outputs apart by label and
// the two states. The status is not set here and stays as the constructor leaves it.
cObjectDOutput* output(const char* label, cObject::eObjectIOState state, cObject::eObjectIOState dflt) {
  auto* o = new cObjectDOutput();
  o->setPortLabel(label);
  o->setDeviceSerial(7);
  o->setPortId(10);
  o->setPortType(cObject::OBJ_PORT_DOUT);
  o->setOutputState(state);
  o->setDefaultState(dflt);
  o->setPortToggled(cObjectPort::PORT_TOGGLED_IODRIVER);
  return o;
}

// Makes a port event. The event type is fixed, so the arguments cover just the port it refers to
// and the status it reports.
cObjectEvent* event(uint32_t serial, int id, int objType, cObject::eObjectStatus status) {
  auto* e = new cObjectEvent();
  e->setEventType(cObjectEvent::EVENT_PORT);
  e->setDeviceSerial(serial);
  e->setPortId(id);
  e->setObjectType(objType);
  e->setStatus(status);
  return e;
}

}  // namespace

// Encodes one list of mixed kinds under several message types, decodes the line and compares
// object by object. Fields are compared through encodeObject: two objects count as equal when they
// encode to the same text, which saves a getter check for each field of each class.
TEST(ObjectProtocol, RoundTripKeepsEveryKindAndField) {
  // id is compared only when hasId is true; in the other rows it is a filler.
  struct Case {
    uint8_t msg;
    bool hasId;
    uint64_t id;
  };
  // Get and reply carry an id because the decoder refuses them without one. UINT64_MAX is the
  // largest id that must survive; one more, 18446744073709551616, is refused in the bad-line test.
  const Case cases[] = {
      {cObjectList::MSG_GET, true, 1},
      {cObjectList::MSG_REPLY, true, UINT64_MAX},
      {cObjectList::MSG_SET, false, 0},
      {cObjectList::MSG_EVT, false, 0},
      {200, true, 42},  // a type the client does not know still travels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.msg));
    OwnedObjectList list(new cObjectList(c.msg));
    list->add(port(cObject::OBJ_PORT, "Door1", 1, 1, 2, cObject::OBJ_STATUS_ALARM_SET));
    // The extremes of each number field together with a null label, which has to come back as null
    // and not as "".
    list->add(port(cObject::OBJ_PORT_DIN, nullptr, UINT32_MAX, INT_MIN, INT_MAX, cObject::OBJ_STATUS_ALARM_WARN));
    // This label needs escaping (quote, backslash, newline, tab) and holds two-byte and three-byte
    // UTF-8 characters. If its newline went out raw, the line would be cut in the middle and the
    // one-newline check below would fail.
    list->add(port(cObject::OBJ_PORT_AIN, "quote\" back\\ nl\n tab\t T\xC3\xBCr \xE2\x98\x83", 0, -1, -5,
                   cObject::OBJ_STATUS_ALARM_UNKNOWN));
    list->add(output("Siren", cObject::OBJ_IO_STATE_SET, cObject::OBJ_IO_STATE_CLEAR));
    list->add(event(0x12345678, 3, 2, cObject::OBJ_STATUS_ALARM_CLEAR));
    list->add(new cObjectOther(cObject::OBJ_ACCESS));
    list->add(port(cObject::OBJ_PORT, "", 0, 0, 0, cObject::OBJ_STATUS_ALARM_UNKNOWN));  // empty is not absent

    std::string line = encodeMessage(c.msg, c.hasId, c.id, *list);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The first newline found must also be the last byte, so no other one can be inside the
    // message.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one message, one line";

    objproto::DecodeResult r = decodeMessage(line);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.message.msgType, c.msg);
    EXPECT_EQ(r.message.objects->getMsgType(), c.msg);
    EXPECT_EQ(r.message.hasId, c.hasId);
    if (c.hasId) {
      EXPECT_EQ(r.message.id, c.id);
    }
    ASSERT_EQ(r.message.objects->size(), list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      const cObject* want = list->at(i);
      const cObject* got = r.message.objects->at(i);
      // Both checks are needed: cObjectPort serves several kinds, so the class alone does not
      // prove the kind, and the kind alone does not prove that the right class was created.
      EXPECT_EQ(typeid(*got), typeid(*want)) << i;
      EXPECT_EQ(got->getType(), want->getType()) << i;
      EXPECT_EQ(encodeObject(*got), encodeObject(*want)) << i;
    }
    // Index 1 is the port added with a null label and index 6 the one added with "". Both indexes
    // depend on the order of the add calls above.
    auto* noLabel = dynamic_cast<cObjectPort*>(r.message.objects->at(1));
    ASSERT_NE(noLabel, nullptr);
    EXPECT_EQ(noLabel->getPortLabel(), nullptr);
    auto* empty = dynamic_cast<cObjectPort*>(r.message.objects->at(6));
    ASSERT_NE(empty->getPortLabel(), nullptr);
    EXPECT_STREQ(empty->getPortLabel(), "");
  }
}

// Shows what the decoder tolerates: unknown keys at either level, absent fields, a null label and
// a line ending in \r\n.
TEST(ObjectProtocol, DecodingFillsDefaultsAndSkipsWhatItDoesNotKnow) {
  // The string given as serial passes because an object of type 10 has no serial to read; on a
  // port a bad serial refuses the whole line. Types 0 and 13 are the two ends of the accepted
  // range, as -1 and 14 are refused in the next test.
  objproto::DecodeResult r = decodeMessage(
      "{\"extra\":{\"deep\":[1,{\"x\":null}]},\"msg\":3,\"objects\":["
      "{\"type\":2,\"label\":\"Door1\",\"future\":[1,2,{\"a\":true}]},"
      "{\"type\":3,\"label\":null},"
      "{\"type\":10,\"who\":\"card 4711\",\"serial\":\"not read for this kind\"},"
      "{\"type\":0},{\"type\":13}]}\r\n");
  ASSERT_TRUE(r.ok()) << r.error;
  cObjectList& l = *r.message.objects;
  ASSERT_EQ(l.size(), 5u);
  auto* in = dynamic_cast<cObjectPort*>(l.at(0));
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->getType(), cObject::OBJ_PORT_DIN);
  EXPECT_STREQ(in->getPortLabel(), "Door1");
  // The line gave neither serial nor status, so these are the defaults: 0 and the unknown status.
  EXPECT_EQ(in->getDeviceSerial(), 0u);
  EXPECT_EQ(in->getPortStatus(), cObject::OBJ_STATUS_ALARM_UNKNOWN);
  auto* out = dynamic_cast<cObjectDOutput*>(l.at(1));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->getPortLabel(), nullptr);
  EXPECT_EQ(out->getOutputState(), cObject::OBJ_IO_STATE_UNKNOWN);
  // Kinds 10, 0 and 13 have no class of their own here and arrive as cObjectOther, which still
  // reports the kind it was given.
  for (size_t i = 2; i < 5; ++i) EXPECT_NE(dynamic_cast<cObjectOther*>(l.at(i)), nullptr) << i;
  EXPECT_EQ(l.at(2)->getType(), cObject::OBJ_ACCESS);
  EXPECT_EQ(l.at(3)->getType(), cObject::OBJ_DEVICE);
  EXPECT_EQ(l.at(4)->getType(), cObject::OBJ_ADHOC_EVENT);
  // The walk of the handed-out list starts at the first object.
  EXPECT_EQ(l.first(), l.at(0));
}

// Each row breaks one rule, and the expected text makes sure the line is refused for that rule and
// not for some other reason. A refusal covers the whole line: one bad object means no list at all.
TEST(ObjectProtocol, BadLinesAreRefusedWithAReason) {
  struct Case {
    std::string line;
    const char* reason;  // part of the error text
  };
  // Forty opening and forty closing brackets are well-formed JSON, so only the depth rule can
  // refuse them. They are placed under keys the decoder does not know, which shows that skipped
  // values are held to the depth limit too.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  // Number rows sit just past a limit: 256 for a one-byte msg, 4294967296 for a 32-bit serial,
  // 2147483648 for an int port. 3.0 is refused although its value is whole. The 30-digit msg still
  // fits a double and so fails as a non-integer, while 1e400 does not fit and fails as JSON.
  const Case cases[] = {
      {"", "empty"},
      {"\r\n", "empty"},
      {"garbage", "not JSON"},
      {"{\"msg\":3,\"objects\":[]", "not JSON"},            // cut short
      {"{\"msg\":3,\"objects\":[]} trailing", "not JSON"},  // two values
      {"{\"msg\":3,\"objects\":[]}{}", "not JSON"},
      {"\xFF\xFE{}", "not JSON"},
      {"{\"msg\":3,\"objects\":[{\"type\":2,\"label\":\"bad \xC3\x28 utf8\"}]}", "not JSON"},
      {"{\"msg\":3,\"objects\":[{\"type\":2,\"label\":\"\xED\xA0\x80\"}]}", "not JSON"},  // a lone surrogate
      {"[1,2,3]", "JSON object"},
      {"42", "JSON object"},
      {"{}", "msg is missing"},
      {"{\"objects\":[]}", "msg is missing"},
      {"{\"msg\":3}", "objects is missing"},
      {"{\"msg\":\"3\",\"objects\":[]}", "msg must be an integer"},
      {"{\"msg\":3.0,\"objects\":[]}", "msg must be an integer"},
      {"{\"msg\":[3],\"objects\":[]}", "msg must be an integer"},
      {"{\"msg\":256,\"objects\":[]}", "out of range"},
      {"{\"msg\":-1,\"objects\":[]}", "out of range"},
      {"{\"msg\":1e400,\"objects\":[]}", "not JSON"},  // overflows a double
      {"{\"msg\":123456789012345678901234567890,\"objects\":[]}", "msg must be an integer"},
      {"{\"msg\":0,\"objects\":[]}", "a get needs an id"},
      {"{\"msg\":1,\"objects\":[]}", "a reply needs an id"},
      {"{\"msg\":1,\"id\":-4,\"objects\":[]}", "id must be an unsigned"},
      {"{\"msg\":1,\"id\":\"4\",\"objects\":[]}", "id must be an unsigned"},
      {"{\"msg\":1,\"id\":18446744073709551616,\"objects\":[]}", "id must be an unsigned"},
      {"{\"msg\":3,\"objects\":{}}", "objects must be an array"},
      {"{\"msg\":3,\"objects\":7}", "objects must be an array"},
      {"{\"msg\":3,\"objects\":[],\"objects\":[]}", "objects given twice"},
      {"{\"msg\":3,\"objects\":[5]}", "objects[0] must be an object"},
      {"{\"msg\":3,\"objects\":[{\"type\":2},[]]}", "objects[1] must be an object"},
      {"{\"msg\":3,\"objects\":[{\"label\":\"Door1\"}]}", "type is missing"},
      {"{\"msg\":3,\"objects\":[{\"type\":14}]}", "type 14 is out of range"},
      {"{\"msg\":3,\"objects\":[{\"type\":-1}]}", "out of range"},
      {"{\"msg\":3,\"objects\":[{\"type\":\"2\"}]}", "type must be an integer"},
      {"{\"msg\":3,\"objects\":[{\"type\":2,\"label\":5}]}", "label must be a string"},
      {"{\"msg\":3,\"objects\":[{\"type\":2,\"label\":[\"a\"]}]}", "label must be a string"},
      {"{\"msg\":3,\"objects\":[{\"type\":2,\"label\":\"a\\u0000b\"}]}", "NUL"},
      {"{\"msg\":3,\"objects\":[{\"type\":2,\"serial\":-1}]}", "serial"},
      {"{\"msg\":3,\"objects\":[{\"type\":2,\"serial\":4294967296}]}", "serial"},
      {"{\"msg\":3,\"objects\":[{\"type\":2,\"port\":2147483648}]}", "port"},
      {"{\"msg\":3,\"objects\":[{\"type\":2,\"port\":1.5}]}", "port must be an integer"},
      {"{\"msg\":3,\"objects\":[{\"type\":2,\"port\":true}]}", "port must be an integer"},
      {"{\"msg\":3,\"objects\":[{\"type\":2,\"status\":4}]}", "status"},
      {"{\"msg\":3,\"objects\":[{\"type\":2,\"toggled\":5}]}", "toggled"},
      {"{\"msg\":3,\"objects\":[{\"type\":3,\"state\":3}]}", "state"},
      {"{\"msg\":3,\"objects\":[{\"type\":3,\"default\":-1}]}", "default"},
      {"{\"msg\":3,\"objects\":[{\"type\":5,\"event\":5}]}", "event"},
      {"{\"msg\":3,\"objects\":[{\"type\":5,\"event\":2,\"object_type\":{}}]}", "object_type"},
      {"{\"msg\":3,\"objects\":[{\"type\":5,\"status\":99999999999999999999}]}", "status"},
      {"{\"msg\":1,\"id\":4,\"more\":1,\"objects\":[]}", "more must be a boolean"},
      {"{\"msg\":1,\"id\":4,\"more\":\"yes\",\"objects\":[]}", "more must be a boolean"},
      {"{\"msg\":3,\"objects\":[{\"type\":2,\"label\":true}]}", "label must be a string"},
      {"{\"msg\":3,\"objects\":[{\"type\":2,\"x\":" + deep + "}]}", "nested deeper"},
      {"{\"x\":" + deep + ",\"msg\":3,\"objects\":[]}", "nested deeper"},
      {std::string(objproto::kMaxLineBytes + 1, ' '), "over the limit"},
  };
  for (const Case& c : cases) {
    // The trace is passed through printable with a cap of 100, since rows hold raw bytes and the
    // last one is longer than a full line.
    SCOPED_TRACE(objproto::printable(c.line, 100));
    objproto::DecodeResult r = decodeMessage(c.line);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
    // A refused line must leave no partly filled list behind, even when earlier objects in it were
    // good, as in the row that fails at objects[1].
    EXPECT_EQ(r.message.objects, nullptr);
    // The reason stays short however long the line was, and the loop below requires printable
    // ASCII, 0x20 to 0x7e. A reason that quoted the \xFF or newline bytes of its line unescaped
    // would fail there.
    EXPECT_LE(r.error.size(), 400u);
    for (unsigned char ch : r.error) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << r.error;
  }
}

// A long message goes in parts: each part a line within the limit, the
// objects in order and none lost; a reply part says whether more follow.
TEST(ObjectProtocol, LongMessagesArePackedIntoLinesWithinTheLimit) {
  cObjectList list(cObjectList::MSG_REPLY);
  // The port id doubles as a sequence number, 0 to 499, which the loop below uses to prove order
  // and completeness.
  for (int i = 0; i < 500; ++i) list.add(port(cObject::OBJ_PORT_DIN, ("Label" + std::to_string(i)).c_str(), 1, i, 2,
                                                cObject::OBJ_STATUS_ALARM_SET));
  size_t one = 0;  // the longest object: a line of one object each
  for (size_t i = 0; i < list.size(); ++i) one = std::max(one, encodeObject(*list.at(i)).size());
  // Three limits: the normal one, where everything fits in one part; a middle one; and the
  // tightest at which no object is oversized, the longest object plus the room kept for the frame
  // around the objects.
  for (size_t limit : {objproto::kMaxLineBytes, size_t{4096}, one + objproto::kLineFrameBytes}) {
    SCOPED_TRACE(limit);
    objproto::PackResult packed = objproto::packObjects(list, limit);
    EXPECT_TRUE(packed.oversized.empty());
    if (limit == objproto::kMaxLineBytes) {
      ASSERT_EQ(packed.groups.size(), 1u);
      // One part is the plain message, byte for byte.
      EXPECT_EQ(objproto::encodeLine(cObjectList::MSG_REPLY, true, 9, false, packed.groups[0]),
                encodeMessage(cObjectList::MSG_REPLY, true, 9, list));
    }
    // Runs on across the parts and is not reset for each one, so a lost, repeated or swapped
    // object shifts every later comparison. It must end at 500.
    int next = 0;
    for (size_t g = 0; g < packed.groups.size(); ++g) {
      // True for each part but the last: with three parts the flags are true, true, false.
      const bool more = g + 1 < packed.groups.size();
      std::string line = objproto::encodeLine(cObjectList::MSG_REPLY, true, 9, more, packed.groups[g]);
      // The limit does not count the closing newline, hence the minus one.
      EXPECT_LE(line.size() - 1, limit);
      objproto::DecodeResult r = decodeMessage(line);
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.message.more, more);
      EXPECT_EQ(r.message.id, 9u);
      for (size_t i = 0; i < r.message.objects->size(); ++i)
        EXPECT_EQ(static_cast<cObjectPort*>(r.message.objects->at(i))->getPortId(), next++);
    }
    EXPECT_EQ(next, 500);
  }
  // A plain cObjectList is emptied by hand here, unlike the OwnedObjectList used in other tests.
  list.deleteObjects();

  // An object that alone is too long is left out and named; an empty list
  // is one empty part.
  cObjectList odd(cObjectList::MSG_GET);
  // A 5000-character label cannot fit a 4096-byte line, whatever else the object holds.
  std::string huge(5000, 'x');
  odd.add(port(cObject::OBJ_PORT, "Small", 0, 0, 0, cObject::OBJ_STATUS_ALARM_UNKNOWN));
  odd.add(port(cObject::OBJ_PORT, huge.c_str(), 0, 0, 0, cObject::OBJ_STATUS_ALARM_UNKNOWN));
  objproto::PackResult packed = objproto::packObjects(odd, 4096);
  // oversized holds indexes into the list, so the second object is reported as 1. The small object
  // is still packed; one oversized neighbour does not stop the rest.
  EXPECT_EQ(packed.oversized, std::vector<size_t>{1});
  ASSERT_EQ(packed.groups.size(), 1u);
  EXPECT_NE(packed.groups[0].find("Small"), std::string::npos);
  // Also empties the list, so the next check packs zero objects. It expects one group holding an
  // empty string and not zero groups, so a loop over the groups still produces one line for an
  // empty message.
  odd.deleteObjects();
  EXPECT_EQ(objproto::packObjects(odd).groups, std::vector<std::string>{""});

  // "more" means something on a reply only.
  EXPECT_FALSE(decodeMessage("{\"msg\":3,\"more\":true,\"objects\":[]}").message.more);
  EXPECT_FALSE(decodeMessage("{\"msg\":1,\"id\":1,\"more\":false,\"objects\":[]}").message.more);
}

// The encoder and the decoder treat bad UTF-8 differently: the decoder refuses a line that
// contains it, so the encoder has to replace it first or its own output would be refused.
TEST(ObjectProtocol, LabelsThatAreNotUtf8AreEncodedReplaced) {
  cObjectList list;
  cObjectPort* p = port(cObject::OBJ_PORT, "bad\xFF", 1, 1, 2, cObject::OBJ_STATUS_ALARM_SET);
  list.add(p);
  std::string line = encodeMessage(cObjectList::MSG_GET, true, 3, list);
  // The line is text of its own by now, so the objects can go before it is decoded.
  list.deleteObjects();
  objproto::DecodeResult r = decodeMessage(line);
  ASSERT_TRUE(r.ok()) << r.error;
  // 0xFF can never occur in UTF-8. The three bytes expected in its place are U+FFFD, the
  // replacement character.
  EXPECT_STREQ(dynamic_cast<cObjectPort*>(r.message.objects->at(0))->getPortLabel(), "bad\xEF\xBF\xBD");
}

// Random bytes and damaged valid lines: the decoder answers every one, and
// whatever it accepts encodes and decodes to the same thing again.
TEST(ObjectProtocol, DecoderIsTotalOnDamagedInput) {
  OwnedObjectList list(new cObjectList(cObjectList::MSG_EVT));
  list->add(port(cObject::OBJ_PORT_DIN, "Door1", 1, 1, 2, cObject::OBJ_STATUS_ALARM_SET));
  list->add(output("Siren", cObject::OBJ_IO_STATE_SET, cObject::OBJ_IO_STATE_CLEAR));
  list->add(event(9, 3, 2, cObject::OBJ_STATUS_ALARM_CLEAR));
  // Encoded as a reply with an id, so the edits below can also damage the id and the rule that a
  // reply needs one.
  const std::string valid = encodeMessage(cObjectList::MSG_REPLY, true, 77, *list);
  // Characters that matter to a JSON parser: punctuation, digits, number signs, the letters of
  // null, true and false, and two bytes that break UTF-8. Edits drawn from these get deeper into
  // the decoder than arbitrary bytes would. The array ends in a NUL, which the "sizeof alphabet -
  // 1" below leaves out.
  const char alphabet[] = "{}[]\",:0123456789-.eE\\u nultrfals\xFF\xC3";

  // The fixed seed makes a failure repeatable. The raw generator output is used with %, as the
  // standard fixes that sequence while the library distributions may differ between platforms.
  std::mt19937 rng(20240611);
  size_t accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string line = valid;
    // Every fourth line, 5000 of the 20000, is 0 to 63 random bytes; the others are the valid line
    // with one to four edits.
    if (i % 4 == 0) {
      line.assign(rng() % 64, '\0');
      for (char& ch : line) ch = static_cast<char>(rng());
    } else {
      int edits = 1 + static_cast<int>(rng() % 4);
      // An erase can leave the line empty, and the next edit would then compute a remainder by
      // zero, so the loop stops there.
      for (int e = 0; e < edits && !line.empty(); ++e) {
        size_t at = rng() % line.size();
        switch (rng() % 3) {
          case 0:
            line[at] = alphabet[rng() % (sizeof alphabet - 1)];
            break;
          case 1:
            // Removes one to eight bytes; erase clips the count at the end of the string, so a
            // position near the end is fine.
            line.erase(at, 1 + rng() % 8);
            break;
          default:
            line.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
            break;
        }
      }
    }
    objproto::DecodeResult r = decodeMessage(line);
    // The scanner of plain lines reads every line as the library does:
    // the same refusal, or the same message.
    objproto::DecodeResult library = objproto::decodeMessageByLibrary(line.data(), line.size());
    // Comparing the error text, and not just success or failure, keeps the two decoders in step on
    // the reason they give.
    ASSERT_EQ(r.error, library.error) << objproto::printable(line);
    if (r.ok()) {
      EXPECT_EQ(r.message.more, library.message.more);
      // Messages are compared by encoding both, which covers type, id and each encoded object
      // field. The more flag is not passed to encodeMessage, so it has its own check above.
      EXPECT_EQ(encodeMessage(r.message.msgType, r.message.hasId, r.message.id, *r.message.objects),
                encodeMessage(library.message.msgType, library.message.hasId, library.message.id,
                              *library.message.objects));
    }
    if (!r.ok()) continue;
    ++accepted;
    ASSERT_NE(r.message.objects, nullptr);
    // The damaged line itself is no good for comparison: an accepted line may hold unknown keys
    // that encoding drops. So the first re-encoding is the reference, and decoding and encoding it
    // once more must give the same bytes.
    std::string again = encodeMessage(r.message.msgType, r.message.hasId, r.message.id, *r.message.objects);
    objproto::DecodeResult r2 = decodeMessage(again);
    ASSERT_TRUE(r2.ok()) << r2.error << " from " << objproto::printable(line);
    EXPECT_EQ(encodeMessage(r2.message.msgType, r2.message.hasId, r2.message.id, *r2.message.objects), again);
  }
  EXPECT_GT(accepted, 0u);  // the damage left some lines valid, so the check above ran
}

// Lines are handed out without their newline. An overlong line is dropped whole, and reading picks
// up again after its newline.
TEST(LineReader, CutsLinesAndDropsOverlongOnesWhole) {
  // chunks are fed in order to one reader; lines and overlong are the totals expected after the
  // last chunk.
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    int overlong;
  };
  // The limit is 8 bytes without the newline: "12345678" passes and "123456789" is dropped. In the
  // row with four chunks, "01234" and "56789" make 10 bytes, so the line is over the limit; the x
  // bytes and "yy" still belong to it and are swallowed up to the newline. That counts as one
  // overlong line, and "ok" comes through.
  const Case cases[] = {
      {{"abc\ndef", "gh\n"}, {"abc", "defgh"}, 0},
      {{"\n\nx\n"}, {"", "", "x"}, 0},
      {{"12345678\n"}, {"12345678"}, 0},  // exactly the limit
      {{"123456789\nok\n"}, {"ok"}, 1},
      {{"01234", "56789", "xxxxxxxxxxxxxxxx", "yy\nok\n"}, {"ok"}, 1},  // over the limit across chunks
      {{"0123456789abc\n0123456789\nok"}, {}, 2},                        // unfinished "ok" stays pending
      {{"tail"}, {}, 0},
  };
  for (const Case& c : cases) {
    // One reader serves all chunks of a case, because the start of an unfinished line is kept in
    // it between calls.
    objproto::LineReader reader(8);
    std::vector<std::string> lines;
    int overlong = 0;
    for (const std::string& chunk : c.chunks) {
      reader.feed(
          chunk.data(), chunk.size(), [&](const std::string& l) { lines.push_back(l); }, [&] { ++overlong; });
      // Checked after each chunk: even in the middle of an overlong line the reader holds no more
      // than the limit, so a line that never ends cannot make it grow.
      EXPECT_LE(reader.pending(), 8u);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(overlong, c.overlong);
  }
}

TEST(ObjectProtocol, AddressForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  // A bare "::1" is read as a host with the default port, since its colons cannot be told from a
  // port separator; brackets are needed to add a port to it. Valid ports are 1 to 65535, so 0 and
  // 65536 are both refused, as is anything after the digits.
  const Case cases[] = {
      {"127.0.0.1", true, "127.0.0.1", 60000},
      {"127.0.0.1:60001", true, "127.0.0.1", 60001},
      {"localhost:1", true, "localhost", 1},
      {"::1", true, "::1", 60000},
      {"[::1]", true, "::1", 60000},
      {"[::1]:65535", true, "::1", 65535},
      {"", false, "", 0},
      {":60001", false, "", 0},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:99999999999999", false, "", 0},
      {"host:12ab", false, "", 0},
      {"host:-1", false, "", 0},
      {"[::1", false, "", 0},
      {"[::1]x", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host, error;
    // A value no row expects, so a call that succeeds without setting the port is noticed.
    int p = -7;
    EXPECT_EQ(objproto::splitHostPort(c.text, 60000, host, p, error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(p, c.port);
    } else {
      // After a refusal only the reason is checked; host and port are not looked at.
      EXPECT_FALSE(error.empty());
    }
  }
}

// copy() yields a new object of the same class and kind with the label, while serial, status and
// output state go back to their defaults. The same objects then serve to test walking a list with
// first() and next().
TEST(ObjectClasses, CopyKeepsKindAndLabelOnlyAndListsWalk) {
  cObjectPort* in = port(cObject::OBJ_PORT_DIN, "Door1", 5, 6, 2, cObject::OBJ_STATUS_ALARM_SET);
  cObjectDOutput* out = output("Siren", cObject::OBJ_IO_STATE_SET, cObject::OBJ_IO_STATE_CLEAR);
  cObjectList list;
  // The list receives the copies only; the originals stay with this test and are deleted at its
  // end.
  list.add(in->copy());
  list.add(out->copy());
  auto* inCopy = dynamic_cast<cObjectPort*>(list.first());
  ASSERT_NE(inCopy, nullptr);
  EXPECT_EQ(inCopy->getType(), cObject::OBJ_PORT_DIN);
  EXPECT_STREQ(inCopy->getPortLabel(), "Door1");
  // Compares the pointers, not the text: a shared label would be left dangling or freed twice when
  // one of the two objects goes away.
  EXPECT_NE(inCopy->getPortLabel(), in->getPortLabel());  // its own text
  EXPECT_EQ(inCopy->getDeviceSerial(), 0u);
  EXPECT_EQ(inCopy->getPortStatus(), cObject::OBJ_STATUS_ALARM_UNKNOWN);
  auto* outCopy = dynamic_cast<cObjectDOutput*>(list.next());
  ASSERT_NE(outCopy, nullptr);
  EXPECT_STREQ(outCopy->getPortLabel(), "Siren");
  EXPECT_EQ(outCopy->getOutputState(), cObject::OBJ_IO_STATE_UNKNOWN);
  // Past the end next() gives null, and goes on giving null when called again; only first() starts
  // a new walk.
  EXPECT_EQ(list.next(), nullptr);
  EXPECT_EQ(list.next(), nullptr);
  EXPECT_EQ(list.first(), inCopy);  // a new walk
  // Setting null removes the label, and a copy of a port without a label must have none either.
  in->setPortLabel(nullptr);
  EXPECT_EQ(in->getPortLabel(), nullptr);
  std::unique_ptr<cObject> bare(in->copy());
  EXPECT_EQ(dynamic_cast<cObjectPort*>(bare.get())->getPortLabel(), nullptr);
  // The copies go with the list, so inCopy and outCopy must not be used after this. An emptied
  // list gives null from first().
  list.deleteObjects();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.first(), nullptr);
  delete in;
  delete out;
}

namespace {
// A raw NUL byte is no JSON: the line is dropped with its reason, not read
// up to the NUL with the rest lost.
TEST(ObjectProtocol, ALineWithANulByteIsRefusedWhicheverPathReadsIt) {
  // The NUL is appended as a char, because a literal with a NUL inside would be cut off there when
  // turned into a string. Each half alone is a valid message, so a decoder that stopped at the NUL
  // would wrongly succeed. The first half is 22 bytes long, which puts the NUL at offset 22.
  const std::string line = std::string("{\"msg\":3,\"objects\":[]}") + '\0' + "{\"msg\":3,\"objects\":[]}";
  // decodeMessage is overloaded, so the cast picks the version taking pointer and length. That
  // gives both entries the same type, as the braced list requires, and passes the length
  // explicitly so that the bytes after the NUL count.
  for (auto decode : {&objproto::decodeMessageByLibrary, static_cast<objproto::DecodeResult (*)(const char*, size_t)>(
                                                             &objproto::decodeMessage)}) {
    const objproto::DecodeResult r = decode(line.data(), line.size());
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("NUL byte at offset 22"), std::string::npos) << r.error;
  }
}
}  // namespace
