// How the GSM side hands notifications to the manager.  A sender calls
// these on its own delivery thread, so implementations must return quickly.
#pragma once

class ModemEvent;
class smsSendRequestEvent;

class EventNotifier {
 public:
  // A modem event has occurred; the event stays the sender's.
  virtual void EventOccured(ModemEvent& event) = 0;
  // A send request has been queued; it stays the queue's.
  virtual void EventOccured(smsSendRequestEvent& request) = 0;

 protected:
  // Listeners are never destroyed through this interface.
  ~EventNotifier() = default;
};
