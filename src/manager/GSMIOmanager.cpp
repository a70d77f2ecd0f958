#include "GSMIOmanager.h"

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "DaemonStatus.h"
#include "IOpairs.h"
#include "KList.h"
#include "LogReport.h"
#include "ThreadWatch.h"
#include "cGsmQManager.h"
#include "gsmHandler.h"
#include "gsmLink.h"
#include "naxConnection.h"

GSMIOmanager* GSMIOmanager::mInstance = nullptr;

namespace {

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
  isamatch_logger = new cKlog("WoxIdentifier");

  readConfiguration(configPath, initLog);

  // Passes can run as soon as the connection is started, on the client's
  // thread, and every pass may queue send requests: the queue comes first.
  mSmsQHandler = new cGsmQManager();
  mSmsQHandler->subscribe(this);

  if (client == nullptr) {
    mOwnedClient = std::make_unique<cObjectClient>();
    client = mOwnedClient.get();
  }
  mObjectClient = client;
  mEvaluator.attach(mObjectClient);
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
  {
    // "HOST:PORT" in the key names the port itself, as the client reads it.
    std::string address = mConfig_struct.host;
    if (address.find(':') == std::string::npos) address += ":" + std::to_string(kObjectServerPort);
    cDaemonStatus::instance().setObjectServer(address);
  }
  // Each part of a long answer is progress of the main loop's refresh.
  mObjectClient->setAnswerProgressHandler([this] {
    if (std::this_thread::get_id() == mMainThread.load()) cThreadWatch::instance().busy(mMainWatchId, kMainLoopBound);
  });
  // Scenes show a server that dribbles its answer without waiting the whole
  // deadline.
  if (const char* ms = std::getenv("PELVAD_TEST_REPLY_DEADLINE_MS")) mObjectClient->setReplyTimeoutMs(std::atoi(ms));

  mConn = new cIOpairs(mConfig_struct.ioPairFile);
  mRuleNotes = std::make_unique<cLogReport>(mConn);
  mConn->setReport(mRuleNotes.get());
  KList* rules = mConn->getConnectionLst();
  KList* empty = nullptr;
  int inForce;
  {
    cActionStage::PassLock pass(mEvaluator);
    if (rules != nullptr) empty = mEvaluator.replaceRules(rules);
    inForce = mEvaluator.rules()->size();
  }
  delete empty;
  cDaemonStatus::instance().setRules(inForce);

  // The connection comes up once the daemon knows what it will ask: until
  // the rules are read and their labels registered it has nothing to ask
  // the server for, and no event could find a rule.  A large rule file then
  // lies before the connection, not between it and the first pass.  A
  // registration that finds no memory is tried again before each refresh.
  registerRuleLabels();
  mObjectClient->start(mConfig_struct.host, kObjectServerPort);
}

GSMIOmanager::~GSMIOmanager() {
  // Nothing may call in any more: the GSM handler first (it drives
  // actions), then the client's threads, then the queue's.
  stopGsm();
  mOwnedClient.reset();
  delete mSmsQHandler;
  mSmsQHandler = nullptr;
  // The rules and the registry's ports go with the parts, after this.
  delete mConn;
  delete isamatch_logger;
  if (mInstance == this) mInstance = nullptr;
}

// -------------------------------------------------------------- main loop

