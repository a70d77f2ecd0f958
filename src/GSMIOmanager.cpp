#include "GSMIOmanager.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "IOpairs.h"
#include "KList.h"
#include "DaemonStatus.h"
#include "LogReport.h"
#include "SmsPdu.h"
#include "ThreadWatch.h"
#include "WoxIdentifier.h"
#include "cGsmQManager.h"
#include "gsmHandler.h"
#include "gsmLink.h"
#include "gsmMessageInfo.h"
#include "naxConnection.h"
#include "naxTrigger.h"
#include "properties.h"
#include "smsSendRequestEvent.h"
#include "woxio.h"

GSMIOmanager* GSMIOmanager::mInstance = nullptr;

namespace {

// The record's fields and the shared key table must agree.
static_assert(sizeof(_property_values::host) == kPropertyKeys[kPropHost].width + 1, "host");
static_assert(sizeof(_property_values::ioPairFile) == kPropertyKeys[kPropIoPairFile].width + 1, "ioPairFile");
static_assert(sizeof(_property_values::serialPortName) == kPropertyKeys[kPropSerialPortName].width + 1,
              "serialPortName");
static_assert(sizeof(_property_values::gsmconfigFile) == kPropertyKeys[kPropGsmConfigFile].width + 1,
              "gsmconfigFile");
static_assert(sizeof(_property_values::simPin) == kPropertyKeys[kPropSimPin].width + 1, "simPin");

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

void deleteConnections(KList* lst) {
  if (lst == nullptr) return;
  for (KListNode* n = lst->mStart; n != nullptr; n = n->mNext) delete static_cast<naxConnection*>(n->mData);
  delete lst;
}

bool endsWith(const char* text, size_t len, const char* word) {
  size_t n = std::strlen(word);
  return len >= n && std::memcmp(text + len - n, word, n) == 0;
}

}  // namespace

// ---------------------------------------------------------------- start-up

void GSMIOmanager::start() { start(kDefaultConfigFile); }

void GSMIOmanager::start(const char* configPath) {
  if (mInstance != nullptr) return;
  create(configPath)->run();
}

