#include "gsmMessageInfo.h"

#include <cstring>
#include <string>

#include "BoundedCopy.h"
#include "SmsPdu.h"

namespace {

// Never cuts a UTF-8 sequence in half: a text that the directory cut must
// still go out as the characters it holds.
void copyCut(char* field, size_t size, const char* text) {
  if (text == nullptr) text = "";
  copyBounded(field, smspdu::utf8Prefix(text, strnlen(text, size), size - 1) + 1, text);
}

// The first `chars` characters of `text`, never more than fit `size`.
void copyChars(char* field, size_t size, const char* text, size_t chars) {
  if (text == nullptr) text = "";
  size_t n = 0;
  for (size_t c = 0; c < chars && text[n] != '\0'; ++c) {
    ++n;
    while ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  }
  copyBounded(field, smspdu::utf8Prefix(text, n, size - 1) + 1, text);
}

// Digits with an optional leading "+": what a phone number is on the air.
bool dialable(const char* number) {
  const char* p = number[0] == '+' ? number + 1 : number;
  if (*p == '\0') return false;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// A number for a log line: printable ASCII kept, everything else as '?'.
std::string printable(const char* text, size_t max) {
  std::string out;
  for (size_t i = 0; text[i] != '\0' && i < max; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  return out;
}

}  // namespace

cgsmMessageInfo::cgsmMessageInfo()
    : cKlog("cgsmMessageInfo"), mMessage{}, mNumList{}, mNumCount(0), mLabel{}, mState(kInitialState),
      mNumFilled(0) {}

cgsmMessageInfo::~cgsmMessageInfo() = default;

void cgsmMessageInfo::set_message(const char* message) {
  copyChars(mMessage, sizeof mMessage, message, kMessageChars);
}

void cgsmMessageInfo::set_label(const char* label) { copyCut(mLabel, sizeof mLabel, label); }

bool cgsmMessageInfo::add_number(const char* number) {
  if (mNumCount >= kMaxNumbers) return false;
  if (has_number(number)) return false;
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
  if (!dialable(number)) {
    error("Telephone number \"%s\" of entry \"%s\" refused: only digits with an optional leading + can be sent to",
          printable(number, kMaxNumberLength).c_str(), mLabel);
    return false;
  }
  copyBounded(mNumList[mNumCount], number);
  ++mNumCount;
  if (mNumCount > mNumFilled) mNumFilled = mNumCount;
  return true;
}

void cgsmMessageInfo::set_numCount(int count) {
  // A count beyond the slots filled would hand out numbers nobody gave.
  if (count < 0) count = 0;
  if (count > mNumFilled) count = mNumFilled;
  mNumCount = count;
}

bool cgsmMessageInfo::has_number(const char* number) const {
  if (number == nullptr) return false;
  for (int i = 0; i < mNumCount; ++i)
    if (std::strcmp(mNumList[i], number) == 0) return true;
  return false;
}

const char* cgsmMessageInfo::get_numList(int i) const {
  if (i < 0 || i >= mNumCount) return "";
  return mNumList[i];
}
