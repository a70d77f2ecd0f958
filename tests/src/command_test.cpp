// Reply parsing of the AT commands, the line framer and the result mapping;
// no thread and no device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "AtReply.h"
#include "CmdHandler.h"
#include "Command.h"
#include "GSM.h"
#include "LogCapture.h"
#include "Modem.h"
#include "Sha256.h"
#include "SimPinMemory.h"
#include "TempDir.h"
#include "serialDriver.h"

namespace {

// The parser takes a mutable buffer, so this hands out the string's own storage, zero-terminated.
// An empty string still gives a valid pointer to its terminator, so the blank-line cases pass
// through here too. The string has to outlive the call.
unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }

// Takes the lines by value, so whatever the parser writes into them hits copies and the callers'
// tables can still be read in failure messages. The lines reach the command in order on the
// calling thread, and state from one line carries into the next.
void feed(Command& c, std::vector<std::string> lines) {
  for (std::string& l : lines) c.parseData(u(l));
}

// The capacity must not exceed the eight rows of the local array. The returned vector is built
// from the count that findParameters reports, so a wrong count shows up as missing or extra
// entries.
std::vector<std::string> split(std::string text, int capacity, int* count) {
  char out[8][256];
  // Non-zero filler: a row the splitter forgot to terminate would come back with trailing x's
  // instead of passing thanks to zeroed memory.
  std::memset(out, 'x', sizeof out);
  findParameters(u(text), ',', count, out, capacity);
  return std::vector<std::string>(out, out + *count);
}

TEST(FindParameters, SplitsAtEverySeparatorKeepingSpacesAndQuotes) {
  // N separators give N+1 parameters: "a," yields two, and the empty text yields one empty
  // parameter rather than none. Quotes do not shield a comma, so 0,"a,b",15 becomes four pieces,
  // with the quotes left on the two halves.
  struct Case {
    std::string text;
    std::vector<std::string> params;
  } cases[] = {
      {"a,b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {",b", {"", "b"}},
      {"abc", {"abc"}},
      {"", {""}},
      {" 20,99", {" 20", "99"}},
      {"\"SM\",3", {"\"SM\"", "3"}},
      {"0,\"a,b\",15", {"0", "\"a", "b\"", "15"}},
  };
  for (const Case& c : cases) {
    int count = -1;
    EXPECT_EQ(split(c.text, 8, &count), c.params) << c.text;
  }
}

TEST(FindParameters, DropsParametersBeyondCapacity) {
  int count = -1;
  EXPECT_EQ(split("1,2,3,4,5", 2, &count), (std::vector<std::string>{"1", "2"}));
  // The count is the number of rows filled, not the five parameters present in the text, so a
  // caller may use it directly as its loop bound.
  EXPECT_EQ(count, 2);
}

// What each line is to the command it reaches: a final result (whole
// line, trailing blanks aside), with the error's code where it has one, or
// a line that completes nothing; the base handler says which of those it
// could not place.
TEST(ParseData, FinalResultsAreWholeLines) {
  // FINAL ends the command. UNEXPECTED leaves it busy and must be logged. NOTICE and NOTHING also
  // leave it busy, but must not be logged as unexpected; the checks below treat these last two
  // alike.
  enum Kind { FINAL, UNEXPECTED, NOTICE, NOTHING };
  // CME codes are stored with kCmeBase added and CMS codes as they come, so one integer keeps the
  // two families apart: "+CME ERROR: 10" gives kCmeBase + 10, while "+CMS ERROR: 500" gives 500. A
  // verbose text that matches no known name still fails the command, with code 0.
  struct Case {
    std::string line;
    Kind kind;
    int errStat;
    int code;
    std::string logged;  // "": nothing needs saying
  } cases[] = {
      {"OK", FINAL, ErrStat::OK, 0, ""},
      {"OK \t\r", FINAL, ErrStat::OK, 0, ""},
      {"ERROR", FINAL, ErrStat::MDMERR, 0, ""},
      {"ERROR ", FINAL, ErrStat::MDMERR, 0, ""},
      {"+CME ERROR: 10", FINAL, ErrStat::MDMERR, Command::kCmeBase + 10, "+CME ERROR 10 (SIM not inserted)"},
      {"+CME ERROR: 11  ", FINAL, ErrStat::MDMERR, Command::kCmeBase + 11, "+CME ERROR 11 (SIM PIN required)"},
      {"+CMS ERROR: 500", FINAL, ErrStat::MDMERR, 500, "+CMS ERROR 500 (unknown error)"},
      // Verbose errors: a known name counts as its code, any other text is
      // still an error, logged as it came.
      {"+CME ERROR: SIM PIN required", FINAL, ErrStat::MDMERR, Command::kCmeBase + 11, "(code 11)"},
      {"+CME ERROR: memory full ", FINAL, ErrStat::MDMERR, Command::kCmeBase + 20, "(code 20)"},
      {"+CMS ERROR: sim busy", FINAL, ErrStat::MDMERR, 314, "(code 314)"},
      {"+CME ERROR: Vendor says \x01no", FINAL, ErrStat::MDMERR, 0, "Modem error: +CME ERROR: Vendor says \\x01no"},
      // Lines that only begin like a final result end nothing.
      {"OKAY", UNEXPECTED, ErrStat::UNKNOWN, 0, "Unexpected line from the modem: OKAY"},
      {"OK,", UNEXPECTED, ErrStat::UNKNOWN, 0, "Unexpected line from the modem: OK,"},
      {" OK", UNEXPECTED, ErrStat::UNKNOWN, 0, "Unexpected line from the modem:  OK"},
      {"ERR", UNEXPECTED, ErrStat::UNKNOWN, 0, "Unexpected line from the modem: ERR"},
      {"ERRATA", UNEXPECTED, ErrStat::UNKNOWN, 0, "Unexpected line from the modem: ERRATA"},
      {"+CME ERROR", UNEXPECTED, ErrStat::UNKNOWN, 0, "Unexpected line from the modem: +CME ERROR"},
      {"+CMS ERROR:  ", UNEXPECTED, ErrStat::UNKNOWN, 0, "Unexpected line from the modem: +CMS ERROR:  "},
      {"+CSQ: 20,\x1b", UNEXPECTED, ErrStat::UNKNOWN, 0, "Unexpected line from the modem: +CSQ: 20,\\x1B"},
      {"+CMTI: \"SM\",3", NOTICE, ErrStat::UNKNOWN, 0, ""},
      {"RING", NOTICE, ErrStat::UNKNOWN, 0, ""},
      {"", NOTHING, ErrStat::UNKNOWN, 0, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    Command cmd(nullptr);
    // Marks the command as waiting, which the executor would otherwise have done. Without it, the
    // busy check below could not show that a line left the command unfinished.
    cmd.setBusy();
    cmd.parseData(u(c.line));
    EXPECT_EQ(cmd.isBusy(), c.kind != FINAL);  // only a final result completes
    EXPECT_EQ(cmd.getErrStat(), c.errStat);
    EXPECT_EQ(cmd.getErrorCode(), c.code);
    // Checked in both directions: a final result, a notice or a blank line that produced this
    // message would fail as surely as an unexpected line that did not.
    EXPECT_EQ(log.contains("Unexpected line"), c.kind == UNEXPECTED);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged));
    }
  }
}

