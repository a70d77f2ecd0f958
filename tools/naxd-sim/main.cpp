// naxd-sim: a stand-in for the board's object server, for tests, demos and
// bench work.
//
//   naxd-sim [--listen HOST:PORT] PORTS.json
//
// Serves any number of clients over TCP with the line protocol of
// docs/object-protocol.md, from one poll loop.  Standard output carries
// "ready" once it listens, one "set LABEL state=N toggled=N" line per set
// received and the answer to "show"; standard error carries its notes.
// Commands on standard input, one a line:
//   input LABEL set|clear   alarm status of an input, sent to every client as an event
//   burst LABEL N set|clear N events of an input, alternating, the last one as given
//   quiet LABEL set|clear   alarm status of an input, sent to nobody (seen at the next get)
//   delay MS                answers every later get MS milliseconds late (0: at once)
//   answer MODE             how later gets are answered, as servers have failed:
//                             whole   as asked (the default)
//                             cut     the reply's line cut in half and ended there
//                             refuse  the reply sent 100 times, each saying more follows
//                             never   no reply at all
//                             endless BYTES  lines of about BYTES bytes, each saying more
//                                     follows, for as long as the client reads them
//   show                    every port with its state
//   send RAWLINE            RAWLINE as it stands to every client (fault tests)
//   drop                    closes every client connection
//   quit                    ends it
// The end of standard input does not end it: only quit or SIGTERM/SIGINT do.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "ObjectProtocol.h"
#include "PortTable.h"

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A client that leaves this much unread is dropped rather than kept growing.
constexpr size_t kMaxUnsent = 16u << 20;
constexpr size_t kMaxClients = 256;
// Operator lines may carry a raw line of the protocol's full length.
constexpr size_t kMaxCommandBytes = objproto::kMaxLineBytes + 64;

int gSignalPipe[2] = {-1, -1};

void onSignal(int sig) {
  unsigned char c = static_cast<unsigned char>(sig);
  int saved = errno;
  (void)!::write(gSignalPipe[1], &c, 1);
  errno = saved;
}

void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "naxd-sim: %s\n", buf);
  std::fflush(stderr);
}

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fputc('\n', stdout);
}

std::string show(const std::string& label) { return objproto::printable(label, 200); }

void usage(FILE* to) {
  std::fprintf(to,
               "usage: naxd-sim [--listen HOST:PORT] PORTS.json\n"
               "  --listen HOST:PORT  address to serve (default 127.0.0.1:%d)\n"
               "commands on standard input: input LABEL set|clear, quiet LABEL set|clear, burst LABEL N set|clear,\n"
               "  delay MS, answer whole|cut|badpart|refuse|never|endless BYTES, show, send RAWLINE, drop, quit\n",
               objproto::kDefaultPort);
}

using Clock = std::chrono::steady_clock;

// Longest burst: its events are written at once.
constexpr long kMaxBurst = 1000000;

struct Client {
  int fd = -1;
  unsigned number = 0;
  objproto::LineReader lines;
  std::string unsent;
  size_t sentOff = 0;  // bytes of `unsent` written already
  bool hasUnsent() const { return sentOff < unsent.size(); }
  std::string endless;  // "answer endless": the line written again whenever the last one went
  bool wantsWrite() const { return hasUnsent() || !endless.empty(); }
};

// How gets are answered ("answer").
enum class Answer { kWhole, kCut, kBadPart, kRefuse, kNever, kEndless };

// A reply held back by "delay".
struct Delayed {
  Clock::time_point due;
  unsigned client;
  std::string text;
};

class Server {
 public:
  explicit Server(naxdsim::PortTable& table) : mTable(table) {}

