// SMS commands: a received text against the message directory.
//
// An entry whose message text begins the SMS and one of whose numbers sent
// it runs the command word that ends the text: ON and OFF set the entry's
// switch state and drive the actions of the rules whose trigger names the
// entry's label directly; QUERY answers the sender with the entry's state.
//
// Of the evaluation it needs only the pass lock and the message-list action
// stage (cActionStage); of the manager only its command-word texts.  The
// GSM handler owns one and calls it on its own thread; tests and fuzzers
// give it fake senders.
#pragma once

#include "ActionStage.h"
#include "PhoneNumber.h"
#include "e_numsHeader.h"
#include "enum_list.h"

class cIOpairs;
class cKlog;
class cSmsSender;
class cgsmMessageInfo;

class cSmsCommands {
 public:
  // Switch commands read the rules with `rules` (NULL: no rules), drive
  // their actions through `stage` and send alarms through `alarms`; QUERY
  // replies go through `replies`; lines go to `log`.  All stay the
  // caller's and must outlive the commands.
  cSmsCommands(cActionStage& stage, cIOpairs* rules, cSmsSender* alarms, cSmsSender* replies, cKlog& log);

  // One received SMS against every entry of `dir`, in list order (the
  // modem reports `sender` in double quotes).  Returns how many entries
  // ran the command.
  int handle(const char* sender, const char* text, cEnumeratedList<cgsmMessageInfo>* dir) {
    return handle(sender, phone::Reported::Unknown, text, dir);
  }
  // The same for a sender whose address type the network reported.
  int handle(const char* sender, phone::Reported type, const char* text, cEnumeratedList<cgsmMessageInfo>* dir);

  // The SIM's home country, for national forms of numbers.
  void setHomeCountry(const phone::Country& home) { mHome = home; }
  const phone::Country& homeCountry() const { return mHome; }
  // True when the sender (in double quotes, as the modem reports it) is
  // the same phone as one of `entry`'s numbers.
  bool senderOf(const cgsmMessageInfo* entry, const char* sender, phone::Reported type) const;

  // ON or OFF for `entry`: drives, under the pass lock, the action of every
  // rule (read anew) with a direct trigger sub-term labelled like the
  // entry, once per such sub-term; then sends the alarms that this queued.
  void switchCommand(key word, cgsmMessageInfo* entry, cEnumeratedList<cgsmMessageInfo>* dir);
  // Answers a QUERY with "MESSAGE STATE:TEXT" to the whole sender number
  // without its double quotes.  False when the reply could not be sent.
  bool query(cgsmMessageInfo* entry, const char* sender);

 private:
  // The entry test of one message against one entry, and the command when
  // it passes; true when it passed.
  bool handleEntry(const char* sender, phone::Reported type, const char* text, cgsmMessageInfo* entry,
                   cEnumeratedList<cgsmMessageInfo>* dir);

  cActionStage& mStage;
  cIOpairs* mRules;
  cSmsSender* mAlarms;
  cSmsSender* mReplies;
  cKlog& mLog;
  phone::Country mHome;
};
