// The command-line reading that the tools share: options in the order given, each a flag
// that stands alone or a name whose value is the next argument, and the whole numbers that
// options take.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace tarvimo::tools {

// One option as given: its name and, for an option that takes one, its value.
struct Option {
  std::string name;
  std::string value;
};

// Which options a command takes: flags, and options that take a value.
class OptionTable {
 public:
  OptionTable(std::initializer_list<const char*> flags, std::initializer_list<const char*> valued);

  // Reads `args` into `options` in their order. False, with `why`, at the first argument that
  // is no option of the table ("unknown option --x") or lacks its value
  // ("missing value for --x").
  bool Read(const std::vector<std::string>& args, std::vector<Option>& options,
            std::string& why) const;

 private:
  std::vector<std::string> flags_;
  std::vector<std::string> valued_;
};

// The arguments of a program from argv[first] on.
std::vector<std::string> Arguments(int argc, char** argv, int first);

// A whole decimal number from `least` to `most`: digits only, at most 8 of them.
bool ParseWhole(const std::string& text, long least, long most, long& value);

}  // namespace tarvimo::tools
