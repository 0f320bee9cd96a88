// tarvimo-host: a stand-in for the host runtime. Loads the module by path, creates the host
// window, and runs actions from the command line or a script file, printing every variable
// assignment as the window receives it, every synchronous result and every return code.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/bstr.h"
#include "platform/codepage.h"
#include "platform/host_window.h"
#include "platform/library.h"
#include "plugin/exports.h"
#include "plugin/message_pump.h"
#include "plugin/plugin_exports.h"
#include "tarvimo_version.h"
#include "tools/common/options.h"
#include "tools/tarvimo-host/script.h"
#include "util/message.h"
#include "util/wstring.h"

using namespace tarvimo;

namespace {

constexpr const char* kUsage =
    "usage: tarvimo-host [--module PATH] [--timeout SECONDS] [--strict] ACTION...\n"
    "\n"
    "Loads the Tarvimo module, creates the host window and runs the actions in order:\n"
    "  --load ALIAS          load the plug-in under an alias (OnLoad)\n"
    "  --unload ALIAS        unload an alias (OnUnload)\n"
    "  --get NAME            read a property; prints its text and Get's return code\n"
    "  --set NAME=VALUE      set a property; prints Set's return code\n"
    "  --run 'ALIAS.COMMAND [NAME=VALUE]... [-> VAR]'\n"
    "                        dispatch asynchronously; the result code goes to VAR (\"rc\")\n"
    "  --call 'ALIAS.COMMAND [NAME=VALUE]...'\n"
    "                        dispatch synchronously; prints the result pairs and the code\n"
    "  --wait                wait until no command is pending and no message is queued\n"
    "  --wait-commands       wait until no command is pending (messages may still be queued)\n"
    "  --exit                end the process here without unloading the module, as a host\n"
    "                        that exits with the module loaded does (exit code 0)\n"
    "  --echo TEXT           print TEXT, to explain what comes next\n"
    "  --expect CODE         the next --run or --call must give CODE; with --strict, any\n"
    "                        other code fails the host (see below)\n"
    "  --script FILE         run the actions of a script file, one a line (see README);\n"
    "                        UTF-8, or UTF-16 with a byte-order mark\n"
    "  --module PATH         the module to load (default: the module beside this program)\n"
    "  --timeout SECONDS     how long each wait may take, the waits of --wait and\n"
    "                        --wait-commands as well as the final one: whole seconds,\n"
    "                        1 to 86400 (default 30)\n"
    "  --strict              exit with 1 when there was any warning, or any command, Get,\n"
    "                        Set, load or unload returned a code other than 0 (a run or\n"
    "                        call after an expect action: other than the one expected)\n"
    "  --version             show the version\n"
    "  --help                this text\n"
    "\n"
    "Consecutive --run actions without a wait between them run at the same time, and their\n"
    "results may arrive in any order.\n"
    "Every variable assignment the window receives is printed as 'assign NAME = VALUE'.\n"
    "A result code other than 0 is followed by its meaning from the module's manifest.\n"
    "Before anything runs, each command is checked against the manifest: an argument it\n"
    "does not list, an argument given twice and a missing output or required argument\n"
    "each give a warning on standard error.\n"
    "A numeric argument (a parameter whose manifest values are numbers) or the window handle\n"
    "that is not a decimal number is passed on as it is, with a warning on standard error\n"
    "telling how it is read.\n"
    "A run or call after an expect action (--expect CODE, or 'expect CODE' in a script) must\n"
    "give CODE (a run as its result code), every other one 0; a code other than the one\n"
    "expected is named on standard error. When there was an expect action, the last line\n"
    "counts the runs and calls, those that gave the code expected of them other than 0, and\n"
    "those that did not give the code expected.\n"
    "At the end the host waits until nothing is pending, then unloads the module.\n"
    "Exit code: 0 when every action ran, 1 when a wait timed out or, with --strict, there\n"
    "was a warning or a code other than the one expected, 2 for bad usage, a script that\n"
    "does not read or a module that does not load.\n";

constexpr long kMaxTimeoutSeconds = 24 * 60 * 60;

// Held for each whole line by Print and Warn, so that lines from the window callback and from the
// actions do not mix.
std::mutex print_lock;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(print_lock);
  std::fputs((line + "\n").c_str(), stdout);
  // Flushed line by line, so that output keeps its order and a reader on a pipe sees each line at
  // once.
  std::fflush(stdout);
}

