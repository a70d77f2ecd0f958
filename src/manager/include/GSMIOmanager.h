// The daemon's one manager: configuration, the object-server connection, the
// rule set, the port registry, the evaluation passes and the notification
// flags of the GSM side.
//
// Threads that enter the manager:
//   - the main thread: construction, run(), refreshes and passes;
//   - the object-server client's dispatch thread: handleObjectAction() and
//     the pass that a port event starts, and the connected handler;
//   - the SMS request queue's delivery thread: EventOccured(smsSendRequestEvent&);
//   - the GSM side (facade delivery thread, GSM handler thread): the other
//     EventOccured, the flags, passes and action driving.
//
// The GSM handler thread (create_gsm_handler, started by run() on the
// edition with the modem) drives actions under the pass lock like every
// pass, but never waits for the modem while it holds it: alarm texts are
// collected in a cSmsOutbox under the lock and sent once it is released,
// since an SMS takes seconds and an output must follow its input at once.
//
// Lock order (never the other way round, no lock taken twice), declared on
// the locks and checked by Clang's thread-safety analysis, like every
// member a lock guards and every operation that needs one held:
//   0. mRefreshMutex: one refresh at a time; held for a whole refresh,
//      taken before the others.
//   1. the pass lock (mPassMutex, held through a PassLock): held for a whole evaluation
//      pass, for the swap of a refresh's new port lists (never while the
//      server is asked), and by everything that drives actions or keeps
//      port objects of the registry.  A refresh frees the port objects of
//      the previous one, so a port pointer obtained from getInputs() or
//      getOutputs() is valid only while the pass lock that was held when it
//      was obtained is still held.
//   2. the port-list lock (mPortListMutex): guards the four port lists and
//      their indexes; held by a refresh's swap, by each look-up, and by the
//      event handler's search and status update.
//   Leaf locks, taken with neither of the above or after them and never
//   holding another: mWakeMutex (main loop wake-up), mWorkMutex (GSM
//   flags), the queue's list lock, the log.
//   xmlReadLock() (every rule and directory read) is never taken with the
//   pass lock held: a switch command reads its rules before it takes it.
// A refresh asks the object server with none of these locks held: events
// and passes go on, on the old ports, however long the server takes, and
// what they change meanwhile is kept over the (maybe older) answer.  The
// client's reader thread delivers replies without any of these locks, and
// the connected and overflow handlers take only mWakeMutex.
#pragma once

#include <limits.h>
#include <pthread.h>

#include <functional>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "EventNotifier.h"
#include "LogEscape.h"
#include "KList.h"
#include "RuleIndex.h"
#include "ThreadSafety.h"
#include "cKlog.h"
#include "cObjectClient.h"
#include "e_numsHeader.h"
#include "enum_list.h"


class cGsmLink;
class cGsmQManager;
class cIOpairs;
class cLogReport;
class cSmsOutbox;
class cSmsSender;
class cgsmMessageInfo;
class naxConnection;
class naxTrigger;
namespace woxio {
class Device;
}

// The configuration record.  Each field is NUL-terminated; a configured
// value that does not fit is refused and the default applies.  The
// configuration path holds any path the system can open.
struct _property_values {
  char configFile[PATH_MAX];
  char host[32];
  char ioPairFile[32];
  char serialPortName[32];
  char gsmconfigFile[32];
  char simPin[8];
  char stateDirectory[32];  // what must outlive a restart
  char maxXmlFileSize[16];  // largest rule file and directory read
};

class GSMIOmanager : public cObjectListener, public cKlog, public EventNotifier {
 public:
  enum eTrigState { RESET = 0, SET = 1, OFFLINE = 2, INVERSE = 3 };

  static constexpr const char* kDefaultConfigFile = "/etc/nax/pelvadriver.conf";
  static constexpr int kObjectServerPort = 60000;
  // The main loop comes back within this of waking: a reload, a refresh
  // (the client's reply deadline, with progress per part), a pass.
  static constexpr std::chrono::seconds kMainLoopBound{25};
  static constexpr std::chrono::seconds kPollPeriod{120};
  // The next try after a refresh that the connected server did not answer.
  static constexpr std::chrono::seconds kRefreshRetry{5};