GSMIOmanager* GSMIOmanager::create(const char* configPath) {
  if (mInstance == nullptr) mInstance = new GSMIOmanager(configPath);
  return mInstance;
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
  // The path given is the one read, or none: another file's keys in its
  // place would be the wrong site's.
  const bool pathFits = std::strlen(configPath) < sizeof mConfig_struct.configFile;
  if (pathFits) std::strcpy(mConfig_struct.configFile, configPath);

  {
    cProperties props;
    // What the reader skips (a line too long ends the file) is logged once
    // the log is set up from that same file.
    cLogReport notes(this, true);
    props.setReport(&notes);
    const bool loaded = pathFits && props.load(mConfig_struct.configFile);
    if (initLog) cKlog::init(mConfig_struct.configFile);
    notes.flush();
    if (!pathFits) {
      error("Configuration path of %zu characters is longer than the system allows: every key takes its default",
            std::strlen(configPath));
    } else if (!loaded) {
      error("Configuration file %s cannot be read (%s): every key takes its default", mConfig_struct.configFile,
            props.loadError().c_str());
    }
    auto fill = [&](char* field, size_t size, ePropertyKey id) {
      const PropertyKey& k = kPropertyKeys[id];
      setConfigValue(field, size, k.key, props.getString(k.key, k.def), k.def);
    };
    fill(mConfig_struct.host, sizeof mConfig_struct.host, kPropHost);
    fill(mConfig_struct.ioPairFile, sizeof mConfig_struct.ioPairFile, kPropIoPairFile);
    fill(mConfig_struct.serialPortName, sizeof mConfig_struct.serialPortName, kPropSerialPortName);
    fill(mConfig_struct.gsmconfigFile, sizeof mConfig_struct.gsmconfigFile, kPropGsmConfigFile);
    fill(mConfig_struct.simPin, sizeof mConfig_struct.simPin, kPropSimPin);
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
  mObjectClient->setOverflowHandler([this] { onMessagesDropped(); });
  {
    // The client's threads on the daemon's watch, beside its own.
    cThreadWatch& watch = cThreadWatch::instance();
    const int ids[2] = {watch.add("object-server reader"), watch.add("object-server dispatch")};
    mObjectClient->setThreadHooks({[ids](int t, std::chrono::milliseconds bound) {
                                     cThreadWatch::instance().busy(ids[t == 0 ? 0 : 1], bound);
                                   },
                                   [ids](int t) { cThreadWatch::instance().idle(ids[t == 0 ? 0 : 1]); }});
  }
  mObjectClient->start(mConfig_struct.host, kObjectServerPort);

  mConn = new cIOpairs(mConfig_struct.ioPairFile);
  mRuleNotes = std::make_unique<cLogReport>(mConn);
  mConn->setReport(mRuleNotes.get());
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
  cDaemonStatus::instance().setRules(mConnLst->size());
}

void GSMIOmanager::requestReload() {
  {
    std::lock_guard<std::mutex> wake(mWakeMutex);
    mReloadRequested = true;
    mRefreshNow = true;
  }
  mWakeCv.notify_all();
  mGsmReload = true;
  { std::lock_guard<std::mutex> l(mWorkMutex); }
  mWorkCv.notify_all();
}

void GSMIOmanager::reloadRules() {
  info("Reload: reading the rule file %s anew", mConfig_struct.ioPairFile);
  reportRestartKeys();
  KList* rules = mConn->getConnectionLst();
  // A file that does not read gives no rule; so, far likelier, does a broken
  // one than a site that gave up all its rules at once.
  if (rules == nullptr || (rules->size() == 0 && mConnLst->size() > 0)) {
    error("Reload: the rule file %s gives no rule: the %d rules in force are kept", mConfig_struct.ioPairFile,
          mConnLst->size());
    deleteConnections(rules);
    return;
  }
  KList* old;
  {
    auto pass = lockPass();
    old = mConnLst;
    mConnLst = rules;
    registerLabels();
  }
  deleteConnections(old);
  info("Reload: %d rules in force", rules->size());
  cDaemonStatus::instance().setRules(rules->size());
}

void GSMIOmanager::reportRestartKeys() {
  cProperties props;
  if (!props.load(mConfig_struct.configFile)) return;
  struct Key {
    ePropertyKey id;
    const char* value;
  } keys[] = {{kPropHost, mConfig_struct.host},
              {kPropSerialPortName, mConfig_struct.serialPortName},
              {kPropSimPin, mConfig_struct.simPin},
              {kPropIoPairFile, mConfig_struct.ioPairFile},
              {kPropGsmConfigFile, mConfig_struct.gsmconfigFile}};
  for (const Key& k : keys) {
    const PropertyKey& p = kPropertyKeys[k.id];
    // Values are compared, never logged: one of them is the SIM PIN.
    if (std::strcmp(props.getString(p.key, p.def), k.value) != 0)
      warn("Reload: configuration key %s changed; it takes effect when pelvad restarts", p.key);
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
  // Nothing may call in any more: the GSM handler first (it drives
  // actions), then the client's threads, then the queue's.
  stopGsm();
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
    mNoGsmSide = true;
  }

  debug("Threading\n");
  // Only the edition with the modem has one on the serial port; on any
  // other the port may belong to something else and stays closed.
  if (hasGsm) startGsmHandler();
  debug("After Threading\n");

  {
    auto pass = lockPass();
    registerLabels();
  }

  cThreadWatch& watch = cThreadWatch::instance();
  const int me = watch.add("main loop");
  bool ready = false;
  for (;;) {
    // A refresh waits for its answer a few seconds at most, and a pass
    // takes milliseconds.
    watch.busy(me, std::chrono::minutes(2));
    bool reload = false;
    {
      std::lock_guard<std::mutex> wake(mWakeMutex);
      if (mStopRequested) {
        watch.remove(me);
        return;
      }
      // A connection that comes up from here on asks for another refresh.
      mRefreshNow = false;
      mRefreshedConnection = mObjectClient->connectionCount();
      reload = mReloadRequested;
      mReloadRequested = false;
    }
    if (reload) {
      reloadRules();
      if (mReloadedHandler) mReloadedHandler();
    }
    debug("Polling Triggers");
    cObjectClient::eGetOutcome outcome = refresh(true);
    // A server that is connected but did not answer (busy, or hanging for
    // a while) would leave the registry empty for a whole period, and every
    // event unheard: such a refresh is tried again soon.
    const bool retry = outcome != cObjectClient::GET_ANSWERED && mObjectClient->isConnected();
    if (retry) {
      const long long s = static_cast<long long>(kRefreshRetry.count());
      if (outcome == cObjectClient::GET_NOT_SENT)
        warn("The refresh query could not be sent to the object server: trying again in %lld s", s);
      else
        warn("The object server did not answer the refresh: trying again in %lld s", s);
    }
    if (!ready && outcome == cObjectClient::GET_ANSWERED) {
      ready = true;
      if (mReadyHandler) mReadyHandler();
    }
    watch.idle(me);
    std::unique_lock<std::mutex> wake(mWakeMutex);
    mWakeCv.wait_for(wake, retry ? kRefreshRetry : kPollPeriod, [this] { return mRefreshNow || mStopRequested; });
  }
}

void GSMIOmanager::stop() {
  {
    std::lock_guard<std::mutex> wake(mWakeMutex);
    mStopRequested = true;
  }
  mWakeCv.notify_all();
}

void GSMIOmanager::startGsmHandler() {
  if (mGsmThreadStarted) return;
  int rc = pthread_create(&mGsm_handler_thread, nullptr, &create_gsm_handler, this);
  if (rc != 0) {
    error("Could not start the GSM handler thread: %s", std::strerror(rc));
    return;
  }
  mGsmThreadStarted = true;
}

void GSMIOmanager::stopGsm() {
  {
    std::lock_guard<std::mutex> l(mWorkMutex);
    mGsmStop = true;
  }
  mWorkCv.notify_all();
  // Whatever the modem is doing ends now, not after its time-out.
  {
    std::lock_guard<std::mutex> l(mLinkLock);
    if (mActiveLink != nullptr) mActiveLink->abort();
  }
  if (mGsmThreadStarted) {
    pthread_join(mGsm_handler_thread, nullptr);
    mGsmThreadStarted = false;
  }
}

bool GSMIOmanager::waitForGsmStop(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mWorkMutex);
  return mWorkCv.wait_for(l, timeout, [this] { return mGsmStop.load(); });
}

