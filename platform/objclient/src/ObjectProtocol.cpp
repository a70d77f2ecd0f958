#include "ObjectProtocol.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace objproto {

namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Decoding
//
// A SAX handler instead of a JSON tree: the memory a line costs is that of
// the objects it yields, whatever the line holds, and the first fault stops
// the parse.

// The fields an object may carry.  Fields not listed are ignored, so a newer
// server may add some.
enum Field { F_TYPE, F_LABEL, F_SERIAL, F_PORT, F_PORT_TYPE, F_STATUS, F_TOGGLED, F_STATE, F_DEFAULT, F_EVENT,
             F_OBJECT_TYPE, F_COUNT };
constexpr std::string_view kFieldNames[F_COUNT] = {"type",  "label",   "serial", "port",  "port_type",  "status",
                                              "toggled", "state", "default", "event", "object_type"};

// The message's own keys.
enum TopField { T_MSG, T_ID, T_MORE, T_COUNT };
constexpr std::string_view kTopNames[T_COUNT] = {"msg", "id", "more"};

// A scalar as read, before it is checked against what its field needs.
struct Value {
  enum Kind { ABSENT, INTEGER, STRING, NUL, BOOLEAN, OTHER } kind = ABSENT;
  bool negative = false;
  uint64_t magnitude = 0;  // |value| for INTEGER, 0 or 1 for BOOLEAN
  std::string text;        // STRING
  const char* what = "";   // OTHER: "a boolean", "a fraction", "an array", ...
};

int fieldIndex(const std::string& key) {
  for (int i = 0; i < F_COUNT; ++i)
    if (std::string_view(key) == kFieldNames[i]) return i;  // lengths first: most keys differ there
  return -1;
}
int topIndex(const std::string& key) {
  for (int i = 0; i < T_COUNT; ++i)
    if (std::string_view(key) == kTopNames[i]) return i;
  return -1;
}

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// Reads an integer field into [lo, hi]; absent gives `dflt`.
bool intField(const Value& v, const char* name, int64_t lo, int64_t hi, int64_t dflt, int64_t& out,
              std::string& err) {
  switch (v.kind) {
    case Value::ABSENT:
      out = dflt;
      return true;
    case Value::INTEGER: {
      bool fits;
      if (v.negative)
        fits = lo < 0 && v.magnitude <= static_cast<uint64_t>(-(lo + 1)) + 1;
      else
        fits = hi >= 0 && v.magnitude <= static_cast<uint64_t>(hi);
      if (!fits) {
        err = fmt("%s %s%" PRIu64 " is out of range %" PRId64 "..%" PRId64, name, v.negative ? "-" : "", v.magnitude,
                  lo, hi);
        return false;
      }
      out = v.negative ? static_cast<int64_t>(0 - v.magnitude) : static_cast<int64_t>(v.magnitude);
      return true;
    }
    case Value::STRING:
      err = fmt("%s must be an integer, not a string", name);
      return false;
    case Value::NUL:
      err = fmt("%s must be an integer, not null", name);
      return false;
    case Value::BOOLEAN:
      err = fmt("%s must be an integer, not a boolean", name);
      return false;
    case Value::OTHER:
      err = fmt("%s must be an integer, not %s", name, v.what);
      return false;
  }
  return false;
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::INTEGER:
      return "an integer";
    case Value::STRING:
      return "a string";
    case Value::NUL:
      return "null";
    case Value::BOOLEAN:
      return "a boolean";
    case Value::OTHER:
      return v.what;
    case Value::ABSENT:
      break;
  }
  return "nothing";
}

class Decoder : public nlohmann::json_sax<json> {
 public:
  // Where a container sits, which tells what its contents mean.
  enum Ctx { TOP, OBJECTS, ELEMENT, SKIP };

  std::string error;
  Value top[T_COUNT];
  bool haveObjects = false;
  OwnedObjectList objects{new cObjectList()};

