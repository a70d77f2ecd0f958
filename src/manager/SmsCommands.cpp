/*
 * Runs a received SMS as a command on the directory entries it matches. Each entry is tested for
 * its text first and its sender second, and the command word then selects one of two paths. A
 * switch reads the rules, changes state and drives actions under the pass lock, and hands the
 * alarms over once the lock is released. A query takes no pass lock and replies directly. Both
 * number checks depend on the home country set beforehand.
 */
#include "SmsCommands.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "GSMIOmanager.h"
#include "IOpairs.h"
#include "KList.h"
#include "LogEscape.h"
#include "SmsOutbox.h"
#include "cKlog.h"
#include "gsmLink.h"
#include "gsmMessageInfo.h"
#include "naxConnection.h"
#include "naxTrigger.h"

cSmsCommands::cSmsCommands(cActionStage& stage, cIOpairs* rules, cSmsSender* alarms, cSmsSender* replies,
                           cKlog& log)
    : mStage(stage), mRules(rules), mAlarms(alarms), mReplies(replies), mLog(log) {}

namespace {
// The sender without the double quotes the modem puts around it.
std::string unquoted(const char* sender) {
  std::string number(sender != nullptr ? sender : "");
  // The size test keeps front() off an empty string and leaves a lone quote as it is; a quoted
  // "+49" of 5 characters becomes the 3 inside.
  if (number.size() >= 2 && number.front() == '"' && number.back() == '"') number = number.substr(1, number.size() - 2);
  return number;
}
}  // namespace

int cSmsCommands::handle(const char* sender, phone::Reported type, const char* text,
                         cEnumeratedList<cgsmMessageInfo>* dir) {
  if (dir == nullptr) return 0;
  int handled = 0;
  for (cgsmMessageInfo* e = dir->first(); e != nullptr; e = dir->getNext()) {
    if (handleEntry(sender, type, text, e, dir)) ++handled;
  }
  return handled;
}

// The GSM handler asks this before it obeys a message, so it must parse and compare numbers as
// handleEntry does, or a message could pass one test and fail the other.
bool cSmsCommands::senderOf(const cgsmMessageInfo* entry, const char* sender, phone::Reported type) const {
  if (entry == nullptr) return false;
  const phone::Number from = phone::parseReported(unquoted(sender), type, mHome);
  if (from.form == phone::Number::None) return false;
  for (int i = 0; i < entry->get_numCount(); ++i) {
    if (phone::same(from, phone::parseTyped(entry->get_numList(i), mHome), mHome)) return true;
  }
  return false;
}

bool cSmsCommands::handleEntry(const char* sender, phone::Reported type, const char* text, cgsmMessageInfo* entry,
                               cEnumeratedList<cgsmMessageInfo>* dir) {
  if (entry == nullptr) return false;
  if (sender == nullptr) sender = "";
  if (text == nullptr) text = "";

  const char* message = entry->get_message();
  mLog.debug("Tempmsg:%s\t smsMessage:%s \n", message, logEscape(text).c_str());
  // A case-sensitive prefix test: the entry text "PUMP" accepts "PUMP ON" and "PUMPS OFF" alike,
  // and an empty entry text accepts any SMS.
  if (std::strncmp(text, message, std::strlen(message)) != 0) return false;
  mLog.debug("Labels match\n");

  // Every number is compared (and logged), not only up to the first match.
  const phone::Number from = phone::parseReported(unquoted(sender), type, mHome);
  bool matched = false;
  for (int i = 0; i < entry->get_numCount(); ++i) {
    mLog.debug("tempnum:|\"%s\"| \t smsNum:|%s| \n", entry->get_numList(i), logEscape(sender).c_str());
    if (phone::same(from, phone::parseTyped(entry->get_numList(i), mHome), mHome)) matched = true;
  }
  if (!matched) return false;

  key word = GSMIOmanager::get_onoff(text);
  if (word == Query) {
    query(entry, sender);
  } else {
    // The result is not passed back: the entry counts as handled even if no rule names its label
    // or, for a query, the reply fails.
    switchCommand(word, entry, dir);
  }
  return true;
}

void cSmsCommands::switchCommand(key word, cgsmMessageInfo* entry, cEnumeratedList<cgsmMessageInfo>* dir) {
  // Query must stop here, because below every word other than OFF switches on.
  if (entry == nullptr || word == Query) return;
  // Read before the pass lock is taken: parsing does not hold up passes.
  KList* conns = mRules != nullptr ? mRules->getConnectionLst() : nullptr;
  if (conns == nullptr) return;

  // Declared outside the locked block so that the queued alarms outlive the lock.
  cSmsOutbox outbox;
  {
    cActionStage::PassLock pass(mStage);
    for (KListNode* n = conns->mStart; n != nullptr; n = n->mNext) {
      auto* conn = static_cast<naxConnection*>(n->mData);
      if (conn == nullptr || conn->getTrigger() == nullptr) continue;
      KList* subs = conn->getTrigger()->getTriggerLst();
      if (subs == nullptr) continue;
      for (KListNode* s = subs->mStart; s != nullptr; s = s->mNext) {
        auto* sub = static_cast<naxTrigger*>(s->mData);
        if (sub == nullptr || std::strcmp(sub->getLabel(), entry->get_label()) != 0) continue;
        mLog.debug(word == OFF ? "Message said turn OFF\n" : "Message said turn ON\n");
        // Set only when a rule names the label; otherwise a later QUERY still reports the old
        // state.
        entry->set_state(word == OFF ? 0 : 1);
        // The action stage walks the directory with its cursor, which a
        // caller's walk over the same list must get back.
        if (dir != nullptr) dir->set_point();
        mStage.setActionState(word == OFF ? cActionStage::RESET : cActionStage::SET, conn->getAction(), dir, &outbox);
        if (dir != nullptr) dir->restore_point();
      }
    }
  }
  // The rules were read for this command alone and are freed here, after the last use of their
  // triggers and actions.
  deleteConnectionList(conns);
  outbox.flush(mAlarms);
}

bool cSmsCommands::query(cgsmMessageInfo* entry, const char* sender) {
  if (entry == nullptr) return false;
  if (sender == nullptr) sender = "";
  // The whole number the modem reported, without its two double quotes.
  const std::string number = unquoted(sender);

  const char* state = GSMIOmanager::get_state_string(entry->get_state(), &mLog);
  // Whole: a long reply goes out in parts, and the directory bounds it.
  const std::string reply = std::string(entry->get_message()) + " STATE:" + state;
  mLog.debug("SEND query message:|%s| to number:|%s|\n", logEscape(reply).c_str(), logEscape(number).c_str());
  if (mReplies == nullptr) return false;
  if (mReplies->sendSMS(number.c_str(), reply.c_str())) return true;
  mLog.warn("QUERY reply to %s could not be sent (not tried again)", logEscape(number).c_str());
  return false;
}