  // Creates the one manager with the default configuration file and runs it;
  // does not return once it has created it.  A second call returns at once.
  static void start();
  // The same with the configuration file `configPath` (the command line's).
  static void start(const char* configPath);
  static GSMIOmanager* instance() { return mInstance; }
  // Builds the one manager without running it (the process entry runs it
  // after it has set up the service side).
  static GSMIOmanager* create(const char* configPath);

  // Called once, on the main thread, when the configuration and the rules
  // are read and the threads run, before the first refresh: the daemon
  // serves, whether or not its peers are there yet.  Set before run().
  void setReadyHandler(std::function<void()> handler) { mReadyHandler = std::move(handler); }
  // Called on the main thread after each reload of the rules.  Set before
  // run().
  void setReloadedHandler(std::function<void()> handler) { mReloadedHandler = std::move(handler); }
  // Reads the rule file and the message directory anew, at the main
  // loop's and the GSM handler's next wake-up; what does not read keeps
  // what is in force.  Any thread.
  void requestReload() EXCLUDES(mWakeMutex, mWorkMutex);
  // The two halves of requestReload(), for a caller that must tell the GSM
  // handler before anything else it does.
  void requestGsmReload() EXCLUDES(mWorkMutex);
  void requestRulesReload() EXCLUDES(mWakeMutex);
  // For the GSM handler: a reload was asked for since the last call.
  bool takeGsmReload() { return mGsmReload.exchange(false); }
  // True while a reload was asked for (a signal delivered) that has not
  // reached requestGsmReload() yet.  Set before the GSM handler starts.
  void setReloadPendingProbe(std::function<bool()> probe) { mReloadPendingProbe = std::move(probe); }
  // takeGsmReload(), after waiting (within a bound) for a reload the probe
  // says is on its way: what the handler judges next was read after it.
  bool takeGsmReloadOnItsWay() EXCLUDES(mWorkMutex);
  bool objectServerConnected() const { return mObjectClient != nullptr && mObjectClient->isConnected(); }
  // The GSM handler's link while it runs (null otherwise), so that a stop
  // can end what the modem is doing at once.
  void setActiveLink(cGsmLink* link) EXCLUDES(mLinkLock) {
    MutexLock l(mLinkLock);
    mActiveLink = link;
  }

  // Reads the default configuration file, re-initialises the log from it,
  // makes the SMS request queue, reads the rule file, registers its labels
  // and starts the connection to the object server.
  GSMIOmanager();
  // The same with the configuration file `configPath`, whatever its length.
  // A path longer than the system allows cannot be read: every key then
  // takes its default (the daemon's main refuses such a path before).
  explicit GSMIOmanager(const char* configPath);
  // For tests and embedding: uses `client` (stays the caller's and must
  // outlive the manager; addListener, setConnectedHandler and start are
  // called on it as on the manager's own) and leaves the log set-up alone.
  GSMIOmanager(const char* configPath, cObjectClient* client);

  // cObjectListener: one object-server message, on the client's dispatch
  // thread.  The list stays the client's.
  void handleObjectAction(cObjectList* msg) override;

  // Stops the client and the queue, then releases what the manager holds.
  // The daemon never destroys its manager; tests do.
  ~GSMIOmanager() override;

  // EventNotifier: a modem event sets m_Sms; a queued send request sets
  // m_RequestSmsSend.  Both wake waitForWork().
  void EventOccured(ModemEvent& event) override;
  void EventOccured(smsSendRequestEvent& request) override;

  GSMIOmanager(const GSMIOmanager&) = delete;
  GSMIOmanager& operator=(const GSMIOmanager&) = delete;

  // ---- Main loop and board services

  // Board check, then for ever: refresh and one pass (after the label
  // registration again while the last one found no memory),
  // then a wait of kPollPeriod (kRefreshRetry after a refresh that the
  // connected server left unanswered) that ends early when the
  // object-server connection comes up again.  Returns only after stop().
  void run() EXCLUDES(mPassMutex, mWakeMutex);
  // Makes run() return at its next wake-up (tests and embedding).
  void stop() EXCLUDES(mWakeMutex);

