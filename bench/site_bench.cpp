// A large site under a flood, in one process: a scripted object server on
// loopback, the real object-server client and, where the manager takes
// part, a real GSMIOmanager with its rules.
//
//   BM_ClientBurst        100,000 events over 1,000 ports through the client
//                         to a listener that only counts: events a second.
//   BM_ManagerBurst       the same burst through the client and the manager
//                         with a rule per port: events a second, and the time
//                         from the burst's last event leaving the server to
//                         the last output set reaching it.
//   BM_FirstRefresh       the first refresh of 20,000 inputs and 20,000
//                         outputs (both queries and answers in parts) and
//                         the pass over every rule after it: time, and the
//                         peak resident memory it adds.
//   BM_LabelRegistration  the registration of 20,000 rules' 40,000 labels.
//   BM_RuleFileReread     resident memory with a 20,000- and a 100,000-rule
//                         file read and kept (the steady footprint), the
//                         peak of that read, and after reading it again and
//                         letting the copy go, as a switch command does.
//   BM_DirectoryOfTenThousand  the read of a 10,000-entry directory, and one
//                         SMS command matched against all of it.
//   BM_DaemonStart        the real pelvad started on 20,000 rules against the
//                         real naxd-sim with 20,000 inputs and 20,000
//                         outputs: from the daemon's connection (naxd-sim's
//                         note of it) and from the process start to the
//                         first pass done (the set of the last rule's
//                         output, which that pass sends last).  Arg 1: every
//                         second input is in alarm, so that first pass also
//                         switches 10,000 outputs.
//
// BM_DaemonStart on the machine it was written on (Release, 18 starts each,
// medians [ranges] in ms, a shared machine): before the rules were read
// ahead of the connection and the wire lines scanned without the JSON
// library, connection to first pass 217 [158..256] on all cores and 185
// [177..330] on one (`taskset -c 2`), process start to first pass 226 and
// 190; with 10,000 outputs switching 272 and 235.  After: 85 [62..110] and
// 81 [77..113], from the start 178 and 134; switching 158 [125..216] and
// 119 [114..142].
//
// Goals: 100,000 events a second through the client, last event to last
// set under 10 ms, a 20,000-port refresh under 200 ms (and the daemon's
// connection to its first pass under 200 ms), and resident memory back
// within 1 MiB of the steady footprint after a large read.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GSMIOmanager.h"
#include "IOpairs.h"
#include "KList.h"
#include "ObjectProtocol.h"
#include "Process.h"
#include "SmsCommands.h"
#include "TempDir.h"
#include "cObjectClient.h"
#include "gsmIOpairs.h"
#include "gsmLink.h"
#include "gsmMessageInfo.h"
#include "naxConnection.h"
#include "properties.h"

namespace {

using Clock = std::chrono::steady_clock;

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind(key, 0) == 0) return std::atol(l.c_str() + std::strlen(key));
  return -1;
}

// Resets the peak resident size, so that VmHWM tells the peak from now on.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string inputLabel(int i) { return "Input-" + std::to_string(i); }
std::string outputLabel(int i) { return "Output-" + std::to_string(i); }