std::string Utf8(const WString& text) {
  return platform::Narrow(text.View());
}
WString Wide(const std::string& text) {
  return WString(platform::Widen(text));
}
const TarvimoChar* Host(const WString& text) {
  return reinterpret_cast<const TarvimoChar*>(text.Data());
}
std::string Quoted(const WString& text) {
  return "\"" + Utf8(text) + "\"";
}

// A parameter of a command, as the manifest lists it.
struct Parameter {
  std::string name;  // as listed; an indexed parameter without its "*"
  bool output = false;
  bool required = false;
  bool hasDefault = false;
  bool indexed = false;  // any argument whose name starts with `name`
};

// What the module's manifest tells the host: the meaning of each result code, the
// parameters of each command, and which of them take numbers.
struct ManifestFacts {
  // Filled from the <error> lines; Meaning looks codes up here.
  std::map<int32_t, std::string> meanings;
  // A command without parameters still has an entry, which tells it apart from a command the
  // manifest does not list.
  std::map<std::string, std::vector<Parameter>> commands;          // upper-cased names
  std::map<std::string, std::set<std::string>> numericParameters;  // upper-cased names
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Undoes the manifest's percent encoding; the result is UTF-8.
std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two hex digits after it is kept as plain text; "%2e" becomes a full
    // stop.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Steps over the two digits; the loop's own ++i passes the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of `name="..."` in an element's text; empty when absent.
std::string Attribute(const std::string& element, const std::string& name) {
  // The leading space keeps a search for one name from matching the tail of a longer attribute
  // name.
  const std::string key = " " + name + "=\"";
  const size_t at = element.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  // Without a closing quote the count becomes huge, and substr then takes all the rest of the
  // element.
  return element.substr(start, element.find('"', start) - start);
}

// Reads the manifest line by line rather than as XML, so it relies on each element standing on a
// line of its own. A parameter belongs to the last <command> line before it, which is why
// `command` outlives the loop's single pass.
ManifestFacts ReadManifest(const std::string& manifest) {
  ManifestFacts facts;
  std::string command;
  size_t start = 0;
  while (start < manifest.size()) {
    size_t end = manifest.find('\n', start);
    if (end == std::string::npos) end = manifest.size();
    const std::string line = manifest.substr(start, end - start);
    start = end + 1;
    if (line.find("<error ") != std::string::npos) {
      const std::string code = Attribute(line, "code");
      if (!code.empty())
        facts.meanings[std::atoi(code.c_str())] = PercentDecoded(Attribute(line, "description"));
    } else if (line.find("<command ") != std::string::npos) {
      command = Upper(Attribute(line, "name"));
      // Creates the entry even when no parameter follows, so that CheckArguments knows the
      // command.
      facts.commands[command];
    } else if (line.find("<parameter ") != std::string::npos) {
      const std::string values = PercentDecoded(Attribute(line, "values"));
      std::string name = PercentDecoded(Attribute(line, "name"));
      Parameter parameter;
      parameter.indexed = !name.empty() && name.back() == '*';
      // Leaves the bare prefix, which is what FindParameter compares with.
      if (parameter.indexed) name.pop_back();
      parameter.name = name;
      parameter.output = Attribute(line, "type") == "OUT";
      parameter.required = Attribute(line, "required") == "TRUE";
      // Looks for the attribute itself, because Attribute gives the same empty text for an empty
      // default and for none.
      parameter.hasDefault = line.find(" default=\"") != std::string::npos;
      facts.commands[command].push_back(parameter);
      // The listed values count as numbers when the first character is a digit.
      if (!values.empty() && std::isdigit(static_cast<unsigned char>(values[0])))
        facts.numericParameters[command].insert(Upper(name));
    }
  }
  return facts;
}

ManifestFacts manifest_facts;
std::atomic<int> failed_results{0};
std::atomic<int> warnings{0};
std::atomic<int> commands_run{0};
std::atomic<int> refused_as_expected{0};
std::atomic<int> not_as_expected{0};
bool expectations_given = false;
// A run whose result code is awaited: the code an expect action gave, and the command.
struct AwaitedResult {
  std::optional<int32_t> expected;
  std::string command;
};
// The runs that await their result code, per result variable, in the order they ran.
std::map<std::string, std::deque<AwaitedResult>> awaited_results;
std::mutex result_variables_lock;
std::set<std::string> result_variables;  // of the asynchronous commands run

// " (meaning)" for a code other than 0 that the manifest explains; empty otherwise.
std::string Meaning(int32_t code) {
  if (code == 0) return {};
  const auto found = manifest_facts.meanings.find(code);
  return found == manifest_facts.meanings.end() ? std::string() : " (" + found->second + ")";
}

// A number as the module reads it: leading white space, a sign, the digits up to the first
// other character; no digits give 0. Nothing when the text is exactly such a number.
std::optional<long long> ReadDifferently(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  const size_t digits = i;
  long long value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    // The cap at 2 to the power of 40 keeps a long row of digits from overflowing while staying
    // far above 32 bits.
    value = std::min(value * 10 + (text[i] - '0'), 1LL << 40);
    ++i;
  }
  // "12" and " -5" give nothing, as they read in full. "12x" gives 12 and an empty text gives 0,
  // which the caller reports as the value used.
  if (i > digits && i == text.size()) return std::nullopt;
  return negative ? -value : value;
}