  // True when the board is the edition that carries the GSM modem.
  static bool isAMatch(cKlog* logger);
  bool getHasGsm() const { return hasGsm.load(); }

  // One power pulse on the modem's power pin "GSM_PWR" of /dev/woxio0:
  // level 1, 1.5 s, level 0.  No pin of that name, an unreadable pin table
  // or a missing device: no pulse at all, and a log line says so.  Uses no
  // state of the manager.
  static void toggle_GSM_power(cKlog* logger);
  static void toggle_GSM_power(cKlog* logger, woxio::Device& device);

  // ---- Port registry

  // Registers the labels of every rule with the registry in place of those
  // registered before, as construction does before it starts the
  // connection (and a reload after it).  The new label lists are built apart and swapped in whole: memory
  // that runs out on the way leaves the labels in force, says so in one
  // line and returns false; run() then tries again before each refresh.
  // Takes the pass lock.
  bool registerRuleLabels() EXCLUDES(mPassMutex);
  // Registers the leaf labels of `term` (flag true: trigger side, false:
  // action side) beside those registered, each distinct label once.
  // Caller holds the pass lock.
  void update_lable_list(naxTrigger* term, bool trigger) REQUIRES(mPassMutex);
  // Replaces both port lists with the object server's current answer.
  // Takes the pass lock for the swap only; not to be called with it held.
  void update_lists() EXCLUDES(mRefreshMutex, mPassMutex);
  // The first input/output port with `label` (the type is not used), or
  // NULL.  The registry's own object: valid while the caller's pass lock is
  // held; never to be freed.
  cObjectPort* getInputs(const char* label, uint8_t type) REQUIRES(mPassMutex) EXCLUDES(mPortListMutex);
  cObjectDOutput* getOutputs(const char* label, uint8_t type) REQUIRES(mPassMutex) EXCLUDES(mPortListMutex);

  // ---- Events

  // Applies an event message: each port event sets the alarm status of the
  // matching input port; then the rules that those inputs can change are
  // evaluated once for the message, in file order (each rule reading one
  // of them, with every rule driving the same action).  An event of a port
  // the registry does not hold changes nothing and evaluates nothing.
  // Takes the pass lock.
  void handle_event(cObjectList* msg) EXCLUDES(mPassMutex);

  // ---- Evaluation

  // One pass over every rule.  Takes the pass lock.
  void check_trigger_values() EXCLUDES(mPassMutex);
  // Evaluates one rule and drives its action.  Caller holds the pass lock.
  void handleConnection(naxConnection* conn, cGsmQManager* queue) REQUIRES(mPassMutex);
  // Evaluates a term: a leaf, OR or AND; OFFLINE otherwise.  Caller holds
  // the pass lock.
  eTrigState getTriggerState(naxTrigger* term) REQUIRES(mPassMutex);
  eTrigState handleTrigger(naxTrigger* leaf) REQUIRES(mPassMutex);
  eTrigState handleORtrigger(KList* lst) REQUIRES(mPassMutex);
  eTrigState handleANDtrigger(KList* lst) REQUIRES(mPassMutex);
  // Drives `action` to `state`: a GSM action queues one send request on
  // `queue` (none when `queue` is NULL); an output is moved away from its
  // resting state for SET and back to it for RESET, and sent when it
  // changes.  Caller holds the pass lock.
  void setActionState(eTrigState state, naxTrigger* action, cGsmQManager* queue) REQUIRES(mPassMutex);

  // ---- GSM side: alarm messages (GSM handler thread)
  //
  // Each operation stands on its own, with the directory list and the
  // senders handed in, so tests and fuzzers need no modem.  The SMS
  // commands that use them are cSmsCommands (SmsCommands.h).

