// Enumerations shared by the GSM side and the modem driver.
#pragma once

namespace ErrStat {
// Result of every modem command and operation.
enum eErrStat { UNKNOWN = 0, OK = 1, TIMEOUT = 2, WRONG = 3, MDMERR = 4 };
}  // namespace ErrStat

namespace Pinstat {
// SIM lock state.
enum ePinStat { READY = 0, SIM_PIN = 1, SIM_PUK = 2, PH_SIM_PIN = 3, PH_SIM_PUK = 4, UNKNOWN = 5 };
}  // namespace Pinstat

// Command word at the end of an SMS command text.
enum key { ON = 0, OFF = 1, Query = 2 };
