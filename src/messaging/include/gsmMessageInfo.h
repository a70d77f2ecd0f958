// One entry of the message directory: a label that ties the entry to rules,
// the message text of its alarm SMS and of its SMS commands, up to ten
// telephone numbers (alarm recipients and the senders allowed to command),
// and the switch state that ON, OFF and sent alarms change.
//
// Threads: an entry is built by the directory reader and afterwards used and
// written by the GSM handler thread only.
#pragma once

#include <cstdint>

#include "cKlog.h"

class cgsmMessageInfo : public cKlog {
 public:
  // 159 characters, each up to 4 bytes in UTF-8, and the terminator: a
  // Cyrillic or Greek alarm text is as long as a Latin one.
  static constexpr int kMessageChars = 159;
  static constexpr int kMessageSize = kMessageChars * 4 + 1;
  // A full international number with its '+' (E.164: 15 digits) and one
  // character to spare.
  static constexpr int kMaxNumberLength = 16;
  static constexpr int kNumberSize = kMaxNumberLength + 1;
  static constexpr int kMaxNumbers = 10;
  static constexpr int kLabelSize = 32;  // 31 characters and the terminator

  // Switch state of a new entry: reported "Default"; its first alarm goes
  // out, and an ON arms it again after that.
  static constexpr uint8_t kInitialState = 2;

  cgsmMessageInfo();
  ~cgsmMessageInfo() override;

  cgsmMessageInfo(const cgsmMessageInfo&) = delete;
  cgsmMessageInfo& operator=(const cgsmMessageInfo&) = delete;

  // Copies at most 159 characters (UTF-8 sequences; a byte that begins
  // none counts as one), and always terminates; NULL clears.
  void set_message(const char* message);
  // Copies at most 31 bytes, never half a UTF-8 sequence, and always
  // terminates; NULL clears.
  void set_label(const char* label);
  // Appends a number.  With ten numbers held, or with this number held
  // already (one SMS per number is enough), does nothing (false, no log
  // line).  An empty number, one of more than 16 characters, or one that
  // is not digits with an optional leading "+" is refused with a log line
  // (false): a cut number would name somebody else, and a number with
  // other characters can neither send nor receive an SMS.
  bool add_number(const char* number);
  // Plain writes.  The count is kept within 0 and the numbers held.
  void set_numCount(int count);
  void set_state(uint8_t state) { mState = state; }

  const char* get_message() const { return mMessage; }
  const char* get_label() const { return mLabel; }
  int get_numCount() const { return mNumCount; }
  uint8_t get_state() const { return mState; }
  // The number in slot i (from 0); "" for a slot that holds none.
  const char* get_numList(int i) const;
  // True when the entry holds `number` (byte for byte).
  bool has_number(const char* number) const;

 private:
  char mMessage[kMessageSize];
  char mNumList[kMaxNumbers][kNumberSize];
  int32_t mNumCount;
  char mLabel[kLabelSize];
  uint8_t mState;
  // Slots ever filled (set_numCount may lower the count below it).
  int32_t mNumFilled;
};