void GSMIOmanager::run() {
  hasGsm = isAMatch(isamatch_logger);
  if (hasGsm) {
    info("Orvix card");
  } else {
    // Passes make no send requests from now on.
    info("Not Orvix card... disabling GSM");
  }

  debug("Threading\n");
  // Only the edition with the modem has one on the serial port; on any
  // other the port may belong to something else and stays closed.
  if (hasGsm) startGsmHandler();
  debug("After Threading\n");

  cThreadWatch& watch = cThreadWatch::instance();
  const int me = watch.add("main loop");
  mMainWatchId = me;
  mMainThread = std::this_thread::get_id();
  // Configuration and rules are read and the threads run: the daemon is
  // ready.  The object server and the modem are peers that may come late;
  // the status line says what it waits for.
  if (mReadyHandler) mReadyHandler();
  for (;;) {
    // A refresh waits for its answer within the client's deadline, a
    // reload reads two files, and a pass takes milliseconds.
    watch.busy(me, kMainLoopBound);
    bool reload = false;
    {
      MutexLock wake(mWakeMutex);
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
      // The refresh below has a bound of its own.
      watch.busy(me, kMainLoopBound);
    }
    // A registration that found no memory asked for nothing new: the ports
    // of its rules are asked for once it succeeds.
    if (mLabelsMissing && registerRuleLabels()) info("Label registration: the labels of every rule are registered");
    debug("Polling Triggers");
    cObjectClient::eGetOutcome outcome = refresh(true);
    // A server that is connected but did not answer (busy, or hanging for
    // a while) would leave the registry empty for a whole period, and every
    // event unheard: such a refresh is tried again soon.
    bool stopping;
    {
      MutexLock wake(mWakeMutex);
      stopping = mStopRequested;
    }
    // A stop ends the refresh's wait: that is no fault of the server.
    const bool retry = !stopping && outcome != cObjectClient::GET_ANSWERED && mObjectClient->isConnected();
    if (retry) {
      const long long s = static_cast<long long>(kRefreshRetry.count());
      if (outcome == cObjectClient::GET_NOT_SENT)
        warn("The refresh query could not be sent to the object server: trying again in %lld s", s);
      else if (outcome == cObjectClient::GET_REFUSED)
        warn("The object server's answer to the refresh was refused: trying again in %lld s", s);
      else
        warn("The object server did not answer the refresh: trying again in %lld s", s);
    }
    watch.idle(me);
    MutexLock wake(mWakeMutex);
    mWakeCv.wait_for(mWakeMutex, retry ? kRefreshRetry : kPollPeriod,
                     [this]() REQUIRES(mWakeMutex) { return mRefreshNow || mStopRequested; });
  }
}

void GSMIOmanager::stop() {
  // Notified under the lock: run() cannot see the request, return and let
  // its caller destroy the manager (and the client) before this is done.
  MutexLock wake(mWakeMutex);
  mStopRequested = true;
  mWakeCv.notify_all();
  // A refresh that waits for the server, or a connection attempt, ends now
  // rather than at its deadline.  (The client never takes this lock while
  // holding its own.)
  mObjectClient->cancel();
}

void* create_gsm_handler(void* arg) {
  auto* manager = static_cast<GSMIOmanager*>(arg);
  std::unique_ptr<cGsmLink> link = manager->makeGsmLink();
  manager->setActiveLink(link.get());
  // A stop that came before the link was known still ends it.
  if (manager->gsmStopRequested()) link->abort();
  {
    cGsmHandlerTiming timing;
    // Scenes cannot wait ten minutes for a lost part: they shorten it.
    // Read only when set; no setting of the product names it.
    if (const char* ms = std::getenv("PELVAD_TEST_PARTS_WAIT_MS")) {
      const long v = std::strtol(ms, nullptr, 10);
      if (v > 0) timing.partsWait = std::chrono::milliseconds(v);
    }
    cGsmHandler handler(manager, link.get(), {}, timing);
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
    MutexLock wake(mWakeMutex);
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
    MutexLock wake(mWakeMutex);
    first = !mRefreshNow;
    mRefreshNow = true;
  }
  if (first) mWakeCv.notify_all();
}

// ---------------------------------------------------------- port registry

bool GSMIOmanager::registerRuleLabels() {
  cActionStage::PassLock pass(mEvaluator);
  cPortRegistry::LabelLists fresh;
  if (!mRegistry.buildLabels(mEvaluator.rules(), fresh)) {
    mLabelsMissing = true;
    return false;
  }
  mRegistry.installLabels(fresh);
  mLabelsMissing = false;
  fresh.release();  // the lists that were in force; no pass can hold them
  return true;
}

void GSMIOmanager::update_lable_list(naxTrigger* term, bool trigger) { mRegistry.update_lable_list(term, trigger); }

void GSMIOmanager::update_lists() { refresh(false); }

