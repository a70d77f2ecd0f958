// The daemon's one manager: configuration, object-server connection, main
// loop, the GSM side's flags and thread, board services.  Its parts, the
// port registry (cPortRegistry) and the evaluator (cEvaluator), guard
// their own state; the manager delegates to them.  Threads that enter it:
// main (construction, run()), the client's dispatch (handleObjectAction),
// the queue's and the facade's delivery (EventOccured), the GSM handler.
// Lock order (declared, checked by Clang): the registry's mRefreshMutex,
// the evaluator's pass lock, the registry's mPortListMutex.  Taken with
// none of those: mWakeMutex (stop() then takes the client's own lock),
// mLinkLock (then the facade's abort lock), and the leaves mWorkMutex, the
// queue's list lock, the log.  xmlReadLock() never under the pass lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "EventNotifier.h"
#include "Evaluator.h"
#include "PortRegistry.h"
#include "cKlog.h"
#include "e_numsHeader.h"
#include "properties.h"

class cGsmLink;
class cGsmQManager;
class cIOpairs;
class cLogReport;
namespace woxio { class Device; }

class GSMIOmanager : public cObjectListener, public cKlog, public EventNotifier {
 public:
  using eTrigState = cActionStage::eTrigState;
  static constexpr eTrigState RESET = cActionStage::RESET, SET = cActionStage::SET,
                              OFFLINE = cActionStage::OFFLINE, INVERSE = cActionStage::INVERSE;
  static constexpr const char* kDefaultConfigFile = "/etc/nax/pelvadriver.conf";
  static constexpr int kObjectServerPort = 60000;
  // The main loop's bound once woken, its period, and its next try after a
  // refresh that the connected server left unanswered.
  static constexpr std::chrono::seconds kMainLoopBound{25}, kPollPeriod{120}, kRefreshRetry{5};

  // ---- Start-up and configuration
  // start() builds the one manager and runs it, create() only builds it.
  // Construction reads the configuration (all defaults for a path that is
  // unreadable or too long), makes the queue, reads the rules, registers
  // their labels, connects: through `client` (the caller's; log untouched).
  static void start();
  static void start(const char* configPath);
  static GSMIOmanager* create(const char* configPath);
  static GSMIOmanager* instance() { return mInstance; }
  GSMIOmanager();
  explicit GSMIOmanager(const char* configPath);
  GSMIOmanager(const char* configPath, cObjectClient* client);
  ~GSMIOmanager() override;  // stops the GSM handler, client and queue first
  GSMIOmanager(const GSMIOmanager&) = delete;  GSMIOmanager& operator=(const GSMIOmanager&) = delete;
  // Called by run() once the daemon serves, and after each reload:
  void setReadyHandler(std::function<void()> handler) { mReadyHandler = std::move(handler); }
  void setReloadedHandler(std::function<void()> handler) { mReloadedHandler = std::move(handler); }
  // Rules and directory read anew at the next wake-up (GSM side first).
  void requestReload() EXCLUDES(mWakeMutex, mWorkMutex);
  void requestGsmReload() EXCLUDES(mWorkMutex);
  void requestRulesReload() EXCLUDES(mWakeMutex);
  // A reload was asked for since the last call (or, bounded, is on its way).
  bool takeGsmReload() { return mGsmReload.exchange(false); }
  bool takeGsmReloadOnItsWay() EXCLUDES(mWorkMutex);
  void setReloadPendingProbe(std::function<bool()> probe) { mReloadPendingProbe = std::move(probe); }  // on its way?
  static std::string testDefault(int id);  // a key's default, a scene's own where it names one
  const _property_values& getConfig() const { return mConfig_struct; }
  bool objectServerConnected() const { return mObjectClient != nullptr && mObjectClient->isConnected(); }

