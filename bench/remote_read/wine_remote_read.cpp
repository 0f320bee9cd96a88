// Times CRemoteHHLI::Read against its raw floor without Google Benchmark, which has no
// Windows build here; used to measure the Windows build under Wine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/remote_read/remote_read.h"

namespace {

template <typename Side>
double FastestMicroseconds(Side& side, int rounds, int per_round) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < per_round; ++i) {
      if (!side.Step()) return -1;
    }
    std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    samples.push_back(spent.count() / per_round);
  }
  return *std::min_element(samples.begin(), samples.end());
}

}  // namespace

int main() {
  using namespace tarvimo::bench;
  MemoryService service;
  RemoteSide remote;
  RawSide raw;
  if (!service.ok() || !remote.ready() || !raw.ready()) {
    return std::fputs("the service's pipes could not be served or opened\n", stderr), 1;
  }
  FastestMicroseconds(remote, 1, 200);  // warm up
  FastestMicroseconds(raw, 1, 200);
  const double read = FastestMicroseconds(remote, 15, 500);
  const double floor = FastestMicroseconds(raw, 15, 500);
  if (read < 0 || floor < 0) return std::fputs("an exchange failed\n", stderr), 1;
  std::printf("remote read %.1f us, raw floor %.1f us, ratio %.2fx\n", read, floor, read / floor);
  return 0;
}
