// tarvimo-service: the device service. Serves the memory of a device of this machine over
// the service pipes, to any number of clients.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "platform/pipe.h"
#include "platform/service_control.h"
#include "platform/stop_request.h"
#include "tarvimo_version.h"
#include "tools/tarvimo-service/pipe_server.h"
#include "tools/tarvimo-service/request_handler.h"
#include "tools/tarvimo-service/served_device.h"
#include "util/wstring.h"

namespace tarvimo::service {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr char16_t kServiceName[] = u"TarvimoService";
constexpr char16_t kServiceDisplayName[] = u"Tarvimo device service";
constexpr char kServiceRunCommand[] = "service-run";
constexpr long kMaxTimeoutSeconds = 24 * 60 * 60;
constexpr long kMostNestedTransactions = 64;
constexpr long kMostClients = 100000;

constexpr char kUsage[] =
    "Usage: tarvimo-service [--store FILE --device-id ID] [--transaction-timeout SECONDS]\n"
    "                       [--max-transaction-depth N] [--max-clients N] [--access WHO]\n"
    "       tarvimo-service install [the same options]\n"
    "       tarvimo-service uninstall\n"
    "\n"
    "Serves the memory of a USB security device of this machine to the module's clients,\n"
    "on this machine and over the network, through the pipes \"Quillonet Dongle Service\"\n"
    "(presence), \"Quillonet USB Network Dongle Service\" and \"Quillonet USB Local Dongle\n"
    "Service\" (requests). Every client is served on a thread of its own, and the\n"
    "transactions of one client are kept from the others. It runs in the foreground, logs\n"
    "one line per request (never a key or a word of the memory) and stops on Ctrl-C or\n"
    "SIGTERM.\n"
    "\n"
    "Options:\n"
    "  --store FILE      serve this store file instead of the machine's USB drives; it must\n"
    "                    lie where the device's store lives: ROOT/Security/NAME, the name\n"
    "                    derived from the device (tarvimo-store create prints it)\n"
    "  --device-id ID    with --store: the device's USB instance ID,\n"
    "                    e.g. USB\\VID_1234&PID_5678\\0123456789AB\n"
    "  --transaction-timeout SECONDS\n"
    "                    how long a client that holds a transaction open may stay idle while\n"
    "                    others wait for the device; then its transactions are aborted and\n"
    "                    it is disconnected (default 30, at most 86400)\n"
    "  --max-transaction-depth N\n"
    "                    how deep one client's transactions may nest, 1 to 64 (default 8);\n"
    "                    each level holds a copy of the memory, and a BeginTransaction\n"
    "                    beyond it gets RESULT 1\n"
    "  --max-clients N   how many clients are served at once, 1 to 100000 (default 256);\n"
    "                    the pipe of a client beyond them is closed, and the refusal logged\n"
    "  --access WHO      who may open the pipes (README: Access to the service):\n"
    "                    everyone        every account, and on Windows also anonymous\n"
    "                                    clients of other computers, which is how the\n"
    "                                    module's hosts come when their own credentials\n"
    "                                    are refused (the default); install lists the\n"
    "                                    pipes among the server's null-session pipes\n"
    "                    authenticated   (Windows) authenticated accounts only; no\n"
    "                                    null-session pipe is listed\n"
    "                    group:NAME      (Linux) members of the local group NAME only\n"
    "  --version         show the version\n"
    "  --help            show this text\n"
    "\n"
    "Commands (Windows):\n"
    "  install           register the service with the service control manager, started\n"
    "                    with the system and with the options given; with --access\n"
    "                    everyone, add the three pipes to the server's NullSessionPipes\n"
    "  uninstall         stop the service, remove it and take the three pipes out of the\n"
    "                    server's NullSessionPipes\n"
    "  service-run       how the service control manager starts it\n"
    "\n"
    "Exit codes: 0 stopped cleanly, 1 failure, 2 bad command line.\n";

struct Options {
  std::string command;  // empty: run in the foreground
  std::string store;
  std::string deviceId;
  long timeoutSeconds = 30;
  long maxTransactionDepth = kDefaultMaxTransactionDepth;
  long maxClients = static_cast<long>(kDefaultMaxClients);
  std::string access = "everyone";
  platform::PipeClients clients;
};

// The --access value as this platform offers it.
bool ParseAccess(const std::string& text, platform::PipeClients& clients) {
  static const std::string kGroup = "group:";
  if (text == "everyone") {
    clients.who = platform::PipeClients::Who::kEveryone;
    return true;
  }
#ifdef _WIN32
  if (text != "authenticated") return false;
  clients.who = platform::PipeClients::Who::kAuthenticated;
#else
  if (text.compare(0, kGroup.size(), kGroup) != 0 || text.size() == kGroup.size()) return false;
  clients.who = platform::PipeClients::Who::kGroup;
  clients.group = text.substr(kGroup.size());
#endif
  return true;
}

const std::vector<std::u16string>& ServicePipes() {
  static const std::vector<std::u16string> pipes = {kPresencePipe, kNetworkPipe, kLocalPipe};
  return pipes;
}

int UsageError(const std::string& why) {
  std::fprintf(stderr, "tarvimo-service: %s\nTry 'tarvimo-service --help'.\n", why.c_str());
  return kExitUsage;
}

int Failure(const std::string& why) {
  std::fprintf(stderr, "tarvimo-service: %s\n", why.c_str());
  return kExitFailed;
}

// A whole number from `least` to `most` (at most 6 digits).
bool ParseWhole(const std::string& text, long least, long most, long& value) {
  if (text.empty() || text.size() > 6) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= least && value <= most;
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& why) {
  int first = 1;
  if (argc > 1 && argv[1][0] != '-') options.command = argv[first++];
  for (int i = first; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return why = "missing value for " + name, false;
    const std::string value = argv[++i];
    if (name == "--store") {
      options.store = value;
    } else if (name == "--device-id") {
      options.deviceId = value;
    } else if (name == "--transaction-timeout") {
      if (!ParseWhole(value, 0, kMaxTimeoutSeconds, options.timeoutSeconds))
        return why = "--transaction-timeout takes whole seconds, 0 to 86400", false;
    } else if (name == "--max-transaction-depth") {
      if (!ParseWhole(value, 1, kMostNestedTransactions, options.maxTransactionDepth))
        return why = "--max-transaction-depth takes a number from 1 to 64", false;
    } else if (name == "--access") {
      options.access = value;
      if (!ParseAccess(value, options.clients)) {
        return why = "--access takes everyone or " +
                     std::string(platform::HasServiceManager() ? "authenticated" : "group:NAME"),
               false;
      }
    } else if (name == "--max-clients") {
      if (!ParseWhole(value, 1, kMostClients, options.maxClients))
        return why = "--max-clients takes a number from 1 to 100000", false;
    } else {
      return why = "unknown option " + name, false;
    }
  }
  const std::string& command = options.command;
  if (!command.empty() && command != "install" && command != "uninstall" &&
      command != kServiceRunCommand)
    return why = "unknown command '" + command + "'", false;
  if (command == "uninstall" && argc > 2) return why = "uninstall takes no options", false;
  if (options.store.empty() != options.deviceId.empty())
    return why = "--store and --device-id go together", false;
  return true;
}

// Log lines go to standard output with the time, or to the debugger output under the
// service control manager, where no console is watched.
class Log {
 public:
  explicit Log(bool toDebugger) : toDebugger_(toDebugger) {}