void Warn(const std::string& text) {
  // Counted even though the run goes on, because --strict turns any warning into exit code 1.
  ++warnings;
  std::lock_guard<std::mutex> lock(print_lock);
  std::fprintf(stderr, "tarvimo-host: warning: %s\n", text.c_str());
}

void WarnIfNotDecimal(const std::string& what, const std::string& text) {
  if (const std::optional<long long> read = ReadDifferently(text)) {
    Warn(what + " '" + text + "' is not a decimal number; it is read as " + std::to_string(*read));
  }
}

// An argument name as the module compares it: without surrounding blanks, upper-cased.
std::string ArgumentKey(const std::string& name) {
  const size_t first = name.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  // The count runs from the first to the last character that is no blank, so blanks inside a name
  // stay.
  return Upper(name.substr(first, name.find_last_not_of(" \t") - first + 1));
}

// Returns the first match in manifest order. With "item_*" listed, the key ITEM_3 matches because
// it starts with ITEM_; a plain name has to match in full. `key` must already be upper-cased, as
// ArgumentKey leaves it.
const Parameter* FindParameter(const std::vector<Parameter>& parameters, const std::string& key) {
  for (const Parameter& parameter : parameters) {
    const std::string listed = Upper(parameter.name);
    if (parameter.indexed ? key.rfind(listed, 0) == 0 : key == listed) return &parameter;
  }
  return nullptr;
}

std::string ParameterList(const std::vector<Parameter>& parameters) {
  if (parameters.empty()) return "none";
  std::string list;
  for (const Parameter& parameter : parameters)
    list += (list.empty() ? "" : ", ") + parameter.name + (parameter.indexed ? "*" : "");
  return list;
}

// Checks a run or call against the command's entry in the manifest: every argument it does
// not list, every argument given twice, every output and required argument not given, and
// every numeric argument that is not a decimal number. A command the manifest does not list
// is left to the module, which answers -3.
void CheckArguments(const host::Action& action) {
  // Takes what follows the first dot. Without a dot, find gives npos, adding 1 wraps to 0, and the
  // whole target is the command.
  const std::string command = action.target.substr(action.target.find('.') + 1);
  const auto entry = manifest_facts.commands.find(Upper(command));
  if (entry == manifest_facts.commands.end()) return;
  const std::vector<Parameter>& parameters = entry->second;
  std::map<std::string, std::string> given;  // key -> the last value given
  for (const auto& [name, value] : action.arguments) {
    const std::string key = ArgumentKey(name);
    if (given.count(key) != 0) {
      Warn(action.target + ": '" + name + "' is given more than once; the module uses the last " +
           "value, '" + value + "'");
    }
    // Overwrites an earlier value, in line with the warning that the last one counts.
    given[key] = value;
    if (FindParameter(parameters, key) == nullptr) {
      Warn(action.target + ": '" + name + "' is not an argument of " + command + " (it takes " +
           ParameterList(parameters) + "); the module ignores it");
    }
  }
  for (const Parameter& parameter : parameters) {
    bool present = given.count(Upper(parameter.name)) != 0;
    // For an indexed parameter one argument with its prefix is enough; any number after it will
    // do.
    for (const auto& [key, value] : given)
      present = present || (parameter.indexed && key.rfind(Upper(parameter.name), 0) == 0);
    if (present) continue;
    // A missing output is reported whether or not the manifest calls it required, since its value
    // would be lost.
    if (parameter.output) {
      Warn(action.target + ": no '" + parameter.name + "=VARIABLE' given: the command's " +
           parameter.name + " is assigned to no variable");
    } else if (parameter.required && !parameter.hasDefault) {
      Warn(action.target + ": no '" + parameter.name + "' given, which " + command + " needs");
    }
  }
  const auto numeric = manifest_facts.numericParameters.find(Upper(command));
  if (numeric == manifest_facts.numericParameters.end()) return;
  // Goes through the arguments as written and not through `given`, so that each value of a
  // repeated argument is checked.
  for (const auto& [name, value] : action.arguments) {
    if (numeric->second.count(ArgumentKey(name)) != 0)
      WarnIfNotDecimal(action.target + " " + name, value);
  }
}

