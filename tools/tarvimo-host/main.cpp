// tarvimo-host: a stand-in for the host runtime. Loads the module by path, creates the host
// window, and runs actions from the command line or a script file, printing every variable
// assignment as the window receives it, every synchronous result and every return code.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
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
#include "tools/tarvimo-host/script.h"
#include "util/message.h"
#include "util/wstring.h"

using namespace tarvimo;

namespace {

constexpr const char* kUsage =
    "usage: tarvimo-host [--module PATH] [--timeout SECONDS] ACTION...\n"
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
    "  --script FILE         run the actions of a script file, one a line (see README)\n"
    "  --module PATH         the module to load (default: the module beside this program)\n"
    "  --timeout SECONDS     how long the final wait may take (default 30)\n"
    "  --help                this text\n"
    "\n"
    "Every variable assignment the window receives is printed as 'assign NAME = VALUE'.\n"
    "At the end the host waits until nothing is pending, then unloads the module.\n"
    "Exit code: 0 when every action ran, 1 when the wait timed out, 2 for bad usage or a\n"
    "module that does not load.\n";

std::mutex print_lock;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(print_lock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Utf8(const WString& text) {
  return platform::ToAnsi(text.Data(), text.Length());
}
WString Wide(const std::string& text) {
  return WString(platform::FromAnsi(text.data(), text.size()));
}
const TarvimoChar* Host(const WString& text) {
  return reinterpret_cast<const TarvimoChar*>(text.Data());
}
std::string Quoted(const WString& text) {
  return "\"" + Utf8(text) + "\"";
}

struct Module : PluginExports {
  platform::Library library;

  explicit Module(const std::string& path) : library(path) {
    static_cast<PluginExports&>(*this) = PluginExports::From(library);
  }

  int32_t Get(const std::string& name, WString& text) const {
    TarvimoBstr value = nullptr;
    int32_t rc = get(Host(Wide(name)), &value);
    text.Attach(reinterpret_cast<platform::Bstr>(value));
    return rc;
  }
  int32_t Set(const std::string& name, const std::string& value) const {
    platform::Bstr bstr = Wide(value).Copy();
    int32_t rc = set(Host(Wide(name)), reinterpret_cast<TarvimoBstr>(bstr));
    platform::SysFree(bstr);  // Set leaves the caller's string to the caller
    return rc;
  }
};

// The command text: alias and command, then the list of result variable and pairs.
WString CommandText(const host::Action& action) {
  std::vector<WString> items{Wide(action.resultVariable)};
  for (const auto& [name, value] : action.arguments) {
    items.push_back(Wide(name));
    items.push_back(Wide(value));
  }
  return Wide(action.target) + u"," + EncodeMessage(items);
}

// Waits until no command is pending and, unless `commands_only`, no message is queued.
bool WaitUntilIdle(const Module& module, int timeout_seconds, bool commands_only = false) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  WString ignored;
  while (module.Get("Plugin_Commands_Pending", ignored) != 0 ||
         (!commands_only && module.Get("Plugin_Messages_Pending", ignored) != 0)) {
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
  Print("call " + action.target + " -> " + std::to_string(rc));
}

void RunAsync(const Module& module, const host::Action& action) {
  platform::Bstr command = CommandText(action).Copy();
  int32_t rc = module.dispatch(reinterpret_cast<TarvimoBstr>(command));
  platform::SysFree(command);
  Print("run " + action.target + " -> " + std::to_string(rc));
}

bool Run(const Module& module, const host::Action& action, int timeout_seconds) {
  WString text;
  switch (action.kind) {
    case host::Action::kLoad:
      Print("load " + action.target + " -> " +
            std::to_string(module.on_load(Host(Wide(action.target)))));
      break;
    case host::Action::kUnload:
      Print("unload " + action.target + " -> " +
            std::to_string(module.on_unload(Host(Wide(action.target)))));
      break;
    case host::Action::kGet: {
      int32_t rc = module.Get(action.target, text);
      Print("get " + action.target + " = " + Quoted(text) + " -> " + std::to_string(rc));
      break;
    }
    case host::Action::kSet:
      Print("set " + action.target + " -> " +
            std::to_string(module.Set(action.target, action.value)));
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
    case host::Action::kExit:
      // Messages still queued reach the window from the module's exit handling.
      Print("exit");
      std::exit(0);
  }
  return true;
}

bool ReadScript(const std::string& file, std::vector<host::Action>& actions) {
  std::ifstream in(file);
  if (!in) return std::fprintf(stderr, "tarvimo-host: cannot read %s\n", file.c_str()), false;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    host::Action action;
    bool empty = false;
    std::string error;
    if (!host::ParseLine(line, action, empty, error)) {
      std::fprintf(stderr, "tarvimo-host: %s:%d: %s\n", file.c_str(), number, error.c_str());
      return false;
    }
    if (!empty) actions.push_back(action);
  }
  return true;
}

struct Options {
  std::string module_path = platform::ExecutableDir() + platform::ModuleFileName();
  int timeout_seconds = 30;
  std::vector<host::Action> actions;
};

// Each option but --module, --timeout and --script is a script line of its own.
int ParseOptions(const std::vector<std::string>& args, Options& options) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") return std::fputs(kUsage, stdout), 0;
    if (a == "--wait" || a == "--wait-commands" || a == "--exit") {
      options.actions.push_back(
          host::Action{a == "--exit" ? host::Action::kExit : host::Action::kWait,
                       a == "--wait-commands" ? "commands" : "",
                       "",
                       {},
                       ""});
      continue;
    }
    if (i + 1 >= args.size() || a.rfind("--", 0) != 0) {
      return std::fprintf(stderr, "tarvimo-host: unknown or incomplete option '%s'\n%s", a.c_str(),
                          kUsage),
             2;
    }
    const std::string& operand = args[++i];
    if (a == "--module") {
      options.module_path = operand;
    } else if (a == "--timeout") {
      options.timeout_seconds = std::max(1, std::atoi(operand.c_str()));
    } else if (a == "--script") {
      if (!ReadScript(operand, options.actions)) return 2;
    } else if (a == "--load" || a == "--unload" || a == "--get" || a == "--set") {
      host::Action action{a == "--load"     ? host::Action::kLoad
                          : a == "--unload" ? host::Action::kUnload
                          : a == "--get"    ? host::Action::kGet
                                            : host::Action::kSet,
                          operand,
                          "",
                          {},
                          ""};
      if (action.kind == host::Action::kSet) {
        size_t eq = operand.find('=');
        action.target = operand.substr(0, eq);
        action.value = eq == std::string::npos ? "" : operand.substr(eq + 1);
      }
      options.actions.push_back(action);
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
      std::fprintf(stderr, "tarvimo-host: unknown option '%s'\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options);
  if (parsed >= 0) return parsed;

  auto window = platform::HostWindow::Create([](const std::u16string& text) {
    const std::u16string tag = kVariableMessageTag;
    if (text.compare(0, tag.size(), tag) != 0) return Print("window: untagged message"), 0;
    WString message(text.substr(tag.size()));
    Print("assign " + Utf8(GetMessageItem(message, 0)) + " = " +
          Quoted(GetMessageItem(message, 1)));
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
    for (const host::Action& action : options.actions)
      idle = Run(module, action, options.timeout_seconds) && idle;
    idle = WaitUntilIdle(module, options.timeout_seconds) && idle;
    if (!idle) Print("wait: timed out");
  }  // unloading delivers whatever is still queued, before the window goes
  return idle ? 0 : 1;
}
