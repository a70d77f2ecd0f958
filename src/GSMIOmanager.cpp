#include "GSMIOmanager.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "IOpairs.h"
#include "KList.h"
#include "WoxIdentifier.h"
#include "cGsmQManager.h"
#include "naxConnection.h"
#include "naxTrigger.h"
#include "properties.h"
#include "smsSendRequestEvent.h"
#include "woxio.h"

GSMIOmanager* GSMIOmanager::mInstance = nullptr;

namespace {

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr const char* kDefaultIoPairFile = "/etc/nax/pelvadriver.xml";
constexpr const char* kDefaultSerialPort = "/dev/ttyS3";
constexpr const char* kDefaultGsmConfigFile = "/etc/nax/gsmconnections.xml";
constexpr const char* kDefaultSimPin = "4817";

constexpr const char* kGsmPowerPin = "GSM_PWR";
constexpr unsigned long kGsmPowerPulseMicros = 1500000;
// More pins than any board has: the driver's answer is not to be trusted.
constexpr int kMaxPins = 1024;

// Holds a pthread mutex for a scope.
class PortListGuard {
 public:
  explicit PortListGuard(pthread_mutex_t& m) : mMutex(m) { pthread_mutex_lock(&mMutex); }
  ~PortListGuard() { pthread_mutex_unlock(&mMutex); }
  PortListGuard(const PortListGuard&) = delete;
  PortListGuard& operator=(const PortListGuard&) = delete;

 private:
  pthread_mutex_t& mMutex;
};

const char* statusText(int v) { return v == 1 ? "SET" : "CLEARED"; }
const char* orNull(const char* s) { return s != nullptr ? s : "(null)"; }

}  // namespace

// ---------------------------------------------------------------- start-up

void GSMIOmanager::start() { start(kDefaultConfigFile); }

void GSMIOmanager::start(const char* configPath) {
  if (mInstance != nullptr) return;
  mInstance = new GSMIOmanager(configPath);
  mInstance->run();
}

GSMIOmanager::GSMIOmanager() : GSMIOmanager(kDefaultConfigFile) {}

GSMIOmanager::GSMIOmanager(const char* configPath) : cKlog("GSMIOmanager") {
  construct(configPath, nullptr, true);
}

GSMIOmanager::GSMIOmanager(const char* configPath, cObjectClient* client) : cKlog("GSMIOmanager") {
  construct(configPath, client, false);
}

void GSMIOmanager::construct(const char* configPath, cObjectClient* client, bool initLog) {
  mOutputPortLabels = new KList();
  mTriggerPortLabels = new KList();
  mOutputPorts = nullptr;
  mTriggerPorts = nullptr;
  mConnLst = new KList();

  isamatch_logger = new cKlog("WoxIdentifier");

  std::memset(&mConfig_struct, 0, sizeof mConfig_struct);
  if (configPath == nullptr) configPath = kDefaultConfigFile;
  if (std::strlen(configPath) >= sizeof mConfig_struct.configFile) {
    // A cut path would name another file; the operator must hear of it.
    error("Configuration path %s is longer than %zu characters: refused, reading %s", configPath,
          sizeof mConfig_struct.configFile - 1, kDefaultConfigFile);
    configPath = kDefaultConfigFile;
  }
  std::strcpy(mConfig_struct.configFile, configPath);

  {
    cProperties props;
    props.load(mConfig_struct.configFile);
    if (initLog) cKlog::init(mConfig_struct.configFile);
    setConfigValue(mConfig_struct.host, sizeof mConfig_struct.host, "host", props.getString("host", kDefaultHost),
                   kDefaultHost);
    setConfigValue(mConfig_struct.ioPairFile, sizeof mConfig_struct.ioPairFile, "ioPairFile",
                   props.getString("ioPairFile", kDefaultIoPairFile), kDefaultIoPairFile);
    setConfigValue(mConfig_struct.serialPortName, sizeof mConfig_struct.serialPortName, "serialPortName",
                   props.getString("serialPortName", kDefaultSerialPort), kDefaultSerialPort);
    setConfigValue(mConfig_struct.gsmconfigFile, sizeof mConfig_struct.gsmconfigFile, "gsmconfigFile",
                   props.getString("gsmconfigFile", kDefaultGsmConfigFile), kDefaultGsmConfigFile);
    setConfigValue(mConfig_struct.simPin, sizeof mConfig_struct.simPin, "simPin",
                   props.getString("simPin", kDefaultSimPin), kDefaultSimPin);
  }

  pthread_mutex_init(&mPortListMutex, nullptr);

  // Passes can run as soon as the connection is started, on the client's
  // thread, and every pass may queue send requests: the queue comes first.
  mSmsQHandler = new cGsmQManager();
  mSmsQHandler->subscribe(this);

  if (client == nullptr) {
    mOwnedClient = std::make_unique<cObjectClient>();
    client = mOwnedClient.get();
  }
  mObjectClient = client;
  mObjectClient->addListener(this);
  mObjectClient->setConnectedHandler([this] { onConnected(); });
  mObjectClient->start(mConfig_struct.host, kObjectServerPort);

  mConn = new cIOpairs(mConfig_struct.ioPairFile);
  KList* rules = mConn->getConnectionLst();
  if (rules != nullptr) {
    KList* empty;
    {
      auto pass = lockPass();
      empty = mConnLst;
      mConnLst = rules;
    }
    delete empty;
  }
}

