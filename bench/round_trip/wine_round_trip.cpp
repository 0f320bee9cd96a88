// Times the asynchronous round trip against its floor without Google Benchmark, which has no
// Windows build here; used to measure the Windows module under Wine.
#include <cstdio>

#include "bench/paired.h"
#include "bench/round_trip/round_trip.h"

int main() {
  using namespace tarvimo::bench;
  RoundTrip round_trip;
  if (!round_trip.ready()) return std::fputs("the test module did not load\n", stderr), 1;
  auto command = [&] { round_trip.Command(); };
  auto floor = [&] { round_trip.Floor(); };
  MeasurePaired(command, floor, 1, 200);  // warm up
  // The sides alternate sample by sample, so load that comes and goes falls on both alike.
  const PairedResult result = MeasurePaired(command, floor, 31, 200);
  std::printf("async round trip %.1f us, floor %.1f us, median ratio %.2fx\n", result.medianA * 1e6,
              result.medianB * 1e6, result.medianRatio);
  return 0;
}