  // ---- Main loop and board services
  // Board check, then until stop(): refresh, pass, wait a period.
  void run() EXCLUDES(mEvaluator.passMutex(), mWakeMutex);
  void stop() EXCLUDES(mWakeMutex);
  static bool isAMatch(cKlog* logger);
  bool getHasGsm() const { return hasGsm.load(); }  // assumed until run()'s board check
  // One 1.5 s pulse on the modem's power pin "GSM_PWR" (none without one).
  static void toggle_GSM_power(cKlog* logger);
  static void toggle_GSM_power(cKlog* logger, woxio::Device& device);
  // ---- Object-server listener and the port registry
  // A server message; an event message's inputs set, their rules evaluated.
  void handleObjectAction(cObjectList* msg) override;
  void handle_event(cObjectList* msg) EXCLUDES(mEvaluator.passMutex());
  // Every rule's labels in place of those before (false: out of memory,
  // tried again before each refresh); a term's beside them.
  bool registerRuleLabels() EXCLUDES(mEvaluator.passMutex());
  void update_lable_list(naxTrigger* term, bool trigger) REQUIRES(mEvaluator.passMutex());
  void update_lists() EXCLUDES(mEvaluator.passMutex());  // a refresh
  // A port with `label` (type unused) or NULL; valid under the pass lock.
  cObjectPort* getInputs(const char* label, uint8_t type) REQUIRES(mEvaluator.passMutex());
  cObjectDOutput* getOutputs(const char* label, uint8_t type) REQUIRES(mEvaluator.passMutex());
  // ---- Evaluation (cEvaluator)
  void check_trigger_values() EXCLUDES(mEvaluator.passMutex());
  void handleConnection(naxConnection* conn, cGsmQManager* queue) REQUIRES(mEvaluator.passMutex());
  eTrigState getTriggerState(naxTrigger* term) REQUIRES(mEvaluator.passMutex());
  eTrigState handleTrigger(naxTrigger* leaf) REQUIRES(mEvaluator.passMutex());
  eTrigState handleORtrigger(KList* lst) REQUIRES(mEvaluator.passMutex());
  eTrigState handleANDtrigger(KList* lst) REQUIRES(mEvaluator.passMutex());
  void setActionState(eTrigState state, naxTrigger* action, cGsmQManager* queue) REQUIRES(mEvaluator.passMutex());
  void setActionState(eTrigState state, naxTrigger* action, cEnumeratedList<cgsmMessageInfo>* dir,
                      cSmsOutbox* outbox, bool alarmOnReset = true) REQUIRES(mEvaluator.passMutex());
  void handleConnection(naxConnection* conn, cEnumeratedList<cgsmMessageInfo>* dir, cSmsOutbox* outbox,
                        bool alarmOnReset = true) REQUIRES(mEvaluator.passMutex());
  void alarmPass(cEnumeratedList<cgsmMessageInfo>* dir, cSmsSender* alarms) EXCLUDES(mEvaluator.passMutex());
  cActionStage& actionStage() { return mEvaluator; }  // the SMS commands'
  // An SMS text's last word (OFF, ON, Query; else ON); a state's text.
  static key get_onoff(const char* text);
  static const char* get_state_string(uint8_t state, cKlog* log);

  // ---- GSM side: flags and handler thread
  void EventOccured(ModemEvent& event) override;  // sets m_Sms; the other m_RequestSmsSend
  void EventOccured(smsSendRequestEvent& request) override;
  void set_sms(bool v) EXCLUDES(mWorkMutex);
  void set_RequestSmsSend(bool v) EXCLUDES(mWorkMutex);
  bool has_sms() const { return m_Sms; }
  bool get_RequestSmsSend() const { return m_RequestSmsSend; }
  bool outputsKnown() const { return mOutputsKnown; }  // a refresh answered whole
  // Waits until m_Sms (outputs known), m_RequestSmsSend or a reload; true: work.
  bool waitForWork(std::chrono::milliseconds timeout) EXCLUDES(mWorkMutex);
  // The handler's link (the facade unless a factory is set before run()).
  void setGsmLinkFactory(std::function<std::unique_ptr<cGsmLink>()> factory);
  std::unique_ptr<cGsmLink> makeGsmLink();
  void setActiveLink(cGsmLink* link) EXCLUDES(mLinkLock);
  void stopGsm() EXCLUDES(mWorkMutex, mLinkLock);  // ends the handler thread, waits
  bool gsmStopRequested() const { return mGsmStop; }
  bool waitForGsmStop(std::chrono::milliseconds timeout) EXCLUDES(mWorkMutex);  // true: asked