void GSMIOmanager::setGsmLinkFactory(std::function<std::unique_ptr<cGsmLink>()> factory) {
  mGsmLinkFactory = std::move(factory);
}

std::unique_ptr<cGsmLink> GSMIOmanager::makeGsmLink() {
  if (mGsmLinkFactory) return mGsmLinkFactory();
  return std::make_unique<cGsmFacadeLink>();
}

void* create_gsm_handler(void* arg) {
  auto* manager = static_cast<GSMIOmanager*>(arg);
  std::unique_ptr<cGsmLink> link = manager->makeGsmLink();
  manager->setActiveLink(link.get());
  // A stop that came before the link was known still ends it.
  if (manager->gsmStopRequested()) link->abort();
  {
    cGsmHandler handler(manager, link.get());
    handler.run();
  }
  manager->setActiveLink(nullptr);
  // The link (and with it the facade's threads) goes before the handler's
  // caller may destroy the manager it notifies.
  link.reset();
  return nullptr;
}

void GSMIOmanager::onConnected() {
  // Runs on the client's dispatch thread: only a signal, never the pass
  // lock, so the main loop does the refresh.
  bool news;
  {
    std::lock_guard<std::mutex> wake(mWakeMutex);
    // The notice of the connection that the daemon's first refresh used
    // often comes after that refresh; a second one would only repeat it.
    news = mObjectClient->connectionCount() != mRefreshedConnection;
    if (news) mRefreshNow = true;
  }
  if (!news) {
    debug("Object server connected: the ports were fetched on this connection already");
    return;
  }
  info("Object server connected: refreshing the ports");
  mWakeCv.notify_all();
}

