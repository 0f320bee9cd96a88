// tarvimo-host: a stand-in for the host runtime. Loads the module by path and drives its
// exports from the command line, printing every text and return code.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bstr.h"
#include "platform/codepage.h"
#include "platform/library.h"
#include "plugin/exports.h"
#include "util/wstring.h"

using namespace tarvimo;

namespace {

constexpr const char* kUsage =
    "usage: tarvimo-host [--module PATH] ACTION...\n"
    "\n"
    "Loads the Tarvimo module and runs the actions in the order given:\n"
    "  --get NAME          read a property; prints its text and Get's return code\n"
    "  --set NAME=VALUE    set a property; prints Set's return code\n"
    "  --load ALIAS        load the plug-in under an alias (OnLoad)\n"
    "  --unload ALIAS      unload an alias (OnUnload)\n"
    "  --module PATH       the module to load (default: the module beside this program)\n"
    "  --help              this text\n"
    "\n"
    "Exit code: 0 when every action ran, 2 for bad usage or a module that does not load.\n";

struct Exports {
  TarvimoGetFn get = nullptr;
  TarvimoSetFn set = nullptr;
  TarvimoAliasFn on_load = nullptr;
  TarvimoAliasFn on_unload = nullptr;
};

std::string Utf8(const WString& text) {
  return platform::ToAnsi(text.Data(), text.Length());
}

// A NUL-terminated UTF-16 copy of a command-line argument.
std::u16string Wide(const std::string& arg) {
  return platform::FromAnsi(arg.data(), arg.size());
}

const TarvimoChar* Host(const std::u16string& text) {
  return reinterpret_cast<const TarvimoChar*>(text.c_str());
}

void RunGet(const Exports& x, const std::string& name) {
  TarvimoBstr value = nullptr;
  int32_t rc = x.get(Host(Wide(name)), &value);
  WString text;
  text.Attach(reinterpret_cast<platform::Bstr>(value));
  std::printf("Get %s = \"%s\" -> %d\n", name.c_str(), Utf8(text).c_str(), rc);
}

void RunSet(const Exports& x, const std::string& assignment) {
  size_t eq = assignment.find('=');
  std::string name = assignment.substr(0, eq);
  std::string value = eq == std::string::npos ? "" : assignment.substr(eq + 1);
  WString text = WString(Wide(value));
  platform::Bstr bstr = text.Copy();
  int32_t rc = x.set(Host(Wide(name)), reinterpret_cast<TarvimoBstr>(bstr));
  platform::SysFree(bstr);  // Set leaves the caller's string to the caller
  std::printf("Set %s -> %d\n", name.c_str(), rc);
}

void RunAlias(TarvimoAliasFn fn, const char* what, const std::string& alias) {
  std::printf("%s %s -> %d\n", what, alias.c_str(), fn(Host(Wide(alias))));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string module_path = platform::ExecutableDir() + platform::ModuleFileName();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return std::fputs(kUsage, stdout), 0;
    if (args[i] == "--module" && i + 1 < args.size()) module_path = args[i + 1];
  }
  platform::Library module(module_path);
  if (!module.IsLoaded()) {
    std::fprintf(stderr, "tarvimo-host: cannot load %s: %s\n", module_path.c_str(),
                 module.Error().c_str());
    return 2;
  }
  Exports x{reinterpret_cast<TarvimoGetFn>(module.Symbol("Get")),
            reinterpret_cast<TarvimoSetFn>(module.Symbol("Set")),
            reinterpret_cast<TarvimoAliasFn>(module.Symbol("OnLoad")),
            reinterpret_cast<TarvimoAliasFn>(module.Symbol("OnUnload"))};
  if (!x.get || !x.set || !x.on_load || !x.on_unload) {
    std::fprintf(stderr, "tarvimo-host: %s lacks the plug-in exports\n", module_path.c_str());
    return 2;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_value = i + 1 < args.size();
    if (a == "--module" && has_value) {
      ++i;
    } else if (a == "--get" && has_value) {
      RunGet(x, args[++i]);
    } else if (a == "--set" && has_value) {
      RunSet(x, args[++i]);
    } else if (a == "--load" && has_value) {
      RunAlias(x.on_load, "OnLoad", args[++i]);
    } else if (a == "--unload" && has_value) {
      RunAlias(x.on_unload, "OnUnload", args[++i]);
    } else {
      std::fprintf(stderr, "tarvimo-host: unknown or incomplete option '%s'\n%s", a.c_str(),
                   kUsage);
      return 2;
    }
  }
  return 0;
}