  // The message-list variant of the action stage; caller holds the pass
  // lock.  An output is driven as by the queue variant.  A GSM action
  // queues, in `outbox`, the alarm text "MESSAGE LOW" of every entry of
  // `dir` with the action's label whose switch state is not 0, to each of
  // its numbers, and sets that state to 0; with `alarmOnReset` false a
  // wanted state of RESET (after INVERSE) queues nothing.  NULL `dir` or
  // `outbox`: a GSM action does nothing.
  void setActionState(eTrigState state, naxTrigger* action, cEnumeratedList<cgsmMessageInfo>* dir,
                      cSmsOutbox* outbox, bool alarmOnReset = true) REQUIRES(mPassMutex);
  // Evaluates one rule and drives its action with the variant above.
  // Caller holds the pass lock.
  void handleConnection(naxConnection* conn, cEnumeratedList<cgsmMessageInfo>* dir, cSmsOutbox* outbox,
                        bool alarmOnReset = true) REQUIRES(mPassMutex);
  // The GSM handler's answer to a send request: a pass over every rule
  // through the message-list variant, where only SET sends alarms, so a
  // board at rest sends none and the pass queues no request.  Takes the
  // pass lock; the alarms go to `alarms` after it is released.
  void alarmPass(cEnumeratedList<cgsmMessageInfo>* dir, cSmsSender* alarms) EXCLUDES(mPassMutex);

  // The command word at the end of the whole SMS text, spaces and line
  // breaks after it not counted: OFF, ON, Query, and ON for anything else.
  static key get_onoff(const char* text);
  // "HIGH" for 1, "LOW" for 0, "Default" otherwise; logs through `log`.
  static const char* get_state_string(uint8_t state, cKlog* log);

  // ---- GSM side: the handler thread

  // What the GSM handler thread talks to; the default makes the Gsm facade
  // (tests give a fake).  Set before run().
  void setGsmLinkFactory(std::function<std::unique_ptr<cGsmLink>()> factory);
  std::unique_ptr<cGsmLink> makeGsmLink();
  // Asks the GSM handler thread to end and waits for it (tests and
  // embedding; the daemon never does).  Safe to call more than once.
  void stopGsm() EXCLUDES(mWorkMutex, mLinkLock);
  bool gsmStopRequested() const { return mGsmStop; }
  // Waits up to `timeout` for stopGsm(); true when it was asked.
  bool waitForGsmStop(std::chrono::milliseconds timeout) EXCLUDES(mWorkMutex);
  bool gsmHandlerStarted() const { return mGsmThreadStarted; }

  // Holds the pass lock (see the lock order above) for a scope.  Whoever
  // drives actions or holds registry ports outside check_trigger_values()
  // holds one:  GSMIOmanager::PassLock pass(manager);
  class SCOPED_CAPABILITY PassLock {
   public:
    explicit PassLock(GSMIOmanager& m) ACQUIRE(m.mPassMutex) : mM(m) {
      mM.mPassMutex.lock();
      mM.mPassDebug = mM.isEnabled(cKlog::DEBUG);
    }
    ~PassLock() RELEASE() { mM.mPassMutex.unlock(); }
    PassLock(const PassLock&) = delete;
    PassLock& operator=(const PassLock&) = delete;

   private:
    GSMIOmanager& mM;
  };

  // ---- GSM side: notification flags

  void set_sms(bool v) EXCLUDES(mWorkMutex);
  void set_RequestSmsSend(bool v) EXCLUDES(mWorkMutex);
  bool has_sms() const { return m_Sms; }
  bool get_RequestSmsSend() const { return m_RequestSmsSend; }
  // True once a refresh was answered whole: before it an SMS command would
  // find no output to switch, and is left in the modem until then.
  bool outputsKnown() const { return mOutputsKnown; }
  // Waits until a stored message can be judged (m_Sms with the outputs
  // known), m_RequestSmsSend is set, a reload is asked for (or stopGsm() is
  // called), at most `timeout`.  True when there is work on return.  For
  // the GSM handler thread.
  bool waitForWork(std::chrono::milliseconds timeout) EXCLUDES(mWorkMutex);

  // ---- Read-only views

  // The default of configuration key `id` (ePropertyKey): the built-in one,
  // or for the files, the host and the state folder the one its tests name
  // in PELVAD_TEST_DEFAULT_DIR / PELVAD_TEST_DEFAULT_HOST.  The checker
  // takes it too.
  static std::string testDefault(int id);