// Names every mistake of the actions before any of them runs.
void CheckActions(const std::vector<host::Action>& actions) {
  // Only warns and stops nothing, so the actions run afterwards whatever is found here.
  for (const host::Action& action : actions) {
    if (action.kind == host::Action::kRun || action.kind == host::Action::kCall) {
      CheckArguments(action);
    } else if (action.kind == host::Action::kSet && Upper(action.target) == "PLUGIN_WINDOW") {
      WarnIfNotDecimal(action.target, action.value);
    }
  }
}

void NoteResult(int32_t code) {
  if (code != 0) ++failed_results;
}

// Counts a command's result against the code expected of it; one that an expect action
// named and that differs is said on standard error.
void NoteCommandResult(const std::string& what, int32_t code, std::optional<int32_t> expected) {
  const int32_t wanted = expected.value_or(0);
  if (code == wanted) {
    if (wanted != 0) ++refused_as_expected;
    return;
  }
  ++failed_results;
  ++not_as_expected;
  if (!expected) return;
  std::lock_guard<std::mutex> lock(print_lock);
  std::fprintf(stderr, "tarvimo-host: %s gave %d, not the %d expected\n", what.c_str(), code,
               wanted);
}

// The three properties whose Get answers with their number rather than a result code.
bool IsNumericProperty(const std::string& name) {
  const std::string key = Upper(name);
  return key == "PLUGIN_WINDOW" || key == "PLUGIN_COMMANDS_PENDING" ||
         key == "PLUGIN_MESSAGES_PENDING";
}

// The code of Get, Set, OnLoad or OnUnload, with what a 1 means for that call.
std::string Refusal(int32_t code, const char* meaning) {
  // Counts the code for --strict before turning it into text, so calling this is what records a
  // failure.
  NoteResult(code);
  return std::to_string(code) + (code == 1 ? std::string(" (") + meaning + ")" : "");
}

// The module's entry points together with the library they come from. Destroying it also ends the
// library object, so main keeps it in an inner block.
struct Module : PluginExports {
  platform::Library library;

  explicit Module(const std::string& path) : library(path) {
    // The base part is constructed before `library`, so the exports can be filled in only here,
    // once the library is open.
    static_cast<PluginExports&>(*this) = PluginExports::From(library);
  }

  int32_t Get(const std::string& name, WString& text) const {
    TarvimoBstr value = nullptr;
    int32_t rc = get(Host(Wide(name)), &value);
    // `text` takes over the string the module made and frees it later.
    text.Attach(reinterpret_cast<platform::Bstr>(value));
    return rc;
  }
  int32_t Set(const std::string& name, const std::string& value) const {
    // Set wants a system string, so the value is copied into one for the length of the call.
    platform::Bstr bstr = Wide(value).Copy();
    int32_t rc = set(Host(Wide(name)), reinterpret_cast<TarvimoBstr>(bstr));
    platform::SysFree(bstr);  // Set leaves the caller's string to the caller
    return rc;
  }
};

// The command text: alias and command, then the list of result variable and pairs.
WString CommandText(const host::Action& action) {
  // The result variable has to be the first item; the name and value pairs follow it in the order
  // given.
  std::vector<WString> items{Wide(action.resultVariable)};
  for (const auto& [name, value] : action.arguments) {
    items.push_back(Wide(name));
    items.push_back(Wide(value));
  }
  return Wide(action.target) + u"," + EncodeMessage(items);
}

