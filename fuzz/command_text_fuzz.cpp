// Parsing the command text of Dispatch and DispatchSync from any text, and the call context
// built from it as a synchronous call builds it: every argument is found with its last
// value, indexed arguments walk to their end, and the collected result text reads back.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>

#include "fuzz/fuzz_support.h"
#include "plugin/command_context.h"
#include "plugin/command_text.h"
#include "plugin/registry.h"
#include "util/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvimo;
  using tarvimo::fuzz::Check;
  const WString text = tarvimo::fuzz::TextOf(data, size);
  ParsedCommand parsed = ParseCommandText(text);
  Check(parsed.alias.View().find(u'.') == std::u16string_view::npos, "no '.' in the alias");
  Check(parsed.command.View().find(u',') == std::u16string_view::npos, "no ',' in the command");
  Check(TrimUpper(parsed.alias) == parsed.alias, "the alias is trimmed and upper-cased");
  Check(TrimUpper(parsed.command) == parsed.command, "the command is trimmed and upper-cased");

  std::map<std::u16string, WString> last;
  for (const auto& [name, value] : parsed.arguments) {
    Check(TrimUpper(name) == name, "argument names are trimmed and upper-cased");
    last[std::u16string(name.View())] = value;
  }

  ResultCollector collector;
  int32_t sink = -99;
  CommandContext context(std::move(parsed), &collector, &sink);
  std::set<std::u16string> assigned;
  for (const auto& [name, value] : last) {
    int32_t missing = -1;
    const std::optional<WString> found =
        context.GetArg(WString(std::u16string_view(name)), &missing);
    Check(found.has_value() && missing == 0 && *found == value, "an argument keeps its last value");
    context.SetOutput(WString(std::u16string_view(name)), u"out");
    if (!value.IsEmpty()) assigned.insert(std::u16string(value.View()));
  }
  if (std::optional<IndexedArgIterator> it = context.FirstIndexedArg(u"ARG")) {
    std::size_t steps = 0;
    while (it->Live()) {
      const WString name = context.NextIndexedArg(*it);
      Check(last.count(std::u16string(name.View())) == 1, "an indexed argument is an argument");
      Check(++steps <= last.size(), "the indexed walk ends");
    }
  }
  context.ReportResult(0);
  Check(sink == 0, "the result code reaches the sink");
  const WString result = collector.ResultText();
  Check(GetMessageItems(result).size() == 2 * assigned.size(),
        "one pair per assigned variable in the result text");
  return 0;
}