  const _property_values& getConfig() const { return mConfig_struct; }
  cGsmQManager* getSmsQueue() const { return mSmsQHandler; }
  // The rule set, in file order; walk it only while holding the pass lock.
  KList* getConnections() const REQUIRES(mPassMutex) { return mConnLst; }

 private:
  void construct(const char* configPath, cObjectClient* client, bool initLog);
  // Fills mConfig_struct from the file `configPath` (defaults for what it
  // lacks or refuses), setting the log up from the same file when
  // `initLog`.
  void readConfiguration(const char* configPath, bool initLog);
  void setConfigValue(char* field, size_t size, const char* key, const char* value, const char* def);
  // Hands maxXmlFileSize to the readers (the default, logged, for a value
  // that is no byte count).
  void applySizeLimit();
  // The label lists of a registration while it is built: a label-only
  // port object for each distinct label of each kind, and the labels taken
  // so far ([0] outputs, [1] inputs) as views into those objects' own
  // labels or, for a label that found its list full, into `beyond`.
  struct LabelLists {
    KList* inputs = nullptr;
    KList* outputs = nullptr;
    std::unordered_set<std::string_view> known[2];
    std::list<std::string> beyond;  // in the order met; its strings never move
    // Frees the port objects and the lists.
    void release() noexcept;
  };
  // Adds the leaf labels of `term` to `into`, each distinct one once; the
  // views point into `into`'s own objects.  Throws std::bad_alloc with what
  // it built in `into`, for the caller to release.
  void collectLabels(naxTrigger* term, bool trigger, LabelLists& into, bool debugLines);
  // The label lists of `rules`, walked without moving their cursors; false
  // (with `into` released and one error line) when memory ran out.
  bool buildLabels(KList* rules, LabelLists& into);
  // Puts `fresh` in force; it holds the lists that were, for the caller to
  // release once no lock is held.  Tells labels beyond the lists' bound.
  void installLabels(LabelLists& fresh) REQUIRES(mPassMutex) EXCLUDES(mPortListMutex);
  // run() registers the rules' labels again before a refresh while this is
  // set: memory ran out at the last registration.
  std::atomic<bool> mLabelsMissing{false};
  // Fetches both port lists without holding the pass lock, then swaps them
  // in under it (with a pass when `andPass`), keeping what events and sets
  // changed while the server was asked.  GET_ANSWERED when both queries
  // were answered, else how one failed.  Takes the pass lock; never called
  // with it held.
  cObjectClient::eGetOutcome refresh(bool andPass) EXCLUDES(mRefreshMutex, mPassMutex);
  // refresh() under mRefreshMutex; what it builds before the swap is in the
  // caller's variables, for refresh() to free if memory runs out.
  cObjectClient::eGetOutcome refreshWith(bool andPass, cObjectList& inputQuery, cObjectList& outputQuery,
                                         std::vector<cObjectList*>& answers, KList*& inputs, KList*& outputs)
      REQUIRES(mRefreshMutex) EXCLUDES(mPassMutex);
  // The end of a refresh that did not get both answers whole: the port
  // lists stay as they are, and the log says which query failed and how.
  void keepPorts(cObjectClient::eGetOutcome inputs, cObjectClient::eGetOutcome outputs, size_t inputLabels,
                 size_t outputLabels) EXCLUDES(mPassMutex, mPortListMutex);
  static const char* outcomeText(cObjectClient::eGetOutcome o);
  // How a query that brought no answer ended (never GET_ANSWERED).
  static cObjectClient::eGetOutcome failedOutcome(cObjectClient::eGetOutcome o);
  static cObjectClient::eGetOutcome worse(cObjectClient::eGetOutcome a, cObjectClient::eGetOutcome b);
  // The swap of a refresh: the fetched lists and their indexes in, what
  // events and sets changed meanwhile laid over them, the old lists out
  // (to be freed once no pass can hold their ports).  True when some of
  // what changed meanwhile could not be kept.
  bool swapInPorts(KList* inputs, KList* outputs, std::unordered_map<std::string_view, cObjectPort*> inputIndex,
                   std::unordered_map<std::string_view, cObjectDOutput*> outputIndex, KList** oldInputs,
                   KList** oldOutputs) REQUIRES(mPassMutex) EXCLUDES(mPortListMutex);
  // OR (decisive SET) and AND (decisive RESET): the terms in order until
  // one yields `decisive`, else the last one's state; OFFLINE for none.
  eTrigState combineTerms(KList* lst, eTrigState decisive) REQUIRES(mPassMutex);
  void passLocked() REQUIRES(mPassMutex);
  // The part of a pass that events of the inputs labelled `labels` can
  // change (see passOnInputs in the source).  Caller holds the pass lock.
  void passOnInputs(const std::vector<const char*>& labels) REQUIRES(mPassMutex);
  void onConnected() EXCLUDES(mWakeMutex);
  // The client had to drop server messages: the registry may miss events,
  // so the main loop fetches the ports anew at once.  Reader thread.
  void onMessagesDropped() EXCLUDES(mWakeMutex);
  static void clearPorts(KList* lst);
  // Drives an output action.  The two action stages word the line of an
  // output already at its target differently: "<noun> %s Already Good".
  // Caller holds the pass lock.
  void driveOutput(eTrigState state, naxTrigger* action, const char* noun) REQUIRES(mPassMutex);
  void startGsmHandler();
  // Log words of a port's alarm status or an output's state: SET for the
  // value both enumerations give SET, CLEARED otherwise.
  static const char* statusText(int v) {
    static_assert(int{cObject::OBJ_STATUS_ALARM_SET} == int{cObject::OBJ_IO_STATE_SET}, "one word for both");
    return v == cObject::OBJ_STATUS_ALARM_SET ? "SET" : "CLEARED";
  }
  static const char* orNull(const char* s) { return s != nullptr ? s : "(null)"; }
  // A string of the object server as a log line may show it.
  static std::string shown(const char* s) { return s != nullptr ? logEscape(s) : "(null)"; }

