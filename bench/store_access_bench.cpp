// One Read and one Write of CLocalHHLI on a real store file, against a floor of the same
// file reads, writes and flushes plus one key schedule, sample by sample.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_store.h"
#include "bench/paired.h"
#include "platform/file.h"
#include "util/store_cipher.h"

namespace {

constexpr std::size_t kWords = 100;

// One Read and one Write of CLocalHHLI against the same file calls as one Read (a load) and
// one Write (a load and a save: the copy written and flushed, the store written and flushed,
// the copy's tag zeroed) and one key schedule: the least that a durable save through a copy,
// with a cipher building its schedule per call, could cost. Sample by sample; the median
// ratio.
void BM_LocalReadAndWriteVsFloor(benchmark::State& state) {
  tarvimo::bench::BenchStore store(kWords, 7, u"USB\\VID_1234&PID_5678\\BENCH0001");
  auto access = store.Access();
  tarvimo::platform::File file;
  tarvimo::platform::File copy;
  const std::u16string copyPath = (store.Drive() / "floor.pending").u16string();
  if (!file.Open(store.Path(), tarvimo::platform::File::Mode::kOpenExisting) ||
      !copy.Open(copyPath, tarvimo::platform::File::Mode::kCreateNew)) {
    return state.SkipWithError("cannot open the store or the floor's copy");
  }
  bool failed = false;
  std::uint16_t words[4] = {};
  auto readAndWrite = [&] {
    failed = access->Read(10, 4, words) != 0 || failed;
    ++words[0];
    failed = access->Write(10, 4, words) != 0 || failed;
  };
  std::vector<std::uint8_t> bytes;
  const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The floor's own file calls count as failures too: a floor that stopped part way is no floor.
  auto check = [&](const tarvimo::platform::Status& status) { failed = failed || !status; };
  auto load = [&] {
    std::uint64_t size = 0;
    std::size_t read = 0;
    check(file.Size(size));
    check(file.SeekToStart());
    bytes.resize(static_cast<std::size_t>(size));
    check(file.Read(bytes.data(), bytes.size(), read));
  };
  const std::uint8_t noTag[8] = {};
  // A save after its own last one asks the store for no time, and neither does the floor.
  auto floor = [&] {
    load();
    load();
    check(copy.SeekToStart());
    check(copy.Write(bytes.data(), bytes.size()));
    check(copy.Flush());
    check(file.SeekToStart());
    check(file.Write(bytes.data(), bytes.size()));  // what it holds: the store stays as it was
    check(file.Flush());
    check(copy.SeekToStart());
    check(copy.Write(noTag, sizeof noTag));
    const tarvimo::Blowfish schedule(key, sizeof key);
    benchmark::DoNotOptimize(&schedule);
  };
  tarvimo::bench::PairedResult result;
  for (auto _ : state) result = tarvimo::bench::MeasurePaired(readAndWrite, floor, 31, 20);
  if (failed) state.SkipWithError("a Read or Write, or a file call of the floor, failed");
  state.counters["ratio_median"] = result.medianRatio;
  state.counters["read_and_write_us"] = result.medianA * 1e6;
  state.counters["floor_us"] = result.medianB * 1e6;
}
BENCHMARK(BM_LocalReadAndWriteVsFloor)->Iterations(1);

}  // namespace