  bool null() override {
    Value v;
    v.kind = Value::NUL;
    return scalar(std::move(v));
  }
  bool boolean(bool val) override {
    Value v;
    v.kind = Value::BOOLEAN;
    v.magnitude = val ? 1 : 0;
    return scalar(std::move(v));
  }
  bool number_integer(number_integer_t val) override {
    Value v;
    v.kind = Value::INTEGER;
    v.negative = val < 0;
    v.magnitude = val < 0 ? 0 - static_cast<uint64_t>(val) : static_cast<uint64_t>(val);
    return scalar(std::move(v));
  }
  bool number_unsigned(number_unsigned_t val) override {
    Value v;
    v.kind = Value::INTEGER;
    v.magnitude = val;
    return scalar(std::move(v));
  }
  bool number_float(number_float_t, const string_t&) override { return other("a fraction or an over-long number"); }
  bool string(string_t& val) override {
    Value v;
    v.kind = Value::STRING;
    v.text = std::move(val);
    return scalar(std::move(v));
  }
  bool binary(binary_t&) override { return other("binary data"); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& val) override {
    mKey = std::move(val);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (!error.empty()) return false;  // our own refusal already stopped it
    // The library's text names the fault after a fixed prefix.
    std::string what = ex.what();
    size_t colon = what.find(": ");
    if (colon != std::string::npos) what.erase(0, colon + 2);
    error = fmt("not JSON at byte %zu: ", position) + printable(what, 120);
    return false;
  }

 private:
  Ctx parent() const { return mStack.empty() ? SKIP : mStack.back(); }

  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  std::string elementName() const { return fmt("objects[%zu]", mElementIndex); }

  bool other(const char* what) {
    Value v;
    v.kind = Value::OTHER;
    v.what = what;
    return scalar(std::move(v));
  }

  bool scalar(Value v) {
    if (mStack.empty()) return fail("a message must be a JSON object");
    switch (parent()) {
      case TOP: {
        if (mKey == "objects") return fail(std::string("objects must be an array, not ") + describe(v));
        int i = topIndex(mKey);
        if (i >= 0) top[i] = std::move(v);
        return true;
      }
      case OBJECTS:
        return fail(elementName() + " must be an object, not " + describe(v));
      case ELEMENT: {
        int i = fieldIndex(mKey);
        if (i >= 0) mFields[i] = std::move(v);
        return true;
      }
      case SKIP:
        return true;
    }
    return true;
  }


  bool open(bool isObject) {
    if (mStack.size() >= static_cast<size_t>(kMaxDepth))
      return fail(fmt("nested deeper than %d levels", kMaxDepth));
    const char* what = isObject ? "an object" : "an array";
    Ctx ctx = SKIP;
    if (mStack.empty()) {
      if (!isObject) return fail("a message must be a JSON object, not an array");
      ctx = TOP;
    } else {
      switch (parent()) {
        case TOP:
          if (mKey == "objects") {
            if (isObject) return fail("objects must be an array, not an object");
            if (haveObjects) return fail("objects given twice");
            haveObjects = true;
            ctx = OBJECTS;
          } else if (topIndex(mKey) >= 0) {
            return fail(mKey + " must be an integer, not " + what);
          }
          break;
        case OBJECTS:
          if (!isObject) return fail(elementName() + " must be an object, not an array");
          for (auto& f : mFields) f = Value();
          ctx = ELEMENT;
          break;
        case ELEMENT: {
          int i = fieldIndex(mKey);
          if (i >= 0) {
            mFields[i] = Value();
            mFields[i].kind = Value::OTHER;
            mFields[i].what = what;
          }
          break;
        }
        case SKIP:
          break;
      }
    }
    mStack.push_back(ctx);
    return true;
  }

  bool close() {
    Ctx ctx = mStack.back();
    mStack.pop_back();
    if (ctx == ELEMENT) {
      std::string err;
      cObject* obj = build(err);
      if (obj == nullptr) return fail(elementName() + ": " + err);
      objects->add(obj);
      ++mElementIndex;
    }
    return true;
  }

