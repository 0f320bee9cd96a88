#include "tools/common/options.h"

#include <algorithm>

namespace tarvimo::tools {
namespace {

bool Lists(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

OptionTable::OptionTable(std::initializer_list<const char*> flags,
                         std::initializer_list<const char*> valued)
    : flags_(flags.begin(), flags.end()), valued_(valued.begin(), valued.end()) {}

bool OptionTable::Read(const std::vector<std::string>& args, std::vector<Option>& options,
                       std::string& why) const {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (Lists(flags_, name)) {
      options.push_back({name, {}});
      continue;
    }
    if (!Lists(valued_, name)) return why = "unknown option " + name, false;
    if (i + 1 >= args.size()) return why = "missing value for " + name, false;
    options.push_back({name, args[++i]});
  }
  return true;
}

std::vector<std::string> Arguments(int argc, char** argv, int first) {
  if (first >= argc) return {};
  return std::vector<std::string>(argv + first, argv + argc);
}

bool ParseWhole(const std::string& text, long least, long most, long& value) {
  if (text.empty() || text.size() > 8) return false;
  long read = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    read = read * 10 + (c - '0');
  }
  if (read < least || read > most) return false;
  value = read;
  return true;
}

}  // namespace tarvimo::tools
