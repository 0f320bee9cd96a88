// tarvimo-service: the device service. Serves the memory of a device of this machine over
// the service pipes, to any number of clients.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/control_channel.h"
#include "platform/debug_output.h"
#include "platform/event_log.h"
#include "platform/file.h"
#include "platform/pipe.h"
#include "platform/service_control.h"
#include "platform/stop_request.h"
#include "tarvimo_version.h"
#include "tools/common/options.h"
#include "tools/tarvimo-service/pipe_server.h"
#include "tools/tarvimo-service/request_handler.h"
#include "tools/tarvimo-service/served_device.h"
#include "tools/tarvimo-service/service_log.h"
#include "tools/tarvimo-service/status_report.h"
#include "util/control_text.h"
#include "util/json_text.h"
#include "util/wstring.h"

namespace tarvimo::service {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr char16_t kServiceName[] = u"TarvimoService";
constexpr char16_t kServiceDisplayName[] = u"Tarvimo device service";
constexpr char kServiceRunCommand[] = "service-run";
// The local channel on which a running service answers `status`.
constexpr char16_t kControlChannel[] = u"TarvimoServiceControl";
constexpr long kMaxTimeoutSeconds = 24 * 60 * 60;
constexpr long kMostNestedTransactions = 64;
constexpr long kMostClients = 100000;
constexpr long kMostWords = 16777216;
constexpr long kMostTransactionMib = 65536;

constexpr long kMaxLogKib = 1024 * 1024;

constexpr char kUsageHead[] =
    "Usage: tarvimo-service [--store FILE --device-id ID] [--transaction-timeout SECONDS]\n"
    "                       [--max-transaction-depth N] [--max-clients N]\n"
    "                       [--max-clients-per-host N] [--max-words N]\n"
    "                       [--max-transaction-mib MIB] [--max-hold SECONDS] [--access WHO]\n"
    "                       [--log FILE [--log-size KIB]] [--ready-file FILE]\n"
    "       tarvimo-service install [the same options]\n"
    "       tarvimo-service uninstall\n"
    "       tarvimo-service status [--json]\n"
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
    "                    it is disconnected (default 30, at most 86400). 0: a holder is\n"
    "                    disconnected as soon as another client asks for the device while\n"
    "                    the holder has no request running, so a transaction lasts only\n"
    "                    while no other client wants the device\n"
    "  --max-transaction-depth N\n"
    "                    how deep one client's transactions may nest, 1 to 64 (default 8);\n"
    "                    each level holds a copy of the memory, and a BeginTransaction\n"
    "                    beyond it gets RESULT 1\n"
    "  --max-transaction-mib MIB\n"
    "                    how much memory the copies held by open transactions may take in\n"
    "                    all, 1 to 65536 MiB (default 64); a BeginTransaction whose copy\n"
    "                    would go beyond it gets RESULT 1 and changes nothing\n"
    "  --max-hold SECONDS\n"
    "                    how long a client that holds a transaction may keep another waiting\n"
    "                    for the device even while it keeps sending requests, 1 to 86400\n"
    "                    (default 120); then it is disconnected as an idle holder is\n"
    "  --max-words N     how many words the served store may grow to, 1 to 16777216\n"
    "                    (default 65536, that is 128 KiB); a Write or Increment beyond gets\n"
    "                    RESULT 1 and changes nothing. Every request loads, and every change\n"
    "                    saves, the whole store, so one large store slows every host: the\n"
    "                    default is far beyond what the scripts' addresses use and keeps a\n"
    "                    request within milliseconds of an empty store's, while 16777216\n"
    "                    words (32 MiB) make each decrement take about a second\n"
    "  --max-clients N   how many clients are served at once, 1 to 100000 (default 256)\n"
    "  --max-clients-per-host N\n"
    "                    how many of them may come from one host, 1 to 100000 (default 64):\n"
    "                    from one computer on Windows, from one account on Linux. A client\n"
    "                    beyond either bound has an idle connection that holds no\n"
    "                    transaction closed to make room (its host's, at the host's bound;\n"
    "                    the longest idle of the host with the most, at the other), so that\n"
    "                    a host that comes finds room; the host of the closed connection\n"
    "                    opens it again on its next command. When every connection is busy\n"
    "                    or holds a transaction, the newcomer's pipe is closed. Each is logged\n"
    "  --access WHO      who may open the pipes (README: Access to the service):\n"
    "                    everyone        every account, and on Windows also anonymous\n"
    "                                    clients of other computers, which is how the\n"
    "                                    module's hosts come when their own credentials\n"
    "                                    are refused (the default); install lists the\n"
    "                                    pipes among the server's null-session pipes\n"
    "                    authenticated   (Windows) authenticated accounts only; no\n"
    "                                    null-session pipe is listed\n"
    "                    group:NAME      (Linux) members of the local group NAME only\n"
    "  --log FILE        write the log to FILE instead of standard error; its folder is\n"
    "                    created when missing\n"
    "  --log-size KIB    bound of the log file in KiB (default 10240): when it is full it\n"
    "                    becomes FILE.1, replacing the older one, and a new FILE starts\n"
    "  --ready-file FILE once the pipes listen, write FILE with where they listen, one place\n"
    "                    a line; it goes when the service stops. A script that waits for it\n"
    "                    knows that clients can connect\n"
    "  --version         show the version\n"
    "  --help            show this text\n"
    "\n"
    "Commands:\n"
    "  status [--json]   asks the service running on this computer (installed or in the\n"
    "                    foreground) what it serves, which hosts are connected (computer,\n"
    "                    connected since, requests, last request), who holds a transaction\n"
    "                    and since when, and its totals since the start; --json prints the\n"
    "                    same as one JSON object. Only administrators (Windows), or root and\n"
    "                    the service's own user (Linux), may ask; never over the network\n"
    "\n"
    "Commands (Windows):\n"
    "  install           register the service with the service control manager, started\n"
    "                    with the system and with the options given, and its event source;\n"
    "                    with --access everyone, add the three pipes to the server's\n"
    "                    NullSessionPipes. It logs start, stop and failures to serve to\n"
    "                    the Application event log too\n"
    "  uninstall         stop the service and wait until it has stopped, remove it and its\n"
    "                    event source, and take out of the server's NullSessionPipes the\n"
    "                    names that install added (none that were listed before it; the\n"
    "                    value goes too when install created it). A service that does not\n"
    "                    stop is not removed\n"
    "  service-run       how the service control manager starts it\n"
    "\n";

constexpr char kUsageTail[] = "Exit codes: 0 stopped cleanly, 1 failure, 2 bad command line.\n";

struct Options {
  std::string command;  // empty: run in the foreground
  std::string store;
  std::string deviceId;
  long timeoutSeconds = 30;
  long maxTransactionDepth = kDefaultMaxTransactionDepth;
  long maxClients = static_cast<long>(kDefaultMaxClients);
  long maxClientsPerHost = static_cast<long>(kDefaultMaxClientsPerOrigin);
  long maxWords = ServiceLimits().maxWords;
  long maxTransactionMib = static_cast<long>(ServiceLimits().maxTransactionBytes >> 20);
  long maxHoldSeconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(ServiceLimits().maxHold).count());
  std::string access = "everyone";
  platform::PipeClients clients;
  std::string logFile;    // empty: standard error, or the default file of the installed service
  long logKib = 0;        // 0: the default bound
  std::string readyFile;  // empty: none is written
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

// Where the installed service logs unless --log says otherwise; empty where there is no
// service manager.
std::filesystem::path DefaultServiceLog() {
  if (!platform::HasServiceManager()) return {};
  const std::u16string data = platform::ProgramDataFolder();
  if (data.empty()) return {};
  return std::filesystem::path(data) / "Tarvimo" / "tarvimo-service.log";
}

void PrintUsage() {
  std::fputs(kUsageHead, stdout);
  const std::filesystem::path installed = DefaultServiceLog();
  if (installed.empty()) {
    std::fputs("The log goes to standard error unless --log names a file.\n\n", stdout);
  } else {
    std::printf(
        "The log goes to standard error in the foreground; the installed service logs to\n"
        "%s unless --log names another file.\n\n",
        installed.string().c_str());
  }
  std::fputs(kUsageTail, stdout);
}

int UsageError(const std::string& why) {
  std::fprintf(stderr, "tarvimo-service: %s\nTry 'tarvimo-service --help'.\n", why.c_str());
  return kExitUsage;
}

int Failure(const std::string& why) {
  std::fprintf(stderr, "tarvimo-service: %s\n", why.c_str());
  return kExitFailed;
}

const tools::OptionTable& ServiceOptions() {
  static const tools::OptionTable table(
      {}, {"--store", "--device-id", "--transaction-timeout", "--max-transaction-depth",
           "--max-clients", "--max-clients-per-host", "--max-words", "--max-transaction-mib",
           "--max-hold", "--access", "--log", "--log-size", "--ready-file"});
  return table;
}

// A whole number option: its bounds, where it goes, and what it takes, for the error.
struct WholeOption {
  const char* name;
  long least;
  long most;
  long Options::*value;
  const char* takes;
};

const WholeOption* FindWholeOption(const std::string& name) {
  static const WholeOption kWholeOptions[] = {
      {"--transaction-timeout", 0, kMaxTimeoutSeconds, &Options::timeoutSeconds,
       "whole seconds, 0 to 86400"},
      {"--max-transaction-depth", 1, kMostNestedTransactions, &Options::maxTransactionDepth,
       "a number from 1 to 64"},
      {"--max-clients", 1, kMostClients, &Options::maxClients, "a number from 1 to 100000"},
      {"--max-clients-per-host", 1, kMostClients, &Options::maxClientsPerHost,
       "a number from 1 to 100000"},
      {"--max-words", 1, kMostWords, &Options::maxWords, "a number from 1 to 16777216"},
      {"--max-transaction-mib", 1, kMostTransactionMib, &Options::maxTransactionMib,
       "whole MiB, 1 to 65536"},
      {"--max-hold", 1, kMaxTimeoutSeconds, &Options::maxHoldSeconds, "whole seconds, 1 to 86400"},
      {"--log-size", 1, kMaxLogKib, &Options::logKib, "whole KiB, 1 to 1048576"},
  };
  for (const WholeOption& option : kWholeOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// Takes one option's value into `options`; false with `why` for a value it does not take.
bool TakeOption(const tools::Option& option, Options& options, std::string& why) {
  const std::string& value = option.value;
  if (const WholeOption* whole = FindWholeOption(option.name)) {
    if (!tools::ParseWhole(value, whole->least, whole->most, options.*whole->value))
      return why = option.name + " takes " + whole->takes, false;
  } else if (option.name == "--store") {
    options.store = value;
  } else if (option.name == "--device-id") {
    options.deviceId = value;
  } else if (option.name == "--access") {
    options.access = value;
    if (!ParseAccess(value, options.clients)) {
      return why = "--access takes everyone or " +
                   std::string(platform::HasServiceManager() ? "authenticated" : "group:NAME"),
             false;
    }
  } else if (option.name == "--log" || option.name == "--ready-file") {
    if (value.empty()) return why = option.name + " takes a file name", false;
    (option.name == "--log" ? options.logFile : options.readyFile) = value;
  }
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& why) {
  int first = 1;
  if (argc > 1 && argv[1][0] != '-') options.command = argv[first++];
  std::vector<tools::Option> given;
  if (!ServiceOptions().Read(tools::Arguments(argc, argv, first), given, why)) return false;
  for (const tools::Option& option : given) {
    if (!TakeOption(option, options, why)) return false;
  }
  const std::string& command = options.command;
  if (!command.empty() && command != "install" && command != "uninstall" &&
      command != kServiceRunCommand)
    return why = "unknown command '" + command + "'", false;
  if (command == "uninstall" && argc > 2) return why = "uninstall takes no options", false;
  if (options.store.empty() != options.deviceId.empty())
    return why = "--store and --device-id go together", false;
  if (options.logKib != 0 && options.logFile.empty() && command.empty())
    return why = "--log-size goes with --log", false;
  return true;
}

std::string ResultMeaning(std::int32_t result) {
  switch (result) {
    case kHhliOk:
      return "open";
    case kHhliNoDevice:
      return "no device with a store found yet (clients' Initialize gets 4)";
    case kHhliStoreNotLoaded:
      return "a store was found but does not load (clients' Initialize gets 9)";
    default:
      return "Initialize gave " + ResultText(result);
  }
}

// A failure to serve: to the log and the event log, and to standard error when the log is a
// file, so that whoever started the service sees why it ended.
int ServeFailure(ServiceLog& log, const std::string& why) {
  log.Event(LogLevel::kError, "cannot serve: " + why);
  if (!log.ToStandardError()) return Failure(why);
  return kExitFailed;
}

// Answers `status` on the local control channel while the service serves.
bool StartControl(platform::ControlServer& control, DeviceService& service,
                  const ServedDevice& served, ServiceLog& log) {
  const std::string store = served.description;
  const std::shared_ptr<ServedSearch> search = served.search;
  std::string why;
  const bool started = StartControlServer(
      control, kControlChannel,
      // Asked at each question: the device and store may change, and a log file may have had
      // to give way.
      [&service, store, search, &log](const std::string& question) {
        ServedSummary summary{service.DescribeDevice(), store, log.Where()};
        if (search) {
          const std::string open = search->OpenStore();
          const std::string whyNone = search->WhyNone();
          if (!open.empty()) summary.store += "; now " + open;
          if (open.empty() && !whyNone.empty()) summary.device += "; " + whyNone;
        }
        const bool json = question.find("json") != std::string::npos;
        return json ? StatusJson(summary, service.Status(), WallClock::now())
                    : StatusText(summary, service.Status(), WallClock::now());
      },
      why);
  if (!started) log.Line(LogLevel::kWarning, "status cannot be asked: " + why);
  return started;
}

// The answer as printed: which process answered comes first, in JSON as "answeredBy".
std::string WithAnsweringProcess(const std::string& answer, const std::string& by, bool json) {
  if (!json) return "answered by " + by + "\n" + answer;
  if (answer.empty() || answer[0] != '{') return answer;
  return "{\"answeredBy\":" + JsonString(by) + "," + answer.substr(1);
}

int Status(int argc, char** argv) {
  bool json = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") != 0) {
      return UsageError(std::string("status takes only --json, not ") + argv[i]);
    }
    json = true;
  }
  std::string answer;
  std::string why;
  std::string by;
  if (!AskControl(kControlChannel, json ? "status json" : "status", answer, why, &by)) {
    // A script reading the JSON gets an object that says why, not nothing.
    if (json) std::printf("{\"error\":%s}\n", JsonString("status: " + why).c_str());
    return Failure("status: " + why);
  }
  std::fputs(WithAnsweringProcess(answer, by, json).c_str(), stdout);
  return kExitOk;
}

// Tells a script that the service listens: the file, written whole under its name only once
// the pipes and the status channel are up, lists where it listens, one place a line.
bool WriteReadyFile(const std::string& file, const std::vector<std::string>& locations,
                    std::string& why) {
  const std::filesystem::path ready(file);
  std::filesystem::path partial = ready;
  partial += ".new";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    for (const std::string& location : locations) out << location << "\n";
    if (!out.flush()) return why = "cannot write " + partial.string(), false;
  }
  std::error_code error;
  std::filesystem::rename(partial, ready, error);
  if (!error) return true;
  std::filesystem::remove(partial, error);
  return why = "cannot write " + file, false;
}