// Waits until no command is pending and, unless `commands_only`, no message is queued.
bool WaitUntilIdle(const Module& module, int timeout_seconds, bool commands_only = false) {
  // The steady clock does not jump when the system time is changed, so the limit holds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  WString ignored;
  // Messages are asked for only once no command is pending. In the other order a command could
  // queue a message after the message count was read, and the wait would end too early.
  while (module.Get("Plugin_Commands_Pending", ignored) != 0 ||
         (!commands_only && module.Get("Plugin_Messages_Pending", ignored) != 0)) {
    // Reached only while something is pending, so an idle module gives true however short the
    // limit is.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void RunSync(const Module& module, const host::Action& action) {
  platform::Bstr command = CommandText(action).Copy();
  TarvimoBstr result = nullptr;
  int32_t rc = module.dispatch_sync(reinterpret_cast<TarvimoBstr>(command), &result);
  platform::SysFree(command);
  WString text;
  text.Attach(reinterpret_cast<platform::Bstr>(result));
  std::vector<WString> items = GetMessageItems(text);
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    Print("result " + Utf8(items[i]) + " = " + Quoted(items[i + 1]));
  }
  ++commands_run;
  NoteCommandResult("call " + host::CommandLine(action), rc, action.expected);
  Print("call " + host::CommandLine(action) + " -> " + std::to_string(rc) + Meaning(rc));
}

void RunAsync(const Module& module, const host::Action& action) {
  {
    std::lock_guard<std::mutex> lock(result_variables_lock);
    result_variables.insert(action.resultVariable);
    awaited_results[action.resultVariable].push_back(
        {action.expected, "run " + host::CommandLine(action)});
  }
  ++commands_run;
  platform::Bstr command = CommandText(action).Copy();
  int32_t rc = module.dispatch(reinterpret_cast<TarvimoBstr>(command));
  platform::SysFree(command);
  NoteResult(rc);
  Print("run " + host::CommandLine(action) + " -> " + std::to_string(rc) + Meaning(rc) +
        "   (result code to " + action.resultVariable + ")");
}

bool Run(const Module& module, const host::Action& action, int timeout_seconds) {
  WString text;
  switch (action.kind) {
    case host::Action::kLoad:
      Print("load " + action.target + " -> " +
            Refusal(module.on_load(Host(Wide(action.target))), "no further alias can be loaded"));
      break;
    case host::Action::kUnload:
      Print("unload " + action.target + " -> " +
            Refusal(module.on_unload(Host(Wide(action.target))), "the alias is not loaded"));
      break;
    case host::Action::kGet: {
      const int32_t rc = module.Get(action.target, text);
      Print("get " + action.target + " = " + Quoted(text) + " -> " +
            (IsNumericProperty(action.target) ? std::to_string(rc)
                                              : Refusal(rc, "no property of that name")));
      break;
    }
    case host::Action::kSet:
      Print("set " + action.target + " -> " +
            Refusal(module.Set(action.target, action.value),
                    "the property cannot be set, or there is none of that name"));
      break;
    case host::Action::kRun:
      RunAsync(module, action);
      break;
    case host::Action::kCall:
      RunSync(module, action);
      break;
    case host::Action::kWait:
      if (!WaitUntilIdle(module, timeout_seconds, action.target == "commands")) {
        return Print("wait: timed out"), false;
      }
      break;
    case host::Action::kEcho:
      Print(action.value);
      break;
    case host::Action::kExpect:
      break;  // given to the run or call after it before anything runs
    case host::Action::kExit:
      // Messages still queued reach the window from the module's exit handling.
      Print("exit");
      std::exit(0);
  }
  return true;
}

// The script's text as the host reads its command line: UTF-8 as it stands, UTF-16 with a
// byte-order mark converted. A NUL byte anywhere else means UTF-16 without a mark, or no text.
bool ReadScriptText(const std::string& file, std::string& text) {
  // Binary mode keeps the bytes as they are; translating line ends would damage UTF-16 text.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::fprintf(stderr, "tarvimo-host: cannot read %s\n", file.c_str()), false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const bool little = text.rfind("\xFF\xFE", 0) == 0, big = text.rfind("\xFE\xFF", 0) == 0;
  if (little || big) {
    std::u16string units;
    // Starts behind the two-byte mark and leaves out an odd last byte. In little-endian text the
    // bytes 41 00 give low 0x41 and high 0, the letter A; in big-endian text the two are read the
    // other way round.
    for (size_t i = 2; i + 1 < text.size(); i += 2) {
      const auto low = static_cast<unsigned char>(text[i + (big ? 1 : 0)]);
      const auto high = static_cast<unsigned char>(text[i + (big ? 0 : 1)]);
      units += static_cast<char16_t>(low | high << 8);
    }
    text = platform::ToAnsi(units.data(), units.size());
  } else if (text.find('\0') != std::string::npos) {
    std::fprintf(stderr,
                 "tarvimo-host: %s is not a text script: it holds NUL bytes, as UTF-16 without a "
                 "byte-order mark does; save it as UTF-8\n",
                 file.c_str());
    return false;
  }
  // Left in place, the mark would become part of the first line's first word.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // a UTF-8 byte-order mark
  return true;
}

