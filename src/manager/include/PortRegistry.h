// The port registry: the labels the rules name, the ports the object server
// last gave for them, the indexes that find a port by label or by the key
// its events carry, and the refresh that fetches the ports anew.
//
// A port object of the registry is valid only while the pass lock that was
// held when it was obtained is still held: a refresh frees the ports of the
// one before under that lock.  The look-ups therefore ask for it, as a
// parameter, and so do the steps of a refresh and of an event that must not
// overlap a pass.
//
// Lock order: mRefreshMutex, then the pass lock (cActionStage), then
// mPortListMutex; the registry asks the object server with none of them
// but mRefreshMutex held.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ActionStage.h"
#include "KList.h"
#include "ThreadSafety.h"
#include "cObjectClient.h"

class cKlog;
class naxTrigger;

class cPortRegistry {
 public:
  // Logs through `log`, which must outlive the registry.
  explicit cPortRegistry(cKlog& log) : mLog(log) {}
  // Frees the label objects and the ports.  Nothing may use them any more.
  ~cPortRegistry();
  cPortRegistry(const cPortRegistry&) = delete;
  cPortRegistry& operator=(const cPortRegistry&) = delete;

  // ---- Label registration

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
  // The label lists of `rules` (which the caller keeps from changing),
  // walked without moving their cursors, apart from those in force; false
  // (with `into` released and one error line) when memory ran out.
  bool buildLabels(KList* rules, LabelLists& into);
  // Puts `fresh` in force; it then holds the lists that were, for the
  // caller to release once no pass can hold them.  Tells labels beyond the
  // lists' bound.
  void installLabels(LabelLists& fresh) EXCLUDES(mPortListMutex);
  // Registers the leaf labels of `term` (flag true: trigger side, false:
  // action side) beside those registered, each distinct label once.
  // Throws std::bad_alloc with what it added kept whole.
  void update_lable_list(naxTrigger* term, bool trigger) EXCLUDES(mPortListMutex);

  // ---- Look-ups and events

  // The first input/output port with `label`, or NULL.  The registry's own
  // object: valid while `pass` is held; never to be freed.
  cObjectPort* input(const char* label, Mutex& pass) REQUIRES(pass) EXCLUDES(mPortListMutex);
  cObjectDOutput* output(const char* label, Mutex& pass) REQUIRES(pass) EXCLUDES(mPortListMutex);
  // Sets the alarm status of the input port each event names, and puts
  // the labels of the ports found in `changed`.  Kept for a refresh under
  // way, whose answer may be older.
  void applyEvents(const std::vector<cObjectEvent*>& events, std::vector<const char*>& changed, Mutex& pass)
      REQUIRES(pass) EXCLUDES(mPortListMutex);
  // An action set the output labelled `label` to `state`: kept for a
  // refresh under way, whose answer may not know of it yet.
  void noteOutputSet(const char* label, cObject::eObjectIOState state, Mutex& pass) REQUIRES(pass)
      EXCLUDES(mPortListMutex);

  // ---- Refresh

  // Fetches both port lists through `client` without holding the pass
  // lock, then swaps them in under it and runs `underSwap` there (a pass,
  // which the old ports cannot be freed before), keeping what events and
  // sets changed while the server was asked.  GET_ANSWERED when both
  // queries were answered, else how one failed (the ports stay).
  // `*notesLost`: too much changed meanwhile to keep, a refresh is due
  // again.
  cObjectClient::eGetOutcome refresh(cObjectClient& client, cActionStage& stage, const std::function<void()>& underSwap,
                                     bool* notesLost) EXCLUDES(mRefreshMutex, stage.mPassMutex, mPortListMutex);

  // Frees the port objects of `lst`, then `lst`.
  static void clearPorts(KList* lst);

