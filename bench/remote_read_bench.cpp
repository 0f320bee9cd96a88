// One CRemoteHHLI::Read of one word against a service of this machine that answers from
// memory, and its floor: the same request and response raw on the same pipe, in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "bench/remote_read/remote_read.h"

namespace tarvimo::bench {
namespace {

// With repetitions, the fastest one: the machine is shared, and other load only adds time.
double Fastest(const std::vector<double>& times) {
  return *std::min_element(times.begin(), times.end());
}

template <typename Side>
void Measure(benchmark::State& state) {
  Machine machine;
  MemoryService service;
  Side side;
  if (!service.ok() || !side.ready()) {
    state.SkipWithError("no service");
    return;
  }
  for (auto _ : state) {
    if (!side.Step()) state.SkipWithError("read failed");
  }
}

void BM_RemoteRead(benchmark::State& state) {
  Measure<RemoteSide>(state);
}
BENCHMARK(BM_RemoteRead)->ComputeStatistics("min", Fastest);

void BM_RawPipeRead(benchmark::State& state) {
  Measure<RawSide>(state);
}
BENCHMARK(BM_RawPipeRead)->ComputeStatistics("min", Fastest);

}  // namespace
}  // namespace tarvimo::bench