bool ReadScript(const std::string& file, std::vector<host::Action>& actions) {
  std::string text;
  if (!ReadScriptText(file, text)) return false;
  std::istringstream in(text);
  std::string line;
  // Counts blank lines too, so that the number in an error message is the line's place in the
  // file.
  for (int number = 1; std::getline(in, line); ++number) {
    // getline removes only the \n, so a script with Windows line ends would otherwise pass a \r to
    // the parser.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    host::Action action;
    bool empty = false;
    std::string error;
    if (!host::ParseLine(line, action, empty, error)) {
      std::fprintf(stderr, "tarvimo-host: %s:%d: %s\n", file.c_str(), number, error.c_str());
      return false;
    }
    // A line that parses but holds no action is left out and is no error.
    if (!empty) actions.push_back(action);
  }
  return true;
}

// What the command line asks for. The actions stay in the order given, with those of a script
// standing where --script was.
struct Options {
  std::string module_path = platform::ExecutableDir() + platform::ModuleFileName();
  int timeout_seconds = 30;
  bool strict = false;
  std::vector<host::Action> actions;
};

const tools::OptionTable& HostOptions() {
  static const tools::OptionTable table(
      {"--help", "-h", "--strict", "--version", "--wait", "--wait-commands", "--exit"},
      {"--module", "--timeout", "--script", "--echo", "--expect", "--load", "--unload", "--get",
       "--set", "--run", "--call"});
  return table;
}

int UsageError(const std::string& why) {
  std::fprintf(stderr, "tarvimo-host: %s\n%s", why.c_str(), kUsage);
  return 2;
}

host::Action MakeAction(host::Action::Kind kind, const std::string& target,
                        const std::string& value = "") {
  host::Action action;
  action.kind = kind;
  action.target = target;
  action.value = value;
  return action;
}

// The action of an option that stands for a script line.
host::Action OptionAction(const tools::Option& option) {
  const std::string& a = option.name;
  if (a == "--wait") return MakeAction(host::Action::kWait, "");
  if (a == "--wait-commands") return MakeAction(host::Action::kWait, "commands");
  if (a == "--exit") return MakeAction(host::Action::kExit, "");
  if (a == "--echo") return MakeAction(host::Action::kEcho, "", option.value);
  if (a == "--expect") return MakeAction(host::Action::kExpect, option.value);
  if (a == "--load") return MakeAction(host::Action::kLoad, option.value);
  if (a == "--unload") return MakeAction(host::Action::kUnload, option.value);
  if (a == "--get") return MakeAction(host::Action::kGet, option.value);
  const size_t eq = option.value.find('=');
  return MakeAction(host::Action::kSet, option.value.substr(0, eq),
                    eq == std::string::npos ? "" : option.value.substr(eq + 1));
}

// Takes one option, in the order given; 0 or 2 when the host is to end with that code, -1
// to go on. Each option but --module, --timeout, --strict and --script is a script line of
// its own.
int TakeOption(const tools::Option& option, Options& options) {
  const std::string& a = option.name;
  const std::string& operand = option.value;
  if (a == "--help" || a == "-h") return std::fputs(kUsage, stdout), 0;
  if (a == "--version") return std::printf("tarvimo-host %s\n", TARVIMO_VERSION), 0;
  if (a == "--strict") {
    options.strict = true;
  } else if (a == "--module") {
    options.module_path = operand;
  } else if (a == "--timeout") {
    long seconds = 0;
    if (!tools::ParseWhole(operand, 1, kMaxTimeoutSeconds, seconds))
      return UsageError("--timeout takes whole seconds, 1 to 86400, not '" + operand + "'");
    options.timeout_seconds = static_cast<int>(seconds);
  } else if (a == "--script") {
    if (!ReadScript(operand, options.actions)) return 2;
  } else if (a == "--expect") {
    int32_t code = 0;
    if (!host::ParseCode(operand, code)) return UsageError("--expect takes a result code");
    options.actions.push_back(OptionAction(option));
  } else if (a == "--run" || a == "--call") {
    host::Action action;
    bool empty = false;
    std::string error;
    if (!host::ParseLine(a.substr(2) + " " + operand, action, empty, error) || empty) {
      std::fprintf(stderr, "tarvimo-host: %s '%s': %s\n", a.c_str(), operand.c_str(),
                   error.c_str());
      return 2;
    }
    options.actions.push_back(action);
  } else {
    options.actions.push_back(OptionAction(option));
  }
  return -1;
}