  _property_values mConfig_struct;
  static GSMIOmanager* mInstance;
  cObjectClient* mObjectClient = nullptr;
  // The four port lists and the indexes are guarded by mPortListMutex; the
  // label lists change only during the label registration, which also
  // holds the pass lock.
  KList* mOutputPortLabels GUARDED_BY(mPortListMutex) = new KList();
  KList* mOutputPorts GUARDED_BY(mPortListMutex) = nullptr;
  cIOpairs* mConn = nullptr;
  std::unique_ptr<cLogReport> mRuleNotes;  // mConn's report, to the log
  // The rule set; replaced once, under the pass lock, at construction.
  KList* mConnLst GUARDED_BY(mPassMutex) = new KList();
  // The GSM handler thread, started by run() on the edition with the modem.
  pthread_t mGsm_handler_thread{};
  bool mGsmThreadStarted = false;  // written by run() before the thread starts
  std::atomic<bool> mGsmStop{false};
  std::atomic<bool> mGsmReload{false};
  std::atomic<bool> mOutputsKnown{false};  // set under mWorkMutex, never cleared
  // The main loop's thread and watch entry, for the client's progress marks.
  std::atomic<std::thread::id> mMainThread{};
  int mMainWatchId = -1;  // written before the first refresh
  Mutex mLinkLock;  // the link is neither set nor released while stopGsm() aborts it
  cGsmLink* mActiveLink GUARDED_BY(mLinkLock) = nullptr;
  std::function<void()> mReadyHandler;     // set before run(), called by it
  std::function<void()> mReloadedHandler;  // set before run(), called by it
  // Reads the rule file anew for a reload.
  void reloadRules() EXCLUDES(mPassMutex);
  // Logs the keys of the configuration file that changed but take effect
  // only at a restart.
  void reportRestartKeys();
  std::function<std::unique_ptr<cGsmLink>()> mGsmLinkFactory;
  std::function<bool()> mReloadPendingProbe;
  // Made before the object-server connection starts; constant after that.
  cGsmQManager* mSmsQHandler = nullptr;
  KList* mTriggerPortLabels GUARDED_BY(mPortListMutex) = new KList();
  KList* mTriggerPorts GUARDED_BY(mPortListMutex) = nullptr;
  // Written once by the board check in run(), before any GSM thread starts;
  // read by every pass (atomic: event passes may already run).
  std::atomic<bool> hasGsm{false};
  // Set by the board check when the board has no modem; passes then make no
  // send requests.  Until the check they do, as nothing is known yet.
  std::atomic<bool> mNoGsmSide{false};
  std::atomic<bool> m_Sms{true};
  std::atomic<bool> m_RequestSmsSend{true};
  cKlog* isamatch_logger = nullptr;
  // A POSIX mutex, as the board's other users of these lists expect.
  PosixMutex mPortListMutex;

