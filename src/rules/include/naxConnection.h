// One rule: a trigger tree and the action it drives.  A connection owns both
// terms.
#pragma once

class naxTrigger;

class naxConnection {
 public:
  naxConnection() = default;
  // Destroys the trigger tree, then the action.
  virtual ~naxConnection();

  naxConnection(const naxConnection&) = delete;
  naxConnection& operator=(const naxConnection&) = delete;

  naxTrigger* getTrigger() const { return mTrigger; }
  // Takes `trigger` over; a term set before is destroyed.
  void setTrigger(naxTrigger* trigger);
  naxTrigger* getAction() const { return mAction; }
  // Takes `action` over; a term set before is destroyed.
  void setAction(naxTrigger* action);

  // Prints the rule to standard output.  Moves no cursor.
  void show() const;

 private:
  naxTrigger* mTrigger = nullptr;
  naxTrigger* mAction = nullptr;
};
