// What the service's hub does under its lock with a large binding table: the once-a-second sweep,
// taking the table's changes for the state file, and (for comparison) serialising the whole table.
#include <benchmark/benchmark.h>

#include "base/encoding.h"
#include "rdv_hub.h"

namespace {

using namespace qf;
using namespace qf::rendezvous::service;

constexpr int kBindings = 200000;

struct Fixture {
  FakeClock clock;
  std::unique_ptr<Hub> hub;
  Fixture() {
    hub = std::make_unique<Hub>(Options{}, clock, nullptr);
    std::string json = R"({"v":1,"bindings":[)";
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
    for (int i = 0; i < kBindings; ++i) {
      Bytes id(16, 0);
      for (int k = 0; k < 4; ++k) id[k] = uint8_t(i >> (8 * k));
      if (i > 0) json += ',';
      json += R"({"s":")" + Base64URLEncode(id) + R"(","h":")" + std::string(64, 'a') + R"(","t":)" +
              std::to_string(secs - i) + "}";
    }
    json += "]}";
    (void)hub->LoadState(json);
    hub->KeepChanges();
    (void)hub->TakeChanges();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Sweep(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) f.hub->Sweep();
  state.counters["bindings"] = double(f.hub->GetStats().bindings);
}
BENCHMARK(BM_Sweep);

void BM_TakeChanges(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.hub->TakeChanges());
}
BENCHMARK(BM_TakeChanges);

void BM_WholeTableJSON(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.hub->StateJSON());
}
BENCHMARK(BM_WholeTableJSON)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
