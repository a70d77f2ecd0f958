// Objects exchanged with the object server: ports, outputs, events, and the
// message list that carries them.  Plain data; not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class cObject {
 public:
  enum eObjectTypes {
    OBJ_DEVICE = 0,
    OBJ_PORT = 1,
    OBJ_PORT_DIN = 2,
    OBJ_PORT_DOUT = 3,
    OBJ_PORT_AIN = 4,
    OBJ_EVENT = 5,
    OBJ_MSG_INFO = 6,
    OBJ_SITE_CFG = 7,
    OBJ_TREND_EVENT = 8,
    OBJ_ANALOG_SAMPLE = 9,
    OBJ_ACCESS = 10,
    OBJ_PORT_AOUT = 11,
    OBJ_CAPABILITY = 12,
    OBJ_ADHOC_EVENT = 13
  };
  enum eObjectStatus {
    OBJ_STATUS_ALARM_UNKNOWN = 0,
    OBJ_STATUS_ALARM_SET = 1,
    OBJ_STATUS_ALARM_CLEAR = 2,
    OBJ_STATUS_ALARM_WARN = 3
  };
  enum eObjectIOState { OBJ_IO_STATE_UNKNOWN = 0, OBJ_IO_STATE_SET = 1, OBJ_IO_STATE_CLEAR = 2 };

  explicit cObject(eObjectTypes type) : mType(type) {}
  virtual ~cObject() = default;

  eObjectTypes getType() const { return mType; }

  // A new object of the same kind and label, owned by the caller.
  virtual cObject* copy() const = 0;

 protected:
  cObject(const cObject&) = default;
  cObject& operator=(const cObject&) = default;

 private:
  eObjectTypes mType;
};

// A port of the board: an input (digital or analog) or, as cObjectDOutput,
// a digital output.
class cObjectPort : public cObject {
 public:
  enum ePortLastToggled {
    PORT_TOGGLED_UNKNOWN = 0,
    PORT_TOGGLED_NONE = 1,
    PORT_TOGGLED_WEBSITE = 2,
    PORT_TOGGLED_CCD = 3,
    PORT_TOGGLED_IODRIVER = 4
  };

  cObjectPort() : cObject(OBJ_PORT) {}
  // A port of another input kind (OBJ_PORT_DIN, OBJ_PORT_AIN, ...), as the
  // object server reports it.  Digital outputs are cObjectDOutput.
  explicit cObjectPort(eObjectTypes type) : cObject(type) {}

  // Copies the text; NULL clears the label.
  void setPortLabel(const char* label);
  // NULL when the port carries no label.
  const char* getPortLabel() const { return mHasLabel ? mLabel.c_str() : nullptr; }

  uint32_t getDeviceSerial() const { return mSerial; }
  void setDeviceSerial(uint32_t serial) { mSerial = serial; }
  int getPortId() const { return mPortId; }
  void setPortId(int id) { mPortId = id; }
  // Matches the getObjectType() of this port's events.
  int getPortType() const { return mPortType; }
  void setPortType(int type) { mPortType = type; }
  eObjectStatus getPortStatus() const { return mStatus; }
  void setPortStatus(eObjectStatus status) { mStatus = status; }
  ePortLastToggled getPortToggled() const { return mToggled; }
  void setPortToggled(ePortLastToggled toggled) { mToggled = toggled; }

  // A label-only copy of the same kind, as a query for the object server
  // carries.
  cObject* copy() const override;

 private:
  std::string mLabel;
  bool mHasLabel = false;
  uint32_t mSerial = 0;
  int mPortId = 0;
  int mPortType = 0;
  eObjectStatus mStatus = OBJ_STATUS_ALARM_UNKNOWN;
  ePortLastToggled mToggled = PORT_TOGGLED_UNKNOWN;
};

class cObjectDOutput : public cObjectPort {
 public:
  cObjectDOutput() : cObjectPort(OBJ_PORT_DOUT) {}

  eObjectIOState getOutputState() const { return mState; }
  void setOutputState(eObjectIOState state) { mState = state; }
  // The resting state of the output.
  eObjectIOState getDefaultState() const { return mDefault; }
  void setDefaultState(eObjectIOState state) { mDefault = state; }