void GSMIOmanager::setConfigValue(char* field, size_t size, const char* key, const char* value, const char* def) {
  if (std::strlen(value) >= size) {
    // The value itself is not logged: it may be the SIM PIN.
    error("Configuration value of \"%s\" is longer than %zu characters: refused, the default applies", key,
          size - 1);
    value = def;
  }
  std::strncpy(field, value, size - 1);
  field[size - 1] = '\0';
}

GSMIOmanager::~GSMIOmanager() {
  // Nothing may call in any more: the client's threads first, then the
  // queue's.
  mOwnedClient.reset();
  delete mSmsQHandler;
  mSmsQHandler = nullptr;

  clearPorts(mTriggerPorts);
  clearPorts(mOutputPorts);
  clearPorts(mTriggerPortLabels);
  clearPorts(mOutputPortLabels);
  if (mConnLst != nullptr) {
    for (KListNode* n = mConnLst->mStart; n != nullptr; n = n->mNext) delete static_cast<naxConnection*>(n->mData);
    delete mConnLst;
  }
  delete mConn;
  delete isamatch_logger;
  pthread_mutex_destroy(&mPortListMutex);
  if (mInstance == this) mInstance = nullptr;
}

void GSMIOmanager::clearPorts(KList* lst) {
  if (lst == nullptr) return;
  for (KListNode* n = lst->mStart; n != nullptr; n = n->mNext) delete static_cast<cObjectPort*>(n->mData);
  delete lst;
}

// ------------------------------------------------------ main loop, board

void GSMIOmanager::run() {
  hasGsm = isAMatch(isamatch_logger);
  if (hasGsm) {
    info("Orvix card");
  } else {
    info("Not Orvix card... disabling GSM");
  }

  debug("Threading\n");
  // The GSM handler thread (mGsm_handler_thread) belongs here, on a board
  // with the modem; it is not started yet.
  debug("After Threading\n");

  {
    auto pass = lockPass();
    registerLabels();
  }

  for (;;) {
    {
      std::lock_guard<std::mutex> wake(mWakeMutex);
      if (mStopRequested) return;
      // A connection that comes up from here on asks for another refresh.
      mRefreshNow = false;
    }
    debug("Polling Triggers");
    {
      auto pass = lockPass();
      refreshLocked();
      passLocked();
    }
    std::unique_lock<std::mutex> wake(mWakeMutex);
    mWakeCv.wait_for(wake, kPollPeriod, [this] { return mRefreshNow || mStopRequested; });
  }
}

void GSMIOmanager::stop() {
  {
    std::lock_guard<std::mutex> wake(mWakeMutex);
    mStopRequested = true;
  }
  mWakeCv.notify_all();
}

void GSMIOmanager::onConnected() {
  // Runs on the client's dispatch thread: only a signal, never the pass
  // lock, so the main loop does the refresh.
  info("Object server connected: refreshing the ports");
  {
    std::lock_guard<std::mutex> wake(mWakeMutex);
    mRefreshNow = true;
  }
  mWakeCv.notify_all();
}