  // Look-up by label, first port of the answer per label, rebuilt at each
  // refresh.  The keys point into the ports' own labels.  Guarded by
  // mPortListMutex.
  std::unordered_map<std::string_view, cObjectPort*> mTriggerIndex GUARDED_BY(mPortListMutex);
  std::unordered_map<std::string_view, cObjectDOutput*> mOutputIndex GUARDED_BY(mPortListMutex);
  // Input ports as their events name them (first port of the answer per
  // key), so an event finds its port without a walk.  Guarded likewise.
  using PortKey = cObjectPortKey;
  using PortKeyHash = cObjectPortKeyHash;
  std::unordered_map<PortKey, cObjectPort*, PortKeyHash> mTriggerByPort GUARDED_BY(mPortListMutex);

  // mConnLst as an event's pass looks it up; invalidated whenever mConnLst
  // is replaced.  Guarded by the pass lock.
  cRuleIndex mRuleIndex GUARDED_BY(mPassMutex);

  // One refresh at a time (the main loop's, or a test's update_lists()).
  Mutex mRefreshMutex ACQUIRED_BEFORE(mPassMutex);
  // While a refresh asks the server: the newest status of each port that
  // an event changed and the newest state of each output that was set, to
  // stand over the answer.  Bounded; past the bound another refresh
  // follows.  Guarded by the pass lock.
  static constexpr size_t kMaxRefreshNotes = 65536;
  bool mRefreshing GUARDED_BY(mPassMutex) = false;
  bool mRefreshNotesLost GUARDED_BY(mPassMutex) = false;
  std::unordered_map<PortKey, cObject::eObjectStatus, PortKeyHash> mEventsDuringRefresh GUARDED_BY(mPassMutex);
  std::unordered_map<std::string, cObject::eObjectIOState> mOutputsDuringRefresh GUARDED_BY(mPassMutex);
  // The labels registered so far, as views into the label lists' objects
  // (or into mLabelsBeyond), and the labels that found their list full, in
  // the order met.  Changed by label registration only, which holds the
  // pass lock and, for the swap, the port-list lock too.
  std::unordered_set<std::string_view> mTriggerLabelSet GUARDED_BY(mPassMutex);
  std::unordered_set<std::string_view> mOutputLabelSet GUARDED_BY(mPassMutex);
  std::list<std::string> mLabelsBeyond GUARDED_BY(mPassMutex);

  Mutex mPassMutex ACQUIRED_BEFORE(mPortListMutex);
  // Whether debug lines are written, read when the pass lock is taken: a
  // pass over thousands of rules then skips its debug calls outright.
  // Guarded by the pass lock.
  bool mPassDebug GUARDED_BY(mPassMutex) = false;

  // Main loop wake-up: connection up again, messages dropped, or stop().
  Mutex mWakeMutex;
  CondVar mWakeCv;
  bool mRefreshNow GUARDED_BY(mWakeMutex) = false;
  bool mStopRequested GUARDED_BY(mWakeMutex) = false;
  bool mReloadRequested GUARDED_BY(mWakeMutex) = false;
  // The client's connection count when the last refresh began: a connected
  // notice of that same connection, delivered after the refresh used it,
  // asks for nothing.
  unsigned mRefreshedConnection GUARDED_BY(mWakeMutex) = 0;

  // GSM flags wake-up (and stopGsm()).
  Mutex mWorkMutex;
  CondVar mWorkCv;

  std::unique_ptr<cObjectClient> mOwnedClient;
};

// The GSM handler thread function; `manager` is the GSMIOmanager.  Runs a
// cGsmHandler on the manager's link until stopGsm().
void* create_gsm_handler(void* manager);