int ParseOptions(const std::vector<std::string>& args, Options& options) {
  std::vector<tools::Option> given;
  std::string why;
  if (!HostOptions().Read(args, given, why)) return UsageError(why);
  for (const tools::Option& option : given) {
    const int code = TakeOption(option, options);
    if (code >= 0) return code;
  }
  expectations_given =
      std::any_of(options.actions.begin(), options.actions.end(),
                  [](const host::Action& action) { return action.kind == host::Action::kExpect; });
  if (!host::AttachExpectations(options.actions, why)) {
    return std::fprintf(stderr, "tarvimo-host: %s\n", why.c_str()), 2;
  }
  return -1;
}

// The last line when there was an expect action: what the checks found.
void PrintExpectationTally() {
  if (!expectations_given) return;
  Print("results: " + std::to_string(commands_run.load()) + " command(s), " +
        std::to_string(refused_as_expected.load()) + " refused as expected, " +
        std::to_string(not_as_expected.load()) + " not as expected");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options);
  if (parsed >= 0) return parsed;
  if (options.actions.empty()) {
    std::fprintf(stderr, "tarvimo-host: no action given\n%s", kUsage);
    return 2;
  }

  auto window = platform::HostWindow::Create([](const std::u16string& text) {
    const std::u16string tag = kVariableMessageTag;
    if (text.compare(0, tag.size(), tag) != 0) return Print("window: untagged message"), 0;
    WString message(text.substr(tag.size()));
    const std::string name = Utf8(GetMessageItem(message, 0));
    const WString value = GetMessageItem(message, 1);
    std::string meaning;
    bool isResult = false;
    AwaitedResult awaited{std::nullopt, name};
    {
      std::lock_guard<std::mutex> lock(result_variables_lock);
      isResult = result_variables.count(name) != 0;
      const auto runs = awaited_results.find(name);
      if (isResult && runs != awaited_results.end() && !runs->second.empty()) {
        awaited = runs->second.front();
        runs->second.pop_front();
      }
    }
    if (isResult) {
      const int32_t code = std::atoi(Utf8(value).c_str());
      NoteCommandResult(awaited.command, code, awaited.expected);
      meaning = Meaning(code);
    }
    Print("assign " + name + " = " + Quoted(value) + meaning);
    return 1;
  });
  if (!window) return std::fprintf(stderr, "tarvimo-host: cannot create the host window\n"), 2;

  bool idle = true;
  {
    Module module(options.module_path);
    if (!module.library.IsLoaded() || !module.Complete()) {
      std::fprintf(stderr, "tarvimo-host: cannot load %s: %s\n", options.module_path.c_str(),
                   module.library.IsLoaded() ? "the plug-in exports are missing"
                                             : module.library.Error().c_str());
      return 2;
    }
    module.Set("Plugin_Window", std::to_string(window->Handle()));
    WString manifest;
    module.Get("Plugin_Manifest", manifest);
    manifest_facts = ReadManifest(Utf8(manifest));
    CheckActions(options.actions);
    for (const host::Action& action : options.actions)
      idle = Run(module, action, options.timeout_seconds) && idle;
    idle = WaitUntilIdle(module, options.timeout_seconds) && idle;
    if (!idle) Print("wait: timed out");
  }  // unloading delivers whatever is still queued, before the window goes
  PrintExpectationTally();
  if (!idle) return 1;
  if (!options.strict || (warnings == 0 && failed_results == 0)) return 0;
  std::fprintf(stderr, "tarvimo-host: --strict: %d warning(s), %d code(s) not as expected\n",
               warnings.load(), failed_results.load());
  return 1;
}