bool GSMIOmanager::isAMatch(cKlog* logger) {
  WoxIdentifier id(logger);
  return id.getHardwareNumber() == 1;
}

void GSMIOmanager::toggle_GSM_power(cKlog* logger) { toggle_GSM_power(logger, woxio::systemDevice()); }

void GSMIOmanager::toggle_GSM_power(cKlog* logger, woxio::Device& device) {
  static cKlog fallback("GSMIOmanager");
  cKlog& log = logger != nullptr ? *logger : fallback;

  int fd = device.open(woxio::kDevicePath, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    log.error("Cannot open %s: %s; no GSM power pulse", woxio::kDevicePath, std::strerror(errno));
    return;
  }
  int n = device.ioctl(fd, woxio::kGetPinCount, nullptr);
  log.debug("Looking for GSM pin \"%s\"", kGsmPowerPin);

  bool found = false;
  uint16_t pin = 0;
  if (n > 0 && n <= kMaxPins) {
    std::vector<wox_io_pin_cfg> table(static_cast<size_t>(n));
    int r = device.ioctl(fd, woxio::kGetPinTable, table.data());
    if (r > 0) {
      for (int i = 0; i < n; ++i) {
        const wox_io_pin_cfg& cfg = table[static_cast<size_t>(i)];
        // The driver's name need not be terminated within its 16 bytes.
        char desc[sizeof cfg.pin_desc + 1];
        std::memcpy(desc, cfg.pin_desc, sizeof cfg.pin_desc);
        desc[sizeof cfg.pin_desc] = '\0';
        log.debug("PIN DESC: %s, ID:%d\n", desc, i);
        if (std::strncmp(cfg.pin_desc, kGsmPowerPin, sizeof cfg.pin_desc) == 0) {
          // No break: with several such pins the last one is used.
          pin = cfg.pin_id;
          found = true;
          log.debug("Found GSM pin %d level is:%d", cfg.pin_id, cfg.def_level);
        }
      }
    }
  }

  if (!found) {
    log.error("No pin \"%s\" in the pin table of %s (%d pins): no GSM power pulse", kGsmPowerPin,
              woxio::kDevicePath, n);
    device.close(fd);
    return;
  }
  log.info("GSM power pulse on pin %d", pin);
  wox_io_pin_status status{pin, 1};
  device.write(fd, &status, sizeof status);
  device.pause(kGsmPowerPulseMicros);
  status.pin_level = 0;
  device.write(fd, &status, sizeof status);
  device.close(fd);
}

// ---------------------------------------------------------- port registry

void GSMIOmanager::registerLabels() {
  mConnLst->reset();
  for (int i = 0; i < mConnLst->size(); ++i) {
    auto* conn = static_cast<naxConnection*>(mConnLst->get());
    if (conn != nullptr) {
      update_lable_list(conn->getTrigger(), true);
      update_lable_list(conn->getAction(), false);
    }
    mConnLst->step();
  }
}

void GSMIOmanager::update_lable_list(naxTrigger* term, bool trigger) {
  if (term == nullptr) return;
  KList* sub = term->getTriggerLst();
  if (sub != nullptr) {
    sub->reset();
    for (int i = 0; i < sub->size(); ++i) {
      auto* t = static_cast<naxTrigger*>(sub->get());
      if (t != nullptr) update_lable_list(t, trigger);
      sub->step();
    }
    return;
  }

  const char* label = term->getLabel();
  if (trigger) {
    uint8_t type = term->getType();
    debug("%d-%s Label: %s; Invert:%s", type, type == naxTrigger::kTypeIO ? "INPUT" : "OUTPUT", label,
          type == naxTrigger::kTypeIO ? (term->getInvert() ? "true" : "false") : "not an input");
  }
  std::unordered_set<std::string>& known = trigger ? mTriggerLabelSet : mOutputLabelSet;
  if (known.count(label) != 0) return;

  cObjectPort* port = trigger ? new cObjectPort() : new cObjectDOutput();
  port->setPortLabel(label);
  bool added;
  {
    PortListGuard lock(mPortListMutex);
    added = (trigger ? mTriggerPortLabels : mOutputPortLabels)->add(port);
  }
  if (!added) {
    delete port;
    return;
  }
  known.insert(label);
  debug(trigger ? "Adding Trigger Port" : "Adding Output Port");
}