// One client at a time; answers gets from a table of `ports` inputs
// (serial 1, port i, type 2) and as many outputs, records the sets.
class Server {
 public:
  explicit Server(int ports) : mPorts(ports) {
    mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(mListen, 4);
    socklen_t len = sizeof a;
    ::getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len);
    mPort = ntohs(a.sin_port);
    if (::pipe(mWake) != 0) return;
    mThread = std::thread([this] { run(); });
  }
  ~Server() {
    (void)!::write(mWake[1], "x", 1);
    mThread.join();
    for (int fd : {mListen, mClient, mWake[0], mWake[1]})
      if (fd >= 0) ::close(fd);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(mPort); }

  // Writes `text` to the client, blocking as TCP does.
  void send(const std::string& text) {
    std::lock_guard<std::mutex> l(mWriteMu);
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::send(mClientForWrites, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Waits until every output of `want` (label to state) was last set so.
  // The count of outputs in their wanted state is kept as sets come, so the
  // wait costs the server nothing per set.
  bool waitForStates(const std::map<std::string, int>& want, std::chrono::seconds timeout,
                     Clock::time_point* lastSet) {
    std::unique_lock<std::mutex> l(mMu);
    mWant = want;
    mMatching = 0;
    for (const auto& w : mWant) {
      auto it = mStates.find(w.first);
      mMatching += it != mStates.end() && it->second == w.second;
    }
    bool ok = mCv.wait_for(l, timeout, [&] { return mMatching == mWant.size(); });
    *lastSet = mLastSet;
    mWant.clear();
    return ok;
  }
  bool waitForClient() {
    std::unique_lock<std::mutex> l(mMu);
    return mCv.wait_for(l, std::chrono::seconds(10), [&] { return mClientForWrites >= 0; });
  }

 private:
  void run() {
    objproto::LineReader reader;
    std::vector<char> buf(1 << 16);
    for (;;) {
      pollfd p[3] = {{mWake[0], POLLIN, 0}, {mListen, POLLIN, 0}, {mClient, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      if (p[0].revents != 0) return;
      if (p[1].revents != 0) {
        int c = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (mClient >= 0) ::close(mClient);
        mClient = c;
        reader = objproto::LineReader();
        {
          std::lock_guard<std::mutex> w(mWriteMu);
          mClientForWrites = c;
        }
        std::lock_guard<std::mutex> l(mMu);
        mCv.notify_all();
      }
      if (mClient >= 0 && p[2].revents != 0) {
        ssize_t n = ::recv(mClient, buf.data(), buf.size(), 0);
        if (n <= 0) {
          ::close(mClient);
          mClient = -1;
          continue;
        }
        reader.feed(buf.data(), static_cast<size_t>(n), [this](const std::string& l) { onLine(l); }, [] {});
      }
    }
  }

  void onLine(const std::string& line) {
    objproto::DecodeResult r = objproto::decodeMessage(line);
    if (!r.ok()) return;
    cObjectList& objs = *r.message.objects;
    if (r.message.msgType == cObjectList::MSG_SET) {
      std::lock_guard<std::mutex> l(mMu);
      for (size_t i = 0; i < objs.size(); ++i) {
        auto* o = dynamic_cast<cObjectDOutput*>(objs.at(i));
        if (o == nullptr) continue;
        int& state = mStates[o->getPortLabel()];
        auto want = mWant.find(o->getPortLabel());
        if (want != mWant.end()) mMatching += (o->getOutputState() == want->second) - (state == want->second);
        state = o->getOutputState();
      }
      mLastSet = Clock::now();
      if (!mWant.empty() && mMatching == mWant.size()) mCv.notify_all();
      return;
    }
    if (r.message.msgType != cObjectList::MSG_GET) return;
    objproto::OwnedObjectList reply(new cObjectList(cObjectList::MSG_REPLY));
    for (size_t i = 0; i < objs.size(); ++i) {
      auto* q = dynamic_cast<cObjectPort*>(objs.at(i));
      if (q == nullptr || q->getPortLabel() == nullptr) continue;
      std::string label = q->getPortLabel();
      int n = std::atoi(label.c_str() + label.find('-') + 1);
      if (n < 0 || n >= mPorts) continue;
      if (dynamic_cast<cObjectDOutput*>(q) != nullptr) {
        auto* o = new cObjectDOutput();
        o->setPortLabel(label.c_str());
        o->setDeviceSerial(2);
        o->setPortId(n);
        o->setPortType(cObject::OBJ_PORT_DOUT);
        o->setDefaultState(cObject::OBJ_IO_STATE_CLEAR);
        o->setOutputState(cObject::OBJ_IO_STATE_CLEAR);
        reply->add(o);
      } else {
        auto* p = new cObjectPort(cObject::OBJ_PORT_DIN);
        p->setPortLabel(label.c_str());
        p->setDeviceSerial(1);
        p->setPortId(n);
        p->setPortType(cObject::OBJ_PORT_DIN);
        p->setPortStatus(cObject::OBJ_STATUS_ALARM_CLEAR);
        reply->add(p);
      }
    }
    objproto::PackResult packed = objproto::packObjects(*reply);
    std::string text;
    for (size_t g = 0; g < packed.groups.size(); ++g)
      text += objproto::encodeLine(cObjectList::MSG_REPLY, true, r.message.id, g + 1 < packed.groups.size(),
                                   packed.groups[g]);
    send(text);
  }

  int mPorts;
  int mListen = -1;
  int mPort = 0;
  int mWake[2] = {-1, -1};
  int mClient = -1;
  std::mutex mWriteMu;
  int mClientForWrites = -1;
  std::mutex mMu;
  std::condition_variable mCv;
  std::map<std::string, int> mStates;
  std::map<std::string, int> mWant;  // what waitForStates waits for
  size_t mMatching = 0;              // outputs of mWant in their wanted state
  Clock::time_point mLastSet;
  std::thread mThread;
};

// `events` event lines over `ports` ports, each port alternating; the final
// status of each port is in `last`.
std::string burst(int ports, int events, std::map<int, int>& last) {
  std::string text;
  text.reserve(static_cast<size_t>(events) * 96);
  for (int i = 0; i < events; ++i) {
    const int port = i % ports;
    // The last round puts every port in alarm: every output must move.
    const int status = (events / ports - 1 - i / ports) % 2 == 0 ? cObject::OBJ_STATUS_ALARM_SET
                                                                  : cObject::OBJ_STATUS_ALARM_CLEAR;
    last[port] = status;
    text += "{\"msg\":3,\"objects\":[{\"type\":5,\"event\":2,\"serial\":1,\"port\":" + std::to_string(port) +
            ",\"object_type\":2,\"status\":" + std::to_string(status) + "}]}\n";
  }
  return text;
}

constexpr int kPorts = 1000;
constexpr int kEvents = 100000;

class Counter : public cObjectListener {
 public:
  void handleObjectAction(cObjectList* msg) override {
    std::lock_guard<std::mutex> l(mMu);
    mEvents += msg->size();
    ++mMessages;
    for (cObject* o = msg->first(); o != nullptr; o = msg->next())
      if (auto* e = dynamic_cast<cObjectEvent*>(o)) mLast[e->getPortId()] = e->getStatus();
    mCv.notify_all();
  }
  // Waits until the newest status of every port is what `want` says.
  bool waitFor(const std::map<int, int>& want) {
    std::unique_lock<std::mutex> l(mMu);
    return mCv.wait_for(l, std::chrono::seconds(60), [&] { return mLast == want; });
  }
  size_t messages() {
    std::lock_guard<std::mutex> l(mMu);
    return mMessages;
  }

 private:
  std::mutex mMu;
  std::condition_variable mCv;
  size_t mEvents = 0;
  size_t mMessages = 0;
  std::map<int, int> mLast;
};

void BM_ClientBurst(benchmark::State& state) {
  Server server(kPorts);
  Counter counter;
  cObjectClient client;
  client.addListener(&counter);
  client.start(server.address().c_str(), 0);
  server.waitForClient();
  std::map<int, int> last;
  const std::string text = burst(kPorts, kEvents, last);
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    server.send(text);
    if (!counter.waitFor(last)) state.SkipWithError("the listener did not see the newest status of every port");
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["events_per_s"] = kEvents / seconds;
  state.counters["delivered"] = static_cast<double>(counter.messages());
}

std::string siteRules(TempDir& dir, int rules) {
  std::string text = "<io_connections>\n";
  for (int i = 0; i < rules; ++i)
    text += "<connection><trigger><detail dev_type=\"IO\" io_label=\"" + inputLabel(i) +
            "\"/></trigger><action><detail dev_type=\"IO\" io_label=\"" + outputLabel(i) +
            "\"/></action></connection>\n";
  return dir.write("r.xml", text + "</io_connections>\n");
}

// A manager on `server` with a rule per port, registered and refreshed.
std::unique_ptr<GSMIOmanager> siteManager(TempDir& dir, Server& server, cObjectClient& client, int rules) {
  std::string conf = dir.write("p.conf", "host=" + server.address() + "\nioPairFile=" + siteRules(dir, rules) + "\n");
  auto m = std::make_unique<GSMIOmanager>(conf.c_str(), &client);
  {
    GSMIOmanager::PassLock pass(*m);
    for (KListNode* n = m->getConnections()->mStart; n != nullptr; n = n->mNext) {
      auto* c = static_cast<naxConnection*>(n->mData);
      m->update_lable_list(c->getTrigger(), true);
      m->update_lable_list(c->getAction(), false);
    }
  }
  return m;
}

// Arg 0: as fast as the socket takes it.  Arg R: paced at R events a
// second (a chunk every millisecond), so that the last event leaves the
// server when the daemon has the ones before it, and the time to the last
// set is the daemon's own delay.
void BM_ManagerBurst(benchmark::State& state) {
  cKlog::setRootPriority(cKlog::WARN);
  const long rate = state.range(0);
  TempDir dir;
  Server server(kPorts);
  auto client = std::make_unique<cObjectClient>();
  std::unique_ptr<GSMIOmanager> m = siteManager(dir, server, *client, kPorts);
  server.waitForClient();
  m->update_lists();
  std::map<int, int> last;
  const std::string text = burst(kPorts, kEvents, last);
  std::map<std::string, int> want;
  for (const auto& l : last)
    want[outputLabel(l.first)] = l.second == cObject::OBJ_STATUS_ALARM_SET ? cObject::OBJ_IO_STATE_SET
                                                                          : cObject::OBJ_IO_STATE_CLEAR;
  double seconds = 0;
  double lastToSetMs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (rate == 0) {
      server.send(text);
    } else {
      // Lines are all of a length within a few bytes: cut by count.
      const size_t perChunk = static_cast<size_t>(rate / 1000);
      size_t pos = 0;
      for (int chunk = 0; pos < text.size(); ++chunk) {
        size_t end = pos;
        for (size_t n = 0; n < perChunk && end < text.size(); ++n) end = text.find('\n', end) + 1;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(1) * chunk);
        server.send(text.substr(pos, end - pos));
        pos = end;
      }
    }
    auto sentAll = Clock::now();
    Clock::time_point lastSet;
    if (!server.waitForStates(want, std::chrono::seconds(60), &lastSet))
      state.SkipWithError("the outputs did not reach their rules' states");
    seconds = std::chrono::duration<double>(lastSet - start).count();
    lastToSetMs = std::chrono::duration<double, std::milli>(lastSet - sentAll).count();
  }
  state.counters["events_per_s"] = kEvents / seconds;
  state.counters["last_event_to_last_set_ms"] = lastToSetMs;
  // The client's threads end before the manager they call goes.
  client.reset();
  m.reset();
}

void BM_FirstRefresh(benchmark::State& state) {
  cKlog::setRootPriority(cKlog::WARN);
  const int ports = static_cast<int>(state.range(0));
  TempDir dir;
  Server server(ports);
  auto client = std::make_unique<cObjectClient>();
  std::unique_ptr<GSMIOmanager> m = siteManager(dir, server, *client, ports);
  server.waitForClient();
  releaseFreedMemory();
  resetPeak();
  const long before = statusKiB("VmRSS:");
  // From the connection to the first pass done: the refresh, and the pass
  // over every rule that follows it in the main loop.
  for (auto _ : state) {
    m->update_lists();
    m->check_trigger_values();
  }
  const long peak = statusKiB("VmHWM:");
  state.counters["peak_added_KiB"] = static_cast<double>(peak - before);
  {
    GSMIOmanager::PassLock pass(*m);
    if (m->getInputs(inputLabel(ports - 1).c_str(), 0) == nullptr ||
        m->getOutputs(outputLabel(ports - 1).c_str(), 0) == nullptr)
      state.SkipWithError("the refresh missed ports");
  }
  client.reset();
  m.reset();
}

// The registration of a 20,000-rule site's 40,000 labels, as run() does it
// between the connection and the first refresh.
void BM_LabelRegistration(benchmark::State& state) {
  cKlog::setRootPriority(cKlog::WARN);
  TempDir dir;
  Server server(1);
  auto client = std::make_unique<cObjectClient>();
  const int rules = static_cast<int>(state.range(0));
  std::string conf = dir.write("p.conf", "host=" + server.address() + "\nioPairFile=" + siteRules(dir, rules) + "\n");
  auto m = std::make_unique<GSMIOmanager>(conf.c_str(), client.get());
  for (auto _ : state)
    if (!m->registerRuleLabels()) state.SkipWithError("the registration failed");
  client.reset();
  m.reset();
}

void BM_RuleFileReread(benchmark::State& state) {
  cKlog::setRootPriority(cKlog::CRIT);  // the drop beyond the list's capacity is no news here
  TempDir dir;
  const int rules = static_cast<int>(state.range(0));
  std::string path = siteRules(dir, rules);
  cIOpairs reader(path.c_str());
  releaseFreedMemory();
  const long empty = statusKiB("VmRSS:");
  resetPeak();
  KList* kept = reader.getConnectionLst();  // what the daemon holds
  const long readPeak = statusKiB("VmHWM:");
  const long steady = statusKiB("VmRSS:");
  long again = 0;
  for (auto _ : state) {
    KList* copy = reader.getConnectionLst();  // a switch command's read
    deleteConnectionList(copy);
    releaseFreedMemory();
    again = statusKiB("VmRSS:");
  }
  // The peak of the read over the memory before it: what a read of this
  // file costs at most, beside what its rules keep.
  state.counters["read_peak_KiB"] = static_cast<double>(readPeak - empty);
  state.counters["file_KiB"] = static_cast<double>(std::ifstream(path, std::ios::ate | std::ios::binary).tellg() / 1024);
  state.counters["rules_KiB"] = static_cast<double>(steady - empty);
  state.counters["steady_KiB"] = static_cast<double>(steady);
  state.counters["after_reread_KiB"] = static_cast<double>(again);
  state.counters["over_steady_KiB"] = static_cast<double>(again - steady);
  deleteConnectionList(kept);
}

// A directory of 10,000 entries: its read, and one SMS command (a QUERY
// that the last entry answers) matched against every entry.
void BM_DirectoryOfTenThousand(benchmark::State& state) {
  cKlog::setRootPriority(cKlog::WARN);
  TempDir dir;
  std::string text = "<gsm_connections>\n";
  for (int i = 0; i < 10000; ++i)
    text += "<Label name=\"L" + std::to_string(i) + "\"><message value=\"Entry " + std::to_string(i) +
            "\"/><number value=\"+1555" + std::to_string(1000000 + i) + "\"/></Label>\n";
  std::string path = dir.write("d.xml", text + "</gsm_connections>\n");
  Server server(1);
  auto client = std::make_unique<cObjectClient>();
  std::unique_ptr<GSMIOmanager> m = siteManager(dir, server, *client, 1);
  struct Replies : cSmsSender {
    int sent = 0;
    bool sendSMS(const char*, const char*) override { return ++sent > 0; }
  } replies;
  cKlog log("site_bench");
  cSmsCommands commands(m->actionStage(), nullptr, nullptr, &replies, log);
  double readMs = 0, smsUs = 0;
  for (auto _ : state) {
    cgsmIOpairs reader;
    auto t0 = Clock::now();
    cEnumeratedList<cgsmMessageInfo>* entries = reader.getGsmInfoList(path.c_str());
    auto t1 = Clock::now();
    commands.handle("\"+15551009999\"", "Entry 9999 QUERY", entries);
    auto t2 = Clock::now();
    readMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    smsUs = std::chrono::duration<double, std::micro>(t2 - t1).count();
    deleteGsmInfoList(entries);
  }
  if (replies.sent != 1) state.SkipWithError("the QUERY was not answered once");
  state.counters["read_ms"] = readMs;
  state.counters["one_sms_us"] = smsUs;
  client.reset();
  m.reset();
}

// CPU time that the threads of process `pid` have run so far, in
// milliseconds: the work done, whatever else the machine runs meanwhile.
double cpuMs(pid_t pid) {
  double ns = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
      double run = 0;
      if (in >> run) ns += run;
    }
    ::closedir(d);
  }
  return ns / 1e6;
}