void GSMIOmanager::onMessagesDropped() {
  // Reader thread: only a signal.  The refresh that this asks for sends its
  // query after the drop, so its answer holds what the dropped events said.
  bool first;
  {
    std::lock_guard<std::mutex> wake(mWakeMutex);
    first = !mRefreshNow;
    mRefreshNow = true;
  }
  if (first) mWakeCv.notify_all();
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
  if (mLabelsBeyond > 0)
    error("The rules name %zu labels more than the %u of each kind the registry holds: their ports are never fetched "
          "(the first is %s)",
          mLabelsBeyond, static_cast<unsigned>(KList::kMaxNodes), mFirstLabelBeyond.c_str());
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
    // Told once per registration, in registerLabels(), with the count.
    if (mLabelsBeyond++ == 0) mFirstLabelBeyond = label;
    known.insert(label);  // counted once, however often named
    return;
  }
  known.insert(label);
  debug(trigger ? "Adding Trigger Port" : "Adding Output Port");
}

void GSMIOmanager::update_lists() { refresh(false); }

namespace {

// Appends the answer to a query (NULL: none came) to `ports` and `index`
// (first port per label), up to the first object that is not a T: that one
// and all after it are dropped.  The answer is used up.
template <class T, class LogPort>
void takePorts(cKlog& log, cObjectList* answer, KList* ports, std::unordered_map<std::string_view, T*>& index,
               const char* kind, LogPort logPort) {
  if (answer == nullptr) return;
  bool taking = true;
  size_t beyond = 0;
  for (cObject* o = answer->first(); o != nullptr; o = answer->next()) {
    T* p = taking ? dynamic_cast<T*>(o) : nullptr;
    if (p == nullptr) {
      if (taking) log.debug("Answer object of type %d is not %s: the rest of the answer is ignored", o->getType(), kind);
      taking = false;
      delete o;
      continue;
    }
    logPort(p);
    if (ports->size() >= KList::kMaxNodes) {
      ++beyond;
      delete p;
      continue;
    }
    ports->add(p);
    if (p->getPortLabel() != nullptr) index.emplace(p->getPortLabel(), p);  // first one wins
  }
  delete answer;
  if (beyond > 0)
    log.error("The object server's answer holds %zu ports more than the %u the registry keeps: they are ignored",
              beyond, static_cast<unsigned>(KList::kMaxNodes));
}

void copyLabels(KList* labels, cObjectList& query) {
  for (KListNode* n = labels->mStart; n != nullptr; n = n->mNext) query.add(static_cast<cObject*>(n->mData)->copy());
}

}  // namespace