  // Makes the object of the element just closed, or NULL with `err`.
  cObject* build(std::string& err) {
    int64_t type;
    if (mFields[F_TYPE].kind == Value::ABSENT) {
      err = "type is missing";
      return nullptr;
    }
    if (!intField(mFields[F_TYPE], "type", cObject::OBJ_DEVICE, cObject::OBJ_ADHOC_EVENT, 0, type, err))
      return nullptr;
    auto kind = static_cast<cObject::eObjectTypes>(type);
    switch (kind) {
      case cObject::OBJ_PORT:
      case cObject::OBJ_PORT_DIN:
      case cObject::OBJ_PORT_AIN:
      case cObject::OBJ_PORT_AOUT: {
        std::unique_ptr<cObjectPort> port(new cObjectPort(kind));
        if (!portFields(*port, err)) return nullptr;
        return port.release();
      }
      case cObject::OBJ_PORT_DOUT: {
        std::unique_ptr<cObjectDOutput> out(new cObjectDOutput());
        int64_t state, dflt;
        if (!portFields(*out, err) ||
            !intField(mFields[F_STATE], "state", 0, cObject::OBJ_IO_STATE_CLEAR, 0, state, err) ||
            !intField(mFields[F_DEFAULT], "default", 0, cObject::OBJ_IO_STATE_CLEAR, 0, dflt, err))
          return nullptr;
        out->setOutputState(static_cast<cObject::eObjectIOState>(state));
        out->setDefaultState(static_cast<cObject::eObjectIOState>(dflt));
        return out.release();
      }
      case cObject::OBJ_EVENT: {
        int64_t event, serial, port, objectType, status;
        if (!intField(mFields[F_EVENT], "event", 0, cObjectEvent::EVENT_PORT_ANALOG, 0, event, err) ||
            !intField(mFields[F_SERIAL], "serial", 0, UINT32_MAX, 0, serial, err) ||
            !intField(mFields[F_PORT], "port", INT_MIN, INT_MAX, 0, port, err) ||
            !intField(mFields[F_OBJECT_TYPE], "object_type", INT_MIN, INT_MAX, 0, objectType, err) ||
            !intField(mFields[F_STATUS], "status", 0, cObject::OBJ_STATUS_ALARM_WARN, 0, status, err))
          return nullptr;
        auto* ev = new cObjectEvent();
        ev->setEventType(static_cast<cObjectEvent::eEventType>(event));
        ev->setDeviceSerial(static_cast<uint32_t>(serial));
        ev->setPortId(static_cast<int>(port));
        ev->setObjectType(static_cast<int>(objectType));
        ev->setStatus(static_cast<cObject::eObjectStatus>(status));
        return ev;
      }
      default:
        return new cObjectOther(kind);
    }
  }

  bool portFields(cObjectPort& port, std::string& err) {
    const Value& label = mFields[F_LABEL];
    if (label.kind == Value::STRING) {
      if (label.text.find('\0') != std::string::npos) {
        err = "label holds a NUL character";
        return false;
      }
      port.setPortLabel(label.text.c_str());
    } else if (label.kind == Value::INTEGER || label.kind == Value::BOOLEAN || label.kind == Value::OTHER) {
      err = "label must be a string or null, not " + describe(label);
      return false;
    }
    int64_t serial, id, portType, status, toggled;
    if (!intField(mFields[F_SERIAL], "serial", 0, UINT32_MAX, 0, serial, err) ||
        !intField(mFields[F_PORT], "port", INT_MIN, INT_MAX, 0, id, err) ||
        !intField(mFields[F_PORT_TYPE], "port_type", INT_MIN, INT_MAX, 0, portType, err) ||
        !intField(mFields[F_STATUS], "status", 0, cObject::OBJ_STATUS_ALARM_WARN, 0, status, err) ||
        !intField(mFields[F_TOGGLED], "toggled", 0, cObjectPort::PORT_TOGGLED_IODRIVER, 0, toggled, err))
      return false;
    port.setDeviceSerial(static_cast<uint32_t>(serial));
    port.setPortId(static_cast<int>(id));
    port.setPortType(static_cast<int>(portType));
    port.setPortStatus(static_cast<cObject::eObjectStatus>(status));
    port.setPortToggled(static_cast<cObjectPort::ePortLastToggled>(toggled));
    return true;
  }

  std::vector<Ctx> mStack;
  std::string mKey;
  Value mFields[F_COUNT];
  size_t mElementIndex = 0;
};

// The lines a server and this client write are plain: ASCII labels without
// escapes, integers, true.  They are read by a scanner of that subset of
// JSON that hands the same events, in the same order, to the same
// Decoder as the library's parser would: some five times faster on a
// refresh of many thousand ports.  Whatever lies outside the subset (an
// escape, a byte that is not printable ASCII, a fraction, an exponent, a
// number of more than 18 digits, any syntax fault) sends the whole line to
// the library instead, with a fresh Decoder, so that every line reads,
// and every fault is told, exactly as before.
enum class Scan { kDone, kOutside };

// A string without escapes or bytes outside printable ASCII, from the
// opening quote at `p`; kOutside for any other.
bool scanPlainString(const char*& p, const char* end, std::string& out) {
  const char* q = p + 1;
  while (q < end) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      out.assign(p + 1, q);
      p = q + 1;
      return true;
    }
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
    ++q;
  }
  return false;
}