cObjectClient::eGetOutcome GSMIOmanager::refresh(bool andPass) {
  bool notesLost = false;
  const cObjectClient::eGetOutcome outcome = mRegistry.refresh(
      *mObjectClient, mEvaluator,
      [this, andPass]() REQUIRES(mEvaluator.passMutex()) {
        if (andPass) mEvaluator.pass(sendQueue());
      },
      &notesLost);
  if (outcome != cObjectClient::GET_ANSWERED) return outcome;
  if (notesLost) onMessagesDropped();  // too much came meanwhile to keep: once more
  if (!mOutputsKnown) {
    {
      MutexLock l(mWorkMutex);
      mOutputsKnown = true;
    }
    // The GSM side may hold stored commands until now.
    mWorkCv.notify_all();
  }
  return outcome;
}

cObjectPort* GSMIOmanager::getInputs(const char* label, uint8_t /*type*/) { return mEvaluator.input(label); }

cObjectDOutput* GSMIOmanager::getOutputs(const char* label, uint8_t /*type*/) { return mEvaluator.output(label); }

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
          ev->getPortId(), ev->getObjectType(), ev->getStatus() == cObject::OBJ_STATUS_ALARM_SET ? "SET" : "CLEARED");
    events.push_back(ev);
  }
  if (events.empty()) return;
  // The status writes and the pass that reads them are one step for every
  // other pass.  The events of one message are one moment of the board: one
  // pass decides on all of them (a message of thousands of events would
  // otherwise cost thousands of passes).
  cActionStage::PassLock pass(mEvaluator);
  std::vector<const char*> changed;  // labels of the ports the events found
  mRegistry.applyEvents(events, changed, mEvaluator.passMutex());
  mEvaluator.passOnInputs(changed, sendQueue());
}

// ------------------------------------------------------------- evaluation
//
// On an edition without the modem nobody takes send requests: making them
// would only fill the queue and the log, so passes get no queue there.

void GSMIOmanager::check_trigger_values() {
  cActionStage::PassLock pass(mEvaluator);
  mEvaluator.pass(sendQueue());
}

void GSMIOmanager::handleConnection(naxConnection* conn, cGsmQManager* queue) {
  mEvaluator.handleConnection(conn, queue);
}

GSMIOmanager::eTrigState GSMIOmanager::getTriggerState(naxTrigger* term) { return mEvaluator.getTriggerState(term); }

GSMIOmanager::eTrigState GSMIOmanager::handleTrigger(naxTrigger* leaf) { return mEvaluator.handleTrigger(leaf); }

GSMIOmanager::eTrigState GSMIOmanager::handleORtrigger(KList* lst) { return mEvaluator.handleORtrigger(lst); }

GSMIOmanager::eTrigState GSMIOmanager::handleANDtrigger(KList* lst) { return mEvaluator.handleANDtrigger(lst); }

void GSMIOmanager::setActionState(eTrigState state, naxTrigger* action, cGsmQManager* queue) {
  mEvaluator.setActionState(state, action, queue);
}

void GSMIOmanager::setActionState(eTrigState state, naxTrigger* action, cEnumeratedList<cgsmMessageInfo>* dir,
                                  cSmsOutbox* outbox, bool alarmOnReset) {
  mEvaluator.setActionState(state, action, dir, outbox, alarmOnReset);
}

void GSMIOmanager::handleConnection(naxConnection* conn, cEnumeratedList<cgsmMessageInfo>* dir, cSmsOutbox* outbox,
                                    bool alarmOnReset) {
  mEvaluator.handleConnection(conn, dir, outbox, alarmOnReset);
}

void GSMIOmanager::alarmPass(cEnumeratedList<cgsmMessageInfo>* dir, cSmsSender* alarms) {
  mEvaluator.alarmPass(dir, alarms);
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
    { MutexLock l(mWorkMutex); }
    mWorkCv.notify_all();
  }
}

void GSMIOmanager::set_RequestSmsSend(bool v) {
  m_RequestSmsSend = v;
  if (v) {
    { MutexLock l(mWorkMutex); }
    mWorkCv.notify_all();
  }
}

// ------------------------------------------------------ SMS command words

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