  void Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::time_t now = std::time(nullptr);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::gmtime(&now));
    const std::string line = std::string(stamp) + " " + text + "\n";
    if (toDebugger_) {
      const WString wide(("tarvimo-service: " + line).c_str());
      platform::OutputDebugText(wide.Data(), static_cast<std::size_t>(wide.Length()));
    } else {
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
    }
  }

 private:
  const bool toDebugger_;
  std::mutex mutex_;
};

std::string ResultMeaning(std::int32_t result) {
  switch (result) {
    case kHhliOk:
      return "open";
    case kHhliNoDevice:
      return "no device with a store found yet (clients' Initialize gets 4)";
    case kHhliStoreNotLoaded:
      return "a store was found but does not load (clients' Initialize gets 9)";
    default:
      return "Initialize gave " + std::to_string(result);
  }
}

// Serves until a stop is requested; `ready` is called once the pipes listen.
int Serve(const Options& options, platform::StopRequest& stop, Log& log,
          const std::function<void()>& ready = {}) {
  std::string why;
  ServedDevice served = options.store.empty()
                            ? MachineDevice()
                            : StoreFileDevice(options.store, options.deviceId, why);
  if (!served.device) return Failure(why);
  DeviceService service(std::move(served.device), std::chrono::seconds(options.timeoutSeconds),
                        [&log](const std::string& line) { log.Line(line); });
  service.LimitTransactionDepth(static_cast<std::int32_t>(options.maxTransactionDepth));
  const std::int32_t opened = service.InitializeDevice();
  if (!options.store.empty() && opened != kHhliOk) {
    return Failure("cannot serve " + served.description + ": " + ResultMeaning(opened));
  }
  log.Line("serving " + served.description + ": " + ResultMeaning(opened));
  PipeServer server(
      service, [&log](const std::string& line) { log.Line(line); },
      static_cast<std::size_t>(options.maxClients), options.clients);
  if (!server.Start(why)) return Failure(why);
  for (const std::string& location : server.Locations()) log.Line("listening on " + location);
  log.Line("transaction time-out " + std::to_string(options.timeoutSeconds) +
           " s; Ctrl-C or SIGTERM stops");
  if (ready) ready();
  stop.Wait();
  log.Line("stopping");
  server.Stop();
  log.Line("stopped");
  return kExitOk;
}