cObjectClient::eGetOutcome GSMIOmanager::refresh(bool andPass) {
  std::lock_guard<std::mutex> one(mRefreshMutex);
  cObjectList inputQuery, outputQuery;
  {
    // From here on, what events and actions change is kept for the new
    // ports: the answer may be older than they are.
    auto pass = lockPass();
    PortListGuard lock(mPortListMutex);
    mRefreshing = true;
    mEventsDuringRefresh.clear();
    mOutputsDuringRefresh.clear();
    mRefreshNotesLost = false;
    copyLabels(mTriggerPortLabels, inputQuery);
    copyLabels(mOutputPortLabels, outputQuery);
  }

  // The exchanges hold no lock: events and passes go on, on the old ports,
  // however long the server takes.  Both queries go out before either
  // answer is waited for.
  std::vector<cObjectClient::eGetOutcome> outcomes;
  std::vector<cObjectList*> answers = mObjectClient->getMany({&inputQuery, &outputQuery}, &outcomes);
  inputQuery.deleteObjects();
  outputQuery.deleteObjects();
  const cObjectClient::eGetOutcome inputOutcome = outcomes[0];
  const cObjectClient::eGetOutcome outputOutcome = outcomes[1];
  const bool debugPorts = isEnabled(cKlog::DEBUG);
  auto* inputs = new KList();
  std::unordered_map<std::string_view, cObjectPort*> inputIndex;
  takePorts<cObjectPort>(*this, answers[0], inputs, inputIndex, "a port", [&](cObjectPort* p) {
    if (debugPorts)
      debug("Got TriggerPort: 0x%08X,%d,%d,%s,%s", p->getDeviceSerial(), p->getPortId(), p->getPortType(),
            orNull(p->getPortLabel()), statusText(p->getPortStatus()));
  });
  auto* outputs = new KList();
  std::unordered_map<std::string_view, cObjectDOutput*> outputIndex;
  takePorts<cObjectDOutput>(*this, answers[1], outputs, outputIndex, "an output", [&](cObjectDOutput* p) {
    if (debugPorts)
      debug("Got OutputPort: 0x%08X,%d,%d,%s,%s,%s,%s", p->getDeviceSerial(), p->getPortId(), p->getPortType(),
            orNull(p->getPortLabel()), statusText(p->getPortStatus()), statusText(p->getDefaultState()),
            statusText(p->getOutputState()));
  });

  KList* oldInputs;
  KList* oldOutputs;
  bool notesLost;
  {
    auto pass = lockPass();
    {
      PortListGuard lock(mPortListMutex);
      oldInputs = mTriggerPorts;
      oldOutputs = mOutputPorts;
      mTriggerPorts = inputs;
      mOutputPorts = outputs;
      mTriggerIndex = std::move(inputIndex);
      mOutputIndex = std::move(outputIndex);
      mTriggerByPort.clear();
      for (KListNode* n = mTriggerPorts->mStart; n != nullptr; n = n->mNext) {
        auto* p = static_cast<cObjectPort*>(n->mData);
        mTriggerByPort.emplace(PortKey{p->getDeviceSerial(), p->getPortId(), p->getPortType()}, p);  // first wins
      }
      // An event or a set that came while the server was asked is at least
      // as new as its answer: it stands.
      for (const auto& e : mEventsDuringRefresh) {
        auto it = mTriggerByPort.find(e.first);
        if (it != mTriggerByPort.end()) it->second->setPortStatus(e.second);
      }
      for (const auto& o : mOutputsDuringRefresh) {
        auto it = mOutputIndex.find(o.first);
        if (it != mOutputIndex.end()) it->second->setOutputState(o.second);
      }
      mRefreshing = false;
      notesLost = mRefreshNotesLost;
      mEventsDuringRefresh.clear();
      mOutputsDuringRefresh.clear();
    }
    if (andPass) passLocked();
    // No pass runs now: nothing can hold a pointer into the old ports.
    clearPorts(oldInputs);
    clearPorts(oldOutputs);
  }
  if (notesLost) onMessagesDropped();  // too much came meanwhile to keep: once more

  // The worse of the two: a query not sent counts above one not answered.
  if (inputOutcome == cObjectClient::GET_ANSWERED) return outputOutcome;
  if (outputOutcome == cObjectClient::GET_NOT_SENT) return outputOutcome;
  return inputOutcome;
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
  std::vector<cObjectEvent*> events;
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
    events.push_back(ev);
  }
  if (events.empty()) return;
  // The status writes and the pass that reads them are one step for every
  // other pass.  The events of one message are one moment of the board: one
  // pass decides on all of them (a message of thousands of events would
  // otherwise cost thousands of passes).
  auto pass = lockPass();
  std::vector<const char*> changed;  // labels of the ports the events found
  {
    PortListGuard lock(mPortListMutex);
    for (cObjectEvent* ev : events) {
      const PortKey key{ev->getDeviceSerial(), ev->getPortId(), ev->getObjectType()};
      auto it = mTriggerByPort.find(key);
      if (it != mTriggerByPort.end()) {
        cObjectPort* p = it->second;
        p->setPortStatus(ev->getStatus());
        if (p->getPortLabel() != nullptr) changed.push_back(p->getPortLabel());
        if (mPassDebug)
          debug("Updating Trigger: Serial=0x%08X,port=%d,port_type=%d,almstat=%s", p->getDeviceSerial(),
                p->getPortId(), p->getPortType(), statusText(p->getPortStatus()));
      }
      if (mRefreshing) {
        // Kept for the ports the refresh brings, whose answer may be older.
        if (mEventsDuringRefresh.size() < kMaxRefreshNotes || mEventsDuringRefresh.count(key) != 0)
          mEventsDuringRefresh[key] = ev->getStatus();
        else
          mRefreshNotesLost = true;
      }
    }
  }
  passOnInputs(changed);
}

// ------------------------------------------------------------- evaluation

void GSMIOmanager::check_trigger_values() {
  auto pass = lockPass();
  passLocked();
}

void GSMIOmanager::passLocked() {
  // On an edition without the modem nobody takes send requests: making
  // them would only fill the queue and the log.
  cGsmQManager* queue = mNoGsmSide ? nullptr : mSmsQHandler;
  KList* rules = mConnLst;
  rules->reset();
  for (int i = 0; i < rules->size(); ++i) {
    auto* conn = static_cast<naxConnection*>(rules->get());
    if (conn != nullptr) {
      handleConnection(conn, queue);
      rules->step();
    }
  }
}