// The three lines go to one command, so the test also shows what a rejected notice leaves behind.
// Without the space after the colon nothing is stored. The 40-digit index is dropped whole and "3"
// stays, since a shortened index would point at some other message.
TEST(BaseHandler, NoticeStorageIndexIsKeptOnlyWithThePrefixAndItsSpace) {
  Command cmd(nullptr);
  feed(cmd, {"+CMTI:\"SM\",7"});
  EXPECT_STREQ(cmd.getSmsNum(), "");
  feed(cmd, {"+CMTI: \"SM\",3"});
  EXPECT_STREQ(cmd.getSmsNum(), "3");
  LogCapture log;
  feed(cmd, {"+CMTI: \"SM\"," + std::string(40, '9')});
  EXPECT_STREQ(cmd.getSmsNum(), "3");
  EXPECT_TRUE(log.contains("over-long storage index"));
}

// One command sees all lines of a row, so the state carries over. A known word sets it, an unknown
// word after the prefix leaves it, and a line without the prefix resets it to UNKNOWN. An echo
// before the answer therefore does no harm, while one after it would wipe the answer.
TEST(CmdPinStat, ComparesTheStateWordExactly) {
  struct Case {
    std::vector<std::string> lines;
    Pinstat::ePinStat state;
  } cases[] = {
      {{"+CPIN: READY"}, Pinstat::READY},
      {{"+CPIN: SIM PIN"}, Pinstat::SIM_PIN},
      {{"+CPIN: SIM PUK"}, Pinstat::SIM_PUK},
      {{"+CPIN: PH_SIM PIN"}, Pinstat::PH_SIM_PIN},
      {{"+CPIN: PH_SIM PUK"}, Pinstat::PH_SIM_PUK},
      {{"+CPIN: READY", "+CPIN: SIM PIN2"}, Pinstat::READY},  // unknown word: unchanged
      {{"+CPIN: READY", "AT+CPIN?"}, Pinstat::UNKNOWN},       // no prefix: UNKNOWN
      {{"AT+CPIN?", "+CPIN: SIM PIN"}, Pinstat::SIM_PIN},     // echo, then the answer
      {{"+CPIN: READY", "+CMTI: \"SM\",1"}, Pinstat::READY},  // a notice is no answer
  };
  for (Case& c : cases) {
    CmdPinStat cmd(nullptr);
    feed(cmd, c.lines);
    EXPECT_EQ(cmd.getPinStat(), c.state) << c.lines.back();
  }
}

