// One evaluation pass over N rules, each an OR or AND of two inputs driving
// an output, against a registry of M inputs and M outputs.  The outputs
// stand at their targets after the first pass, as they do in a running
// daemon, so a pass measures evaluation and look-ups, not sending.
#include <benchmark/benchmark.h>

#include <string>

#include "FakeObjectClient.h"
#include "GSMIOmanager.h"
#include "KList.h"
#include "naxConnection.h"
#include "TempDir.h"
#include "cKlog.h"

namespace {

constexpr int kPorts = 1000;

std::string rules(int n) {
  std::string x = "<?xml version=\"1.0\"?>\n<io_connections>\n";
  for (int i = 0; i < n; ++i) {
    int a = i % kPorts, b = (i * 7 + 3) % kPorts;
    x += std::string("<connection><trigger operation=\"") + (i % 2 ? "AND" : "OR") + "\">";
    x += "<detail dev_type=\"IO\" io_label=\"In" + std::to_string(a) + "\"/>";
    x += "<detail dev_type=\"IO\" io_label=\"In" + std::to_string(b) + "\" io_invert=\"true\"/>";
    x += "</trigger><action><detail dev_type=\"IO\" io_label=\"Out" + std::to_string(i % kPorts) +
         "\"/></action></connection>\n";
  }
  return x + "</io_connections>\n";
}

void BM_Pass(benchmark::State& state) {
  cKlog::setRootPriority(cKlog::WARN);
  const int n = static_cast<int>(state.range(0));
  TempDir dir;
  std::string r = dir.write("rules.xml", rules(n));
  std::string conf = dir.write("p.conf", "ioPairFile=" + r + "\n");
  FakeObjectClient fake;
  for (int i = 0; i < kPorts; ++i) {
    fake.addInput("In" + std::to_string(i), 1, i, 2,
                  i % 3 ? cObject::OBJ_STATUS_ALARM_CLEAR : cObject::OBJ_STATUS_ALARM_SET);
    fake.addOutput("Out" + std::to_string(i), 1, 1000 + i, 3, cObject::OBJ_IO_STATE_CLEAR,
                   cObject::OBJ_IO_STATE_CLEAR);
  }
  GSMIOmanager m(conf.c_str(), &fake);
  {
    GSMIOmanager::PassLock pass(m);
    for (KListNode* node = m.getConnections()->mStart; node != nullptr; node = node->mNext) {
      auto* c = static_cast<naxConnection*>(node->mData);
      m.update_lable_list(c->getTrigger(), true);
      m.update_lable_list(c->getAction(), false);
    }
  }
  m.update_lists();
  m.check_trigger_values();  // drives the outputs to their targets once

  for (auto _ : state) m.check_trigger_values();
  state.counters["rules"] = n;
  state.counters["ports"] = 2 * kPorts;
}

}  // namespace

BENCHMARK(BM_Pass)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
