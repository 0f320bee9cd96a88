// One CRemoteHHLI::Read of one word against a service of this machine that answers from
// memory, and its floor: the same request and response raw on the same pipe, sample by
// sample in the same run.
#include <benchmark/benchmark.h>

#include "bench/paired.h"
#include "bench/remote_read/remote_read.h"

namespace tarvimo::bench {
namespace {

void BM_RemoteReadVsRawPipe(benchmark::State& state) {
  Machine machine;
  MemoryService service;
  RemoteSide remote;
  RawSide raw;
  if (!service.ok() || !remote.ready() || !raw.ready()) {
    return state.SkipWithError("no service");
  }
  bool failed = false;
  PairedResult result;
  for (auto _ : state) {
    result = MeasurePaired([&] { failed = !remote.Step() || failed; },
                           [&] { failed = !raw.Step() || failed; }, 31, 200);
  }
  if (failed) state.SkipWithError("read failed");
  state.counters["ratio_median"] = result.medianRatio;
  state.counters["remote_read_us"] = result.medianA * 1e6;
  state.counters["raw_pipe_us"] = result.medianB * 1e6;
}
BENCHMARK(BM_RemoteReadVsRawPipe)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace tarvimo::bench