// The second parameter becomes the BER unchanged. A line lacking the colon is not taken as the
// reply and leaves both values at 99, which is also what "+CSQ: 99,99" gives, so these getters do
// not tell the two situations apart.
TEST(CmdSignalStr, MapsTheRawValue) {
  struct Case {
    std::string line;
    float rssi, ber;
  } cases[] = {
      {"+CSQ: 31,0", -52.0f, 0.0f},   {"+CSQ: 99,99", 99.0f, 99.0f}, {"+CSQ: 0,0", -115.0f, 0.0f},
      {"+CSQ: 1,3", -54.991f, 3.0f},  {"+CSQ: 20,0", -45.32f, 0.0f}, {"+CSQ: 30,7", -40.23f, 7.0f},
      {"+CSQ 20,0", 99.0f, 99.0f},  // not the reply
  };
  for (Case& c : cases) {
    CmdSignalStr cmd(nullptr);
    feed(cmd, {c.line});
    EXPECT_FLOAT_EQ(cmd.getRSSI(), c.rssi) << c.line;
    EXPECT_FLOAT_EQ(cmd.getBER(), c.ber) << c.line;
  }
}

// A reply with fewer than three parameters gives an empty name. The long case holds 62 characters
// with its quotes; the cut to 31 keeps the opening quote and 30 letters, so the closing quote is
// lost and callers cannot rely on a matching pair.
TEST(CmdNetOperator, KeepsTheThirdParameterWithItsQuotes) {
  struct Case {
    std::string line;
    std::string op;
  } cases[] = {
      {"+COPS: 0,0,\"SimNet\"", "\"SimNet\""},
      {"+COPS: 0", ""},
      {"+COPS: 0,2,02620", "02620"},
      {"+COPS: 0,0,\"" + std::string(60, 'N') + "\"", "\"" + std::string(30, 'N')},  // cut to 31
  };
  for (Case& c : cases) {
    LogCapture log;
    CmdNetOperator cmd(nullptr);
    feed(cmd, {c.line});
    EXPECT_EQ(std::string(cmd.getNetOperator()), c.op) << c.line;
    // The line length stands in for "was cut": the long case is 73 characters, the other rows stay
    // well below 40, and those must not log the warning.
    EXPECT_EQ(log.contains("Operator name longer than 31 characters: cut"), c.line.size() > 40) << c.line;
  }
}

TEST(CmdSIMin, ReadsTheInsertedFlagAndPrintsEachLine) {
  struct Case {
    std::string line;
    bool in;
  } cases[] = {{"+CSMINS: 0,1", true}, {"+CSMINS: 0,0", false}, {"+CSMINS: 0", false}, {"SIM", false}};
  for (Case& c : cases) {
    CmdSIMin cmd(nullptr);
    // The test framework allows one stdout capture at a time, and GetCapturedStdout ends it, so
    // the two calls must stay paired within each pass. The raw line is expected on stdout even
    // when it is not a +CSMINS reply.
    testing::internal::CaptureStdout();
    feed(cmd, {c.line});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SIMINREPLY:" + c.line + "\n");
    EXPECT_EQ(cmd.getIsIn(), c.in) << c.line;
  }
}

// Each line that is not a final result overwrites the one before, so the echo and the maker's line
// vanish and the third line remains. "OK" completes the command without replacing it. Of the lines
// fed, just the third exceeds 15 characters, hence a single warning.
TEST(CmdMdmID, KeepsTheLastLineCutTo15Characters) {
  LogCapture log;
  CmdMdmID cmd(nullptr);
  feed(cmd, {"ATI", "SIMCOM_Ltd", "SIM800 R14.18 with a long tail", "OK"});
  EXPECT_STREQ(cmd.getID(), "SIM800 R14.18 w");
  EXPECT_EQ(cmd.getErrStat(), ErrStat::OK);
  EXPECT_EQ(log.count("Modem identity longer than 15 characters: cut"), 1u);
}

// Deliver PDUs as a modem lists them (SMSC prefix included).
const char* const kPumpOn = "07919471020000F0040791947110F100004210200100004009D07A1B0E8A819E4E";  // +4917011 "Pump 1 ON"
const char* const kOkThanks = "07919471020000F0040791947120F200004210200100004009CF25888E0EBBD773";  // +4917022 "OK thanks"
const char* const kUcs2Off =  // +4917044 "Pump 2 OFF" in UCS2
    "07919471020000F0040791947140F40008421020010000401400500075006D0070002000320020004F00460046";
const char* const kPart2of2 = "07919471020000F0440791947150F5000042102001000040090500030702029E4E";  // ref 7, "ON"
const char* const kStoredSubmit = "079194710200000011000791947130F30000000C61D09CFE9697C9A0B7BB0C";  // +4917033

// The list hands out its newest record first, so inserting at the front restores the order of the
// listing. The pointers still belong to the command's list and are valid as long as the command
// keeps it. The walk uses the list's own cursor, so it must not be mixed with another walk.
std::vector<Sms*> listed(CmdReadSms& cmd) {
  std::vector<Sms*> out;
  for (Sms* s = cmd.getSmsList()->first(); s != nullptr; s = cmd.getSmsList()->getNext()) out.insert(out.begin(), s);
  return out;
}