namespace {

// Rules that drive the same action are one group: the last of them in file
// order decides, so a group is evaluated whole.
std::string actionKey(const naxTrigger* action) {
  if (action == nullptr) return std::string();
  return std::to_string(action->getType()) + ':' + action->getLabel();
}

void leafLabels(const naxTrigger* t, std::vector<std::string>& out) {
  if (t == nullptr) return;
  if (t->getTriggerLst() == nullptr) {
    if (t->getLabel()[0] != '\0') out.emplace_back(t->getLabel());
    return;
  }
  for (KListNode* n = t->getTriggerLst()->mStart; n != nullptr; n = n->mNext)
    leafLabels(static_cast<const naxTrigger*>(n->mData), out);
}

}  // namespace

void GSMIOmanager::indexRules() {
  mIndexedRules = mConnLst;
  mRuleVec.clear();
  mRulesByInput.clear();
  mRulesByAction.clear();
  for (KListNode* n = mConnLst->mStart; n != nullptr; n = n->mNext) {
    auto* conn = static_cast<naxConnection*>(n->mData);
    const auto index = static_cast<uint32_t>(mRuleVec.size());
    mRuleVec.push_back(conn);
    mRulesByAction[actionKey(conn->getAction())].push_back(index);
    std::vector<std::string> labels;
    leafLabels(conn->getTrigger(), labels);
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    for (std::string& l : labels) mRulesByInput[std::move(l)].push_back(index);
  }
}

void GSMIOmanager::passOnInputs(const std::vector<const char*>& labels) {
  if (labels.empty()) return;
  if (mIndexedRules != mConnLst) indexRules();
  // The rules that read a changed input, with every rule of their actions'
  // groups: a full pass would change nothing else, since no other rule's
  // inputs or outputs moved.
  std::vector<uint32_t> todo;
  for (const char* label : labels) {
    auto in = mRulesByInput.find(label);
    if (in == mRulesByInput.end()) continue;
    for (uint32_t r : in->second) {
      const std::vector<uint32_t>& group = mRulesByAction[actionKey(mRuleVec[r]->getAction())];
      todo.insert(todo.end(), group.begin(), group.end());
    }
  }
  std::sort(todo.begin(), todo.end());
  todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
  cGsmQManager* queue = mNoGsmSide ? nullptr : mSmsQHandler;
  for (uint32_t r : todo) handleConnection(mRuleVec[r], queue);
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
      if (mPassDebug) debug("No GSM side: no send request for %s", action->getLabel());
      return;
    }
    queue->iInsertEvent(new smsSendRequestEvent());
    return;
  }

  driveOutput(state, action, false);
}

void GSMIOmanager::driveOutput(eTrigState state, naxTrigger* action, bool messageList) {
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
    if (mPassDebug) {
      if (messageList) {
        debug("Output %s Already Good", orNull(out->getPortLabel()));
      } else {
        debug("Port %s Already Good", orNull(out->getPortLabel()));
      }
    }
    return;
  }
  if (target == 1 || target == 2) out->setOutputState(static_cast<cObject::eObjectIOState>(target));
  if (mRefreshing && out->getPortLabel() != nullptr && (target == 1 || target == 2)) {
    // What a refresh under way brings may not know of this set yet.
    if (mOutputsDuringRefresh.size() < kMaxRefreshNotes || mOutputsDuringRefresh.count(out->getPortLabel()) != 0)
      mOutputsDuringRefresh[out->getPortLabel()] = static_cast<cObject::eObjectIOState>(target);
  }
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
  mWorkCv.wait_for(l, timeout, [this] { return m_Sms.load() || m_RequestSmsSend.load() || mGsmStop.load(); });
  return m_Sms.load() || m_RequestSmsSend.load();
}

// ------------------------------------------- alarm messages, SMS commands