 private:
  // Adds the leaf labels of `term` to `into`, each distinct one once; the
  // views point into `into`'s own objects.  Throws std::bad_alloc with what
  // it built in `into`, for the caller to release.
  void collectLabels(naxTrigger* term, bool trigger, LabelLists& into, bool debugLines);
  // refresh() under mRefreshMutex; what it builds before the swap is in the
  // caller's variables, for refresh() to free if memory runs out.
  cObjectClient::eGetOutcome refreshWith(cObjectClient& client, cActionStage& stage,
                                         const std::function<void()>& underSwap, bool* notesLost,
                                         cObjectList& inputQuery, cObjectList& outputQuery,
                                         std::vector<cObjectList*>& answers, KList*& inputs, KList*& outputs)
      REQUIRES(mRefreshMutex) EXCLUDES(stage.mPassMutex, mPortListMutex);
  // The end of a refresh that did not get both answers whole: the port
  // lists stay as they are, and the log says which query failed and how.
  void keepPorts(cActionStage& stage, cObjectClient::eGetOutcome inputs, cObjectClient::eGetOutcome outputs,
                 size_t inputLabels, size_t outputLabels) EXCLUDES(stage.mPassMutex, mPortListMutex);
  // The swap of a refresh: the fetched lists and their indexes in, what
  // events and sets changed meanwhile laid over them, the old lists out
  // (to be freed once no pass can hold their ports).  True when some of
  // what changed meanwhile could not be kept.
  bool swapInPorts(KList* inputs, KList* outputs, std::unordered_map<std::string_view, cObjectPort*> inputIndex,
                   std::unordered_map<std::string_view, cObjectDOutput*> outputIndex, KList** oldInputs,
                   KList** oldOutputs, Mutex& pass) REQUIRES(pass) EXCLUDES(mPortListMutex);
  static const char* outcomeText(cObjectClient::eGetOutcome o);
  // How a query that brought no answer ended (never GET_ANSWERED).
  static cObjectClient::eGetOutcome failedOutcome(cObjectClient::eGetOutcome o);
  static cObjectClient::eGetOutcome worse(cObjectClient::eGetOutcome a, cObjectClient::eGetOutcome b);

  using PortKey = cObjectPortKey;
  using PortKeyHash = cObjectPortKeyHash;

  // While a refresh asks the server, at most this many notes of each kind
  // are kept; past the bound another refresh follows.
  static constexpr size_t kMaxRefreshNotes = 65536;

  cKlog& mLog;

  // One refresh at a time (the main loop's, or a test's update_lists()).
  Mutex mRefreshMutex ACQUIRED_BEFORE(cActionStage::mPassMutex);

  // Guarded by mPortListMutex: a POSIX mutex, as the board's other users of
  // these lists expect.  Held by each look-up, by an event's search and
  // status update, by the swaps of a refresh and of a registration; never
  // while the server is asked.
  PosixMutex mPortListMutex ACQUIRED_AFTER(cActionStage::mPassMutex);
  // The label lists, asked for by every refresh.
  KList* mTriggerPortLabels GUARDED_BY(mPortListMutex) = new KList();
  KList* mOutputPortLabels GUARDED_BY(mPortListMutex) = new KList();
  // The labels registered so far, as views into the label lists' objects
  // (or into mLabelsBeyond), and the labels that found their list full, in
  // the order met.
  std::unordered_set<std::string_view> mTriggerLabelSet GUARDED_BY(mPortListMutex);
  std::unordered_set<std::string_view> mOutputLabelSet GUARDED_BY(mPortListMutex);
  std::list<std::string> mLabelsBeyond GUARDED_BY(mPortListMutex);
  // The ports of the last complete answer (NULL before the first).
  KList* mTriggerPorts GUARDED_BY(mPortListMutex) = nullptr;
  KList* mOutputPorts GUARDED_BY(mPortListMutex) = nullptr;
  // Look-up by label, first port of the answer per label, and input ports
  // as their events name them (first port per key), rebuilt at each
  // refresh.  The keys point into the ports' own labels.
  std::unordered_map<std::string_view, cObjectPort*> mTriggerIndex GUARDED_BY(mPortListMutex);
  std::unordered_map<std::string_view, cObjectDOutput*> mOutputIndex GUARDED_BY(mPortListMutex);
  std::unordered_map<PortKey, cObjectPort*, PortKeyHash> mTriggerByPort GUARDED_BY(mPortListMutex);
  // While a refresh asks the server (set and cleared with the pass lock
  // held too): the newest status of each port that an event changed and
  // the newest state of each output that was set, to stand over the
  // answer, and whether some found the bound full.
  bool mRefreshing GUARDED_BY(mPortListMutex) = false;
  bool mRefreshNotesLost GUARDED_BY(mPortListMutex) = false;
  std::unordered_map<PortKey, cObject::eObjectStatus, PortKeyHash> mEventsDuringRefresh GUARDED_BY(mPortListMutex);
  std::unordered_map<std::string, cObject::eObjectIOState> mOutputsDuringRefresh GUARDED_BY(mPortListMutex);
};
