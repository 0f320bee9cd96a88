// One request through the device service's request handling, with no log and no pipes: its
// time and its heap allocations (on every thread: the request runs on the device thread), for
// a Decrement and a Read of one word of a small store.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_store.h"
#include "tools/tarvimo-service/request_handler.h"
#include "util/message.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

}  // namespace

// Counts while a benchmark below asks; otherwise one relaxed load more per allocation. The
// blocks come from malloc, so free is their match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size != 0 ? size : 1)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
#pragma GCC diagnostic pop

namespace tarvimo::service {
namespace {

WString Request(const char16_t* action, std::vector<WString> pairs) {
  std::vector<WString> items = {u"UID", u"7", u"ACTION", action, u"COMPUTER", u"BENCHPC"};
  items.insert(items.end(), pairs.begin(), pairs.end());
  return EncodeMessage(items);
}

void MeasureRequests(benchmark::State& state, const WString& request) {
  bench::BenchStore store(3, 60000, u"USB\\VID_1234&PID_5678\\BENCH0001");
  if (!store.created()) return state.SkipWithError("no store");
  DeviceService service(store.Access(), std::chrono::seconds(30), LogSink{});
  auto connection = service.Connect({});
  connection->Handle(request);  // the first one loads what later ones reuse
  std::size_t requests = 0;
  allocations = 0;
  counting = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(connection->Handle(request));
    ++requests;
  }
  counting = false;
  state.counters["allocations_per_request"] =
      static_cast<double>(allocations.load()) / static_cast<double>(requests);
}

void BM_ServiceDecrementRequest(benchmark::State& state) {
  MeasureRequests(state, Request(u"Decrement", {u"nPosition", u"0"}));
}
BENCHMARK(BM_ServiceDecrementRequest)->Unit(benchmark::kMicrosecond);

void BM_ServiceReadRequest(benchmark::State& state) {
  MeasureRequests(state, Request(u"Read", {u"nStart", u"0", u"nCount", u"1"}));
}
BENCHMARK(BM_ServiceReadRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarvimo::service
