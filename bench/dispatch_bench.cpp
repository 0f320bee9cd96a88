// The asynchronous round trip against its floor, sample by sample in the same run.
#include <benchmark/benchmark.h>

#include "bench/paired.h"
#include "bench/round_trip/round_trip.h"

namespace {

void BM_AsyncRoundTripVsFloor(benchmark::State& state) {
  // Static storage lets the captureless lambdas below name it.
  static tarvimo::bench::RoundTrip round_trip;
  if (!round_trip.ready()) return state.SkipWithError("the test module did not load");
  tarvimo::bench::PairedResult result;
  for (auto _ : state) {
    result = tarvimo::bench::MeasurePaired([] { round_trip.Command(); }, [] { round_trip.Floor(); },
                                           31, 200);
  }
  // Median of the 31 per-pair ratios, so it need not equal round_trip_us divided by floor_us.
  state.counters["ratio_median"] = result.medianRatio;
  state.counters["round_trip_us"] = result.medianA * 1e6;
  state.counters["floor_us"] = result.medianB * 1e6;
}
// One iteration already makes 31 * 200 = 6200 calls of each side; another would overwrite the
// result.
BENCHMARK(BM_AsyncRoundTripVsFloor)->Iterations(1)->UseRealTime();

}  // namespace