TEST(CmdReadSms, DecodesEachListedPduIntoARecordOfItsKind) {
  LogCapture log;
  // The parser works in pairs: a +CMGL header supplies the index and status, and the PDU line
  // after it completes the record. Status 0 is expected as unread, 1 and 3 as read. The sixth PDU
  // has 13 hex digits, an odd number, so it cannot form whole octets and yields a BROKEN record
  // that still carries its index.
  CmdReadSms cmd(nullptr);
  cmd.setBusy();
  feed(cmd, {"+CMGL: 1,0,,25", kPumpOn, "+CMGL: 2,1,,25", kOkThanks, "+CMGL: 3,1,\"Anna\",33", kUcs2Off,
             "+CMGL: 4,0,,25", kPart2of2, "+CMGL: 5,3,,23", kStoredSubmit, "+CMGL: 6,0,,10", "0791947102000", "OK"});
  EXPECT_FALSE(cmd.isBusy());
  EXPECT_EQ(cmd.getErrStat(), ErrStat::OK);
  EXPECT_FALSE(cmd.wrongMode());
  std::vector<Sms*> l = listed(cmd);
  // Must stop the test on a mismatch, because the loop and the checks after it index six records
  // without further tests.
  ASSERT_EQ(l.size(), 6u);
  struct Want {
    const char* id;
    Sms::Kind kind;
    const char* number;
    const char* text;
    bool read;
  } want[] = {
      {"1", Sms::RECEIVED, "\"+4917011\"", "Pump 1 ON", false},
      {"2", Sms::RECEIVED, "\"+4917022\"", "OK thanks", true},
      {"3", Sms::RECEIVED, "\"+4917044\"", "Pump 2 OFF", true},
      {"4", Sms::RECEIVED, "\"+4917055\"", "ON", false},
      {"5", Sms::OUTGOING, "\"+4917033\"", "a stored one", true},
      {"6", Sms::BROKEN, nullptr, nullptr, false},
  };
  for (size_t i = 0; i < l.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_STREQ(l[i]->getId(), want[i].id);
    EXPECT_EQ(l[i]->getKind(), want[i].kind);
    // A null expectation marks a field that is not compared, as for the broken record. Numbers are
    // stored with their surrounding quotes, so the expected strings contain them too.
    if (want[i].number != nullptr) {
      EXPECT_STREQ(l[i]->getNumber(), want[i].number);
    }
    if (want[i].text != nullptr) {
      EXPECT_STREQ(l[i]->getMessage(), want[i].text);
    }
    EXPECT_EQ(l[i]->getRead(), want[i].read);
  }
  // A part of a longer message is not joined or held back here: it becomes a record of its own
  // with just its own text, and the reference, part number and total are kept for whoever joins
  // the parts.
  EXPECT_TRUE(l[3]->isPart());
  EXPECT_EQ(l[3]->getRef(), 7);
  EXPECT_EQ(l[3]->getPart(), 2);
  EXPECT_EQ(l[3]->getParts(), 2);
  EXPECT_FALSE(l[0]->isPart());
  EXPECT_FALSE(l[5]->getProblem().empty());
  // Header 3 gives a wrong length: logged, the PDU still counts.
  EXPECT_TRUE(log.contains("Message 3: the listing gives length 33, its PDU holds 37 octets"));
  // The length in a header leaves out the SMSC prefix. The first PDU line holds 66 hex digits, or
  // 33 octets; less the 8 of the prefix that is the announced 25, so nothing is logged.
  EXPECT_FALSE(log.contains("Message 1: the listing"));
}

// What can come where a PDU is due, and what becomes of the entry.
TEST(CmdReadSms, LinesThatAreNoPduNeverBecomeOneNorEndTheListing) {
  // Blank lines and notices leave a header waiting for its PDU. A second header or the final OK
  // closes a waiting header as a BROKEN record, so no announced index is lost. A quoted status
  // means a text-mode listing: "CAFE" looks like hexadecimal but is not decoded, and wrongMode
  // reports the cause although the command itself ends OK.
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    size_t records;
    Sms::Kind lastKind;
    bool wrongMode;
  } cases[] = {
      {"notice, then the PDU", {"+CMGL: 1,0,,25", "", "+CMTI: \"SM\",5", "RING", kPumpOn, "OK"}, 1, Sms::RECEIVED, false},
      {"header after header", {"+CMGL: 1,0,,25", "+CMGL: 2,0,,25", kPumpOn, "OK"}, 2, Sms::RECEIVED, false},
      {"listing ends after a header", {"+CMGL: 1,0,,25", kPumpOn, "+CMGL: 2,0,,25", "OK"}, 2, Sms::BROKEN, false},
      {"text-mode listing", {"+CMGL: 1,\"REC UNREAD\",\"+4917011\",,\"24/01/02,10:00:00+04\"", "CAFE", "OK"}, 1,
       Sms::BROKEN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CmdReadSms cmd(nullptr);
    cmd.setBusy();
    feed(cmd, c.lines);
    EXPECT_EQ(cmd.getErrStat(), ErrStat::OK);
    EXPECT_EQ(cmd.wrongMode(), c.wrongMode);
    // Taking the list moves ownership to the caller, which must release it together with its
    // records through deleteSmsList.
    cEnumeratedList<Sms>* list = cmd.takeSmsList();
    size_t n = 0;
    for (Sms* s = list->first(); s != nullptr; s = list->getNext()) ++n;
    EXPECT_EQ(n, c.records);
    ASSERT_NE(list->first(), nullptr);
    // The newest record comes first, so this looks at the last entry of the listing: for "header
    // after header" it is entry 2, the one that received its PDU.
    EXPECT_EQ(list->first()->getKind(), c.lastKind);
    deleteSmsList(list);
  }
  CmdReadSms notice(nullptr);
  // The notice arrives while a PDU is due. It must neither be taken for the PDU nor be lost: its
  // storage index is still recorded.
  feed(notice, {"+CMGL: 1,0,,25", "+CMTI: \"SM\",5", kPumpOn, "OK"});
  EXPECT_STREQ(notice.getSmsNum(), "5");
}