  // For tests only.
  class SCOPED_CAPABILITY PassLock {  // the pass lock for a scope
   public:
    explicit PassLock(GSMIOmanager& m) ACQUIRE(m.mEvaluator.passMutex()) : mE(m.mEvaluator) { mE.lockPass(); }
    ~PassLock() RELEASE() { mE.unlockPass(); }
    cEvaluator& mE;
  };
  KList* getConnections() const REQUIRES(mEvaluator.passMutex()) { return mEvaluator.rules(); }
  cGsmQManager* getSmsQueue() const { return mSmsQHandler; }
  bool gsmHandlerStarted() const { return mGsmThreadStarted; }
 private:
  void construct(const char* configPath, cObjectClient* client, bool initLog);
  void readConfiguration(const char* configPath, bool initLog);
  void setConfigValue(char* field, size_t size, const char* key, const char* value, const char* def);
  void applySizeLimit();     // maxXmlFileSize to the readers
  void reportRestartKeys();  // keys a reload changed that need a restart
  void reloadRules() EXCLUDES(mEvaluator.passMutex());
  // A refresh (with a pass on the new ports); tells the loop and GSM side.
  cObjectClient::eGetOutcome refresh(bool andPass) EXCLUDES(mEvaluator.passMutex());
  void onConnected() EXCLUDES(mWakeMutex);
  void onMessagesDropped() EXCLUDES(mWakeMutex);  // the ports fetched anew at once
  void startGsmHandler();
  cGsmQManager* sendQueue() const { return hasGsm ? mSmsQHandler : nullptr; }  // passes'

  // Set by construction (mInstance by create()), constant after:
  static GSMIOmanager* mInstance;
  _property_values mConfig_struct;
  cObjectClient* mObjectClient = nullptr;
  std::unique_ptr<cObjectClient> mOwnedClient;
  cIOpairs* mConn = nullptr;               // the rule reader, and its report to the log
  std::unique_ptr<cLogReport> mRuleNotes;
  cGsmQManager* mSmsQHandler = nullptr;  // made before the connection starts
  cKlog* isamatch_logger = nullptr;
  std::function<void()> mReadyHandler, mReloadedHandler;  // set before run(), as are:
  std::function<std::unique_ptr<cGsmLink>()> mGsmLinkFactory;
  std::function<bool()> mReloadPendingProbe;
  cPortRegistry mRegistry{*this};  // the parts, each guarding its own state
  cEvaluator mEvaluator{*this, mRegistry};

  // No lock.  hasGsm: written once by the board check, before the GSM
  // thread; until then passes make send requests, as nothing is known.
  std::atomic<bool> hasGsm{true};
  std::atomic<bool> m_Sms{true}, m_RequestSmsSend{true};
  std::atomic<bool> mGsmReload{false}, mGsmStop{false};
  std::atomic<bool> mOutputsKnown{false};  // set under mWorkMutex, never cleared
  std::atomic<bool> mLabelsMissing{false};  // registration ran out of memory
  std::atomic<std::thread::id> mMainThread{};  // the main loop's, for progress marks
  int mMainWatchId = -1;                       // written before the first refresh
  pthread_t mGsm_handler_thread{};  // started by run() if there is a modem
  bool mGsmThreadStarted = false;

  // Main loop wake-up (connection up, messages dropped, reload, stop()), and
  // the connection the last refresh used (its late notice is no news).
  Mutex mWakeMutex;
  CondVar mWakeCv;
  bool mRefreshNow GUARDED_BY(mWakeMutex) = false, mStopRequested GUARDED_BY(mWakeMutex) = false;
  bool mReloadRequested GUARDED_BY(mWakeMutex) = false;
  unsigned mRefreshedConnection GUARDED_BY(mWakeMutex) = 0;
  // GSM flags wake-up (and stopGsm()); the GSM handler's link.
  Mutex mWorkMutex;
  CondVar mWorkCv;
  Mutex mLinkLock;  // the link is neither set nor released while stopGsm() aborts it
  cGsmLink* mActiveLink GUARDED_BY(mLinkLock) = nullptr;
};

// The GSM handler thread: a cGsmHandler on `manager`'s link until stopGsm().
void* create_gsm_handler(void* manager);
