// Times the asynchronous round trip against its floor without Google Benchmark, which has no
// Windows build here; used to measure the Windows module under Wine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/round_trip/round_trip.h"

namespace {

template <typename Step>
double MedianMicroseconds(Step step, int rounds, int per_round) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < per_round; ++i) step();
    std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    samples.push_back(spent.count() / per_round);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  tarvimo::bench::RoundTrip round_trip;
  if (!round_trip.ready()) return std::fputs("the test module did not load\n", stderr), 1;
  for (int i = 0; i < 200; ++i) round_trip.Command();  // warm up
  double command = MedianMicroseconds([&] { round_trip.Command(); }, 15, 200);
  double floor = MedianMicroseconds([&] { round_trip.Floor(); }, 15, 200);
  std::printf("async round trip %.1f us, floor %.1f us, ratio %.2fx\n", command, floor,
              command / floor);
  return 0;
}