// A string, an integer, true, false or null at `p`, handed to `d` (its
// answer in `go`) and `p` moved past it; false when the value is none of
// these, or a number the plain form does not take (a fraction, an
// exponent, a leading zero, over 18 digits).
bool scanPlainScalar(const char*& p, const char* end, std::string& text, Decoder& d, bool& go) {
  const char c = *p;
  if (c == '"') {
    if (!scanPlainString(p, end, text)) return false;
    go = d.string(text);
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    const bool negative = c == '-';
    const char* q = negative ? p + 1 : p;
    const char* digits = q;
    uint64_t v = 0;
    while (q < end && *q >= '0' && *q <= '9') v = v * 10 + static_cast<uint64_t>(*q++ - '0');
    const size_t n = static_cast<size_t>(q - digits);
    if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
    if (q < end && (*q == '.' || *q == 'e' || *q == 'E')) return false;
    p = q;
    go = negative ? d.number_integer(-static_cast<int64_t>(v)) : d.number_unsigned(v);
  } else if (end - p >= 4 && std::memcmp(p, "true", 4) == 0) {
    p += 4;
    go = d.boolean(true);
  } else if (end - p >= 5 && std::memcmp(p, "false", 5) == 0) {
    p += 5;
    go = d.boolean(false);
  } else if (end - p >= 4 && std::memcmp(p, "null", 4) == 0) {
    p += 4;
    go = d.null();
  } else {
    return false;
  }
  return true;
}

Scan scanPlain(const char* p, const char* end, Decoder& d) {
  enum Expect { VALUE, VALUE_OR_CLOSE, KEY, KEY_OR_CLOSE, COLON, COMMA_OR_CLOSE, DONE };
  char open[kMaxDepth + 1];  // '{' or '[' of each container around
  int depth = 0;
  Expect e = VALUE;
  std::string text;
  for (;;) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    if (p == end) return e == DONE ? Scan::kDone : Scan::kOutside;
    const char c = *p;
    if (e == DONE) return Scan::kOutside;
    if (e == COLON) {
      if (c != ':') return Scan::kOutside;
      ++p;
      e = VALUE;
      continue;
    }
    if (e == COMMA_OR_CLOSE && c == ',') {
      ++p;
      e = open[depth - 1] == '{' ? KEY : VALUE;
      continue;
    }
    if (e == KEY || e == KEY_OR_CLOSE) {
      if (c == '"') {
        if (!scanPlainString(p, end, text)) return Scan::kOutside;
        d.key(text);
        e = COLON;
        continue;
      }
      if (e == KEY) return Scan::kOutside;
    }
    if (c == '}' || c == ']') {
      if (depth == 0 || (c == '}') != (open[depth - 1] == '{')) return Scan::kOutside;
      if (e != COMMA_OR_CLOSE && !(e == KEY_OR_CLOSE && c == '}') && !(e == VALUE_OR_CLOSE && c == ']'))
        return Scan::kOutside;
      --depth;
      ++p;
      if (!(c == '}' ? d.end_object() : d.end_array())) return Scan::kDone;
      e = depth == 0 ? DONE : COMMA_OR_CLOSE;
      continue;
    }
    if (e != VALUE && e != VALUE_OR_CLOSE) return Scan::kOutside;
    // A value.
    bool go = true;
    if (c == '{' || c == '[') {
      if (depth > kMaxDepth) return Scan::kOutside;
      open[depth++] = c;
      ++p;
      go = c == '{' ? d.start_object(static_cast<std::size_t>(-1)) : d.start_array(static_cast<std::size_t>(-1));
      e = c == '{' ? KEY_OR_CLOSE : VALUE_OR_CLOSE;
      if (!go) return Scan::kDone;
      continue;
    }
    if (!scanPlainScalar(p, end, text, d, go)) return Scan::kOutside;
    if (!go) return Scan::kDone;
    e = depth == 0 ? DONE : COMMA_OR_CLOSE;
  }
}

// ---------------------------------------------------------------------------
// Encoding

// Objects are written by hand, key by key in a fixed order, rather than
// through a JSON tree: a refresh of many thousand ports encodes every one
// of them twice, and the tree costs several times the text.  The output is
// the compact JSON a tree would dump.