// The daemon's start on a site of `ports` rules, inputs and outputs, with
// the default log (INFO, to standard error, here a pipe as the journal's).
// Besides the wall times: the CPU time of the daemon from its start, and of
// naxd-sim from the connection, to the first pass done.
void BM_DaemonStart(benchmark::State& state) {
  const bool switching = state.range(0) != 0;
  constexpr int ports = 20000;
  TempDir dir;
  std::string json = "{\"inputs\":[";
  for (int i = 0; i < ports; ++i) {
    const bool alarm = i == ports - 1 || (switching && i % 2 == 0);
    json += (i > 0 ? "," : "") + std::string("{\"label\":\"") + inputLabel(i) + "\",\"serial\":1,\"port\":" +
            std::to_string(i) + ",\"type\":2,\"status\":" + (alarm ? "1" : "2") + "}";
  }
  json += "],\"outputs\":[";
  for (int i = 0; i < ports; ++i)
    json += (i > 0 ? "," : "") + std::string("{\"label\":\"") + outputLabel(i) + "\",\"serial\":2,\"port\":" +
            std::to_string(i) + ",\"type\":3,\"default\":2,\"state\":2}";
  const std::string table = dir.write("ports.json", json + "]}\n");
  const std::string rules = siteRules(dir, ports);
  const std::string hardware = dir.write("hw", "0\n");
  const std::string marker = "set " + outputLabel(ports - 1) + " state=1";
  std::vector<double> fromConnection, fromStart, daemonCpu, simCpu;
  for (auto _ : state) {
    const std::string listen = "127.0.0.1:" + std::to_string(testsupport::freePort());
    const std::string conf = dir.write("p.conf", "host=" + listen + "\nioPairFile=" + rules +
                                                     "\nstateDirectory=" + dir.file("state") + "\n");
    testsupport::Process sim({NAXD_SIM, "--listen", listen, table});
    if (sim.waitForLine("ready", std::chrono::seconds(30)).empty()) {
      state.SkipWithError("naxd-sim did not start");
      break;
    }
    const auto start = Clock::now();
    testsupport::Process daemon({PELVAD, conf}, {"NAX_HARDWARE_FILE=" + hardware});
    sim.endWaitsIfExits(daemon);
    const bool connected = !sim.waitFor([](const std::string& l) { return l.find("client 1 connected") != std::string::npos; },
                                        std::chrono::seconds(60), true).empty();
    const auto connection = Clock::now();
    const double simAtConnection = cpuMs(sim.pid());
    const bool passed = connected && !sim.waitForLine(marker, std::chrono::seconds(60)).empty();
    const auto pass = Clock::now();
    daemonCpu.push_back(cpuMs(daemon.pid()));
    simCpu.push_back(cpuMs(sim.pid()) - simAtConnection);
    if (!passed) {
      state.SkipWithError("the first pass did not set the last rule's output");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(pass - connection).count());
    fromConnection.push_back(std::chrono::duration<double, std::milli>(pass - connection).count());
    fromStart.push_back(std::chrono::duration<double, std::milli>(pass - start).count());
    daemon.kill(SIGTERM);
    daemon.wait(std::chrono::seconds(30));
    sim.send("quit");
  }
  if (fromConnection.empty()) return;
  state.counters["connection_to_pass_ms"] = fromConnection.back();
  state.counters["start_to_pass_ms"] = fromStart.back();
  state.counters["daemon_cpu_ms"] = daemonCpu.back();
  state.counters["sim_cpu_ms"] = simCpu.back();
}

}  // namespace

BENCHMARK(BM_ClientBurst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_ManagerBurst)->Arg(0)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_FirstRefresh)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_LabelRegistration)->Arg(20000)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_RuleFileReread)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DirectoryOfTenThousand)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DaemonStart)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(9);
BENCHMARK_MAIN();