// Lines a modem sends unasked, within replies: a reset or a PIN asked
// again is noted, a line a command asked for is its reply.
TEST(Unsolicited, AreNoticesWhereverTheyComeAndSayWhatTheModemDid) {
  // One modem object serves all rows. takeReset clears the mark as it reports it, so a reset seen
  // in one row does not leak into the next, while the registration value from the +CREG row stays
  // until it is read after the loop.
  Modem modem(nullptr);
  struct Case {
    std::vector<std::string> lines;
    bool reset;
  } cases[] = {
      {{"RDY"}, true},
      {{"+CPIN: SIM PIN"}, true},
      {{"+CFUN: 1"}, true},
      {{"+CPIN: READY", "Call Ready", "SMS Ready", "+CREG: 5", "+CIEV: 1,2"}, false},
      {{"+CMS ERROR: 311"}, true},
      {{"+CME ERROR: 16"}, false},
      // A modem in verbose mode says the same in words.
      {{"+CME ERROR: SIM PIN required"}, true},
      {{"+CME ERROR: incorrect password"}, false},
  };
  for (const Case& c : cases) {
    CmdMdmID cmd(&modem);
    std::vector<std::string> lines = c.lines;
    // An ordinary reply line after the notices shows whether they were kept out of it: the
    // identity must be this line.
    lines.push_back("SIM800 R14.18");
    feed(cmd, lines);
    EXPECT_EQ(modem.takeReset(), c.reset) << c.lines[0];
    // An error line is a final result, so the identity that follows it is not part of the reply
    // and is not compared. Rows such as "+CFUN: 1" begin with a plus but are not errors, so they
    // are compared.
    if (c.lines[0][0] != '+' || c.lines[0].find("ERROR") == std::string::npos) {
      EXPECT_STREQ(cmd.getID(), "SIM800 R14.18") << c.lines[0];
    }
  }
  EXPECT_EQ(modem.registration(), 5);
  CmdPinStat pin(&modem);
  feed(pin, {"+CPIN: READY", "OK"});
  EXPECT_EQ(pin.getPinStat(), Pinstat::READY);
  EXPECT_FALSE(modem.takeReset());
}

TEST(Unsolicited, NumericErrorsAreLoggedWithTheirMeaning) {
  LogCapture log;
  Modem modem(nullptr);
  CmdDeleteSms del(&modem, 3);
  feed(del, {"+CMS ERROR: 321"});
  EXPECT_EQ(del.getErrStat(), ErrStat::MDMERR);
  EXPECT_EQ(del.getErrorCode(), 321);
  EXPECT_TRUE(log.contains("Modem error: +CMS ERROR 321 (invalid memory index)"));
  // The storage-full mark lives in the modem object rather than in the command that met the error,
  // so it can be collected after that command is gone.
  CmdDeleteSms full(&modem, 3);
  feed(full, {"+CMS ERROR: 322"});
  EXPECT_TRUE(modem.takeStorageFull());
  CmdEnterPin pin(&modem, "1234");
  feed(pin, {"+CME ERROR: 16"});
  EXPECT_EQ(pin.getErrorCode(), Command::kCmeBase + 16);
  EXPECT_TRUE(log.contains("(incorrect password)"));
}

