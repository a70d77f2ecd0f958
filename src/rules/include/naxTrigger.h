// One term of a rule: a leaf trigger (one input), a composite trigger
// (sub-terms combined by OR or AND), or an action (one output, or a GSM
// action naming message directory entries).
//
// A term owns its sub-term list and every term in it.  Terms are not changed
// after the rule reader has built them; evaluation only moves the cursors of
// their lists, so one tree is walked by one thread at a time.
#pragma once

#include <cstdint>

class KList;

class naxTrigger {
 public:
  // How a composite combines its sub-terms; INVERSE on an action inverts it.
  enum eOperation { INVERSE = 0, OR = 1, AND = 2 };

  // Device type codes of the rule file's dev_type attribute.
  static constexpr uint8_t kTypeIO = 0;
  static constexpr uint8_t kTypeAC = 1;
  static constexpr uint8_t kTypeAnalog = 2;
  static constexpr uint8_t kTypeAnalogIO = 3;
  static constexpr uint8_t kTypeGSM = 9;
  static constexpr uint8_t kTypeUnknown = 255;

  static constexpr int kLabelSize = 32;  // 31 characters and the terminator

  naxTrigger();
  // Destroys the sub-terms in list order, then the list.
  virtual ~naxTrigger();

  naxTrigger(const naxTrigger&) = delete;
  naxTrigger& operator=(const naxTrigger&) = delete;

  const char* getLabel() const { return mLabel; }
  // Copies at most 31 characters and always terminates; NULL clears.
  void setLabel(const char* label);
  uint8_t getType() const { return mType; }
  void setType(uint8_t type) { mType = type; }
  KList* getTriggerLst() const { return mTriggerLst; }
  // The term takes the list and its terms over.
  void setTriggerLst(KList* lst) { mTriggerLst = lst; }
  eOperation getOperation() const { return mOperation; }
  void setOperation(eOperation op) { mOperation = op; }
  bool getInvert() const { return mInvert; }
  void setInvert(bool invert) { mInvert = invert; }

  // Prints the term and its sub-terms to standard output.  Moves no cursor.
  void show() const;

 private:
  eOperation mOperation;
  char mLabel[kLabelSize];
  uint8_t mType;
  bool mInvert;
  KList* mTriggerLst;
};