// One argument as the Windows command line reads it back.
std::string QuoteArgument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

int Install(const Options& options) {
  std::string arguments = kServiceRunCommand;
  if (!options.store.empty()) {
    // The manager starts the service in the system folder: the store path must stand alone.
    std::error_code error;
    const std::string store = std::filesystem::absolute(options.store, error).string();
    arguments += " --store " + QuoteArgument(error ? options.store : store) + " --device-id " +
                 QuoteArgument(options.deviceId);
  }
  arguments += " --transaction-timeout " + std::to_string(options.timeoutSeconds);
  arguments += " --max-transaction-depth " + std::to_string(options.maxTransactionDepth);
  arguments += " --max-clients " + std::to_string(options.maxClients);
  arguments += " --access " + options.access;
  std::string why;
  if (!platform::InstallService(kServiceName, kServiceDisplayName,
                                std::u16string(WString(arguments.c_str()).View()), why)) {
    return Failure("install: " + why);
  }
  // Anonymous clients of other computers reach a pipe only when the server lists it.
  if (options.clients.who == platform::PipeClients::Who::kEveryone &&
      !platform::AddNullSessionPipes(ServicePipes(), why)) {
    std::string ignored;
    platform::UninstallService(kServiceName, ignored);
    return Failure("install: cannot list the pipes among the null-session pipes: " + why);
  }
  std::printf("installed the service %s\n", WString(kServiceName).Narrow());
  return kExitOk;
}

int Uninstall() {
  std::string why;
  std::string pipesWhy;
  const bool removed = platform::UninstallService(kServiceName, why);
  if (!platform::RemoveNullSessionPipes(ServicePipes(), pipesWhy)) {
    return Failure("uninstall: cannot take the pipes out of the null-session pipes: " + pipesWhy);
  }
  if (!removed) return Failure("uninstall: " + why);
  std::printf("removed the service %s\n", WString(kServiceName).Narrow());
  return kExitOk;
}

int Run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
  }
  Options options;
  std::string why;
  if (!ParseOptions(argc, argv, options, why)) return UsageError(why);
  const bool managed = !options.command.empty();
  if (managed && !platform::HasServiceManager()) {
    return UsageError(options.command + " is for Windows: this system has no service manager");
  }
  if (options.command == "install") return Install(options);
  if (options.command == "uninstall") return Uninstall();

  platform::StopRequest stop;  // before any thread
  if (options.command == kServiceRunCommand) {
    Log log(true);
    bool connected = false;
    const int code = platform::RunAsService(
        kServiceName, stop,
        [&](const std::function<void()>& ready) { return Serve(options, stop, log, ready); },
        connected);
    if (!connected) return UsageError("service-run is for the service control manager");
    return code;
  }
  Log log(false);
  return Serve(options, stop, log);
}

}  // namespace
}  // namespace tarvimo::service

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    return std::printf("tarvimo-service %s\n", TARVIMO_VERSION), 0;
  }
  return tarvimo::service::Run(argc, argv);
}