// Most texts end in CR, but the PDU ends in 0x1A, which closes the modem's input prompt. The
// string form of the PUK command keeps leading zeros, as in "0042"; the integer form cannot, so 42
// is sent as "42".
TEST(CommandTexts, AreFormattedWithTheirTerminators) {
  struct Case {
    Command* cmd;
    std::string text;
    // Seconds of silence before the executor gives up. The PDU gets 60, far more than the rest,
    // because its result comes after the network has taken the message.
    int tout;
  } cases[] = {
      {new Command(nullptr), "AT\r", 2},
      {new CmdMdmID(nullptr), "ATI\r", 2},
      {new CmdSIMin(nullptr), "AT+CSMINS?\r", 4},
      {new CmdPinStat(nullptr), "AT+CPIN?\r", 4},
      {new CmdEnterPin(nullptr, "1234"), "AT+CPIN=\"1234\"\r", 4},
      {new CmdEnterPuk(nullptr, "01234567", "0042"), "AT+CPIN=\"01234567\",\"0042\"\r\n", 4},
      {new CmdEnterPuk(nullptr, 1234567, 42), "AT+CPIN=\"1234567\",\"42\"\r\n", 4},
      {new CmdSignalStr(nullptr), "AT+CSQ\r", 2},
      {new CmdNetOperator(nullptr), "AT+COPS?\r", 6},
      {new CmdSMSPduMode(nullptr), "AT+CMGF=0\r", 2},
      {new CmdEchoOff(nullptr), "ATE0\r", 2},
      {new CmdSetBaudRate(nullptr), "AT+IPR=115200\r", 2},
      {new CmdCharacterSet(nullptr, "GSM"), "AT+CSCS=\"GSM\"\r", 2},
      {new CmdSMSSubmit(nullptr, 23), "AT+CMGS=23\r", 2},
      {new CmdArbCmd(nullptr, "0011000B919471"), "0011000B919471\x1a", 60},
      {new CmdReadSms(nullptr), "AT+CMGL=4\r", 6},
      {new CmdDeleteSms(nullptr, 3), "AT+CMGD=3\r", 2},
      {new CmdUsdCmd(nullptr, "*100#"), "AT+CUSD=1,\"*100#\"\r", 2},
  };
  for (Case& c : cases) {
    EXPECT_FALSE(c.cmd->isRefused()) << c.text;
    EXPECT_EQ(std::string(c.cmd->getATstring()), c.text);
    EXPECT_EQ(c.cmd->getTout(), c.tout) << c.text;
    delete c.cmd;
  }
}

TEST(CommandTexts, SecretsAreMaskedInTheLogText) {
  CmdEnterPin pin(nullptr, "4817");
  CmdEnterPuk puk(nullptr, "87654321", "4817");
  EXPECT_EQ(std::string(pin.getLogString()).find("4817"), std::string::npos);
  // Searches for the first four digits of the PUK rather than all eight, so a mask that hides just
  // part of it fails as well.
  EXPECT_EQ(std::string(puk.getLogString()).find("8765"), std::string::npos);
  EXPECT_EQ(std::string(puk.getLogString()).find("4817"), std::string::npos);
}

TEST(CommandTexts, ArgumentsOverTheirLimitOrThatWouldChangeTheCommandAreRefused) {
  LogCapture log;
  const std::string n21(21, '1');
  // Pairs on either side of a limit pin it down: 176 and 177, 242 and 243, 400 and 401. A USSD
  // code of 242 characters makes a command of 255 with the text around it. The last row holds 0x1A
  // inside the PDU: sent as it is, it would end the message early and the modem would run the rest
  // as a command.
  struct Case {
    Command* cmd;
    bool refused;
  } cases[] = {
      {new CmdSMSSubmit(nullptr, 176), false},
      {new CmdSMSSubmit(nullptr, 177), true},
      {new CmdSMSSubmit(nullptr, 0), true},
      {new CmdEnterPin(nullptr, n21.c_str()), true},
      {new CmdEnterPin(nullptr, ""), true},
      {new CmdCharacterSet(nullptr, n21.c_str()), true},
      {new CmdEnterPuk(nullptr, "12345678", "12345678"), false},
      {new CmdEnterPuk(nullptr, "123456789", "12345678"), true},
      {new CmdEnterPuk(nullptr, "1234567a", "1234"), true},
      {new CmdEnterPuk(nullptr, -5, 1234), true},
      {new CmdUsdCmd(nullptr, std::string(242, '1').c_str()), false},
      {new CmdUsdCmd(nullptr, std::string(243, '1').c_str()), true},
      {new CmdArbCmd(nullptr, std::string(400, 'A').c_str()), false},
      {new CmdArbCmd(nullptr, std::string(401, 'A').c_str()), true},
      {new CmdArbCmd(nullptr, "alarm\x1a" "AT+CMGD=1,4\r"), true},
  };
  for (Case& c : cases) {
    EXPECT_EQ(c.cmd->isRefused(), c.refused) << c.cmd->getATstring();
    if (!c.refused) {
      // The longest accepted text is the 400-character PDU plus its terminator, 401 in all.
      EXPECT_LT(std::strlen(c.cmd->getATstring()), 402u);
    }
    delete c.cmd;
  }
  EXPECT_TRUE(log.contains("refused"));
  // The refusal is logged without the argument, which in one of these rows is a PIN.
  EXPECT_FALSE(log.contains(n21));
}

// With no executor, a command that passed its checks would come back as UNKNOWN, as the next test
// shows for the baud rate. WRONG therefore proves that the arguments were refused before an
// executor was looked for.
TEST(ModemOperations, ARefusedCommandReturnsWrongWithoutAnExecutor) {
  Modem m(nullptr);
  EXPECT_EQ(m.iSendSMS(500, "0011"), ErrStat::WRONG);
  EXPECT_EQ(m.iSendSMS(23, std::string(500, 'A').c_str()), ErrStat::WRONG);
  EXPECT_EQ(m.iEnterPuk(-1, 1), ErrStat::WRONG);
}

