// Alarm texts, and the console lines that go with them, collected in order
// while the pass lock is held and printed and sent once it is released: an
// SMS takes seconds, and no output may wait that long for its input.
#pragma once

#include <string>
#include <vector>

class cSmsSender;

// Used by one thread at a time.
class cSmsOutbox {
 public:
  // A line for standard output, written at flush().
  void print(std::string line);
  // An SMS, sent at flush().
  void send(const char* number, const char* text);

  // Writes the lines to standard output and sends the SMS through `to`
  // (NULL: nothing is sent), in the order they were given, then empties
  // the outbox.
  void flush(cSmsSender* to);

  bool empty() const { return mItems.empty(); }

 private:
  struct Item {
    std::string line;    // written to standard output when not empty
    std::string number;  // an SMS to send when not empty
    std::string text;
  };
  std::vector<Item> mItems;
};
