// readMemory through the real module against its floor, measured in the same run.
//
// The memory commands are asynchronous only (a synchronous call is refused), so the round
// trip is Dispatch of readMemory until its result code has reached the host window. Local
// floor: one thread created and joined plus one CLocalHHLI::Read of the same word on the
// same store. The store sits on a simulated stick in a machine folder of the benchmark's own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench/round_trip/round_trip.h"
#include "local/local_hhli.h"
#include "tests/temp_folder.h"

namespace tarvimo::bench {
namespace {

namespace fs = std::filesystem;

// A simulated machine with one provisioned stick, for the whole benchmark run.
class BenchMachine {
 public:
  BenchMachine() : root_(testing::UniqueTempFolder("tvb-")) {
    setenv("TARVIMO_MACHINE", root_.c_str(), 1);
    const std::string tool = platform::ExecutableDir() + "tarvimo-store";
    ready_ = Run(tool + " attach --drive E --serial BENCH001") &&
             Run(tool + " create --drive E --words 1,2,3,4,5,6,7,8");
  }
  ~BenchMachine() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  bool ready() const { return ready_; }

 private:
  static bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  fs::path root_;
  bool ready_ = false;
};

BenchMachine& Machine() {
  static BenchMachine machine;
  return machine;
}

void BM_ReadMemoryLocal(benchmark::State& state) {
  if (!Machine().ready()) return state.SkipWithError("no simulated stick");
  static RoundTrip trip(platform::ModuleFileName(), u"readMemory",
                        {u"address", u"3", u"result", u"v"}, 2);
  if (!trip.ready()) return state.SkipWithError("the module did not open the stick");
  for (auto _ : state) trip.Command();
}
BENCHMARK(BM_ReadMemoryLocal)->UseRealTime();

void BM_ReadMemoryLocalFloor(benchmark::State& state) {
  if (!Machine().ready()) return state.SkipWithError("no simulated stick");
  static CLocalHHLI local;
  static const int32_t opened = local.Initialize();
  if (opened != 0) return state.SkipWithError("the stick's store did not open");
  for (auto _ : state) {
    uint16_t word = 0;
    std::thread([&] { benchmark::DoNotOptimize(local.Read(3, 1, &word)); }).join();
  }
}
BENCHMARK(BM_ReadMemoryLocalFloor)->UseRealTime();

}  // namespace
}  // namespace tarvimo::bench