TEST(ModemOperations, InitWithAPortThatDidNotOpenFails) {
  LogCapture log;
  Modem m(nullptr);
  EXPECT_FALSE(m.init(new serialDriver("/nonexistent/ttyS3")));
  EXPECT_TRUE(log.contains("Failed to open serial connection"));
  EXPECT_EQ(m.qSetBaudRate(), ErrStat::UNKNOWN);  // no executor, nothing sent
}

TEST(SerialDriver, OpensWhatItCanAndSetsATerminalRaw) {
  serialDriver missing("/nonexistent/ttyS3");
  EXPECT_FALSE(missing.getPortOpen());
  char b = 'x';
  EXPECT_EQ(missing.send(&b, 1), -1);

  TempDir dir;
  const std::string path = dir.write("serial", "");
  const char* file = path.c_str();
  {
    serialDriver plain(file);  // no terminal: set-up fails, writes work
    EXPECT_TRUE(plain.getPortOpen());
    EXPECT_EQ(plain.send(const_cast<char*>("AT\r"), 3), 3);
    EXPECT_EQ(plain.send(&b, 0), 0);
  }
  unlink(file);

  int master, slave;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  termios before{};
  // The settings belong to the terminal, not to a descriptor, so the snapshot must be taken before
  // the driver opens the device; afterwards the slave descriptor would show the driver's own
  // changes.
  tcgetattr(slave, &before);
  serialDriver tty(name);
  ASSERT_TRUE(tty.getPortOpen());
  termios t{};
  tcgetattr(tty.getFD(), &t);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  // With ICANON on, input would be held until a line end, and the SMS prompt has none. ECHO would
  // send the modem's output back to it, and ISIG would turn certain bytes into signals.
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IXON | IXOFF), 0u);
  // Output processing could rewrite line ends, while the commands rely on their CR going out
  // unchanged.
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(t.c_cc[VTIME], before.c_cc[VTIME]);
  close(master);
  close(slave);
}

// CR and LF each end a line on their own, so a CRLF pair gives the text and then an empty line.
// The leading pair gives two empty lines, and the bytes here give five lines in all; the parser
// has to accept the empty ones.
TEST(AtFramer, CutsLinesAtEveryCrAndLf) {
  AtFramer f;
  std::vector<std::string> lines;
  for (char c : std::string("\r\nOK\r\n+CSQ: 1\n")) {
    if (f.feed(static_cast<unsigned char>(c)) == AtFramer::LINE) lines.emplace_back(reinterpret_cast<char*>(f.line()));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"", "", "OK", "", "+CSQ: 1"}));
}

// A prompt has no line end, so it must be reported as soon as its space arrives or the sender
// would wait in vain. The ">" alone gives nothing yet. It counts at a line start while one is
// expected; otherwise the two bytes are ordinary text, as in "a> ".
TEST(AtFramer, ReportsThePromptOnlyWhenExpectedAndAtALineStart) {
  struct Case {
    bool expected;
    std::string bytes;
    std::vector<AtFramer::Result> results;
  } cases[] = {
      {true, "\r\n> ", {AtFramer::LINE, AtFramer::LINE, AtFramer::NOTHING, AtFramer::PROMPT}},
      {false, "> ", {AtFramer::NOTHING, AtFramer::NOTHING}},
      {true, "a> ", {AtFramer::NOTHING, AtFramer::NOTHING, AtFramer::NOTHING}},
  };
  for (Case& c : cases) {
    AtFramer f;
    f.setPromptExpected(c.expected);
    std::vector<AtFramer::Result> got;
    for (char ch : c.bytes) got.push_back(f.feed(static_cast<unsigned char>(ch)));
    EXPECT_EQ(got, c.results) << c.bytes;
  }
  // Unexpected, the prompt stays and begins the next line.
  AtFramer f;
  for (char ch : std::string("> hi\r")) f.feed(static_cast<unsigned char>(ch));
  EXPECT_STREQ(reinterpret_cast<char*>(f.line()), "> hi");
}

TEST(AtFramer, HandsOnTheFirstBytesOfALongLineAndDropsTheRest) {
  AtFramer f;
  std::string longLine(AtFramer::kMaxLine, 'a');
  longLine += std::string(100, 'b');
  AtFramer::Result r = AtFramer::NOTHING;
  // The result is overwritten for each byte, so the check after the loop sees what the closing CR
  // gave. The surplus bytes must not start a line of their own.
  for (char c : longLine + "\r") r = f.feed(static_cast<unsigned char>(c));
  ASSERT_EQ(r, AtFramer::LINE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.line())), std::string(AtFramer::kMaxLine, 'a'));
  EXPECT_TRUE(f.truncated());
  // The truncation mark describes the line just delivered, so a short line after a long one has to
  // clear it.
  for (char c : std::string("OK\r")) r = f.feed(static_cast<unsigned char>(c));
  EXPECT_STREQ(reinterpret_cast<char*>(f.line()), "OK");
  EXPECT_FALSE(f.truncated());
}