void GSMIOmanager::update_lists() {
  auto pass = lockPass();
  refreshLocked();
}

void GSMIOmanager::refreshLocked() {
  PortListGuard lock(mPortListMutex);
  cObjectList query;

  // Inputs.
  clearPorts(mTriggerPorts);
  mTriggerPorts = new KList();
  mTriggerIndex.clear();
  for (KListNode* n = mTriggerPortLabels->mStart; n != nullptr; n = n->mNext)
    query.add(static_cast<cObjectPort*>(n->mData)->copy());
  cObjectList* answer = mObjectClient->get(&query);
  query.deleteObjects();
  if (answer != nullptr) {
    bool taking = true;
    for (cObject* o = answer->first(); o != nullptr; o = answer->next()) {
      auto* p = taking ? dynamic_cast<cObjectPort*>(o) : nullptr;
      if (p == nullptr) {
        if (taking) debug("Answer object of type %d is not a port: the rest of the answer is ignored", o->getType());
        taking = false;
        delete o;
        continue;
      }
      debug("Got TriggerPort: 0x%08X,%d,%d,%s,%s", p->getDeviceSerial(), p->getPortId(), p->getPortType(),
            orNull(p->getPortLabel()), statusText(p->getPortStatus()));
      if (!mTriggerPorts->add(p)) {
        delete p;
        continue;
      }
      if (p->getPortLabel() != nullptr) mTriggerIndex.emplace(p->getPortLabel(), p);  // first one wins
    }
    delete answer;
  }

  // Outputs.
  clearPorts(mOutputPorts);
  mOutputPorts = new KList();
  mOutputIndex.clear();
  for (KListNode* n = mOutputPortLabels->mStart; n != nullptr; n = n->mNext)
    query.add(static_cast<cObjectDOutput*>(n->mData)->copy());
  answer = mObjectClient->get(&query);
  query.deleteObjects();
  if (answer != nullptr) {
    bool taking = true;
    for (cObject* o = answer->first(); o != nullptr; o = answer->next()) {
      auto* p = taking ? dynamic_cast<cObjectDOutput*>(o) : nullptr;
      if (p == nullptr) {
        if (taking) debug("Answer object of type %d is not an output: the rest of the answer is ignored", o->getType());
        taking = false;
        delete o;
        continue;
      }
      debug("Got OutputPort: 0x%08X,%d,%d,%s,%s,%s,%s", p->getDeviceSerial(), p->getPortId(), p->getPortType(),
            orNull(p->getPortLabel()), statusText(p->getPortStatus()), statusText(p->getDefaultState()),
            statusText(p->getOutputState()));
      if (!mOutputPorts->add(p)) {
        delete p;
        continue;
      }
      if (p->getPortLabel() != nullptr) mOutputIndex.emplace(p->getPortLabel(), p);
    }
    delete answer;
  }
}

cObjectPort* GSMIOmanager::getInputs(const char* label, uint8_t /*type*/) {
  if (label == nullptr) return nullptr;
  PortListGuard lock(mPortListMutex);
  auto it = mTriggerIndex.find(label);
  return it != mTriggerIndex.end() ? it->second : nullptr;
}

cObjectDOutput* GSMIOmanager::getOutputs(const char* label, uint8_t /*type*/) {
  if (label == nullptr) return nullptr;
  PortListGuard lock(mPortListMutex);
  auto it = mOutputIndex.find(label);
  if (it == mOutputIndex.end()) return nullptr;
  cObjectDOutput* out = it->second;
  if (mPassDebug)
    debug("Checking Output %p,%p,%p", static_cast<void*>(out), static_cast<const void*>(out->getPortLabel()),
        static_cast<const void*>(label));
  return out;
}

// ----------------------------------------------------------------- events