void GSMIOmanager::setActionState(eTrigState state, naxTrigger* action, cEnumeratedList<cgsmMessageInfo>* dir,
                                  cSmsOutbox* outbox, bool alarmOnReset) {
  if (action == nullptr) return;
  if (mPassDebug) debug("inside crazy GSM set action state\n");
  if (mPassDebug) debug("Action Operation is: %d", action->getOperation());
  if (action->getOperation() == naxTrigger::INVERSE && (state == RESET || state == SET)) {
    if (mPassDebug) debug("This is an inverse");
    state = state == RESET ? SET : RESET;
  }
  if (state != RESET && state != SET) return;

  if (action->getType() != naxTrigger::kTypeGSM) {
    driveOutput(state, action, true);
    return;
  }
  if (dir == nullptr || outbox == nullptr) return;
  if (state == RESET && !alarmOnReset) return;
  // The walk ends with the cursor at the head; a caller that walks the
  // directory itself saves and restores its cursor around this call.  A
  // number that several entries of the label list gets the alarm once.
  std::unordered_set<std::string> sentTo;
  for (cgsmMessageInfo* e = dir->first(); e != nullptr; e = dir->getNext()) {
    if (std::strcmp(e->get_label(), action->getLabel()) != 0 || e->get_state() == 0) continue;
    // Cut to 135 bytes, never inside a UTF-8 sequence.
    std::string text = std::string(e->get_message()) + " LOW";
    text.resize(smspdu::utf8Prefix(text.data(), text.size(), 135));
    e->set_state(0);
    outbox->print("matching output lables\n");
    outbox->print("sending sms to all numbers\n");
    for (int j = 0; j < e->get_numCount(); ++j) {
      if (!sentTo.insert(e->get_numList(j)).second) continue;
      outbox->print(std::string("number:|") + e->get_numList(j) + "| \t message:|" + text + "|\t j:|" +
                    std::to_string(j) + "|\n");
      outbox->send(e->get_numList(j), text.c_str());
    }
  }
}

void GSMIOmanager::handleConnection(naxConnection* conn, cEnumeratedList<cgsmMessageInfo>* dir, cSmsOutbox* outbox,
                                    bool alarmOnReset) {
  if (conn == nullptr || conn->getTrigger() == nullptr) return;
  eTrigState state = getTriggerState(conn->getTrigger());
  if (state == OFFLINE) return;
  if (conn->getAction() == nullptr) return;
  setActionState(state, conn->getAction(), dir, outbox, alarmOnReset);
}

void GSMIOmanager::check_trigger_values(cEnumeratedList<cgsmMessageInfo>* dir, cSmsSender* alarms) {
  cSmsOutbox outbox;
  {
    auto pass = lockPass();
    KList* rules = mConnLst;
    rules->reset();
    for (int i = 0; i < rules->size(); ++i) {
      auto* conn = static_cast<naxConnection*>(rules->get());
      rules->step();
      // RESET sends nothing here: a board whose inputs are clear sends no
      // alarm, and an entry that sent one stays quiet until ON arms it.
      if (conn != nullptr) handleConnection(conn, dir, &outbox, false);
    }
  }
  outbox.flush(alarms);
}

key GSMIOmanager::get_onoff(const char* text) {
  // The word ends the whole text, however long; the spaces and line breaks
  // that phones add after it are no part of it.
  if (text == nullptr) text = "";
  size_t len = std::strlen(text);
  while (len > 0 && std::strchr(" \t\r\n\v\f", text[len - 1]) != nullptr) --len;
  if (endsWith(text, len, "OFF")) return OFF;
  if (endsWith(text, len, "ON")) return ON;
  if (endsWith(text, len, "QUERY")) return Query;
  return ON;
}

const char* GSMIOmanager::get_state_string(uint8_t state, cKlog* log) {
  if (state == 1) {
    if (log != nullptr) log->debug("state:HIGH\n");
    return "HIGH";
  }
  if (state == 0) return "LOW";
  if (log != nullptr) log->debug("state:UNKNOWN\n");
  return "Default";
}

int GSMIOmanager::handleSms(const char* sender, const char* text, cEnumeratedList<cgsmMessageInfo>* dir,
                            cIOpairs* rules, cSmsSender* alarms, cSmsSender* replies, cKlog* log) {
  if (dir == nullptr) return 0;
  int handled = 0;
  for (cgsmMessageInfo* e = dir->first(); e != nullptr; e = dir->getNext()) {
    if (handleSmsEntry(sender, text, e, dir, rules, alarms, replies, log)) ++handled;
  }
  return handled;
}