void appendInt(std::string& out, const char* key, long long value) {
  out += ",\"";
  out += key;
  out += "\":";
  char digits[24];  // written in place: a refresh writes some 300,000 of them
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// A string as JSON.  Plain printable ASCII, the usual label, is copied; any
// other text goes through the library, which escapes it and replaces bytes
// that are not UTF-8 by U+FFFD.
void appendString(std::string& out, const char* text) {
  bool plain = true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0' && plain; ++p)
    plain = *p >= 0x20 && *p < 0x7f && *p != '"' && *p != '\\';
  if (plain) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

void appendObject(std::string& out, const cObject& object) {
  out += "{\"type\":";
  out += std::to_string(static_cast<int>(object.getType()));
  if (const auto* port = dynamic_cast<const cObjectPort*>(&object)) {
    if (port->getPortLabel() != nullptr) {
      out += ",\"label\":";
      appendString(out, port->getPortLabel());
    }
    appendInt(out, "serial", port->getDeviceSerial());
    appendInt(out, "port", port->getPortId());
    appendInt(out, "port_type", port->getPortType());
    appendInt(out, "status", static_cast<int>(port->getPortStatus()));
    appendInt(out, "toggled", static_cast<int>(port->getPortToggled()));
    if (const auto* o = dynamic_cast<const cObjectDOutput*>(&object)) {
      appendInt(out, "state", static_cast<int>(o->getOutputState()));
      appendInt(out, "default", static_cast<int>(o->getDefaultState()));
    }
  } else if (const auto* ev = dynamic_cast<const cObjectEvent*>(&object)) {
    appendInt(out, "event", static_cast<int>(ev->getEventType()));
    appendInt(out, "serial", ev->getDeviceSerial());
    appendInt(out, "port", ev->getPortId());
    appendInt(out, "object_type", ev->getObjectType());
    appendInt(out, "status", static_cast<int>(ev->getStatus()));
  }
  out += '}';
}

}  // namespace

namespace {

DecodeResult decode(const char* data, size_t len, bool plainScan) {
  DecodeResult result;
  if (data == nullptr) len = 0;
  if (len > 0 && data[len - 1] == '\n') --len;
  if (len > 0 && data[len - 1] == '\r') --len;
  if (len == 0) {
    result.error = "empty line";
    return result;
  }
  if (len > kMaxLineBytes) {
    result.error = fmt("line of %zu bytes is over the limit of %zu", len, kMaxLineBytes);
    return result;
  }
  // JSON has no raw NUL; a parser that stops at one would take what comes
  // before it for the whole line and lose what follows without a word.
  if (const void* nul = std::memchr(data, '\0', len)) {
    result.error = fmt("NUL byte at offset %zu of the line", static_cast<size_t>(static_cast<const char*>(nul) - data));
    return result;
  }
  try {
    std::unique_ptr<Decoder> plain(new Decoder());
    const bool scanned = plainScan && scanPlain(data, data + len, *plain) == Scan::kDone;
    std::unique_ptr<Decoder> full;
    if (!scanned) {
      plain.reset();
      full.reset(new Decoder());
      if (!json::sax_parse(data, data + len, full.get(), json::input_format_t::json, true, false) &&
          full->error.empty())
        full->error = "not JSON";
    }
    Decoder& d = scanned ? *plain : *full;
    if (!d.error.empty()) {
      result.error = d.error;
      return result;
    }
    int64_t msg;
    if (d.top[T_MSG].kind == Value::ABSENT) {
      result.error = "msg is missing";
      return result;
    }
    if (!intField(d.top[T_MSG], "msg", 0, UINT8_MAX, 0, msg, result.error)) return result;
    bool needsId = msg == cObjectList::MSG_GET || msg == cObjectList::MSG_REPLY;
    bool hasId = d.top[T_ID].kind != Value::ABSENT;
    if (needsId && !hasId) {
      result.error = msg == cObjectList::MSG_GET ? "a get needs an id" : "a reply needs an id";
      return result;
    }
    // Ids use the whole unsigned 64-bit range.
    if (hasId && (d.top[T_ID].kind != Value::INTEGER || d.top[T_ID].negative)) {
      result.error = "id must be an unsigned integer";
      return result;
    }
    if (d.top[T_MORE].kind != Value::ABSENT && d.top[T_MORE].kind != Value::BOOLEAN) {
      result.error = std::string("more must be a boolean, not ") + describe(d.top[T_MORE]);
      return result;
    }
    if (!d.haveObjects) {
      result.error = "objects is missing";
      return result;
    }
    result.message.msgType = static_cast<uint8_t>(msg);
    result.message.hasId = hasId;
    result.message.id = hasId ? d.top[T_ID].magnitude : 0;
    // Only a reply comes in parts; on other messages the key means nothing.
    result.message.more = msg == cObjectList::MSG_REPLY && d.top[T_MORE].magnitude != 0;
    result.message.objects = std::move(d.objects);
    result.message.objects->setMsgType(static_cast<uint8_t>(msg));
  } catch (const std::exception& e) {
    result.message = Message();
    result.error = "cannot decode: " + printable(e.what(), 120);
  } catch (...) {
    result.message = Message();
    result.error = "cannot decode";
  }
  return result;
}

}  // namespace

DecodeResult decodeMessage(const char* data, size_t len) { return decode(data, len, true); }

DecodeResult decodeMessageByLibrary(const char* data, size_t len) { return decode(data, len, false); }

DecodeResult decodeMessage(const std::string& line) { return decodeMessage(line.data(), line.size()); }

std::string encodeMessage(uint8_t msgType, bool hasId, uint64_t id, const cObjectList& objects) {
  std::string list;
  for (size_t i = 0; i < objects.size(); ++i) {
    const cObject* obj = objects.at(i);
    if (obj == nullptr) continue;
    if (!list.empty()) list += ',';
    appendObject(list, *obj);
  }
  return encodeLine(msgType, hasId, id, false, list);
}

std::string encodeObject(const cObject& object) {
  std::string out;
  appendObject(out, object);
  return out;
}

std::string encodeLine(uint8_t msgType, bool hasId, uint64_t id, bool more, const std::string& objects) {
  std::string line = "{\"msg\":" + std::to_string(msgType);
  if (hasId) line += ",\"id\":" + std::to_string(id);
  if (more) line += ",\"more\":true";
  line += ",\"objects\":[";
  line += objects;
  line += "]}\n";
  return line;
}

PackResult packObjects(const cObjectList& objects, size_t maxLineBytes) {
  PackResult r;
  const size_t budget = maxLineBytes > kLineFrameBytes ? maxLineBytes - kLineFrameBytes : 0;
  std::string group;
  for (size_t i = 0; i < objects.size(); ++i) {
    const cObject* obj = objects.at(i);
    if (obj == nullptr) continue;
    std::string one = encodeObject(*obj);
    if (one.size() > budget) {
      r.oversized.push_back(i);
      continue;
    }
    size_t grown = group.size() + (group.empty() ? 0 : 1) + one.size();
    if (grown > budget && !group.empty()) {
      r.groups.push_back(std::move(group));
      group.clear();
    }
    if (!group.empty()) group += ',';
    group += one;
  }
  // An empty list is still one (empty) message.
  if (!group.empty() || r.groups.empty()) r.groups.push_back(std::move(group));
  return r;
}

bool splitHostPort(const std::string& text, int defaultPort, std::string& host, int& port, std::string& error) {
  std::string h = text;
  std::string p;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string::npos) {
      error = "unclosed [ in address \"" + printable(text, 80) + "\"";
      return false;
    }
    std::string rest = h.substr(close + 1);
    h = h.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        error = "text after ] in address \"" + printable(text, 80) + "\"";
        return false;
      }
      p = rest.substr(1);
      if (p.empty()) {
        error = "empty port in address \"" + printable(text, 80) + "\"";
        return false;
      }
    }
  } else {
    size_t colon = h.find(':');
    // More than one colon is a bare IPv6 address.
    if (colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) {
      p = h.substr(colon + 1);
      h.erase(colon);
      if (p.empty()) {
        error = "empty port in address \"" + printable(text, 80) + "\"";
        return false;
      }
    }
  }
  if (h.empty()) {
    error = "no host in address \"" + printable(text, 80) + "\"";
    return false;
  }
  int value = defaultPort;
  if (!p.empty()) {
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
      error = "port \"" + printable(p, 40) + "\" is not a number from 1 to 65535";
      return false;
    }
    value = std::stoi(p);
  }
  if (value < 1 || value > 65535) {
    error = fmt("port %d is not a number from 1 to 65535", value);
    return false;
  }
  host = h;
  port = value;
  return true;
}

std::string printable(const std::string& text, size_t maxBytes) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= maxBytes) {
      out += "...";
      break;
    }
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace objproto
