// The object-server wire format on any bytes: the line reader and the
// message decoder that the client and naxd-sim share, and the address
// splitter that reads the configured host.
//
// Checked besides surviving: what decodes (or is refused) reads the same
// through the library's parser alone; a refusal carries a short printable reason; a
// decoded message is well-formed (its list typed like the message, an id on
// gets and replies, every field in range); what decodes encodes to one line
// that decodes to the same message and encodes to the same line again; the
// line reader gives the lines of a plain model of the framing, whatever the
// chunks the bytes arrive in; a message packed into parts under a small
// limit loses nothing and each part decodes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ObjectProtocol.h"
#include "cObject.h"

namespace {

FUZZ_HARNESS void checkError(const std::string& error) {
  FUZZ_CHECK(error.size() <= 400);
  for (unsigned char c : error) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
}

// A canonical text of every field of a decoded message.
FUZZ_HARNESS std::string describe(const objproto::Message& m) {
  std::string out = "msg=" + std::to_string(m.msgType) + " id=" + (m.hasId ? std::to_string(m.id) : "-");
  const cObjectList& list = *m.objects;
  for (size_t i = 0; i < list.size(); ++i) {
    const cObject* o = list.at(i);
    FUZZ_CHECK(o != nullptr);
    const int type = o->getType();
    FUZZ_CHECK(type >= cObject::OBJ_DEVICE && type <= cObject::OBJ_ADHOC_EVENT);
    out += " [" + std::to_string(type);
    if (const auto* p = dynamic_cast<const cObjectPort*>(o)) {
      FUZZ_CHECK(type == cObject::OBJ_PORT || type == cObject::OBJ_PORT_DIN || type == cObject::OBJ_PORT_DOUT ||
                 type == cObject::OBJ_PORT_AIN || type == cObject::OBJ_PORT_AOUT);
      const char* label = p->getPortLabel();
      out += label != nullptr ? " label=" + std::string(label) : std::string(" nolabel");
      out += " serial=" + std::to_string(p->getDeviceSerial()) + " port=" + std::to_string(p->getPortId()) +
             " ptype=" + std::to_string(p->getPortType());
      FUZZ_CHECK(p->getPortStatus() >= 0 && p->getPortStatus() <= cObject::OBJ_STATUS_ALARM_WARN);
      FUZZ_CHECK(p->getPortToggled() >= 0 && p->getPortToggled() <= cObjectPort::PORT_TOGGLED_IODRIVER);
      out += " status=" + std::to_string(p->getPortStatus()) + " toggled=" + std::to_string(p->getPortToggled());
      if (const auto* d = dynamic_cast<const cObjectDOutput*>(o)) {
        FUZZ_CHECK(type == cObject::OBJ_PORT_DOUT);
        FUZZ_CHECK(d->getOutputState() >= 0 && d->getOutputState() <= cObject::OBJ_IO_STATE_CLEAR);
        FUZZ_CHECK(d->getDefaultState() >= 0 && d->getDefaultState() <= cObject::OBJ_IO_STATE_CLEAR);
        out += " state=" + std::to_string(d->getOutputState()) + " default=" + std::to_string(d->getDefaultState());
      } else {
        FUZZ_CHECK(type != cObject::OBJ_PORT_DOUT);
      }
    } else if (const auto* e = dynamic_cast<const cObjectEvent*>(o)) {
      FUZZ_CHECK(type == cObject::OBJ_EVENT);
      FUZZ_CHECK(e->getEventType() >= 0 && e->getEventType() <= cObjectEvent::EVENT_PORT_ANALOG);
      FUZZ_CHECK(e->getStatus() >= 0 && e->getStatus() <= cObject::OBJ_STATUS_ALARM_WARN);
      out += " event=" + std::to_string(e->getEventType()) + " serial=" + std::to_string(e->getDeviceSerial()) +
             " port=" + std::to_string(e->getPortId()) + " otype=" + std::to_string(e->getObjectType()) +
             " status=" + std::to_string(e->getStatus());
    } else {
      FUZZ_CHECK(dynamic_cast<const cObjectOther*>(o) != nullptr);
      FUZZ_CHECK(type != cObject::OBJ_EVENT && type != cObject::OBJ_PORT_DOUT);
    }
    out += "]";
  }
  return out;
}

FUZZ_HARNESS void checkLine(const char* data, size_t len) {
  objproto::DecodeResult r = objproto::decodeMessage(data, len);
  const objproto::DecodeResult again = objproto::decodeMessage(std::string(data, len));
  FUZZ_CHECK(r.ok() == again.ok());
  FUZZ_CHECK(r.error == again.error);
  // The scanner of plain lines reads every line as the library does.
  const objproto::DecodeResult library = objproto::decodeMessageByLibrary(data, len);
  FUZZ_CHECK(r.error == library.error);
  if (r.ok()) FUZZ_CHECK(describe(library.message) == describe(r.message) && library.message.more == r.message.more);
  if (!r.ok()) {
    checkError(r.error);
    return;
  }
  const objproto::Message& m = r.message;
  FUZZ_CHECK(m.objects != nullptr);
  FUZZ_CHECK(m.objects->getMsgType() == m.msgType);
  if (m.msgType == cObjectList::MSG_GET || m.msgType == cObjectList::MSG_REPLY) FUZZ_CHECK(m.hasId);
  const std::string shape = describe(m);
  FUZZ_CHECK(describe(again.message) == shape);

  const std::string line = objproto::encodeMessage(m.msgType, m.hasId, m.id, *m.objects);
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  FUZZ_CHECK(line.find('\n') == line.size() - 1);
  for (size_t i = 0; i < m.objects->size(); ++i) {
    const std::string obj = objproto::encodeObject(*m.objects->at(i));
    FUZZ_CHECK(obj.find('\n') == std::string::npos);
  }
  objproto::DecodeResult back = objproto::decodeMessage(line);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(describe(back.message) == shape);
  FUZZ_CHECK(objproto::encodeMessage(back.message.msgType, back.message.hasId, back.message.id,
                                     *back.message.objects) == line);

  // In parts under a small limit, as long messages go: each part a line
  // within it that decodes, "more" on every reply part but the last, the
  // objects in order, none lost but those too long for a line alone.
  constexpr size_t kPartLimit = 256;
  objproto::PackResult packed = objproto::packObjects(*m.objects, kPartLimit);
  FUZZ_CHECK(!packed.groups.empty());
  size_t objects = 0;
  for (size_t g = 0; g < packed.groups.size(); ++g) {
    const bool more = g + 1 < packed.groups.size();
    const std::string part = objproto::encodeLine(m.msgType, m.hasId, m.id, more, packed.groups[g]);
    FUZZ_CHECK(part.size() - 1 <= kPartLimit);
    objproto::DecodeResult p = objproto::decodeMessage(part);
    FUZZ_CHECK(p.ok());
    FUZZ_CHECK(p.message.more == (more && m.msgType == cObjectList::MSG_REPLY));
    objects += p.message.objects->size();
  }
  FUZZ_CHECK(objects + packed.oversized.size() == m.objects->size());
  if (packed.groups.size() == 1 && packed.oversized.empty())
    FUZZ_CHECK(objproto::encodeLine(m.msgType, m.hasId, m.id, false, packed.groups[0]) == line);
}

// The lines of a stream with lines over `max` bytes dropped: the lines kept
// and, in order, how many dropped lines came before each.
struct Framing {
  std::vector<std::string> lines;
  std::vector<int> droppedBefore;
  int droppedAtEnd = 0;
  bool operator==(const Framing& o) const {
    return lines == o.lines && droppedBefore == o.droppedBefore && droppedAtEnd == o.droppedAtEnd;
  }
};

FUZZ_HARNESS Framing model(const std::string& bytes, size_t max) {
  Framing f;
  size_t pos = 0;
  int dropped = 0;
  for (;;) {
    size_t nl = bytes.find('\n', pos);
    size_t len = (nl == std::string::npos ? bytes.size() : nl) - pos;
    if (len > max) {
      ++dropped;  // reported as soon as it is known to be too long
    } else if (nl != std::string::npos) {
      f.lines.push_back(bytes.substr(pos, len));
      f.droppedBefore.push_back(dropped);
      dropped = 0;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  f.droppedAtEnd = dropped;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quietProcess();
  return 0;
}

extern "C" FUZZ_HARNESS int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const std::string bytes(text, size);

  // The whole input as one line.
  checkLine(text, size);

  // The input as a stream, in chunks whose sizes the bytes themselves pick,
  // through a reader with a small limit so that over-long lines come up.
  constexpr size_t kMax = 96;
  objproto::LineReader reader(kMax);
  Framing got;
  int dropped = 0;
  size_t pos = 0;
  while (pos < size) {
    size_t chunk = 1 + data[pos] % 37;
    if (chunk > size - pos) chunk = size - pos;
    reader.feed(
        text + pos, chunk,
        [&](const std::string& line) {
          FUZZ_CHECK(line.size() <= kMax);
          FUZZ_CHECK(line.find('\n') == std::string::npos);
          got.lines.push_back(line);
          got.droppedBefore.push_back(dropped);
          dropped = 0;
          checkLine(line.data(), line.size());
        },
        [&] { ++dropped; });
    FUZZ_CHECK(reader.pending() <= kMax);
    pos += chunk;
  }
  got.droppedAtEnd = dropped;
  FUZZ_CHECK(got == model(bytes, kMax));

  // The configured host as an address.
  std::string host, error;
  int port = 0;
  if (objproto::splitHostPort(bytes, objproto::kDefaultPort, host, port, error)) {
    FUZZ_CHECK(!host.empty());
    FUZZ_CHECK(port >= 1 && port <= 65535);
  } else {
    checkError(error);
  }

  const std::string shown = objproto::printable(bytes, 50);
  FUZZ_CHECK(shown.size() <= 50 + 4 + 3);
  for (unsigned char c : shown) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  return 0;
}
