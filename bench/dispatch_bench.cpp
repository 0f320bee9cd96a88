// The asynchronous round trip against its floor, measured in the same run.
#include <benchmark/benchmark.h>

#include "bench/round_trip/round_trip.h"

namespace {

tarvimo::bench::RoundTrip& Shared() {
  static tarvimo::bench::RoundTrip round_trip;
  return round_trip;
}

void BM_AsyncRoundTrip(benchmark::State& state) {
  if (!Shared().ready()) return state.SkipWithError("the test module did not load");
  for (auto _ : state) Shared().Command();
}
BENCHMARK(BM_AsyncRoundTrip)->UseRealTime();

void BM_FloorThreadAndSend(benchmark::State& state) {
  if (!Shared().ready()) return state.SkipWithError("the test module did not load");
  for (auto _ : state) Shared().Floor();
}
BENCHMARK(BM_FloorThreadAndSend)->UseRealTime();

}  // namespace