TEST(ErrorHandle, LogsAndMapsEveryResult) {
  // WRONG and values that match no known result are both reported as UNKNOWN, so a caller that
  // needs to recognise a refused command must look at the result before it is mapped here.
  struct Case {
    int in;
    const char* logged;
    ErrStat::eErrStat out;
  } cases[] = {
      {ErrStat::OK, "Command successful", ErrStat::OK},
      {ErrStat::TIMEOUT, "Command timed out", ErrStat::TIMEOUT},
      {ErrStat::MDMERR, "Modem returned error", ErrStat::MDMERR},
      {ErrStat::UNKNOWN, "Unknown error", ErrStat::UNKNOWN},
      {ErrStat::WRONG, "Unknown error", ErrStat::UNKNOWN},
      {17, "Unknown error", ErrStat::UNKNOWN},
  };
  Gsm gsm;
  for (Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(gsm.errorHandle(static_cast<ErrStat::eErrStat>(c.in)), c.out);
    // Comparing the whole list means one message per call: an extra line would fail just as a
    // missing one does.
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.logged});  // the logger drops the line end
  }
}

// The SIM's identity as modems give it: bare, after a prefix, quoted, an
// ICCID with its hexadecimal padding; anything else is no identity.
TEST(SimIdentity, TakesTheIdentityLineWhateverItsForm) {
  struct Case {
    const char* line;
    const char* id;
  } cases[] = {{"+CCID: 89490200001234567890", "89490200001234567890"},
               {"+ICCID: 8949020000123456789F", "8949020000123456789F"},
               {"^ICCID: \"89490200001234567890\"", "89490200001234567890"},
               {"001010123456789", "001010123456789"},
               {"+CCID: ", ""},
               {"Call Ready", ""},
               {"ABCDEF12", ""}};
  for (const Case& c : cases) {
    CmdSimIdentity cmd(nullptr, "AT+CCID\r");
    unsigned char line[64];
    // The parser needs a writable buffer and the table holds literals, so each row is copied. The
    // longest row is 30 characters, well within the 64 bytes.
    std::snprintf(reinterpret_cast<char*>(line), sizeof line, "%s", c.line);
    cmd.parseData(line);
    EXPECT_STREQ(cmd.getIdentity(), c.id) << c.line;
  }
}

TEST(SimPinMemory, RemembersARefusalBySimAndPinWithoutThePin) {
  // FIPS 180-4's own examples.
  EXPECT_EQ(sha256::hex(sha256::of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256::hex(sha256::of(std::string(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // At 56 bytes this input no longer fits one 64-byte block together with its padding byte and
  // 8-byte length, so it exercises the two-block path that "abc" does not.
  EXPECT_EQ(sha256::hex(sha256::of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  TempDir dir;
  {
    // Its own scope, so this object is gone before the next one is built and the refusal can reach
    // the second through the file alone.
    cSimPinMemory memory(dir.path());
    std::string why;
    EXPECT_TRUE(memory.remember("ICCID 8949", "9999", &why)) << why;
  }
  cSimPinMemory later(dir.path());  // the next daemon's
  EXPECT_TRUE(later.refused("ICCID 8949", "9999"));
  EXPECT_FALSE(later.refused("ICCID 8949", "9998"));  // the PIN changed
  EXPECT_FALSE(later.refused("ICCID 8950", "9999"));  // the SIM changed
  std::ifstream in(dir.file(cSimPinMemory::kFileName));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("refused ICCID 8949 ", 0), 0u) << text;
  std::istringstream words(text);
  // Compares whole words, not substrings: a random salt or a digest in hexadecimal may contain
  // "9999" by chance, which would make a substring search fail now and then.
  for (std::string w; words >> w;) EXPECT_NE(w, "9999") << text;
  // Another record of the same PIN has another salt, so another digest.
  later.remember("ICCID 8951", "9999", nullptr);
  std::ifstream again(dir.file(cSimPinMemory::kFileName));
  std::vector<std::string> digests;
  for (std::string w; again >> w;) {
    // A SHA-256 digest is 32 bytes, so 64 hexadecimal digits; the length picks the digests out
    // from the other words of the records.
    if (w.size() == 64) digests.push_back(w);
  }
  ASSERT_EQ(digests.size(), 2u);
  EXPECT_NE(digests[0], digests[1]);
  later.forget("ICCID 8949");
  // A fresh object reads the file again, which proves that forgetting one SIM was written out and
  // left the other SIM's record in place.
  EXPECT_FALSE(cSimPinMemory(dir.path()).refused("ICCID 8949", "9999"));
  EXPECT_TRUE(cSimPinMemory(dir.path()).refused("ICCID 8951", "9999"));
  // Without a writable directory a refusal still holds for the process.
  const std::string nowherePath = dir.write("blocker", "") + "/pelvad";
  // The parent of this path is a regular file, so the directory cannot be created whatever rights
  // the test runs with; a permission bit would not stop root.
  cSimPinMemory nowhere(nowherePath);
  std::string why;
  // False means that the refusal was not stored on disk, not that it was dropped: the same object
  // still refuses the pair, and the reason names the path that failed.
  EXPECT_FALSE(nowhere.remember("ICCID 8949", "9999", &why));
  EXPECT_NE(why.find(nowherePath), std::string::npos) << why;
  EXPECT_TRUE(nowhere.refused("ICCID 8949", "9999"));
}

}  // namespace
