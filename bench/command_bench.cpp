// readMemory through the real module against its floors, sample by sample in the same run.
//
// The memory commands are asynchronous only (a synchronous call is refused), so the round
// trip is Dispatch of readMemory until its result code has reached the host window. Each
// floor is measured twice: bare, and with the two synchronous sends to the host window that
// every readMemory makes (its output, then its result code), so that the ratio against the
// second says what the module adds beyond the work it cannot skip. Local floor: one thread
// created and joined plus one CLocalHHLI::Read of the same word on the same store. Network
// floor: one thread created and joined plus one raw request and response on the pipe of the
// same tarvimo-service that the module reaches. The store sits on a simulated stick in a
// machine folder of the benchmark's own; the service serves that stick. The local benchmark
// runs first: the network one re-initializes the same alias. Each command benchmark also
// counts the heap allocations of one command (allocations_per_command, on every thread) and
// of its Dispatch on the host's thread (dispatch_allocations); decrementMemory on the local
// store is measured for its time and allocations only. Last, the service's
// throughput with 1, 4 and 16 clients reading at once, each count on its own and then in
// turns, with the ratio of 16 clients to 4, once on shared CPUs and once with clients and
// service on separate halves of them.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/allocation_count.h"
#include "bench/paired.h"
#include "bench/round_trip/round_trip.h"
#include "local/local_hhli.h"
#include "platform/pipe.h"
#include "remote/remote_hhli.h"
#include "tests/support/machine_folder.h"
#include "tests/support/service_process.h"
#include "util/message.h"
#include "util/pipe_message.h"

namespace tarvimo::bench {
namespace {

namespace fs = std::filesystem;

// A simulated machine with one provisioned stick, for the whole benchmark run.
class BenchMachine {
 public:
  BenchMachine() : machine_("tvb-"), root_(machine_.path()) {
    const std::string tool = platform::ExecutableDir() + "tarvimo-store";
    ready_ = Run(tool + " attach --drive E --serial BENCH001") &&
             Run(tool + " create --drive E --words 1,2,3,4,5,6,7,8,65535");
  }
  ~BenchMachine() { service_.reset(); }
  bool ready() const { return ready_; }
  fs::path root() const { return root_; }

  pid_t ServicePid() const { return service_ ? service_->Pid() : -1; }

  // Starts tarvimo-service over the stick, once; true when it listens.
  bool StartService() {
    if (!service_) {
      service_ = std::make_unique<testing::ServiceProcess>(std::vector<std::string>{},
                                                           root_ / "service-output.txt");
    }
    return service_->AwaitOutput("listening on", 3);
  }

 private:
  static bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  testing::MachineFolder machine_;
  fs::path root_;
  bool ready_ = false;
  std::unique_ptr<testing::ServiceProcess> service_;
};

BenchMachine& Machine() {
  static BenchMachine machine;
  return machine;
}

// Heap allocations of one command on all threads (the module's, the pump's, the window's),
// and of those on the host's thread, inside Dispatch.
void CountAllocations(benchmark::State& state, RoundTrip& trip) {
  constexpr int kCommands = 200;
  std::size_t onHostThread = 0;
  StartCountingAllocations();
  for (int i = 0; i < kCommands; ++i) {
    const std::size_t before = ThisThreadAllocations();
    trip.Command();
    onHostThread += ThisThreadAllocations() - before;
  }
  const std::size_t all = StopCountingAllocations();
  state.counters["allocations_per_command"] = static_cast<double>(all) / kCommands;
  state.counters["dispatch_allocations"] = static_cast<double>(onHostThread) / kCommands;
}

// The command against a floor bare and against the floor with the command's two window sends.
void ReportAgainstFloors(benchmark::State& state, RoundTrip& trip,
                         const std::function<void()>& floor) {
  auto command = [&] { trip.Command(); };
  auto floorWithSends = [&] {
    floor();
    trip.SendToWindow();
    trip.SendToWindow();
  };
  PairedResult bare, withSends;
  for (auto _ : state) {
    bare = MeasurePaired(command, floor, 31, 50);
    withSends = MeasurePaired(command, floorWithSends, 31, 50);
  }
  state.counters["ratio_vs_floor"] = bare.medianRatio;
  state.counters["ratio_vs_floor_with_sends"] = withSends.medianRatio;
  state.counters["command_us"] = bare.medianA * 1e6;
  state.counters["floor_us"] = bare.medianB * 1e6;
  state.counters["floor_with_sends_us"] = withSends.medianB * 1e6;
  CountAllocations(state, trip);
}

void BM_ReadMemoryLocalVsFloors(benchmark::State& state) {
  if (!Machine().ready()) return state.SkipWithError("no simulated stick");
  static RoundTrip trip(platform::ModuleFileName(), u"readMemory",
                        {u"address", u"3", u"result", u"v"}, 2);
  if (!trip.ready()) return state.SkipWithError("the module did not open the stick");
  static CLocalHHLI local;
  static const int32_t opened = local.Initialize();
  if (opened != 0) return state.SkipWithError("the stick's store did not open");
  ReportAgainstFloors(state, trip, [] {
    uint16_t word = 0;
    std::thread([&] { benchmark::DoNotOptimize(local.Read(3, 1, &word)); }).join();
  });
}
BENCHMARK(BM_ReadMemoryLocalVsFloors)->Iterations(1)->UseRealTime();

// decrementMemory of the counter at address 8 (65535 at the start) on the local store: its
// time and its allocations. Runs before the network benchmarks, which start the service.
void BM_DecrementMemoryLocal(benchmark::State& state) {
  if (!Machine().ready()) return state.SkipWithError("no simulated stick");
  static RoundTrip trip(platform::ModuleFileName(), u"decrementMemory",
                        {u"address", u"8", u"result", u"v"}, 2);
  if (!trip.ready()) return state.SkipWithError("the module did not open the stick");
  for (auto _ : state) trip.Command();
  CountAllocations(state, trip);
}
BENCHMARK(BM_DecrementMemoryLocal)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The request the module sends for readMemory of address 3, as UTF-16LE with its null.
std::vector<unsigned char> ReadRequest() {
  const WString text = EncodeMessage(
      {u"UID", u"1", u"ACTION", u"Read", u"COMPUTER", u"BENCH", u"nStart", u"3", u"nCount", u"1"});
  std::vector<unsigned char> bytes;
  EncodePipeMessage(text.View(), bytes);
  return bytes;
}

// The module's Read request for address 3, written and read raw on the service's own pipe.
class RawServiceExchange {
 public:
  bool Open() {
    return pipe_.Open(u"\\\\.\\pipe\\Quillonet USB Local Dongle Service",
                      platform::PipeAccess::kReadWrite) == platform::kPipeOk;
  }
  bool Exchange() {
    size_t written = 0;
    size_t received = 0;
    return pipe_.Write(request_.data(), request_.size(), written) == platform::kPipeOk &&
           pipe_.Read(response_.data(), response_.size(), received) == platform::kPipeOk;
  }

