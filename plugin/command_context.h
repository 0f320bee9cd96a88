// One command call: its arguments, its result variable and where its outputs go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "plugin/command_text.h"
#include "plugin/hash_map.h"
#include "plugin/registry.h"
#include "util/wstring.h"

namespace tarvimo {

// The (variable, value) assignments of a synchronous call, in the order they were made.
class ResultCollector {
 public:
  void Add(const WString& variable, const WString& value);
  // One pair per distinct variable with its last value, most recently assigned first.
  WString ResultText() const;

 private:
  mutable platform::Mutex mutex_;
  std::vector<std::pair<WString, WString>> assignments_;
};

// A walk over the indexed arguments of one prefix, in the arguments' table order.
class IndexedArgIterator {
 public:
  explicit IndexedArgIterator(std::vector<WString> names) : names_(std::move(names)) {}
  bool Live() const { return next_ < names_.size(); }

 private:
  friend class CommandContext;
  std::vector<WString> names_;
  size_t next_ = 0;
};

// An argument's name as a handler gives it, read in place.
class ArgName {
 public:
  ArgName(const char16_t* name) : units_(name) {}        // NOLINT: implicit from literals
  ArgName(const WString& name) : units_(name.View()) {}  // NOLINT
  ArgName(std::u16string_view name) : units_(name) {}    // NOLINT
  std::u16string_view units() const { return units_; }

 private:
  std::u16string_view units_;
};

class CommandContext {
 public:
  // A synchronous call gives a collector and a result sink; an asynchronous one neither.
  CommandContext(ParsedCommand parsed, ResultCollector* collector, int32_t* resultSink);
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  // The value of an argument, else the default of an IN parameter that has one, else
  // nothing; `missing` tells which.
  std::optional<WString> GetArg(ArgName name, int32_t* missing = nullptr) const;
  // The same value read as a decimal number (ParseDecimal), without a copy of its text.
  std::optional<int32_t> GetDecimalArg(ArgName name) const;
  // Assigns text to the variable that the argument `name` names, when it names one.
  void SetOutput(ArgName name, const WString& text);
  void SetOutput(ArgName name, int32_t number);

  std::optional<IndexedArgIterator> FirstIndexedArg(const WString& prefix) const;
  // The name the iterator stands on (trimmed, upper-cased); moves it on. "" once ended.
  WString NextIndexedArg(IndexedArgIterator& iterator) const;

  // Reports the call's result code: to the result sink of a synchronous call, otherwise to
  // the result variable when there is one.
  void ReportResult(int32_t code);

  void SetDescriptor(const CommandDescriptor* descriptor) { descriptor_ = descriptor; }
  const CommandDescriptor* descriptor() const { return descriptor_; }
  NameMap<WString>& arguments() { return arguments_; }
  const WString& resultVariable() const { return resultVariable_; }

 private:
  void Assign(const WString& variable, const WString& value);
  // Calls use with the value GetArg gives, where there is one; false where there is none.
  bool UseArg(ArgName name, const std::function<void(const WString&)>& use) const;

  NameMap<WString> arguments_;
  WString resultVariable_;
  const CommandDescriptor* descriptor_ = nullptr;
  ResultCollector* collector_;
  int32_t* resultSink_;
};

// Lets a test make the next `count` variable assignments fail as an allocation failure
// does: each throws std::bad_alloc where the assignment would be queued or collected.
void FailAssignmentsForTesting(int count);

}  // namespace tarvimo
