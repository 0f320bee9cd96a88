// Parsing a command with many arguments on the host's thread: the command text read into
// its arguments map, and one walk over the map for an indexed parameter. Linear work: the
// 100,000-argument parse should take about ten times the 10,000-argument one.
#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "plugin/command_context.h"
#include "plugin/command_text.h"
#include "util/message.h"

namespace {

using tarvimo::WString;

WString CommandWithArguments(int count) {
  std::vector<WString> items{u"r"};
  for (int i = 0; i < count; ++i) {
    items.push_back(WString::Formatted(u"item_%d", i));
    items.push_back(WString::Formatted(u"%d", i));
  }
  return WString(u"a.indexed,") + tarvimo::EncodeMessage(items);
}

void BM_ParseArguments(benchmark::State& state) {
  const WString text = CommandWithArguments(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    tarvimo::ParsedCommand parsed = tarvimo::ParseCommandText(text);
    tarvimo::CommandContext context(std::move(parsed), nullptr, nullptr);
    auto indexed = context.FirstIndexedArg(u"item_");
    benchmark::DoNotOptimize(indexed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseArguments)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