void GSMIOmanager::handleObjectAction(cObjectList* msg) {
  debug("Received Message from naxd\n");
  if (msg == nullptr) return;
  switch (msg->getMsgType()) {
    case cObjectList::MSG_GET:
    case cObjectList::MSG_REPLY:
      break;
    case cObjectList::MSG_EVT:
      debug("Got MSG_EVT");
      handle_event(msg);
      break;
    default:
      debug("Unknown Message Type %d", msg->getMsgType());
      break;
  }
}

void GSMIOmanager::handle_event(cObjectList* msg) {
  if (msg == nullptr) return;
  for (cObject* o = msg->first(); o != nullptr; o = msg->next()) {
    if (o->getType() == cObject::OBJ_ACCESS) {
      debug("Got MSG_EVT:ACCESS\n");
      continue;
    }
    if (o->getType() != cObject::OBJ_EVENT) continue;
    auto* ev = dynamic_cast<cObjectEvent*>(o);
    if (ev == nullptr || ev->getEventType() != cObjectEvent::EVENT_PORT) continue;

    debug("Got MSG_EVT:EVENT_PORT Serial=0x%08X,port=%d,port_type=%d,almstat=%s", ev->getDeviceSerial(),
          ev->getPortId(), ev->getObjectType(), statusText(ev->getStatus()));
    // The status write and the pass that reads it are one step for every
    // other pass.
    auto pass = lockPass();
    {
      PortListGuard lock(mPortListMutex);
      KListNode* n = mTriggerPorts != nullptr ? mTriggerPorts->mStart : nullptr;
      for (; n != nullptr; n = n->mNext) {
        auto* p = static_cast<cObjectPort*>(n->mData);
        if (p != nullptr && p->getDeviceSerial() == ev->getDeviceSerial() && p->getPortId() == ev->getPortId() &&
            p->getPortType() == ev->getObjectType()) {
          p->setPortStatus(ev->getStatus());
          debug("Updating Trigger: Serial=0x%08X,port=%d,port_type=%d,almstat=%s", p->getDeviceSerial(),
                p->getPortId(), p->getPortType(), statusText(p->getPortStatus()));
          break;
        }
      }
    }
    passLocked();
  }
}

// ------------------------------------------------------------- evaluation

void GSMIOmanager::check_trigger_values() {
  auto pass = lockPass();
  passLocked();
}

void GSMIOmanager::passLocked() {
  KList* rules = mConnLst;
  rules->reset();
  for (int i = 0; i < rules->size(); ++i) {
    auto* conn = static_cast<naxConnection*>(rules->get());
    if (conn != nullptr) {
      handleConnection(conn, mSmsQHandler);
      rules->step();
    }
  }
}

void GSMIOmanager::handleConnection(naxConnection* conn, cGsmQManager* queue) {
  if (conn == nullptr || conn->getTrigger() == nullptr) return;
  eTrigState state = getTriggerState(conn->getTrigger());
  if (state == OFFLINE) return;
  if (conn->getAction() == nullptr) return;
  setActionState(state, conn->getAction(), queue);
}

GSMIOmanager::eTrigState GSMIOmanager::getTriggerState(naxTrigger* term) {
  if (term == nullptr) return OFFLINE;
  if (term->getTriggerLst() == nullptr) return handleTrigger(term);
  switch (term->getOperation()) {
    case naxTrigger::OR:
      return handleORtrigger(term->getTriggerLst());
    case naxTrigger::AND:
      return handleANDtrigger(term->getTriggerLst());
    default:
      return OFFLINE;
  }
}

GSMIOmanager::eTrigState GSMIOmanager::handleTrigger(naxTrigger* leaf) {
  const char* label = leaf->getLabel();
  if (label[0] == '\0') {
    if (mPassDebug) debug("Trigger Label is NULL");
    return OFFLINE;
  }
  cObjectPort* port = getInputs(label, leaf->getType());
  if (port == nullptr) {
    if (mPassDebug) debug("Could not find input %s", label);
    return OFFLINE;
  }
  bool alarm = port->getPortStatus() == cObject::OBJ_STATUS_ALARM_SET;
  if (mPassDebug) debug("Found trigger %s alarm_state %s", label, alarm ? "SET" : "CLEAR");
  if (leaf->getInvert()) alarm = !alarm;
  return alarm ? SET : RESET;
}

