#include "plugin/command_context.h"

#include <atomic>
#include <new>

#include "plugin/command_text.h"
#include "plugin/message_pump.h"
#include "plugin/properties.h"
#include "util/message.h"

namespace tarvimo {
namespace {

std::atomic<int> failing_assignments{0};

// A failed exchange reloads `left`, so racing threads each use up a different failure and the
// count never drops below zero.
bool TakeAssignmentFailure() {
  int left = failing_assignments.load();
  while (left > 0 && !failing_assignments.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

// An argument name upper-cased as the arguments' keys are: names as short as those of the
// commands stay in the string's own buffer.
std::u16string UpperUnits(std::u16string_view name) {
  std::u16string key(name);
  for (char16_t& unit : key) unit = ToUpperAscii(unit);
  return key;
}

}  // namespace

void FailAssignmentsForTesting(int count) {
  failing_assignments = count;
}

void ResultCollector::Add(const WString& variable, const WString& value) {
  std::lock_guard<platform::Mutex> lock(mutex_);
  assignments_.emplace_back(variable, value);
}

// Walks backwards so that the first hit for a name is its last value: A=1, B=2, A=3 gives the
// items A, 3, B, 2.
WString ResultCollector::ResultText() const {
  std::lock_guard<platform::Mutex> lock(mutex_);
  std::vector<WString> items;
  std::vector<const WString*> seen;
  for (auto it = assignments_.rbegin(); it != assignments_.rend(); ++it) {
    bool already = false;
    for (const WString* name : seen) already = already || *name == it->first;
    if (already) continue;
    seen.push_back(&it->first);
    items.push_back(it->first);
    items.push_back(it->second);
  }
  return EncodeMessage(items);
}

CommandContext::CommandContext(ParsedCommand parsed, ResultCollector* collector,
                               int32_t* resultSink)
    : resultVariable_(std::move(parsed.resultVariable)),
      collector_(collector),
      resultSink_(resultSink) {
  // Insert replaces the value of an existing key, so the last of several arguments with the same
  // name wins.
  for (auto& [name, value] : parsed.arguments) arguments_.Insert(std::move(name), std::move(value));
}

bool CommandContext::UseArg(ArgName name, const std::function<void(const WString&)>& use) const {
  const std::u16string key = UpperUnits(Trimmed(name.units()));
  if (arguments_.With(key, use)) return true;
  if (descriptor_ == nullptr) return false;
  const ParamDescriptor* param = FindParam(*descriptor_, WString(key));
  if (param == nullptr || param->type != kParamIn || param->hasDefault != 1) return false;
  use(param->defaultValue);
  return true;
}

std::optional<WString> CommandContext::GetArg(ArgName name, int32_t* missing) const {
  std::optional<WString> value;
  UseArg(name, [&](const WString& found) { value.emplace(found); });
  if (missing != nullptr) *missing = value ? 0 : 1;
  return value;
}

std::optional<int32_t> CommandContext::GetDecimalArg(ArgName name) const {
  std::optional<int32_t> number;
  UseArg(name, [&](const WString& found) { number = ParseDecimal(found); });
  return number;
}

void CommandContext::SetOutput(ArgName name, const WString& text) {
  // Assigned in place: the assignment reaches the pump or the collector, never this map.
  arguments_.With(UpperUnits(name.units()), [&](const WString& variable) {
    if (!variable.IsEmpty()) Assign(variable, text);
  });
}

void CommandContext::SetOutput(ArgName name, int32_t number) {
  SetOutput(name, DecimalText(number));
}

std::optional<IndexedArgIterator> CommandContext::FirstIndexedArg(const WString& prefix) const {
  // The names are copied here, so later changes to the arguments do not alter the walk.
  std::vector<WString> names =
      arguments_.KeysWhere([&](const WString& key) { return IsIndexedName(key, prefix); });
  if (names.empty()) return std::nullopt;
  return IndexedArgIterator(std::move(names));
}

WString CommandContext::NextIndexedArg(IndexedArgIterator& iterator) const {
  if (!iterator.Live()) return WString();
  return iterator.names_[iterator.next_++];
}

void CommandContext::ReportResult(int32_t code) {
  if (resultSink_ != nullptr) {
    *resultSink_ = code;
  } else if (!resultVariable_.IsEmpty()) {
    Assign(resultVariable_, DecimalText(code));
  }
}

void CommandContext::Assign(const WString& variable, const WString& value) {
  // Throws before anything is stored or queued, so a failed assignment leaves no trace.
  if (TakeAssignmentFailure()) throw std::bad_alloc();
  if (collector_ != nullptr) {
    collector_->Add(variable, value);
  } else {
    QueueVariableMessage(HostWindow(), variable, value);
  }
}

}  // namespace tarvimo
