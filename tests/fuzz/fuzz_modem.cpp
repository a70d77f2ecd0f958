// The modem reply path on any bytes from the serial line.
//
// The bytes are cut into lines by the receiver's framer and handed, as the
// receiver hands them, to each of the fifteen command classes in turn and
// to the notice handler; every line is also split by findParameters.
// Checked besides surviving: the framer's lines (no CR or LF, at most 255
// bytes, the same lines a plain model of the framing gives), the splitter's
// table (terminated entries, the count, nothing written past its capacity, the text
// given back whole when nothing was cut), the results of the commands
// (terminated texts, a well-formed message list), and that an argument from
// outside (a PIN, a number, an SMS text, a USSD code; here the first line of
// the input) either is refused or yields exactly the intended AT command.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AtReply.h"
#include "CmdHandler.h"
#include "Command.h"
#include "FuzzSupport.h"
#include "Modem.h"
#include "sms.h"

namespace {

unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }

bool terminatedWithin(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

// The lines the framer is to give with no prompt expected: cut at every CR
// and LF, each cut to 255 bytes, read as C strings.
FUZZ_HARNESS std::vector<std::string> modelLines(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\r' || data[i] == '\n') {
      if (cur.size() > AtFramer::kMaxLine) cur.resize(AtFramer::kMaxLine);
      lines.emplace_back(cur.c_str());
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  return lines;
}

FUZZ_HARNESS void checkSplit(std::string line) {
  static const char kSeps[] = {',', ':'};
  static const int kCaps[] = {1, 2, 3, 6};
  const std::string text(line.c_str());
  for (char sep : kSeps) {
    size_t seps = 0, longest = 0, run = 0;
    for (char c : text) {
      if (c == sep) {
        ++seps;
        run = 0;
      } else {
        longest = std::max(longest, ++run);
      }
    }
    for (int cap : kCaps) {
      // Exactly `cap` rows on the heap: a write past them is an overflow
      // that the address sanitizer reports.
      std::unique_ptr<char[][256]> out(new char[cap][256]);
      std::memset(out.get(), 0x55, static_cast<size_t>(cap) * 256);
      int count = -1;
      FUZZ_CHECK(findParameters(u(line), sep, &count, out.get(), cap) == 0);
      FUZZ_CHECK(count >= 1 && count <= cap);
      for (int i = 0; i < count; ++i) FUZZ_CHECK(terminatedWithin(out[i], 256));
      // With room for every parameter and none over 255 characters, the
      // parameters joined give the text back.
      if (seps + 1 <= static_cast<size_t>(cap) && longest <= 255) {
        FUZZ_CHECK(static_cast<size_t>(count) == seps + 1);
        std::string joined = out[0];
        for (int i = 1; i < count; ++i) joined += sep + std::string(out[i]);
        FUZZ_CHECK(joined == text);
      }
    }
  }
}

// Reads every result a command keeps, as the modem operations do.
FUZZ_HARNESS void checkResults(Command* cmd) {
  FUZZ_CHECK(terminatedWithin(cmd->getSmsNum(), 32));
  const int e = cmd->getErrStat();
  FUZZ_CHECK(e >= ErrStat::UNKNOWN && e <= ErrStat::MDMERR);
  if (auto* c = dynamic_cast<CmdMdmID*>(cmd)) FUZZ_CHECK(terminatedWithin(c->getID(), 16));
  if (auto* c = dynamic_cast<CmdNetOperator*>(cmd)) FUZZ_CHECK(terminatedWithin(c->getNetOperator(), 32));
  if (auto* c = dynamic_cast<CmdPinStat*>(cmd)) {
    FUZZ_CHECK(c->getPinStat() >= Pinstat::READY && c->getPinStat() <= Pinstat::UNKNOWN);
  }
  if (auto* c = dynamic_cast<CmdSignalStr*>(cmd)) {
    FUZZ_CHECK(std::isfinite(c->getRSSI()));
    FUZZ_CHECK(std::isfinite(c->getBER()));
  }
  if (auto* c = dynamic_cast<CmdReadSms*>(cmd)) {
    cEnumeratedList<Sms>* list = c->takeSmsList();
    FUZZ_CHECK(list != nullptr);
    for (Sms* s = list->first(); s != nullptr; s = list->getNext()) {
      FUZZ_CHECK(s->getNumber() != nullptr && s->getMessage() != nullptr && s->getId() != nullptr);
      FUZZ_CHECK(std::strlen(s->getNumber()) <= 255);
      FUZZ_CHECK(std::strlen(s->getMessage()) <= AtFramer::kMaxLine);
      FUZZ_CHECK(std::strlen(s->getId()) <= 255);
    }
    deleteSmsList(list);
    FUZZ_CHECK(c->takeSmsList() == nullptr);
  }
}

// An argument from outside either refuses the command or gives exactly
// `prefix` + argument + `suffix`, with nothing in the argument that could
// end the command or start another.
FUZZ_HARNESS void checkArgCommand(Command& cmd, const std::string& arg, const char* prefix, const char* suffix, size_t maxLen,
                     bool quoted) {
  if (cmd.isRefused()) return;
  FUZZ_CHECK(arg.size() <= maxLen);
  for (unsigned char c : arg) {
    if (quoted) {
      FUZZ_CHECK(c >= 0x20 && c != '"' && c != 0x7f);
    } else {
      FUZZ_CHECK(c != 0x1a && c != 0x1b);
    }
  }
  FUZZ_CHECK(std::string(cmd.getATstring()) == prefix + arg + suffix);
}

using Factory = std::function<Command*(Modem*)>;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quietProcess();
  return 0;
}