  // A label-only copy.
  cObject* copy() const override;

 private:
  eObjectIOState mState = OBJ_IO_STATE_UNKNOWN;
  eObjectIOState mDefault = OBJ_IO_STATE_UNKNOWN;
};

class cObjectEvent : public cObject {
 public:
  enum eEventType { EVENT_NONE = 0, EVENT_DEVICE = 1, EVENT_PORT = 2, EVENT_SITE = 3, EVENT_PORT_ANALOG = 4 };

  cObjectEvent() : cObject(OBJ_EVENT) {}

  eEventType getEventType() const { return mEventType; }
  void setEventType(eEventType type) { mEventType = type; }
  uint32_t getDeviceSerial() const { return mSerial; }
  void setDeviceSerial(uint32_t serial) { mSerial = serial; }
  int getPortId() const { return mPortId; }
  void setPortId(int id) { mPortId = id; }
  // The type of the port the event is about.
  int getObjectType() const { return mObjectType; }
  void setObjectType(int type) { mObjectType = type; }
  eObjectStatus getStatus() const { return mStatus; }
  void setStatus(eObjectStatus status) { mStatus = status; }

  cObject* copy() const override { return new cObjectEvent(*this); }

 private:
  eEventType mEventType = EVENT_NONE;
  uint32_t mSerial = 0;
  int mPortId = 0;
  int mObjectType = 0;
  eObjectStatus mStatus = OBJ_STATUS_ALARM_UNKNOWN;
};

// An object of a kind the daemon only recognises by type (access events,
// device records and the like).
class cObjectOther : public cObject {
 public:
  explicit cObjectOther(eObjectTypes type) : cObject(type) {}
  cObject* copy() const override { return new cObjectOther(*this); }
};

// One message: a type and an ordered list of objects.  The list does not
// delete its objects by itself; deleteObjects() does.
class cObjectList {
 public:
  enum eMsgType { MSG_GET = 0, MSG_REPLY = 1, MSG_SET = 2, MSG_EVT = 3 };

  cObjectList() = default;
  explicit cObjectList(uint8_t msgType) : mMsgType(msgType) {}

  void add(cObject* obj) { mObjects.push_back(obj); }
  // First object, or NULL; starts a walk.
  cObject* first();
  // Next object of the walk, or NULL at the end.
  cObject* next();
  uint8_t getMsgType() const { return mMsgType; }
  void setMsgType(uint8_t type) { mMsgType = type; }
  size_t size() const { return mObjects.size(); }
  // The object at `index` (0-based), or NULL past the end.  Does not move
  // the walk of first()/next().
  cObject* at(size_t index) const { return index < mObjects.size() ? mObjects[index] : nullptr; }
  // Deletes the objects and empties the list.
  void deleteObjects();
  // Moves every object of `from` to the end of this list, in order; `from`
  // ends empty.  Nothing is copied or deleted.
  void takeAll(cObjectList& from);
  // Deletes the objects for which `drop(object)` is true and keeps the
  // others in order.  Restarts the walk.
  template <class Pred>
  void deleteIf(Pred drop) {
    size_t kept = 0;
    for (cObject* obj : mObjects) {
      if (drop(obj))
        delete obj;
      else
        mObjects[kept++] = obj;
    }
    mObjects.resize(kept);
    mCursor = 0;
  }

 private:
  std::vector<cObject*> mObjects;
  size_t mCursor = 0;
  uint8_t mMsgType = MSG_GET;
};

// A port as its events name it (device serial, port, type): the key by
// which the client merges waiting events and the daemon finds an event's
// input.
struct cObjectPortKey {
  uint32_t serial;
  int port;
  int type;
  bool operator==(const cObjectPortKey& o) const { return serial == o.serial && port == o.port && type == o.type; }
};
struct cObjectPortKeyHash {
  size_t operator()(const cObjectPortKey& k) const {
    uint64_t h = (static_cast<uint64_t>(k.serial) << 32) ^ static_cast<uint32_t>(k.port);
    h ^= static_cast<uint64_t>(static_cast<uint32_t>(k.type)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};
