// Reply parsing of the AT commands, the line framer and the result mapping;
// no thread and no device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "CmdHandler.h"
#include "Command.h"
#include "GSM.h"
#include "LogCapture.h"
#include "Modem.h"
#include "serialDriver.h"

namespace {

unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }

void feed(Command& c, std::vector<std::string> lines) {
  for (std::string& l : lines) c.parseData(u(l));
}

std::vector<std::string> split(std::string text, int capacity, int* count) {
  char out[8][256];
  std::memset(out, 'x', sizeof out);
  findParameters(u(text), ',', count, out, capacity);
  return std::vector<std::string>(out, out + *count);
}

TEST(FindParameters, SplitsAtEverySeparatorKeepingSpacesAndQuotes) {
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
  EXPECT_EQ(count, 2);
}

TEST(ParseData, FinalResultsCompleteAndDataLinesDoNot) {
  struct Case {
    std::string line;
    bool busyAfter;
    int errStat;
  } cases[] = {
      {"OK", false, ErrStat::OK},
      {"OKAY", false, ErrStat::OK},
      {"ERROR", false, ErrStat::MDMERR},
      {"ERR", false, ErrStat::MDMERR},
      {"+CME ERROR: 10", false, ErrStat::MDMERR},
      {"+CMS ERROR: 500", false, ErrStat::MDMERR},
      {"", true, ErrStat::UNKNOWN},
      {"+CSQ: 20,0", true, ErrStat::UNKNOWN},
      {"+CMTI: \"SM\",3", true, ErrStat::UNKNOWN},
  };
  for (Case& c : cases) {
    Command cmd(nullptr);
    cmd.setBusy();
    cmd.parseData(u(c.line));
    EXPECT_EQ(cmd.isBusy(), c.busyAfter) << c.line;
    EXPECT_EQ(cmd.getErrStat(), c.errStat) << c.line;
  }
}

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
    CmdNetOperator cmd(nullptr);
    feed(cmd, {c.line});
    EXPECT_EQ(std::string(cmd.getNetOperator()), c.op) << c.line;
  }
}

TEST(CmdSIMin, ReadsTheInsertedFlagAndPrintsEachLine) {
  struct Case {
    std::string line;
    bool in;
  } cases[] = {{"+CSMINS: 0,1", true}, {"+CSMINS: 0,0", false}, {"+CSMINS: 0", false}, {"SIM", false}};
  for (Case& c : cases) {
    CmdSIMin cmd(nullptr);
    testing::internal::CaptureStdout();
    feed(cmd, {c.line});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SIMINREPLY:" + c.line + "\n");
    EXPECT_EQ(cmd.getIsIn(), c.in) << c.line;
  }
}

TEST(CmdMdmID, KeepsTheLastLineCutTo15Characters) {
  CmdMdmID cmd(nullptr);
  feed(cmd, {"ATI", "SIMCOM_Ltd", "SIM800 R14.18 with a long tail", "OK"});
  EXPECT_STREQ(cmd.getID(), "SIM800 R14.18 w");
  EXPECT_EQ(cmd.getErrStat(), ErrStat::OK);
}

TEST(CmdReadSms, ListsMessagesNewestListedFirst) {
  CmdReadSms cmd(nullptr);
  cmd.setBusy();
  feed(cmd, {"+CMGL: 1,\"REC UNREAD\",\"+4917011\",\"\",\"24/01/02,10:00:00+04\"", "Pump 1 ON",
             "+CMGL: 2,\"REC READ\",\"+4917022\",\"\",\"24/01/02,10:01:00+04\"", "OK thanks",
             "+CMGL: 3,\"STO SENT\",\"+4917033\",\"\",\"\"", "a stored one", "OK"});
  EXPECT_FALSE(cmd.isBusy());
  EXPECT_EQ(cmd.getErrStat(), ErrStat::OK);
  cEnumeratedList<Sms>* list = cmd.takeSmsList();
  ASSERT_NE(list, nullptr);
  Sms* second = list->first();
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->getId(), "2");
  EXPECT_STREQ(second->getNumber(), "\"+4917022\"");
  EXPECT_STREQ(second->getMessage(), "OK thanks");  // a text that begins like a result
  EXPECT_TRUE(second->getRead());
  Sms* first = list->getNext();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->getId(), "1");
  EXPECT_STREQ(first->getNumber(), "\"+4917011\"");
  EXPECT_STREQ(first->getMessage(), "Pump 1 ON");
  EXPECT_FALSE(first->getRead());
  EXPECT_EQ(list->getNext(), nullptr);  // the stored message is no new record
  EXPECT_EQ(cmd.getSmsList(), nullptr);
  deleteSmsList(list);
}

TEST(CmdReadSms, NoticeBetweenHeaderAndTextLeavesTheTextAwaited) {
  CmdReadSms cmd(nullptr);
  feed(cmd, {"+CMGL: 4,\"REC UNREAD\",\"+4917044\",\"\",\"24/01/02,10:00:00+04\"", "", "+CMTI: \"SM\",5",
             "Pump 2 OFF", "OK"});
  EXPECT_STREQ(cmd.getSmsNum(), "5");
  Sms* s = cmd.getSmsList()->first();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->getMessage(), "Pump 2 OFF");
}