// Serves until a stop is requested; `ready` is called once the pipes listen.
int Serve(const Options& options, platform::StopRequest& stop, ServiceLog& log,
          const std::function<void()>& ready = {}) {
  std::string why;
  std::error_code ignored;
  // A ready file left by an earlier run must not say that this one listens.
  if (!options.readyFile.empty()) std::filesystem::remove(options.readyFile, ignored);
  ServedDevice served = options.store.empty()
                            ? MachineDevice()
                            : StoreFileDevice(options.store, options.deviceId, why);
  if (!served.device) return ServeFailure(log, why);
  const LogSink sink = [&log](const std::string& line) { log.Info(line); };
  if (served.search) {
    served.search->SetWarning(
        [&log](const std::string& line) { log.Line(LogLevel::kWarning, line); });
  }
  DeviceService service(std::move(served.device), std::chrono::seconds(options.timeoutSeconds),
                        sink);
  ServiceLimits serviceLimits;
  serviceLimits.maxTransactionDepth = static_cast<std::int32_t>(options.maxTransactionDepth);
  serviceLimits.maxWords = static_cast<std::int32_t>(options.maxWords);
  serviceLimits.maxTransactionBytes = static_cast<std::uint64_t>(options.maxTransactionMib) << 20;
  serviceLimits.maxHold = std::chrono::seconds(options.maxHoldSeconds);
  service.Limit(serviceLimits);
  const std::int32_t opened = service.InitializeDevice();
  if (!options.store.empty() && opened != kHhliOk) {
    return ServeFailure(log, served.description + ": " + ResultMeaning(opened));
  }
  PipeServerLimits limits;
  limits.maxClients = static_cast<std::size_t>(options.maxClients);
  limits.maxClientsPerOrigin = static_cast<std::size_t>(options.maxClientsPerHost);
  PipeServer server(service, sink, limits, options.clients);
  if (!server.Start(why)) return ServeFailure(log, why);
  log.Event(LogLevel::kInfo, "serving " + served.description + ": " + ResultMeaning(opened));
  for (const std::string& location : server.Locations()) log.Info("listening on " + location);
  platform::ControlServer control;
  if (StartControl(control, service, served, log)) {
    log.Info("status answered on " + control.Location());
  }
  log.Info("transaction time-out " + std::to_string(options.timeoutSeconds) +
           " s; Ctrl-C or SIGTERM stops");
  if (!options.readyFile.empty() && !WriteReadyFile(options.readyFile, server.Locations(), why))
    log.Line(LogLevel::kWarning, why);
  if (ready) ready();
  stop.Wait();
  log.Info("stopping");
  if (!options.readyFile.empty()) std::filesystem::remove(options.readyFile, ignored);
  platform::EndLockWaits();  // a request waiting for the store's lock ends at once
  control.Stop();
  server.Stop();
  log.Event(LogLevel::kInfo, "stopped");
  return kExitOk;
}