GSMIOmanager::eTrigState GSMIOmanager::handleORtrigger(KList* lst) {
  lst->reset();
  if (lst->size() == 0) return OFFLINE;
  eTrigState result = OFFLINE;
  for (int i = 0; i < lst->size(); ++i) {
    auto* t = static_cast<naxTrigger*>(lst->get());
    if (t != nullptr) {
      result = getTriggerState(t);
      if (result == SET) return SET;
    }
    lst->step();
  }
  return result;
}

GSMIOmanager::eTrigState GSMIOmanager::handleANDtrigger(KList* lst) {
  lst->reset();
  if (lst->size() == 0) return OFFLINE;
  eTrigState result = OFFLINE;
  for (int i = 0; i < lst->size(); ++i) {
    auto* t = static_cast<naxTrigger*>(lst->get());
    if (t != nullptr) {
      result = getTriggerState(t);
      if (result == RESET) return RESET;
    }
    lst->step();
  }
  return result;
}

void GSMIOmanager::setActionState(eTrigState state, naxTrigger* action, cGsmQManager* queue) {
  if (action == nullptr) return;
  if (mPassDebug) debug("inside set acion state\n");
  if (mPassDebug) debug("Action Operation is: %d", action->getOperation());
  if (action->getOperation() == naxTrigger::INVERSE) {
    if (state == RESET) {
      if (mPassDebug) debug("This is an inverse reset");
      state = SET;
    } else if (state == SET) {
      if (mPassDebug) debug("This is an inverse SET");
      state = RESET;
    }
  }
  if (state != RESET && state != SET) return;

  if (action->getType() == naxTrigger::kTypeGSM) {
    if (mPassDebug) debug("ADD TO SMS REQUEST\n");
    if (queue == nullptr) {
      error("No SMS request queue: send request for %s dropped", action->getLabel());
      return;
    }
    queue->iInsertEvent(new smsSendRequestEvent());
    return;
  }

  cObjectDOutput* out = getOutputs(action->getLabel(), action->getType());
  if (out == nullptr) return;
  if (mPassDebug) debug("Got Output: %s state: %d\n", orNull(out->getPortLabel()), out->getOutputState());

  // SET moves the output away from its resting state, RESET back to it.
  int target = 0;
  switch (out->getDefaultState()) {
    case cObject::OBJ_IO_STATE_SET:
      target = state == SET ? 2 : 1;
      break;
    case cObject::OBJ_IO_STATE_CLEAR:
      target = state == SET ? 1 : 2;
      break;
    default:
      target = 0;
      break;
  }
  if (out->getOutputState() == target) {
    if (mPassDebug) debug("Port %s Already Good", orNull(out->getPortLabel()));
    return;
  }
  if (target == 1 || target == 2) out->setOutputState(static_cast<cObject::eObjectIOState>(target));
  out->setPortToggled(cObjectPort::PORT_TOGGLED_IODRIVER);
  mObjectClient->set(out);
  info("Setting %s, state: %s", orNull(out->getPortLabel()), target == 1 ? "SET" : "CLEAR");
}

// ------------------------------------------------------------ GSM flags

void GSMIOmanager::EventOccured(ModemEvent& /*event*/) {
  info("Modem event occured\n");
  set_sms(true);
}

void GSMIOmanager::EventOccured(smsSendRequestEvent& /*request*/) {
  info("Sms send request event occured\n");
  set_RequestSmsSend(true);
}

void GSMIOmanager::set_sms(bool v) {
  m_Sms = v;
  if (v) {
    // Through the mutex, so a waiter between its check and its wait still
    // gets the notification.
    { std::lock_guard<std::mutex> l(mWorkMutex); }
    mWorkCv.notify_all();
  }
}

void GSMIOmanager::set_RequestSmsSend(bool v) {
  m_RequestSmsSend = v;
  if (v) {
    { std::lock_guard<std::mutex> l(mWorkMutex); }
    mWorkCv.notify_all();
  }
}

bool GSMIOmanager::waitForWork(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mWorkMutex);
  return mWorkCv.wait_for(l, timeout, [this] { return m_Sms.load() || m_RequestSmsSend.load(); });
}
