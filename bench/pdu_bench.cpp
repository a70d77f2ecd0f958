// SMS PDU codec throughput: messages a second through decode and through
// encodeSubmit, for the three shapes the daemon meets most.
//
//   Gsm7Single  153 septets of GSM 7-bit text with extension characters
//   Ucs2Single  a 60-character Cyrillic text with an emoji (UCS2, one PDU)
//   Gsm7Parts3  a 400-character GSM 7-bit text: three concatenated parts
//               (decode counts the three PDUs as one message)
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "SmsPdu.h"

namespace {

std::string repeat(const std::string& s, size_t chars, size_t charsInS) {
  std::string out;
  for (size_t n = 0; n < chars; n += charsInS) out += s;
  return out;
}

const std::string kNumber = "+4917012345678";

std::string text(int shape) {
  switch (shape) {
    case 0: return smspdu::splitText(repeat("Tür {7} zu? ~ok €5 [ja]. ", 300, 25), smspdu::Coding::Gsm7)[0];
    case 1: return repeat("Привет, как дела? ", 54, 18) + "🙂 ok";
    default: return repeat("Alarm at the north gate, output 3 switched on. ", 400, 47).substr(0, 400);
  }
}

const char* const kShapeNames[] = {"Gsm7Single", "Ucs2Single", "Gsm7Parts3"};

void BM_Decode(benchmark::State& state) {
  std::vector<std::string> pdus;
  for (const smspdu::OutPdu& p : smspdu::encodeSubmit(kNumber, text(static_cast<int>(state.range(0))), 1)) {
    pdus.push_back(p.hex);
  }
  state.SetLabel(std::string(kShapeNames[state.range(0)]) + ", " + std::to_string(pdus.size()) + " PDU(s)");
  smspdu::Message m;
  for (auto _ : state) {
    for (const std::string& hex : pdus) {
      bool ok = smspdu::decode(hex, &m, nullptr);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(m.text.data());
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Encode(benchmark::State& state) {
  const std::string t = text(static_cast<int>(state.range(0)));
  state.SetLabel(std::string(kShapeNames[state.range(0)]) + ", " +
                 std::to_string(smspdu::encodeSubmit(kNumber, t, 1).size()) + " PDU(s)");
  for (auto _ : state) {
    std::vector<smspdu::OutPdu> out = smspdu::encodeSubmit(kNumber, t, 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Decode)->DenseRange(0, 2);
BENCHMARK(BM_Encode)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