// Sends the log where the options say: a file (the installed service's default one when no
// --log is given) or standard error. The first line says where it goes.
void OpenLog(const Options& options, bool installed, ServiceLog& log) {
  std::filesystem::path file = options.logFile;
  if (file.empty() && installed) file = DefaultServiceLog();
  if (installed) log.ToEventLog(kServiceName);
  std::string why;
  const std::uint64_t bound =
      options.logKib > 0 ? static_cast<std::uint64_t>(options.logKib) * 1024 : kDefaultLogBytes;
  if (!file.empty() && !log.ToFile(file, bound, why)) {
    log.Event(LogLevel::kError, why + "; logging to standard error");
  } else if (!file.empty() && !installed) {
    std::fprintf(stderr, "tarvimo-service: logging to %s\n", log.Where().c_str());
  }
  log.Info("tarvimo-service starts; " + log.Heading());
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

// The path as the service, started in the system folder, finds it.
std::string Absolute(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
}

int Install(const Options& options) {
  std::string arguments = kServiceRunCommand;
  if (!options.store.empty()) {
    arguments += " --store " + QuoteArgument(Absolute(options.store)) + " --device-id " +
                 QuoteArgument(options.deviceId);
  }
  arguments += " --transaction-timeout " + std::to_string(options.timeoutSeconds);
  arguments += " --max-transaction-depth " + std::to_string(options.maxTransactionDepth);
  arguments += " --max-clients " + std::to_string(options.maxClients);
  arguments += " --max-clients-per-host " + std::to_string(options.maxClientsPerHost);
  arguments += " --max-words " + std::to_string(options.maxWords);
  arguments += " --max-transaction-mib " + std::to_string(options.maxTransactionMib);
  arguments += " --max-hold " + std::to_string(options.maxHoldSeconds);
  arguments += " --access " + options.access;
  if (!options.logFile.empty()) arguments += " --log " + QuoteArgument(Absolute(options.logFile));
  if (options.logKib > 0) arguments += " --log-size " + std::to_string(options.logKib);
  if (!options.readyFile.empty())
    arguments += " --ready-file " + QuoteArgument(Absolute(options.readyFile));
  std::string why;
  if (!platform::InstallService(kServiceName, kServiceDisplayName,
                                std::u16string(WString(arguments.c_str()).View()), why)) {
    return Failure("install: " + why);
  }
  // Anonymous clients of other computers reach a pipe only when the server lists it.
  if (options.clients.who == platform::PipeClients::Who::kEveryone &&
      !platform::AddNullSessionPipes(kServiceName, ServicePipes(), why)) {
    std::string ignored;
    platform::RemoveNullSessionPipes(kServiceName, ignored);  // what was added before the failure
    platform::UninstallService(kServiceName, ignored);
    return Failure("install: cannot list the pipes among the null-session pipes: " + why);
  }
  std::printf("installed the service %s\n", WString(kServiceName).Narrow());
  if (!platform::AddEventSource(kServiceName, why)) {
    std::fprintf(stderr, "tarvimo-service: its event source is not registered: %s\n", why.c_str());
  }
  const std::filesystem::path log = options.logFile.empty()
                                        ? DefaultServiceLog()
                                        : std::filesystem::path(Absolute(options.logFile));
  std::printf("it logs to %s and to the Application event log\n", log.string().c_str());
  return kExitOk;
}

// The null-session pipes that install added are taken out only once the service is removed:
// a service that did not stop serves on, and keeps its anonymous clients.
int Uninstall() {
  std::string why;
  std::string pipesWhy;
  std::string sourceWhy;
  if (!platform::UninstallService(kServiceName, why)) return Failure("uninstall: " + why);
  if (!platform::RemoveEventSource(kServiceName, sourceWhy)) {
    std::fprintf(stderr, "tarvimo-service: its event source stays: %s\n", sourceWhy.c_str());
  }
  if (!platform::RemoveNullSessionPipes(kServiceName, pipesWhy)) {
    return Failure("uninstall: cannot take the pipes out of the null-session pipes: " + pipesWhy);
  }
  std::printf("removed the service %s\n", WString(kServiceName).Narrow());
  return kExitOk;
}

int Run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage();
      return kExitOk;
    }
  }
  if (argc > 1 && std::strcmp(argv[1], "status") == 0) return Status(argc, argv);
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
    ServiceLog log;
    bool connected = false;
    const int code = platform::RunAsService(
        kServiceName, stop,
        [&](const std::function<void()>& ready) {
          OpenLog(options, true, log);
          return Serve(options, stop, log, ready);
        },
        connected);
    if (!connected) return UsageError("service-run is for the service control manager");
    return code;
  }
  ServiceLog log;
  OpenLog(options, false, log);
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