 private:
  platform::Pipe pipe_;
  const std::vector<unsigned char> request_ = ReadRequest();
  std::vector<unsigned char> response_ = std::vector<unsigned char>(8192);
};

void BM_ReadMemoryNetworkVsFloors(benchmark::State& state) {
  if (!Machine().ready() || !Machine().StartService()) return state.SkipWithError("no service");
  static RoundTrip trip(platform::ModuleFileName(), u"readMemory",
                        {u"address", u"3", u"result", u"v"}, 2);
  if (!trip.ready()) return state.SkipWithError("the module did not reach the service");
  RawServiceExchange raw;
  if (!raw.Open()) return state.SkipWithError("the service's pipe did not open");
  ReportAgainstFloors(state, trip, [&] { std::thread([&] { raw.Exchange(); }).join(); });
}
BENCHMARK(BM_ReadMemoryNetworkVsFloors)->Iterations(1)->UseRealTime();

// CRemoteHHLI::Read of one word from tarvimo-service over its real store, against the same
// request and response written and read raw on the service's pipe.
void BM_RemoteReadFromServiceVsRaw(benchmark::State& state) {
  if (!Machine().ready() || !Machine().StartService()) return state.SkipWithError("no service");
  static CRemoteHHLI remote;
  static const int32_t opened = remote.Initialize();
  if (opened != 0) return state.SkipWithError("the service did not open its device");
  RawServiceExchange raw;
  if (!raw.Open()) return state.SkipWithError("the service's pipe did not open");
  PairedResult result;
  for (auto _ : state) {
    result = MeasurePaired(
        [] {
          uint16_t word = 0;
          benchmark::DoNotOptimize(remote.Read(3, 1, &word));
        },
        [&] { raw.Exchange(); }, 31, 200);
  }
  state.counters["ratio_median"] = result.medianRatio;
  state.counters["remote_read_us"] = result.medianA * 1e6;
  state.counters["raw_exchange_us"] = result.medianB * 1e6;
}
BENCHMARK(BM_RemoteReadFromServiceVsRaw)->Iterations(1)->UseRealTime();

// The CPUs this process may run on (its affinity mask, as taskset sets it) split in two
// halves: the service's threads on one, the benchmark's client threads on the other, as with
// clients on other computers. Sharing the cores, 16 client threads compete with the service's
// for them and the figure measures the benchmark's own scheduling. The service's threads get
// the whole mask back at the end.
class CpuSplit {
 public:
  CpuSplit(pid_t service, bool split) : service_(service) {
    CPU_ZERO(&all_);
    CPU_ZERO(&serviceHalf_);
    CPU_ZERO(&clientHalf_);
    if (!split || service <= 0 || sched_getaffinity(0, sizeof all_, &all_) != 0) return;
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) allowed.push_back(cpu);
    }
    const std::size_t cpus = allowed.size();
    if (cpus < 4) return;
    for (std::size_t i = 0; i < cpus; ++i) {
      CPU_SET(allowed[i], i < cpus / 2 ? &serviceHalf_ : &clientHalf_);
    }
    active_ = PinService(serviceHalf_);
  }
  ~CpuSplit() {
    if (active_) PinService(all_);
  }
  bool active() const { return active_; }
  // For a client thread, on itself.
  void PinClient() const {
    if (active_) pthread_setaffinity_np(pthread_self(), sizeof clientHalf_, &clientHalf_);
  }

