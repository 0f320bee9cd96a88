// Times CRemoteHHLI::Read against its raw floor without Google Benchmark, which has no
// Windows build here; used to measure the Windows build under Wine.
#include <cstdio>

#include "bench/paired.h"
#include "bench/remote_read/remote_read.h"

int main() {
  using namespace tarvimo::bench;
  MemoryService service;
  RemoteSide remote;
  RawSide raw;
  if (!service.ok() || !remote.ready() || !raw.ready()) {
    return std::fputs("the service's pipes could not be served or opened\n", stderr), 1;
  }
  bool failed = false;
  auto read = [&] { failed = !remote.Step() || failed; };
  auto floor = [&] { failed = !raw.Step() || failed; };
  MeasurePaired(read, floor, 1, 200);  // warm up
  // The sides alternate sample by sample, so load that comes and goes falls on both alike.
  const PairedResult result = MeasurePaired(read, floor, 31, 200);
  if (failed) return std::fputs("an exchange failed\n", stderr), 1;
  std::printf("remote read %.1f us, raw floor %.1f us, median ratio %.2fx\n", result.medianA * 1e6,
              result.medianB * 1e6, result.medianRatio);
  return 0;
}
