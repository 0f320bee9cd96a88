// A durable decrement: CLocalHHLI::Decrement on a small store (each one a save that reaches
// the disk), against SQLite decrementing one row in WAL mode with synchronous=FULL, in a
// database in the same folder on the same disk. The sides alternate sample by sample; the
// figure is the median ratio (tarvimo over SQLite).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>

#include "bench/bench_store.h"
#include "bench/paired.h"

namespace tarvimo::bench {
namespace {

namespace fs = std::filesystem;

// One counter row, decremented in a transaction of its own each time.
class SqliteCounter {
 public:
  explicit SqliteCounter(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) return;
    ok_ = Run("PRAGMA journal_mode=WAL") && Run("PRAGMA synchronous=FULL") &&
          Run("CREATE TABLE counter(id INTEGER PRIMARY KEY, value INTEGER)") &&
          Run("INSERT INTO counter VALUES(1, 1000000000)") &&
          sqlite3_prepare_v2(db_, "UPDATE counter SET value = value - 1 WHERE id = 1 AND value > 0",
                             -1, &decrement_, nullptr) == SQLITE_OK;
  }
  ~SqliteCounter() {
    sqlite3_finalize(decrement_);
    sqlite3_close(db_);
  }
  bool ok() const { return ok_; }
  bool Decrement() {
    const bool done = sqlite3_step(decrement_) == SQLITE_DONE;
    sqlite3_reset(decrement_);
    return done;
  }

 private:
  bool Run(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* decrement_ = nullptr;
  bool ok_ = false;
};

void BM_DurableDecrementVsSqlite(benchmark::State& state) {
  const BenchStore store(8, 0xFFFF, u"USB\\VID_1234&PID_5678\\BENCH0002");
  if (!store.created()) return state.SkipWithError("cannot create the store");
  const auto local = store.Access();
  SqliteCounter sqlite(store.Drive() / "counter.db");
  if (!sqlite.ok()) return state.SkipWithError("cannot create the database");
  int position = 0;
  bool failed = false;
  auto tarvimo = [&] {
    std::uint16_t value = 0;
    if (local->Decrement(position, &value) != kHhliOk) failed = true;
    if (value == 0) ++position;
  };
  auto peer = [&] { failed = failed || !sqlite.Decrement(); };
  PairedResult result;
  for (auto _ : state) result = MeasurePaired(tarvimo, peer, 31, 10);
  if (failed) state.SkipWithError("a decrement failed");
  state.counters["ratio_median"] = result.medianRatio;
  state.counters["tarvimo_ms"] = result.medianA * 1e3;
  state.counters["sqlite_ms"] = result.medianB * 1e3;
}
BENCHMARK(BM_DurableDecrementVsSqlite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvimo::bench