TEST(CmdReadSms, AWholeFinalResultEndsTheListingEvenWhileATextIsAwaited) {
  CmdReadSms cmd(nullptr);
  cmd.setBusy();
  feed(cmd, {"+CMGL: 1,\"REC UNREAD\",\"+49\",\"\",\"x\"", "", "", "OK"});
  EXPECT_FALSE(cmd.isBusy());
  EXPECT_EQ(cmd.getErrStat(), ErrStat::OK);
  EXPECT_EQ(cmd.getSmsList()->first(), nullptr);
}

TEST(CommandTexts, AreFormattedWithTheirTerminators) {
  struct Case {
    Command* cmd;
    std::string text;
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
      {new CmdSMSTextMode(nullptr), "AT+CMGF=1\r", 2},
      {new CmdSetBaudRate(nullptr), "AT+IPR=115200\r", 2},
      {new CmdCharacterSet(nullptr, "GSM"), "AT+CSCS=\"GSM\"\r", 2},
      {new CmdSMSNumber(nullptr, "+4917012345"), "AT+CMGS=\"+4917012345\"\r", 2},
      {new CmdArbCmd(nullptr, "Pump 1 LOW"), "Pump 1 LOW\x1a", 60},
      {new CmdReadSms(nullptr), "AT+CMGL=\"ALL\"\r", 6},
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
  EXPECT_EQ(std::string(puk.getLogString()).find("8765"), std::string::npos);
  EXPECT_EQ(std::string(puk.getLogString()).find("4817"), std::string::npos);
}

TEST(CommandTexts, ArgumentsOverTheirLimitOrThatWouldChangeTheCommandAreRefused) {
  LogCapture log;
  const std::string n20(20, '1'), n21(21, '1');
  struct Case {
    Command* cmd;
    bool refused;
  } cases[] = {
      {new CmdSMSNumber(nullptr, n20.c_str()), false},
      {new CmdSMSNumber(nullptr, n21.c_str()), true},
      {new CmdSMSNumber(nullptr, "123\"\rAT+CMGD=1"), true},
      {new CmdEnterPin(nullptr, n21.c_str()), true},
      {new CmdEnterPin(nullptr, ""), true},
      {new CmdCharacterSet(nullptr, n21.c_str()), true},
      {new CmdEnterPuk(nullptr, "12345678", "12345678"), false},
      {new CmdEnterPuk(nullptr, "123456789", "12345678"), true},
      {new CmdEnterPuk(nullptr, "1234567a", "1234"), true},
      {new CmdEnterPuk(nullptr, -5, 1234), true},
      {new CmdUsdCmd(nullptr, std::string(242, '1').c_str()), false},
      {new CmdUsdCmd(nullptr, std::string(243, '1').c_str()), true},
      {new CmdArbCmd(nullptr, std::string(254, 'a').c_str()), false},
      {new CmdArbCmd(nullptr, std::string(255, 'a').c_str()), true},
      {new CmdArbCmd(nullptr, "alarm\x1a" "AT+CMGD=1,4\r"), true},
  };
  for (Case& c : cases) {
    EXPECT_EQ(c.cmd->isRefused(), c.refused) << c.cmd->getATstring();
    if (!c.refused) {
      EXPECT_LT(std::strlen(c.cmd->getATstring()), 256u);
    }
    delete c.cmd;
  }
  EXPECT_TRUE(log.contains("refused"));
  EXPECT_FALSE(log.contains(n21));
}

TEST(ModemOperations, ARefusedCommandReturnsWrongWithoutAnExecutor) {
  Modem m(nullptr);
  EXPECT_EQ(m.iSendSMS(std::string(21, '1').c_str(), "text"), ErrStat::WRONG);
  EXPECT_EQ(m.iSendSMS("123", std::string(300, 'a').c_str()), ErrStat::WRONG);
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

  char file[] = "/tmp/serial-XXXXXX";
  close(mkstemp(file));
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
  tcgetattr(slave, &before);
  serialDriver tty(name);
  ASSERT_TRUE(tty.getPortOpen());
  termios t{};
  tcgetattr(tty.getFD(), &t);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IXON | IXOFF), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(t.c_cc[VTIME], before.c_cc[VTIME]);
  close(master);
  close(slave);
}

TEST(AtFramer, CutsLinesAtEveryCrAndLf) {
  AtFramer f;
  std::vector<std::string> lines;
  for (char c : std::string("\r\nOK\r\n+CSQ: 1\n")) {
    if (f.feed(static_cast<unsigned char>(c)) == AtFramer::LINE) lines.emplace_back(reinterpret_cast<char*>(f.line()));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"", "", "OK", "", "+CSQ: 1"}));
}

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

TEST(AtFramer, HandsOnTheFirst255BytesOfALongLineAndDropsTheRest) {
  AtFramer f;
  std::string longLine(255, 'a');
  longLine += std::string(100, 'b');
  AtFramer::Result r = AtFramer::NOTHING;
  for (char c : longLine + "\r") r = f.feed(static_cast<unsigned char>(c));
  ASSERT_EQ(r, AtFramer::LINE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.line())), std::string(255, 'a'));
  EXPECT_TRUE(f.truncated());
  for (char c : std::string("OK\r")) r = f.feed(static_cast<unsigned char>(c));
  EXPECT_STREQ(reinterpret_cast<char*>(f.line()), "OK");
  EXPECT_FALSE(f.truncated());
}

TEST(ErrorHandle, LogsAndMapsEveryResult) {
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
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.logged});  // the logger drops the line end
  }
}

}  // namespace