 private:
  // Every thread of the service; those it starts later inherit it from their creator.
  bool PinService(const cpu_set_t& set) const {
    std::error_code error;
    bool pinned = false;
    for (const auto& task :
         fs::directory_iterator(fs::path("/proc") / std::to_string(service_) / "task", error)) {
      const pid_t thread = static_cast<pid_t>(std::stol(task.path().filename().string()));
      pinned = sched_setaffinity(thread, sizeof set, &set) == 0 || pinned;
    }
    return pinned;
  }

  pid_t service_;
  bool active_ = false;
  cpu_set_t all_{};
  cpu_set_t serviceHalf_{};
  cpu_set_t clientHalf_{};
};

struct ClientsFigure {
  double readsPerSecond = 0;
  double p99Us = 0;
  bool failed = false;
};

// `clients` clients reading at once from the one service, each on a connection and a thread
// of its own, for `duration`: reads per second and the 99th percentile of one read's time.
ClientsFigure MeasureClients(std::size_t clients, std::chrono::milliseconds duration,
                             const CpuSplit* split = nullptr) {
  std::vector<RawServiceExchange> raws(clients);
  for (RawServiceExchange& raw : raws) {
    if (!raw.Open()) return {0, 0, true};
  }
  std::vector<std::vector<double>> times(clients);
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      if (split != nullptr) split->PinClient();
      times[i].reserve(1 << 16);
      while (!stop) {
        const auto before = std::chrono::steady_clock::now();
        if (!raws[i].Exchange()) failed = true;
        times[i].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before)
                .count());
      }
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (std::thread& thread : threads) thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (const std::vector<double>& some : times) all.insert(all.end(), some.begin(), some.end());
  std::sort(all.begin(), all.end());
  return {static_cast<double>(all.size()) / seconds, all.empty() ? 0 : all[all.size() * 99 / 100],
          failed.load()};
}

// Reads per second and p99 with range(0) clients, for 2 s.
void BM_ServiceReadsByClients(benchmark::State& state) {
  if (!Machine().ready() || !Machine().StartService()) return state.SkipWithError("no service");
  for (auto _ : state) {
    const ClientsFigure figure =
        MeasureClients(static_cast<std::size_t>(state.range(0)), std::chrono::seconds(2));
    if (figure.failed) return state.SkipWithError("a read failed");
    state.SetIterationTime(2);
    state.counters["reads_per_s"] = figure.readsPerSecond;
    state.counters["p99_us"] = figure.p99Us;
  }
}
BENCHMARK(BM_ServiceReadsByClients)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same three figures taken in turns (1, 4, 16 clients, 500 ms each, seven rounds), so
// that a change in the machine's other load over the run touches each alike; the medians
// and the ratio of the 16-client figure to the 4-client one. With range(0) 1, clients and
// service run on separate halves of the CPUs.
void BM_ServiceReadsScaling(benchmark::State& state) {
  if (!Machine().ready() || !Machine().StartService()) return state.SkipWithError("no service");
  constexpr std::size_t kCounts[] = {1, 4, 16};
  constexpr int kRounds = 7;
  const CpuSplit split(Machine().ServicePid(), state.range(0) != 0);
  if (state.range(0) != 0 && !split.active())
    return state.SkipWithError("fewer than 4 CPUs, or the service's threads cannot be pinned");
  for (auto _ : state) {
    std::vector<double> reads[3], p99s[3], ratios;
    MeasureClients(16, std::chrono::milliseconds(200), &split);  // warms the service's threads
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t i = 0; i < 3; ++i) {
        const ClientsFigure figure =
            MeasureClients(kCounts[i], std::chrono::milliseconds(500), &split);
        if (figure.failed) return state.SkipWithError("a read failed");
        reads[i].push_back(figure.readsPerSecond);
        p99s[i].push_back(figure.p99Us);
      }
      ratios.push_back(reads[2].back() / reads[1].back());
    }
    state.SetIterationTime(kRounds * 1.5);
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string clients = std::to_string(kCounts[i]);
      state.counters["reads_per_s_" + clients] = Median(reads[i]);
      state.counters["p99_us_" + clients] = Median(p99s[i]);
    }
    state.counters["ratio_16_vs_4"] = Median(ratios);
  }
}
BENCHMARK(BM_ServiceReadsScaling)
    ->ArgName("split_cpus")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvimo::bench