  bool listenOn(const std::string& address) {
    std::string host, error;
    int port;
    if (!objproto::splitHostPort(address, objproto::kDefaultPort, host, port, error)) {
      note("cannot listen on %s: %s", show(address).c_str(), error.c_str());
      return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
      note("cannot listen on %s: %s", show(address).c_str(), gai_strerror(rc));
      return false;
    }
    std::string why = "no address";
    for (addrinfo* a = res; a != nullptr && mListen < 0; a = a->ai_next) {
      int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (s < 0) {
        why = std::strerror(errno);
        continue;
      }
      int one = 1;
      // A restarted simulator takes its port back at once.
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(s, a->ai_addr, a->ai_addrlen) != 0 || ::listen(s, 16) != 0) {
        why = std::strerror(errno);
        ::close(s);
        continue;
      }
      mListen = s;
    }
    ::freeaddrinfo(res);
    if (mListen < 0) {
      note("cannot listen on %s: %s", show(address).c_str(), why.c_str());
      return false;
    }
    note("listening on %s:%d", host.c_str(), port);
    return true;
  }

  int run() {
    bool stdinOpen = true;
    objproto::LineReader commands(kMaxCommandBytes);
    std::vector<char> buf(kReadChunk);
    say("ready");
    while (!mQuit) {
      std::vector<pollfd> p;
      p.push_back({gSignalPipe[0], POLLIN, 0});
      p.push_back({mListen, POLLIN, 0});
      p.push_back({stdinOpen ? 0 : -1, POLLIN, 0});
      for (Client& c : mClients) p.push_back({c.fd, static_cast<short>(POLLIN | (c.wantsWrite() ? POLLOUT : 0)), 0});
      int wait = -1;
      if (!mDelayed.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(mDelayed.front().due - Clock::now()).count();
        wait = static_cast<int>(std::max<long long>(0, left) + 1);
      }
      // What a turn said goes out before the next wait: whole turns (a
      // burst of 10,000 sets) cost one write, and nothing waits unseen.
      std::fflush(stdout);
      if (::poll(p.data(), p.size(), wait) < 0) {
        if (errno == EINTR) continue;
        note("poll failed: %s", std::strerror(errno));
        return 1;
      }
      if (p[0].revents != 0) {
        unsigned char sig = 0;
        (void)!::read(gSignalPipe[0], &sig, 1);
        note("stopping on signal %d", sig);
        break;
      }
      if (p[1].revents != 0) acceptClients();
      if (stdinOpen && p[2].revents != 0) {
        ssize_t n = ::read(0, buf.data(), buf.size());
        if (n > 0) {
          commands.feed(
              buf.data(), static_cast<size_t>(n), [this](const std::string& l) { command(l); },
              [] { note("command line too long; ignored"); });
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          stdinOpen = false;
          note("standard input closed; serving on until quit or a signal");
        }
      }
      // Clients polled this round sit at p[3...] in list order; clients
      // accepted above come after them and wait for the next round.
      size_t i = 3;
      for (auto it = mClients.begin(); it != mClients.end() && i < p.size(); ++i) {
        Client& c = *it;
        bool keep = c.fd >= 0;
        if (keep && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) keep = readClient(c, buf);
        if (keep && (p[i].revents & POLLOUT) != 0) {
          // An endless answer goes on as fast as the client reads it, and
          // never piles up here.
          if (!c.hasUnsent() && !c.endless.empty()) c.unsent = c.endless;
          keep = flush(c);
        }
        if (!keep) {
          closeClient(c, nullptr);
          it = mClients.erase(it);
        } else {
          ++it;
        }
      }
      sendDue();
      // Clients closed by a command (drop, or a failed write).
      mClients.remove_if([](const Client& c) { return c.fd < 0; });
    }
    for (Client& c : mClients) closeClient(c, nullptr);
    mClients.clear();
    ::close(mListen);
    return 0;
  }

 private:
  void acceptClients() {
    for (;;) {
      int s = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (s < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) note("accept failed: %s", std::strerror(errno));
        return;
      }
      if (mClients.size() >= kMaxClients) {
        note("refused a client: %zu are connected already", mClients.size());
        ::close(s);
        continue;
      }
      int one = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      mClients.emplace_back();
      mClients.back().fd = s;
      mClients.back().number = ++mNextClient;
      note("client %u connected", mNextClient);
    }
  }

  void closeClient(Client& c, const char* why) {
    if (c.fd < 0) return;
    ::close(c.fd);
    c.fd = -1;
    if (why != nullptr)
      note("client %u dropped: %s", c.number, why);
    else
      note("client %u disconnected", c.number);
  }

  // False when the client is gone.
  bool readClient(Client& c, std::vector<char>& buf) {
    ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
    if (n == 0) return false;
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    c.lines.feed(
        buf.data(), static_cast<size_t>(n), [&](const std::string& l) { request(c, l); },
        [&] { note("client %u: dropped a line of more than %zu bytes", c.number, objproto::kMaxLineBytes); });
    return c.fd >= 0;
  }

  void request(Client& c, const std::string& line) {
    if (c.fd < 0) return;
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    objproto::DecodeResult r = objproto::decodeMessage(line);
    if (!r.ok()) {
      note("client %u: dropped a bad line: %s", c.number, r.error.c_str());
      return;
    }
    cObjectList& objs = *r.message.objects;
    switch (r.message.msgType) {
      case cObjectList::MSG_GET: {
        objproto::OwnedObjectList reply(new cObjectList(cObjectList::MSG_REPLY));
        std::vector<std::string> notes;
        mTable.answer(objs, *reply, notes);
        for (auto& n : notes) note("client %u: %s", c.number, n.c_str());
        // An answer too long for one line goes in parts of the same id.
        objproto::PackResult packed = objproto::packObjects(*reply);
        for (size_t k : packed.oversized)
          note("client %u: reply object %zu is over the line limit; left out", c.number, k);
        std::string text;
        for (size_t i = 0; i < packed.groups.size(); ++i)
          text += objproto::encodeLine(cObjectList::MSG_REPLY, true, r.message.id, i + 1 < packed.groups.size(),
                                       packed.groups[i]);
        if (packed.groups.size() > 1)
          note("client %u: reply %llu in %zu parts", c.number, static_cast<unsigned long long>(r.message.id),
               packed.groups.size());
        if (!shapeAnswer(c, r.message.id, packed, text)) break;
        if (mDelayMs > 0) {
          mDelayed.push_back({Clock::now() + std::chrono::milliseconds(mDelayMs), c.number, std::move(text)});
          note("client %u: reply %llu held for %ld ms", c.number, static_cast<unsigned long long>(r.message.id),
               mDelayMs);
        } else {
          queue(c, text);
        }
        break;
      }
      case cObjectList::MSG_SET:
        for (size_t i = 0; i < objs.size(); ++i) {
          auto* out = dynamic_cast<cObjectDOutput*>(objs.at(i));
          if (out == nullptr || out->getPortLabel() == nullptr) {
            note("client %u: set object %zu is not a labelled output; ignored", c.number, i);
            continue;
          }
          std::string label = out->getPortLabel();
          say("set %s state=%d toggled=%d", show(label).c_str(), static_cast<int>(out->getOutputState()),
              static_cast<int>(out->getPortToggled()));
          if (!mTable.applySet(label, out->getOutputState(), out->getPortToggled()))
            note("client %u: set of unknown output %s", c.number, show(label).c_str());
        }
        break;
      default:
        note("client %u: message of type %d ignored", c.number, r.message.msgType);
        break;
    }
  }

  // Shapes the reply `text` to get `id` as "answer" says; false when
  // nothing more is to be sent now.
  bool shapeAnswer(Client& c, uint64_t id, const objproto::PackResult& packed, std::string& text) {
    switch (mAnswer) {
      case Answer::kWhole:
        return true;
      case Answer::kCut:
        text = text.substr(0, text.find('\n') / 2) + "\n";
        note("client %u: reply %llu cut in half", c.number, static_cast<unsigned long long>(id));
        return true;
      case Answer::kBadPart: {
        // A server whose bug spoils one part: every port in a part the
        // client cannot read (a status out of range), then an empty last
        // part, so that a client taking the rest for the whole answer is
        // left with no port at all.
        std::string objects = packed.groups.empty() ? std::string() : packed.groups[0];
        const size_t at = objects.find("\"status\":");
        if (at != std::string::npos) {
          const size_t value = at + 9;
          objects.replace(value, objects.find_first_of(",}", value) - value, "9");
        }
        text = objproto::encodeLine(cObjectList::MSG_REPLY, true, id, true, objects) +
               objproto::encodeLine(cObjectList::MSG_REPLY, true, id, false, std::string());
        note("client %u: reply %llu sent with a part that cannot be read and an empty last part", c.number,
             static_cast<unsigned long long>(id));
        return true;
      }
      case Answer::kRefuse: {
        std::string one = objproto::encodeLine(cObjectList::MSG_REPLY, true, id, true, packed.groups[0]);
        text.clear();
        for (int i = 0; i < 100; ++i) text += one;
        note("client %u: reply %llu sent as 100 lines that say more follows", c.number,
             static_cast<unsigned long long>(id));
        return true;
      }
      case Answer::kNever:
        note("client %u: reply %llu never sent", c.number, static_cast<unsigned long long>(id));
        return false;
      case Answer::kEndless: {
        std::string objects = packed.groups[0].empty() ? std::string("{\"type\":10}") : packed.groups[0];
        std::string group = objects;
        while (group.size() + objects.size() + 1 < mEndlessBytes && group.size() + objects.size() + 64 < objproto::kMaxLineBytes)
          group += "," + objects;
        c.endless = objproto::encodeLine(cObjectList::MSG_REPLY, true, id, true, group);
        note("client %u: reply %llu as endless lines of %zu bytes", c.number, static_cast<unsigned long long>(id),
             c.endless.size());
        return false;
      }
    }
    return true;
  }

  void answerCommand(const std::string& rest) {
    std::string mode = rest.substr(0, rest.find_first_of(" \t"));
    if (mode == "whole") {
      mAnswer = Answer::kWhole;
    } else if (mode == "cut") {
      mAnswer = Answer::kCut;
    } else if (mode == "badpart") {
      mAnswer = Answer::kBadPart;
    } else if (mode == "refuse") {
      mAnswer = Answer::kRefuse;
    } else if (mode == "never") {
      mAnswer = Answer::kNever;
    } else if (mode == "endless") {
      char* end = nullptr;
      std::string n = rest.size() > mode.size() ? rest.substr(mode.size() + 1) : std::string();
      long bytes = std::strtol(n.c_str(), &end, 10);
      if (n.empty() || end == n.c_str() || *end != '\0' || bytes < 64 ||
          bytes > static_cast<long>(objproto::kMaxLineBytes)) {
        note("usage: answer endless BYTES (64 to %zu)", objproto::kMaxLineBytes);
        return;
      }
      mAnswer = Answer::kEndless;
      mEndlessBytes = static_cast<size_t>(bytes);
    } else {
      note("usage: answer whole|cut|badpart|refuse|never|endless BYTES");
      return;
    }
    if (mAnswer != Answer::kEndless)
      for (Client& c : mClients) c.endless.clear();
    note("gets are answered: %s", rest.c_str());
  }

  void queue(Client& c, const std::string& text) {
    if (c.fd < 0) return;
    if (c.unsent.size() - c.sentOff + text.size() > kMaxUnsent) {
      closeClient(c, "it does not read what it is sent");
      return;
    }
    c.unsent += text;
    if (!flush(c)) closeClient(c, "write failed");
  }

  // Writes what the socket takes now.  False when the client is gone.
  bool flush(Client& c) {
    while (c.hasUnsent()) {
      ssize_t n = ::send(c.fd, c.unsent.data() + c.sentOff, c.unsent.size() - c.sentOff, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        break;
      }
      c.sentOff += static_cast<size_t>(n);
    }
    // Written bytes go once they are half the buffer, so a large backlog is
    // not moved again for every write.
    if (!c.hasUnsent()) {
      c.unsent.clear();
      c.sentOff = 0;
    } else if (c.sentOff > c.unsent.size() / 2) {
      c.unsent.erase(0, c.sentOff);
      c.sentOff = 0;
    }
    return true;
  }

  // Sends the delayed replies that are due, in the order they were asked.
  void sendDue() {
    auto now = Clock::now();
    while (!mDelayed.empty() && mDelayed.front().due <= now) {
      Delayed d = std::move(mDelayed.front());
      mDelayed.pop_front();
      for (Client& c : mClients)
        if (c.number == d.client) queue(c, d.text);
    }
  }

  void broadcast(const std::string& text) {
    for (Client& c : mClients) queue(c, text);
  }

  size_t connectedClients() const {
    size_t n = 0;
    for (const Client& c : mClients) n += c.fd >= 0;
    return n;
  }

  void command(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return;
    size_t end = line.find_first_of(" \t", start);
    std::string word = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string rest = end == std::string::npos ? std::string() : line.substr(end + 1);

    if (word == "quit") {
      mQuit = true;
    } else if (word == "show") {
      for (const auto& in : mTable.inputs())
        say("input %s serial=%u port=%d type=%d status=%d", show(in.label).c_str(), in.serial, in.port, in.type,
            in.status);
      for (const auto& out : mTable.outputs())
        say("output %s serial=%u port=%d type=%d default=%d state=%d toggled=%d", show(out.label).c_str(), out.serial,
            out.port, out.type, out.defaultState, out.state, out.toggled);
    } else if (word == "input") {
      inputCommand(rest);
    } else if (word == "burst") {
      burstCommand(rest);
    } else if (word == "quiet") {
      inputCommand(rest, false);
    } else if (word == "delay") {
      char* end = nullptr;
      long ms = std::strtol(rest.c_str(), &end, 10);
      if (rest.empty() || end == rest.c_str() || ms < 0 || ms > 600000) {
        note("usage: delay MS (0 to 600000)");
        return;
      }
      mDelayMs = ms;
      note("replies go %ld ms late", ms);
    } else if (word == "answer") {
      answerCommand(rest);
    } else if (word == "send") {
      broadcast(rest + "\n");
      note("sent a raw line of %zu bytes to %zu clients", rest.size(), connectedClients());
    } else if (word == "drop") {
      for (Client& c : mClients) closeClient(c, "dropped by command");
    } else {
      note("unknown command: %s", show(word).c_str());
    }
  }

  // "LABEL N set|clear": N events of the input, one message each, with
  // alternating status so that the last one has the status given.
  void burstCommand(const std::string& rest) {
    std::vector<std::string> words;
    size_t pos = 0;
    while ((pos = rest.find_first_not_of(" \t", pos)) != std::string::npos) {
      size_t end = rest.find_first_of(" \t", pos);
      words.push_back(rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      pos = end;
    }
    char* end = nullptr;
    long n = words.size() == 3 ? std::strtol(words[1].c_str(), &end, 10) : 0;
    if (words.size() != 3 || end == nullptr || *end != '\0' || n < 1 || n > kMaxBurst ||
        (words[2] != "set" && words[2] != "clear")) {
      note("usage: burst LABEL N set|clear (N from 1 to %ld)", kMaxBurst);
      return;
    }
    const int last = words[2] == "set" ? cObject::OBJ_STATUS_ALARM_SET : cObject::OBJ_STATUS_ALARM_CLEAR;
    const int other = last == cObject::OBJ_STATUS_ALARM_SET ? cObject::OBJ_STATUS_ALARM_CLEAR : cObject::OBJ_STATUS_ALARM_SET;
    std::string text;
    for (long k = 0; k < n; ++k) {
      objproto::OwnedObjectList events(new cObjectList(cObjectList::MSG_EVT));
      if (!mTable.setInput(words[0], (n - 1 - k) % 2 == 0 ? last : other, *events)) {
        note("no input named %s", show(words[0]).c_str());
        return;
      }
      text += objproto::encodeMessage(cObjectList::MSG_EVT, false, 0, *events);
    }
    broadcast(text);
    note("burst of %ld events of %s sent to %zu clients", n, show(words[0]).c_str(), connectedClients());
  }

  // "LABEL set" or "LABEL clear"; the label may hold spaces.  Without
  // `announce` no event goes out.
  void inputCommand(const std::string& rest, bool announce = true) {
    size_t last = rest.find_last_not_of(" \t");
    size_t space = last == std::string::npos ? std::string::npos : rest.find_last_of(" \t", last);
    size_t first = rest.find_first_not_of(" \t");
    if (space == std::string::npos || first == std::string::npos || first >= space) {
      note("usage: input LABEL set|clear");
      return;
    }
    std::string action = rest.substr(space + 1, last - space);
    std::string label = rest.substr(first, rest.find_last_not_of(" \t", space) - first + 1);
    int status;
    if (action == "set")
      status = cObject::OBJ_STATUS_ALARM_SET;
    else if (action == "clear")
      status = cObject::OBJ_STATUS_ALARM_CLEAR;
    else {
      note("usage: input LABEL set|clear");
      return;
    }
    objproto::OwnedObjectList events(new cObjectList(cObjectList::MSG_EVT));
    if (!mTable.setInput(label, status, *events)) {
      note("no input named %s", show(label).c_str());
      return;
    }
    if (!announce) {
      note("input %s %s quietly", show(label).c_str(), action.c_str());
      return;
    }
    broadcast(objproto::encodeMessage(cObjectList::MSG_EVT, false, 0, *events));
    note("input %s %s: event sent to %zu clients", show(label).c_str(), action.c_str(), connectedClients());
  }

  naxdsim::PortTable& mTable;
  int mListen = -1;
  std::list<Client> mClients;
  unsigned mNextClient = 0;
  bool mQuit = false;
  long mDelayMs = 0;
  std::deque<Delayed> mDelayed;
  Answer mAnswer = Answer::kWhole;
  size_t mEndlessBytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:" + std::to_string(objproto::kDefaultPort);
  std::string tablePath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a.compare(0, 9, "--listen=") == 0) {
      listen = a.substr(9);
    } else if (!a.empty() && a[0] == '-') {
      note("unknown option %s", show(a).c_str());
      usage(stderr);
      return 2;
    } else if (tablePath.empty()) {
      tablePath = a;
    } else {
      note("more than one port table given");
      usage(stderr);
      return 2;
    }
  }
  if (tablePath.empty()) {
    usage(stderr);
    return 2;
  }

  naxdsim::PortTable table;
  std::string error;
  if (!table.load(tablePath, error)) {
    note("port table %s: %s", show(tablePath).c_str(), error.c_str());
    return 1;
  }
  note("port table %s: %zu inputs, %zu outputs", show(tablePath).c_str(), table.inputs().size(),
       table.outputs().size());

  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    note("cannot make the signal pipe: %s", std::strerror(errno));
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Server server(table);
  if (!server.listenOn(listen)) return 1;
  return server.run();
}
