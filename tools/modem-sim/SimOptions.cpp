// The command line of modem-sim: one table of the options, each with the
// check of its value and the reason given when the value is refused, read
// through getopt_long; and the help text.
#include "SimOptions.h"

#include <getopt.h>

#include <cctype>
#include <cstdio>
#include <vector>

namespace modemsim {

namespace {

// Ends with "ATI answers:" because usage() prints the identity lines right after it. The defaults
// and ranges are plain text that nothing ties to Options or to the table below, so a change there
// has to be made here too.
const char kUsage[] =
    "usage: modem-sim [--link PATH] [--pin PIN] [--puk PUK] [--no-echo] [--slots N]\n"
    "                 [--storage SM|ME] [--no-cnmi] [--cmee N] [--boot MS]\n"
    "                 [--no-csmins] [--csq RSSI,BER] [--ber BER] [--cops TEXT]\n"
    "                 [--fail CMD]... [--pin-delay MS] [--network-delay MS[-MS]]\n"
    "                 [--iccid DIGITS] [--ready-delay MS]\n"
    "\n"
    "A GSM modem on a pseudo-terminal, as one comes out of the box: echo on,\n"
    "SMS in PDU mode (AT+CMGF=1 for text mode), plain ERROR for a failed\n"
    "command until AT+CMEE=1 or 2, \"RDY\", \"+CFUN: 1\", \"+CPIN: ...\",\n"
    "\"Call Ready\" and \"SMS Ready\" at power-up.  Prints \"pty DEVICE\", then\n"
    "\"ready\"; --link makes PATH a symbolic link to DEVICE.  As on a serial\n"
    "line, what the modem says while no program has the device open is lost.\n"
    "\n"
    "Defaults that changed from earlier versions: echo on (was off), PDU\n"
    "mode (was text mode only), +CSQ: 20,99 (was 20,0), ERROR for a wrong\n"
    "PIN until AT+CMEE=1 (was +CME ERROR: 16 always), power-up notices on the\n"
    "line, and reopen powers the modem up again.  Newer still: what the modem\n"
    "says while nobody has the line open is lost (it was kept for the next\n"
    "user), the SIM and the network take --ready-delay 300 and --boot 800\n"
    "(were 0), and ATD...; answers OK, its end coming later (was NO CARRIER).\n"
    "\n"
    "  --link PATH     symbolic link to the device (a stale link is replaced;\n"
    "                  removed on exit)\n"
    "  --pin PIN       the SIM asks for this PIN (4 to 8 digits) at every\n"
    "                  power-up; without it the SIM is ready.  Three wrong PINs\n"
    "                  make it ask for its PUK, ten wrong PUKs block it\n"
    "  --puk PUK       the SIM's PUK (8 digits, default 12345678); the SIM starts\n"
    "                  blocked, asking for it\n"
    "  --no-echo       echo off at power-up (ATE0/ATE1 switch; --echo, the\n"
    "                  default, is still taken)\n"
    "  --slots N       size of each message storage, SM and ME: 1 to 255\n"
    "                  (default 20)\n"
    "  --storage MEM   SM or ME: the storage received messages go to and\n"
    "                  +CMTI names, and that AT+CMGL reads (default SM)\n"
    "  --no-cnmi       no +CMTI until the client asks with AT+CNMI=...,1 (or 2\n"
    "                  for +CMT); by default new messages are announced\n"
    "  --cmee N        error reporting at power-up: 0 ERROR (default), 1 +CME\n"
    "                  ERROR: CODE, 2 +CME ERROR: TEXT\n"
    "  --boot MS       from a ready SIM to registration, \"Call Ready\" and\n"
    "                  \"SMS Ready\" (default 800)\n"
    "  --ready-delay MS\n"
    "                  from power-up to the SIM's \"+CPIN: ...\" notice, and from\n"
    "                  the OK of a right PIN to \"+CPIN: READY\" (default 300)\n"
    "  --no-csmins     answer AT+CSMINS with ERROR, as modems without it do\n"
    "  --csq R,B       the AT+CSQ answer (default 20,99)\n"
    "  --ber B         bit error rate in the AT+CSQ answer (default 99, as\n"
    "                  idle modems report it; overrides --csq's)\n"
    "  --cops TEXT     the exact text after \"+COPS: \" (default 0,0,\"SimNet\"\n"
    "                  when registered, 0 when not)\n"
    "  --fail CMD      answer ERROR to every command that begins with CMD\n"
    "                  (e.g. AT+CMGF, or AT+CPMS=\"ME\" for a storage that\n"
    "                  cannot be selected); may be given more than once\n"
    "  --imsi IMSI     what AT+CIMI answers (default 001010123456789, a test\n"
    "                  network of no country)\n"
    "  --pin-delay MS  the SIM takes MS milliseconds to judge a PIN (AT+CPIN=);\n"
    "                  the modem answers nothing else meanwhile\n"
    "  --network-delay MS[-MS]\n"
    "                  the network confirms each SMS (+CMGS) after MS, or\n"
    "                  after a time drawn between the two (1000-3000 is a\n"
    "                  realistic cell)\n"
    "  --report delivered|fail|temporary|none\n"
    "                  the network's status report of every SMS that asks for\n"
    "                  one (first octet 0x20): delivered (default), failed for\n"
    "                  good (0x43), phone busy (0x21) then delivered, or none.\n"
    "                  Routed as AT+CNMI's ds says: +CDS: LENGTH and the PDU\n"
    "                  (ds 1), or stored with +CDSI: \"MEM\",INDEX (ds 2)\n"
    "  --report-delay MS\n"
    "                  from the send's +CMGS to its report (default 3000)\n"
    "  --iccid DIGITS  the SIM's ICCID, the AT+CCID answer\n"
    "\n"
    "ATI answers:\n";

// The second half of the help, after the identity lines. Backslashes are doubled so that the
// reader sees \n or \xHH as it is to be typed.
const char kUsageInput[] =
    "\n"
    "Standard input, one command a line:\n"
    "  sms [OPTION]... NUMBER TEXT...\n"
    "                      store a received SMS as a phone codes it: GSM 7-bit\n"
    "                      when the text fits it, else UCS2, in parts when long\n"
    "                      (one \"stored INDEX\" and +CMTI a part; \"full\" for a\n"
    "                      part with no slot).  A NUMBER other than digits with\n"
    "                      an optional + is an alphanumeric sender (up to 11).\n"
    "                      TEXT takes \\n \\r \\t \\\\ \\xHH (a byte) \\u{XXXX}.\n"
    "                      Options: --coding gsm7|ucs2|8bit, --ref N (0 to\n"
    "                      65535), --parts-reversed, --drop-part K, --class N,\n"
    "                      --into SM|ME (the storage it goes to, as a modem\n"
    "                      puts messages in ME while SM is full or not ready)\n"
    "  status NUMBER REF [ST]\n"
    "                      store a status report for message REF (ST: its\n"
    "                      status, default 0 delivered)\n"
    "  pdu HEX [STAT]      store HEX as it stands (STAT 0 to 3, default 0 unread)\n"
    "  ussd TEXT           send a +CUSD notice\n"
    "  creg N              the network: 0 none, 1 home, 2 searching, 3 denied,\n"
    "                      4 unknown, 5 roaming (+CREG notice if AT+CREG=1 or 2\n"
    "                      asked; unless 1 or 5 sending fails: +CMS ERROR: 331)\n"
    "  call NUMBER         ring (RING every 3 s, +CLIP after AT+CLIP=1) until ATH\n"
    "                      or ATA\n"
    "  hangup              the other end of the call hangs up (NO CARRIER)\n"
    "  call-result no-carrier|busy|no-answer|answer [MS]\n"
    "                      how the far end takes the calls dialled from now on\n"
    "                      (ATD...; answers OK at once): NO CARRIER (default),\n"
    "                      BUSY or NO ANSWER after MS (default 2000), or the\n"
    "                      call is taken and lasts until ATH, AT+CHUP or hangup\n"
    "  reset               power the modem off and on: settings back to their\n"
    "                      power-up values, PIN asked again, storages kept\n"
    "  silent on|off       stop / resume every answer (commands still shown)\n"
    "  silent from PREFIX  fall silent at the next command that begins with\n"
    "                      PREFIX (any case), before answering it\n"
    "  delay MS            answer each command MS milliseconds late\n"
    "  late MS             answer only the next command MS milliseconds late\n"
    "  sim busy N          the next N PIN commands find the SIM busy\n"
    "                      (+CME ERROR: 14)\n"
    "  refuse-part K N     the network refuses part K (1: a message in one\n"
    "                      part) of the next N messages (+CMS ERROR: 41)\n"
    "  report delivered|fail|temporary|none\n"
    "                      how the network reports the SMS sent from now on\n"
    "  garbage N           send N random bytes\n"
    "  raw TEXT            send TEXT and CR LF as they stand\n"
    "  reopen              replace the pseudo-terminal (new \"pty DEVICE\") and\n"
    "                      power up again, as a modem that fell off its bus; as\n"
    "                      a USB modem's port, the new line keeps what the\n"
    "                      modem says until a program first opens it\n"
    "  show                list both storages (slot MEM INDEX ...), then slots\n"
    "                      USED/N of the receive storage\n"
    "  quit                end (as do SIGTERM and SIGINT; end of input does not)\n"
    "\n"
    "Standard output: pty DEVICE, ready, power-up, at COMMAND, sent NUMBER TEXT\n"
    "(one a part), sent-whole NUMBER TEXT (a concatenated message complete),\n"
    "rejected WHY, deleted INDEX, stored INDEX, full, routed +CMT|+CDS,\n"
    "cancelled NUMBER, ignored TEXT, pin ok, pin wrong N left, puk ok,\n"
    "puk wrong N left, creg N, call NUMBER, answered, hung up, call ended,\n"
    "dial NUMBER, call result WORD, call connected NUMBER, restart, acknowledged,\n"
    "phonebook INDEX NUMBER NAME, clock TIME, slot ..., slots USED/N; control\n"
    "characters and bytes that are no UTF-8 as \\xHH.\n";

// The caller picks the stream: stdout for --help, stderr when the command line is wrong. The two
// long texts go through fputs, so a percent sign in them would print as it stands.
void usage(FILE* f) {
  fputs(kUsage, f);
  for (size_t i = 0; i < kIdentityLines; ++i) fprintf(f, "  %s\n", kIdentity[i]);
  fputs(kUsageInput, f);
}

// What the options read so far.
struct Parsed {
  // A reference to the caller's Options: values are written as they are read, so after a refused
  // command line some fields may already be changed, or hold the refused value.
  Options& o;
  std::string& link;
  int ber = -1;  // --ber wins over --csq's second field, whatever their order
};

// One row ties a long option to its check. A null take marks --help, which parseCommandLine()
// handles itself; a null refusal is only for rows whose take() cannot return false, since the text
// goes to a %s.
struct OptionSpec {
  const char* name;
  int hasArg;
  const char* refusal;  // after "modem-sim: " when take() refuses the value
  // A plain function pointer, so the lambdas in the table can capture nothing; whatever they
  // change has to be reached through p.
  bool (*take)(const std::string& a, Parsed& p);
};

// The kinds of option that recur: a switch, and a delay.
template <bool Options::*kField, bool kValue>
bool setFlag(const std::string&, Parsed& p) {
  // Field and value are template arguments, which lets each switch be a plain function with no
  // data of its own. Of --echo and --no-echo the one given last wins, as both write the same
  // field.
  p.o.*kField = kValue;
  return true;
}

template <long Options::*kField>
bool takeMs(const std::string& a, Parsed& p) {
  // parseCount() gives -1 for an empty text, a sign, a unit or a number over the limit: 600000 is
  // taken, 600001 and "5s" are refused. The -1 does land in the field, but the false return then
  // ends the parsing.
  p.o.*kField = parseCount(a, kMaxDelayMs);
  return p.o.*kField >= 0;
}

// In getopt_long's order: an abbreviation is matched, or called ambiguous,
// against the names as they stand here.
const OptionSpec kOptions[] = {
    {"link", required_argument, nullptr,
     [](const std::string& a, Parsed& p) {
       p.link = a;
       return true;
     }},
    {"pin", required_argument, "--pin takes 4 to 8 digits",
     [](const std::string& a, Parsed& p) {
       // The PIN stays a text, so leading zeros count: "0042" is a PIN of four digits and differs
       // from "00042".
       if (!allDigits(a, 4, 8)) return false;
       p.o.pin = a;
       // Giving a PIN is what locks the SIM; there is no separate switch for it.
       p.o.pinLocked = true;
       return true;
     }},
    {"puk", required_argument, "--puk takes 8 digits",
     [](const std::string& a, Parsed& p) {
       if (!allDigits(a, 8, 8)) return false;
       p.o.puk = a;
       // Set apart from pinLocked, so --pin and --puk can be given together in either order and
       // both flags are then true.
       p.o.pukLocked = true;
       return true;
     }},
    {"echo", no_argument, nullptr, setFlag<&Options::echo, true>},
    {"no-echo", no_argument, nullptr, setFlag<&Options::echo, false>},
    {"storage", required_argument, "--storage takes SM or ME",
     [](const std::string& a, Parsed& p) {
       if (a != "SM" && a != "ME") return false;
       p.o.storage = a;
       return true;
     }},
    {"no-cnmi", no_argument, nullptr, setFlag<&Options::cnmi, false>},
    {"cmee", required_argument, "--cmee takes 0, 1 or 2",
     [](const std::string& a, Parsed& p) {
       // The limit of 2 does the whole check: "3" and "x" both come back as -1.
       p.o.cmee = static_cast<int>(parseCount(a, 2));
       return p.o.cmee >= 0;
     }},
    {"boot", required_argument, "--boot takes milliseconds", takeMs<&Options::bootMs>},
    {"ber", required_argument, "--ber takes 0 to 99",
     [](const std::string& a, Parsed& p) {
       // Held in Parsed and not yet in Options, because a later --csq would overwrite it. An
       // accepted value is 0 or more, so -1 goes on meaning that --ber was not given.
       p.ber = static_cast<int>(parseCount(a, 99));
       return p.ber >= 0;
     }},
    {"slots", required_argument, "--slots takes 1 to 255",
     [](const std::string& a, Parsed& p) {
       p.o.slots = static_cast<int>(parseCount(a, 255));
       // parseCount() lets 0 through, so the lower bound is checked here; a refused text, being
       // -1, fails the same test.
       return p.o.slots >= 1;
     }},
    {"no-csmins", no_argument, nullptr, setFlag<&Options::csmins, false>},
    {"csq", required_argument, "--csq takes RSSI,BER (e.g. 99,99)",
     [](const std::string& a, Parsed& p) {
       // Splits at the first comma. In "20,0,1" the second field is then "0,1", which is no
       // number, so the value is refused.
       size_t comma = a.find(',');
       if (comma == std::string::npos || parseCount(a.substr(0, comma), 255) < 0 ||
           parseCount(a.substr(comma + 1), 255) < 0) {
         return false;
       }
       // Both fields have passed by now, so a bad second field cannot leave a new rssi beside the
       // old ber. Each may go up to 255, while --ber stops at 99.
       p.o.rssi = static_cast<int>(parseCount(a.substr(0, comma), 255));
       p.o.ber = static_cast<int>(parseCount(a.substr(comma + 1), 255));
       return true;
     }},
    {"cops", required_argument, "--cops takes a text without control characters",
     [](const std::string& a, Parsed& p) {
       // Only bytes below 0x20 are refused, so UTF-8 passes. An empty text is refused as well.
       if (a.empty() || !printableText(a)) return false;
       p.o.cops = a;
       return true;
     }},
    {"fail", required_argument, "--fail takes a command prefix",
     [](const std::string& a, Parsed& p) {
       std::string norm;
       for (char ch : a) {
         // Blanks are dropped and letters raised, so "at+cmgf = 1" is kept as "AT+CMGF=1". The
         // cast to unsigned char is needed because toupper() is undefined for negative values,
         // which a byte above 0x7F may be as a char.
         if (ch != ' ') norm += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       }
       // A value of blanks alone would leave an empty prefix, and every command begins with that.
       if (norm.empty()) return false;
       // Added to the list, not put in its place, which is how --fail can be given more than once.
       p.o.fail.push_back(norm);
       return true;
     }},
    {"help", no_argument, nullptr, nullptr},
    {"imsi", required_argument, "--imsi takes 6 to 15 digits",
     [](const std::string& a, Parsed& p) {
       if (!allDigits(a, 6, 15)) return false;
       p.o.imsi = a;
       return true;
     }},
    {"pin-delay", required_argument, "--pin-delay takes milliseconds", takeMs<&Options::pinDelayMs>},
    {"network-delay", required_argument, "--network-delay takes MS or MS-MS",
     [](const std::string& a, Parsed& p) {
       const size_t dash = a.find('-');
       // Without a dash, find() gives npos and substr(0, npos) is the whole text, so "500" sets
       // both ends to 500 and the delay is fixed.
       p.o.networkMinMs = parseCount(a.substr(0, dash), kMaxDelayMs);
       p.o.networkMaxMs = dash == std::string::npos ? p.o.networkMinMs : parseCount(a.substr(dash + 1), kMaxDelayMs);
       // One comparison covers two cases: "3000-1000" has its ends the wrong way round, and
       // "1000-x" makes the maximum -1, below any valid minimum. "-500" fails on its empty first
       // half.
       return p.o.networkMinMs >= 0 && p.o.networkMaxMs >= p.o.networkMinMs;
     }},
    {"iccid", required_argument, "--iccid takes 10 to 20 digits",
     [](const std::string& a, Parsed& p) {
       // Kept as text, since twenty digits can exceed a 64-bit integer and leading zeros would be
       // lost.
       if (a.size() < 10 || a.size() > 20 || a.find_first_not_of("0123456789") != std::string::npos) return false;
       p.o.iccid = a;
       return true;
     }},
    {"report", required_argument, "--report takes delivered, fail, temporary or none",
     [](const std::string& a, Parsed& p) {
       // The same four words as SimModem::setReportMode() takes; a new mode has to be added in
       // both places and handled in networkReports().
       if (a != "delivered" && a != "fail" && a != "temporary" && a != "none") return false;
       p.o.report = a;
       return true;
     }},
    {"report-delay", required_argument, "--report-delay takes milliseconds", takeMs<&Options::reportDelayMs>},
    {"ready-delay", required_argument, "--ready-delay takes milliseconds", takeMs<&Options::readyDelayMs>},
};

// getopt_long's values for the table's entries: clear of '?' and ':'.
const int kFirstValue = 256;

}  // namespace

// Builds getopt_long's list from kOptions, then lets each row's take() judge its value. The first
// refusal ends the run with 2, so later options go unread; -1 comes back only when all of them
// were accepted and nothing else stood on the line.
int parseCommandLine(int argc, char** argv, Options& options, std::string& link) {
  std::vector<option> longOpts;
  for (const OptionSpec& s : kOptions) {
    // The size before the push is the row's index, so the first row gets 256, the second 257, and
    // so on; subtracting kFirstValue leads back to the row. The null flag pointer makes
    // getopt_long return this value instead of storing it.
    longOpts.push_back({s.name, s.hasArg, nullptr, kFirstValue + static_cast<int>(longOpts.size())});
  }
  // getopt_long finds the end of the list by this entry of zeros. It has no row in kOptions, which
  // is why the range check below uses size() - 1.
  longOpts.push_back({nullptr, 0, nullptr, 0});
  Parsed p{options, link};
  // The empty string declares no short options, so "-x" comes back as '?', like an unknown or
  // ambiguous long name.
  for (int c; (c = getopt_long(argc, argv, "", longOpts.data(), nullptr)) != -1;) {
    if (c < kFirstValue || static_cast<size_t>(c - kFirstValue) >= longOpts.size() - 1) {  // getopt_long said why
      usage(stderr);
      return 2;
    }
    const OptionSpec& s = kOptions[c - kFirstValue];
    // Acts as soon as it is met: "--help --cmee 9" prints the help and gives 0, while "--cmee 9
    // --help" stops at the bad value with 2.
    if (!s.take) {  // --help
      usage(stdout);
      return 0;
    }
    // optarg is null for a switch, and a std::string must not be made from a null pointer.
    if (!s.take(optarg ? optarg : "", p)) {
      fprintf(stderr, "modem-sim: %s\n", s.refusal);
      return 2;
    }
  }
  // The simulator takes no operands, so a stray word, perhaps a value after a switch that takes
  // none, ends with the help and 2.
  if (optind < argc) {
    usage(stderr);
    return 2;
  }
  // Done after the loop so that order does not matter: "--ber 5 --csq 20,99" and "--csq 20,99
  // --ber 5" both end with rssi 20 and ber 5.
  if (p.ber >= 0) options.ber = p.ber;
  return -1;
}

}  // namespace modemsim