extern "C" FUZZ_HARNESS int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a facade the modem deletes the events it is handed, so every
  // notice goes the whole way through the event classes.
  Modem modem(nullptr);

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string arg = bytes.substr(0, bytes.find('\n')).c_str();
  const size_t comma = arg.find(',');
  const std::string puk = arg.substr(0, comma);
  const std::string newPin = comma == std::string::npos ? std::string() : arg.substr(comma + 1);

  const Factory factories[] = {
      [](Modem* m) { return new CmdMdmID(m); },
      [](Modem* m) { return new CmdSIMin(m); },
      [](Modem* m) { return new CmdPinStat(m); },
      [](Modem* m) { return new CmdEnterPin(m, "4817"); },
      [](Modem* m) { return new CmdEnterPuk(m, "12345678", "4817"); },
      [](Modem* m) { return new CmdSignalStr(m); },
      [](Modem* m) { return new CmdNetOperator(m); },
      [](Modem* m) { return new CmdSMSPduMode(m); },
      [](Modem* m) { return new CmdEchoOff(m); },
      [](Modem* m) { return new CmdQuery(m, "AT+CREG?\r", "+CREG: "); },
      [](Modem* m) { return new CmdSetBaudRate(m); },
      [](Modem* m) { return new CmdCharacterSet(m, "GSM"); },
      [](Modem* m) { return new CmdSMSSubmit(m, 23); },
      [](Modem* m) { return new CmdArbCmd(m, "0001000B919471101010F000000AD07A1B0E8A819E4E"); },
      [](Modem* m) { return new CmdReadSms(m); },
      [](Modem* m) { return new CmdDeleteSms(m, 3); },
      [](Modem* m) { return new CmdUsdCmd(m, "*100#"); },
  };

  // The framer against its model, with no prompt expected.
  std::vector<std::string> lines;
  {
    AtFramer framer;
    for (size_t i = 0; i < size; ++i) {
      if (framer.feed(data[i]) != AtFramer::LINE) continue;
      const char* line = reinterpret_cast<const char*>(framer.line());
      FUZZ_CHECK(std::strlen(line) <= AtFramer::kMaxLine);
      FUZZ_CHECK(std::strpbrk(line, "\r\n") == nullptr);
      lines.emplace_back(line);
      checkSplit(line);
    }
    FUZZ_CHECK(lines == modelLines(data, size));
  }

  // As the receiver hands lines on: to the command while it waits (the
  // prompt when it expects one), afterwards to the notice handler.  Only a
  // command that expects the prompt changes the framing; the others get
  // the lines cut above.
  for (const Factory& make : factories) {
    std::unique_ptr<Command> cmd(make(&modem));
    Command notice(&modem);
    cmd->setBusy();
    if (!cmd->expectsPrompt()) {
      for (std::string line : lines) (cmd->isBusy() ? cmd.get() : &notice)->parseData(u(line));
    } else {
      AtFramer framer;
      for (size_t i = 0; i < size; ++i) {
        const bool waiting = cmd->isBusy();
        framer.setPromptExpected(waiting);
        switch (framer.feed(data[i])) {
          case AtFramer::LINE:
            (waiting ? cmd.get() : &notice)->parseData(framer.line());
            break;
          case AtFramer::PROMPT:
            FUZZ_CHECK(waiting);
            cmd->promptReceived();
            FUZZ_CHECK(!cmd->isBusy() && cmd->getErrStat() == ErrStat::OK);
            break;
          case AtFramer::NOTHING:
            break;
        }
      }
    }
    checkResults(cmd.get());
    checkResults(&notice);
  }

  // A command kept current for the whole stream: every line reaches it,
  // done or not, so its handler sees what follows its own reply too.
  for (const Factory& make : factories) {
    std::unique_ptr<Command> cmd(make(&modem));
    for (std::string line : lines) {
      cmd->setBusy();
      cmd->parseData(u(line));
    }
    checkResults(cmd.get());
  }

  // Arguments from outside.
  {
    CmdEnterPin pin(&modem, arg.c_str());
    checkArgCommand(pin, arg, "AT+CPIN=\"", "\"\r", 20, true);
    if (!pin.isRefused()) FUZZ_CHECK(!arg.empty());
    // The log line shows no secret: it is the same whatever the PIN.
    CmdEnterPin otherPin(&modem, "0000");
    FUZZ_CHECK(std::strcmp(pin.getLogString(), otherPin.getLogString()) == 0);
    CmdCharacterSet set(&modem, arg.c_str());
    checkArgCommand(set, arg, "AT+CSCS=\"", "\"\r", 20, true);
    CmdUsdCmd usd(&modem, arg.c_str());
    checkArgCommand(usd, arg, "AT+CUSD=1,\"", "\"\r", 242, true);
    CmdArbCmd text(&modem, arg.c_str());
    checkArgCommand(text, arg, "", "\x1a", CmdArbCmd::kMaxText, false);
    CmdEnterPuk pukCmd(&modem, puk.c_str(), newPin.c_str());
    if (!pukCmd.isRefused()) {
      FUZZ_CHECK(!puk.empty() && !newPin.empty() && puk.size() + newPin.size() <= 16);
      FUZZ_CHECK(puk.find_first_not_of("0123456789") == std::string::npos);
      FUZZ_CHECK(newPin.find_first_not_of("0123456789") == std::string::npos);
      FUZZ_CHECK(std::string(pukCmd.getATstring()) == "AT+CPIN=\"" + puk + "\",\"" + newPin + "\"\r\n");
      CmdEnterPuk otherPuk(&modem, "00000000", "0000");
      FUZZ_CHECK(std::strcmp(pukCmd.getLogString(), otherPuk.getLogString()) == 0);
    }
  }
  return 0;
}
