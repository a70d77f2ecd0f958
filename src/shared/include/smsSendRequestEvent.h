// A request that the GSM side send alarm messages.  It carries no data.
#pragma once

class smsSendRequestEvent {
 public:
  smsSendRequestEvent() = default;
  virtual ~smsSendRequestEvent() = default;
};