bool GSMIOmanager::handleSmsEntry(const char* sender, const char* text, cgsmMessageInfo* entry,
                                  cEnumeratedList<cgsmMessageInfo>* dir, cIOpairs* rules, cSmsSender* alarms,
                                  cSmsSender* replies, cKlog* log) {
  if (entry == nullptr) return false;
  cKlog& l = log != nullptr ? *log : *this;
  if (sender == nullptr) sender = "";
  if (text == nullptr) text = "";

  const char* message = entry->get_message();
  l.debug("Tempmsg:%s\t smsMessage:%s \n", message, text);
  if (std::strncmp(text, message, std::strlen(message)) != 0) return false;
  l.debug("Labels match\n");

  // The modem reports the sender between double quotes; every number is
  // compared (and logged), not only up to the first match.
  bool matched = false;
  for (int i = 0; i < entry->get_numCount(); ++i) {
    char quoted[cgsmMessageInfo::kNumberSize + 2];
    std::snprintf(quoted, sizeof quoted, "\"%s\"", entry->get_numList(i));
    l.debug("tempnum:|%s| \t smsNum:|%s| \n", quoted, sender);
    if (std::strcmp(quoted, sender) == 0) matched = true;
  }
  if (!matched) return false;

  key word = get_onoff(text);
  if (word == Query) {
    query(entry, sender, replies, &l);
  } else {
    switchCommand(word, entry, dir, rules, alarms, &l);
  }
  return true;
}

void GSMIOmanager::switchCommand(key word, cgsmMessageInfo* entry, cEnumeratedList<cgsmMessageInfo>* dir,
                                 cIOpairs* rules, cSmsSender* alarms, cKlog* log) {
  if (entry == nullptr || word == Query) return;
  cKlog& l = log != nullptr ? *log : *this;
  // Read before the pass lock is taken: parsing does not hold up passes.
  KList* conns = rules != nullptr ? rules->getConnectionLst() : nullptr;
  if (conns == nullptr) return;

  cSmsOutbox outbox;
  {
    auto pass = lockPass();
    conns->reset();
    for (int i = 0; i < conns->size(); ++i) {
      auto* conn = static_cast<naxConnection*>(conns->get());
      conns->step();
      if (conn == nullptr || conn->getTrigger() == nullptr) continue;
      KList* subs = conn->getTrigger()->getTriggerLst();
      if (subs == nullptr) continue;
      subs->reset();
      for (int k = 0; k < subs->size(); ++k) {
        auto* sub = static_cast<naxTrigger*>(subs->get());
        subs->step();
        if (sub == nullptr || std::strcmp(sub->getLabel(), entry->get_label()) != 0) continue;
        if (word == OFF) {
          l.debug("Message said turn OFF\n");
          entry->set_state(0);
        } else {
          l.debug("Message said turn ON\n");
          entry->set_state(1);
        }
        if (dir != nullptr) dir->set_point();
        setActionState(word == OFF ? RESET : SET, conn->getAction(), dir, &outbox);
        if (dir != nullptr) dir->restore_point();
      }
    }
  }
  deleteConnections(conns);
  outbox.flush(alarms);
}

bool GSMIOmanager::query(cgsmMessageInfo* entry, const char* sender, cSmsSender* replies, cKlog* log) {
  if (entry == nullptr) return false;
  cKlog& l = log != nullptr ? *log : *this;
  if (sender == nullptr) sender = "";
  // The whole number the modem reported, without its two double quotes.
  std::string number(sender);
  if (number.size() >= 2 && number.front() == '"' && number.back() == '"') number = number.substr(1, number.size() - 2);

  const char* state = get_state_string(entry->get_state(), &l);
  // Cut to 159 bytes, never inside a UTF-8 sequence.
  std::string reply = std::string(entry->get_message()) + " STATE:" + state;
  reply.resize(smspdu::utf8Prefix(reply.data(), reply.size(), 159));
  l.debug("SEND query message:|%s| to number:|%s|\n", reply.c_str(), number.c_str());
  if (replies == nullptr) return false;
  if (replies->sendSMS(number.c_str(), reply.c_str())) return true;
  l.warn("QUERY reply to %s could not be sent (not tried again)", number.c_str());
  return false;
}
