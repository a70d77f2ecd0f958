// A status report that the modem handed over on the line ("+CDS: LENGTH"
// and its PDU, AT+CNMI ds 1) rather than storing it, as decoded by the
// receiver for the GSM handler.
#pragma once

#include <string>

struct LineReport {
  std::string number;      // the recipient of the message reported on
  int ref = -1;            // the network's reference of that message
  int status = -1;         // TP-ST
  std::string discharged;  // when it was delivered or given up, ISO 8601, or ""
};
