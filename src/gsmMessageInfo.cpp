/*
 * Holds one entry's label, message and telephone numbers in fixed arrays inside the object. Label
 * and message are cut to fit, whereas a number that does not fit is refused.
 */
#include "gsmMessageInfo.h"

#include <cstring>

namespace {

void copyCut(char* field, size_t size, const char* text) {
  if (text == nullptr) text = "";
  // strncpy() leaves no terminator when the text fills the space, hence the explicit one: a field
  // of 8 keeps 7 characters.
  std::strncpy(field, text, size - 1);
  field[size - 1] = '\0';
}

}  // namespace

cgsmMessageInfo::cgsmMessageInfo()
    : cKlog("cgsmMessageInfo"), mMessage{}, mNumList{}, mNumCount(0), mLabel{}, mState(kInitialState),
      mNumFilled(0) {}

cgsmMessageInfo::~cgsmMessageInfo() = default;

void cgsmMessageInfo::set_message(const char* message) { copyCut(mMessage, sizeof mMessage, message); }

void cgsmMessageInfo::set_label(const char* label) { copyCut(mLabel, sizeof mLabel, label); }

bool cgsmMessageInfo::add_number(const char* number) {
  if (mNumCount >= kMaxNumbers) return false;
  if (number == nullptr || number[0] == '\0') {
    error("Empty telephone number of entry \"%s\" refused", mLabel);
    return false;
  }
  size_t len = strnlen(number, kNumberSize);
  if (len > static_cast<size_t>(kMaxNumberLength)) {
    error("Telephone number %.*s... of entry \"%s\" refused: longer than %d characters", kMaxNumberLength, number,
          mLabel, kMaxNumberLength);
    return false;
  }
  std::memcpy(mNumList[mNumCount], number, len);
  mNumList[mNumCount][len] = '\0';
  ++mNumCount;
  // Remembers the most slots ever filled, which bounds set_numCount(). After three numbers, a
  // count of 1 hides two and a count of 5 becomes 3.
  if (mNumCount > mNumFilled) mNumFilled = mNumCount;
  return true;
}

void cgsmMessageInfo::set_numCount(int count) {
  // A count beyond the slots filled would hand out numbers nobody gave.
  if (count < 0) count = 0;
  if (count > mNumFilled) count = mNumFilled;
  mNumCount = count;
}

const char* cgsmMessageInfo::get_numList(int i) const {
  // An index outside the current count gives an empty string, never NULL.
  if (i < 0 || i >= mNumCount) return "";
  return mNumList[i];
}
