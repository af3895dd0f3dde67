// pelorus-sc: the service manager from the shell.
//   pelorus-sc create NAME PROGRAM [--display TEXT] [--start demand|auto|disabled]
//                     [--error ignore|normal|severe|critical] [--depend NAME]...
//   pelorus-sc query NAME
//   pelorus-sc start [--timeout SECONDS] NAME [ARGS...]
//   pelorus-sc stop NAME [--timeout SECONDS]
//   pelorus-sc control NAME CODE
//   pelorus-sc delete NAME
// Errors go to standard error as "pelorus-sc: NAME: text (code)" with status 1; usage
// errors exit with 2. With --json every outcome is one JSON object on standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <win/sc_handle.h>

#include "tools/common/tool_cli.h"

namespace {

using json_t = nlohmann::json;
// Parses one subcommand into a shared Options object and hands it to the matching command
// function, whose return value is the exit status. Commands on an existing service go through
// withService, which opens the manager and the service and lends the handle to a lambda. System
// errors go through fail, which pairs the number with words. start and stop then poll the service
// every 50 ms until it settles or the timeout passes. The json flag is shared by the printing
// functions and is set before parsing.
constexpr const char* kName = "pelorus-sc";
bool json = false;  // --json

// Both members point to string literals, so copies stay valid. A null code marks an error that is
// not in the table.
struct ErrorName {
  const char* code;
  const char* words;
};

// The words for an error, and its name for --json.
ErrorName errorName(DWORD code) {
// The operand of # is not macro-expanded, so one argument gives both the numeric key and the
// constant's spelling: ERROR_ACCESS_DENIED becomes the key 5 and the text "ERROR_ACCESS_DENIED".
#define PELORUS_SC_ERROR(name, words) {name, {#name, words}}
  static const std::map<DWORD, ErrorName> names = {
      PELORUS_SC_ERROR(ERROR_ACCESS_DENIED, "access is denied"),
      PELORUS_SC_ERROR(ERROR_INVALID_HANDLE, "the handle is invalid"),
      PELORUS_SC_ERROR(ERROR_INVALID_PARAMETER, "a parameter is incorrect"),
      PELORUS_SC_ERROR(ERROR_INVALID_NAME, "the service name is not valid"),
      PELORUS_SC_ERROR(ERROR_FILE_NOT_FOUND, "the program file does not exist"),
      PELORUS_SC_ERROR(ERROR_BAD_EXE_FORMAT, "the service's program path is not a full path"),
      PELORUS_SC_ERROR(ERROR_FILENAME_EXCED_RANGE,
                       "the registry file's path is too long for the control socket"),
      PELORUS_SC_ERROR(ERROR_INVALID_SERVICE_CONTROL, "the service does not accept this control"),
      PELORUS_SC_ERROR(ERROR_SERVICE_REQUEST_TIMEOUT, "the service did not respond in time"),
      PELORUS_SC_ERROR(ERROR_SERVICE_ALREADY_RUNNING, "the service is already running"),
      PELORUS_SC_ERROR(ERROR_INVALID_SERVICE_ACCOUNT, "services run as the starting user only"),
      PELORUS_SC_ERROR(ERROR_SERVICE_DISABLED, "the service is disabled"),
      PELORUS_SC_ERROR(ERROR_SERVICE_DOES_NOT_EXIST, "the service does not exist"),
      PELORUS_SC_ERROR(ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
                       "the service cannot accept controls in its present state"),
      PELORUS_SC_ERROR(ERROR_SERVICE_NOT_ACTIVE, "the service has not been started"),
      PELORUS_SC_ERROR(ERROR_PROCESS_ABORTED,
                       "the program ended before it took its start (is it a service, and "
                       "registered as one?)"),
      PELORUS_SC_ERROR(ERROR_SERVICE_EXISTS, "the service already exists"),
  };
#undef PELORUS_SC_ERROR
  // A number outside the table still gets words, so callers can use them unchecked; only code may
  // be null.
  auto it = names.find(code);
  return it != names.end() ? it->second : ErrorName{nullptr, "the call failed"};
}

// The code comes in as an argument, so GetLastError() is read before anything here can change it.
// For example, 1060 on a service "foo" gives "foo: the service does not exist (1060)", and a
// number without a table entry, say 9999, gets the name "ERROR_9999".
int fail(const std::string& what, DWORD code) {
  ErrorName name = errorName(code);
  std::string number = std::to_string(code);
  return tool::report(kName, json, {what + ": " + name.words + " (" + number + ")",
                                    name.code ? name.code : "ERROR_" + number});
}

const char* stateName(DWORD state) {
  // The order follows the SERVICE_* state numbers, 1 for STOPPED to 7 for PAUSED, so the array is
  // indexed directly. No state has number 0, and its slot holds "?", the same answer as for
  // numbers past the end.
  static const char* names[] = {"?",       "STOPPED",          "START_PENDING", "STOP_PENDING",
                                "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  return state < std::size(names) ? names[state] : "?";
}

// The type is a set of bits: one process kind, with the interactive flag added to it. 0x110 gives
// "WIN32_OWN_PROCESS INTERACTIVE_PROCESS"; without a process bit the name starts with "?".
std::string typeName(DWORD type) {
  std::string name = (type & SERVICE_WIN32_SHARE_PROCESS) ? "WIN32_SHARE_PROCESS"
                     : (type & SERVICE_WIN32_OWN_PROCESS) ? "WIN32_OWN_PROCESS"
                                                          : "?";
  if (type & SERVICE_INTERACTIVE_PROCESS) name += " INTERACTIVE_PROCESS";
  return name;
}

std::string controlsName(DWORD controls) {
  std::string names;
  // The separator goes in front of every name but the first, so 0x5 gives "STOP, SHUTDOWN". Bits
  // without an add call below leave no trace in the text, and if no listed bit is set the result
  // is "NONE".
  auto add = [&](DWORD bit, const char* name) {
    if (controls & bit) names += names.empty() ? name : std::string(", ") + name;
  };
  add(SERVICE_ACCEPT_STOP, "STOP");
  add(SERVICE_ACCEPT_PAUSE_CONTINUE, "PAUSE_CONTINUE");
  add(SERVICE_ACCEPT_SHUTDOWN, "SHUTDOWN");
  return names.empty() ? "NONE" : names;
}

// Gives both the result that printStatus prints and the partial result that awaitStart attaches to
// a failed start, so the two have the same fields.
json_t statusJson(const std::string& name, const SERVICE_STATUS_PROCESS& s) {
  return {{"name", name},
          {"type", typeName(s.dwServiceType)},
          {"state", stateName(s.dwCurrentState)},
          {"controlsAccepted", controlsName(s.dwControlsAccepted)},
          {"win32ExitCode", s.dwWin32ExitCode},
          {"serviceExitCode", s.dwServiceSpecificExitCode},
          {"checkpoint", s.dwCheckPoint},
          {"waitHint", s.dwWaitHint},
          {"pid", s.dwProcessId}};
}

void printStatus(const std::string& name, const SERVICE_STATUS_PROCESS& s) {
  if (json) {
    tool::printResult(statusJson(name, s));
    return;
  }
  std::printf("SERVICE_NAME: %s\n", name.c_str());
  std::printf("    TYPE              : %x  %s\n", s.dwServiceType, typeName(s.dwServiceType).c_str());
  std::printf("    STATE             : %u  %s\n", s.dwCurrentState, stateName(s.dwCurrentState));
  std::printf("    CONTROLS_ACCEPTED : 0x%x  %s\n", s.dwControlsAccepted,
              controlsName(s.dwControlsAccepted).c_str());
  std::printf("    WIN32_EXIT_CODE   : %u  (0x%x)\n", s.dwWin32ExitCode, s.dwWin32ExitCode);
  std::printf("    SERVICE_EXIT_CODE : %u  (0x%x)\n", s.dwServiceSpecificExitCode,
              s.dwServiceSpecificExitCode);
  std::printf("    CHECKPOINT        : 0x%x\n", s.dwCheckPoint);
  std::printf("    WAIT_HINT         : 0x%x\n", s.dwWaitHint);
  std::printf("    PID               : %u\n", s.dwProcessId);
  // Standard output is buffered when it is not a terminal. Flushing puts the status out before an
  // error that awaitStart may send to standard error next.
  std::fflush(stdout);
}

// One object serves all subcommands, and a command reads only the fields its own options fill. The
// defaults for start and error must be keys of the maps in create, because they are used there
// when the options are absent.
struct Options {
  std::string name, program, display, start = "demand", error = "normal";
  std::vector<std::string> depends, args;
  std::string code;
  double timeout = 30;
};

int create(const Options& o) {
  // The lookups below use at(), which throws for an unknown word. The IsMember checks in main list
  // the same words as these two maps, so a new start type or error control has to be added in both
  // places.
  static const std::map<std::string, DWORD> starts = {
      {"auto", SERVICE_AUTO_START}, {"demand", SERVICE_DEMAND_START}, {"disabled", SERVICE_DISABLED}};
  static const std::map<std::string, DWORD> errors = {{"ignore", SERVICE_ERROR_IGNORE},
                                                      {"normal", SERVICE_ERROR_NORMAL},
                                                      {"severe", SERVICE_ERROR_SEVERE},
                                                      {"critical", SERVICE_ERROR_CRITICAL}};
  std::string depends;
  // Builds the list form CreateService takes: each name ends in a NUL and one more NUL ends the
  // list. "a" and "b" become "a\0b\0\0"; with no dependency the list is just its final NUL.
  // push_back is needed because appending "\0" as a C string would add nothing.
  for (const auto& d : o.depends) depends.append(d).push_back('\0');
  depends.push_back('\0');
  ScHandle scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!scm) return fail(o.name, GetLastError());
  // A null display name makes the service name serve for display. The handle is only tested for
  // success, so it asks for no more than the right to query.
  ScHandle service(CreateServiceA(scm.get(), o.name.c_str(), o.display.empty() ? nullptr : o.display.c_str(),
                                SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS, starts.at(o.start),
                                errors.at(o.error), o.program.c_str(), nullptr, nullptr,
                                depends.c_str(), nullptr, nullptr));
  if (!service) return fail(o.name, GetLastError());
  if (json)
    tool::printResult(nullptr);
  else
    std::printf("pelorus-sc: %s created\n", o.name.c_str());
  return 0;
}

// Opens NAME with `access` for a command.
int withService(const std::string& name, DWORD access, auto&& body) {
  // Connecting is the least right that allows a service to be opened; the rights that matter are
  // in `access`. Both ScHandle objects live until body has returned, so body must not keep the raw
  // handle. Its return value becomes the command's exit status.
  ScHandle scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return fail(name, GetLastError());
  ScHandle service(OpenServiceA(scm.get(), name.c_str(), access));
  if (!service) return fail(name, GetLastError());
  return body(service.get());
}

// `needed` is there because the call demands the pointer; the structure has a fixed size, so the
// value is not used. On false the caller reads GetLastError() at once.
bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                              sizeof status, &needed);
}

int queryCommand(const Options& o) {
  return withService(o.name, SERVICE_QUERY_STATUS, [&](SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    if (!query(service, status)) return fail(o.name, GetLastError());
    printStatus(o.name, status);
    return 0;
  });
}

// %g drops trailing zeros, so 30.0 reads "30" and 0.5 stays "0.5"; std::to_string would give
// "30.000000".
std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Where a service's messages go: the event log its process inherits from us.
std::string eventLogHint(const std::string& name) {
  // A variable set to the empty string is treated like an unset one and leads to the syslog hint.
  const char* file = std::getenv("PELORUS_EVENTLOG");
  if (file && *file) return std::string("its messages are in the event log file ") + file;
  return "its messages are in the event log: syslog (journalctl -t " + name + ")";
}

// Why a service stopped, from its exit codes.
std::string stopReason(const SERVICE_STATUS_PROCESS& s) {
  // Used only after a start that ended in STOPPED, so even exit code 0 is worded as something the
  // user must know. With the service-specific code the number of interest is in the second field,
  // and 1066 only says so.
  switch (s.dwWin32ExitCode) {
    case ERROR_SUCCESS:
      return "the service stopped at once, reporting no error";
    case ERROR_SERVICE_SPECIFIC_ERROR:
      return "the service stopped with its own error " + std::to_string(s.dwServiceSpecificExitCode) +
             " (1066)";
    case ERROR_PROCESS_ABORTED:
      return "the service's process ended without reporting its stop (1067)";
    default:
      return std::string("the service stopped: ") + errorName(s.dwWin32ExitCode).words + " (" +
             std::to_string(s.dwWin32ExitCode) + ")";
  }
}

// Waits until the service runs or has stopped, at most `timeout` seconds: a start that
// fails says so here, not at the next query.
int awaitStart(SC_HANDLE service, const Options& o) {
  // The steady clock keeps the wait right when the system time is changed. Fractions count down to
  // the millisecond: 0.5 becomes 500 ms.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long long>(o.timeout * 1000));
  SERVICE_STATUS_PROCESS status{};
  for (;;) {
    // The query comes before the deadline test, so the status is filled at least once however
    // short the timeout is, and the last state seen decides the outcome below.
    if (!query(service, status)) return fail(o.name, GetLastError());
    if (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_STOPPED ||
        std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (status.dwCurrentState == SERVICE_RUNNING) {
    printStatus(o.name, status);
    return 0;
  }
  // Text output shows the status block and then the error. With --json the status travels inside
  // the error as `partial`, which keeps the outcome to one JSON object.
  if (!json) printStatus(o.name, status);
  json_t partial = statusJson(o.name, status);
  // Tested before the timeout message, so a service that stopped just as the deadline passed is
  // reported as stopped and not as slow.
  if (status.dwCurrentState == SERVICE_STOPPED)
    return tool::report(kName, json, {o.name + ": " + stopReason(status), "STOPPED", eventLogHint(o.name)},
                        tool::kFailureStatus, &partial);
  return tool::report(kName, json,
                      {o.name + ": did not start within " + seconds(o.timeout) + " s (still " +
                           stateName(status.dwCurrentState) + ")",
                       "TIMEOUT", eventLogHint(o.name)},
                      tool::kFailureStatus, &partial);
}

int startCommand(const Options& o) {
  return withService(o.name, SERVICE_START | SERVICE_QUERY_STATUS, [&](SC_HANDLE service) {
    std::vector<LPCSTR> args;
    // These pointers refer to the strings in o.args, which outlive the call and must not be
    // changed while it runs.
    for (const auto& a : o.args) args.push_back(a.c_str());
    if (!StartServiceA(service, static_cast<DWORD>(args.size()), args.data()))
      return fail(o.name, GetLastError());
    return awaitStart(service, o);
  });
}

void printState(const std::string& name, DWORD state) {
  if (json) {
    tool::printResult({{"name", name}, {"state", stateName(state)}}, true);
    return;
  }
  std::printf("%s: %s\n", name.c_str(), stateName(state));
  std::fflush(stdout);
}

// Prints the state at once and at each change until SERVICE_STOPPED (with --json one
// record per line).
int stopCommand(const Options& o) {
  return withService(o.name, SERVICE_STOP | SERVICE_QUERY_STATUS, [&](SC_HANDLE service) {
    SERVICE_STATUS status{};
    // The control call fills in the first state to show. If that is already SERVICE_STOPPED, the
    // loop below is never entered.
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return fail(o.name, GetLastError());
    DWORD shown = status.dwCurrentState;
    printState(o.name, shown);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long long>(o.timeout * 1000));
    while (shown != SERVICE_STOPPED) {
      if (std::chrono::steady_clock::now() >= deadline)
        return tool::report(kName, json,
                            {o.name + ": did not stop within " + seconds(o.timeout) +
                                 " s (still " + stateName(shown) + ")",
                             "TIMEOUT"});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!QueryServiceStatus(service, &status)) return fail(o.name, GetLastError());
      // Only changes are printed. A state that comes and goes between two polls is not seen.
      if (status.dwCurrentState != shown) {
        shown = status.dwCurrentState;
        printState(o.name, shown);
      }
    }
    return 0;
  });
}

int controlCommand(const Options& o) {
  DWORD code = 0;
  try {
    std::size_t used = 0;
    // Base 0 accepts decimal, hex and octal: "128" and "0x80" are the same code, and "010" is 8.
    // stoul stops at the first character it can't use, so `used` is compared with the length to
    // refuse "128x". Text without a leading number makes stoul throw, and it ends in the same
    // usage error.
    unsigned long value = std::stoul(o.code, &used, 0);
    if (used != o.code.size() || value > 0xFFFFFFFFul) throw std::out_of_range("code");
    code = static_cast<DWORD>(value);
  } catch (const std::exception&) {
    return tool::report(kName, json, {o.name + ": not a control code: " + o.code, "USAGE"},
                        tool::kUsageStatus);
  }
  // The service is opened with one set of rights that covers the different kinds of control,
  // whatever the code is. A caller who lacks one of them fails at the open, before the control is
  // sent.
  DWORD access = SERVICE_QUERY_STATUS | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                 SERVICE_USER_DEFINED_CONTROL;
  return withService(o.name, access, [&](SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (!ControlService(service, code, &status)) return fail(o.name, GetLastError());
    // The control's own answer, with the process it reached (a status has no pid).
    SERVICE_STATUS_PROCESS full{};
    // The second query is only there for the process id. It is skipped for a stopped service, and
    // its failure is not an error, because the control itself has already succeeded.
    if (status.dwCurrentState != SERVICE_STOPPED && query(service, full) &&
        full.dwCurrentState != SERVICE_STOPPED) {
      DWORD pid = full.dwProcessId;
      // SERVICE_STATUS has the same fields in the same order as the start of
      // SERVICE_STATUS_PROCESS, so the copy replaces those and leaves the process id behind them.
      std::memcpy(&full, &status, sizeof status);
      full.dwProcessId = pid;
    } else {
      // Clears whatever the query wrote, so the output shows the control's answer with process id
      // 0.
      full = {};
      std::memcpy(&full, &status, sizeof status);
    }
    printStatus(o.name, full);
    return 0;
  });
}

int deleteCommand(const Options& o) {
  return withService(o.name, DELETE, [&](SC_HANDLE service) {
    if (!DeleteService(service)) return fail(o.name, GetLastError());
    if (json)
      tool::printResult(nullptr);
    else
      std::printf("pelorus-sc: %s deleted\n", o.name.c_str());
    return 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Done before parsing, because a parse error must already know which form of output to use.
  json = tool::jsonRequested(argc, argv);
  CLI::App app{"Creates, starts, stops, controls, queries and deletes services.\n"
               "Exit status: 0 done, 1 failed, 2 usage error.",
               kName};
  tool::setUp(app);
  // Exactly one subcommand must be given, which is why the last return in main can take delete for
  // granted.
  app.require_subcommand(1);
  Options o;
  auto* create = app.add_subcommand("create", "create a service record");
  create->add_option("NAME", o.name, "the service name")->required();
  create->add_option("PROGRAM", o.program, "the program's full path, arguments after it")->required();
  create->add_option("--display", o.display, "display name (default: the name)");
  create->add_option("--start", o.start, "start type")
      ->check(CLI::IsMember({"auto", "demand", "disabled"}));
  create->add_option("--error", o.error, "error control")
      ->check(CLI::IsMember({"ignore", "normal", "severe", "critical"}));
  create->add_option("--depend", o.depends, "a service it depends on (repeatable)");
  auto* queryCmd = app.add_subcommand("query", "show the status");
  queryCmd->add_option("NAME", o.name)->required();
  auto* start = app.add_subcommand(
      "start", "start with start arguments: NAME [ARGS...], and wait for RUNNING or STOPPED");
  // Parsing stops being ours after NAME, so a --timeout placed there would reach the service as an
  // argument.
  start->add_option("--timeout", o.timeout, "seconds to wait (default 30; before NAME)")
      ->check(CLI::PositiveNumber);
  start->add_option("NAME", o.name)->required();
  start->prefix_command();  // arguments after NAME are taken as they are, options too
  auto* stop = app.add_subcommand("stop", "send the stop control and wait for STOPPED");
  stop->add_option("NAME", o.name)->required();
  stop->add_option("--timeout", o.timeout, "seconds to wait (default 30)")->check(CLI::PositiveNumber);
  auto* control = app.add_subcommand("control", "send a control code");
  control->add_option("NAME", o.name)->required();
  control->add_option("CODE", o.code)->required();
  auto* remove = app.add_subcommand("delete", "delete the service record");
  remove->add_option("NAME", o.name)->required();
  tool::addJsonFlag(app, json);  // start takes it before NAME: what follows NAME is passed on
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return tool::parseFailed(app, e, json);
  }
  // The words left after NAME are the start arguments, in their order: "start foo -x 5" gives "-x"
  // and "5".
  if (start->parsed()) {
    std::vector<std::string> rest = start->remaining();
    o.args.insert(o.args.end(), rest.begin(), rest.end());
  }
  // The local variable `create` hides the function of that name, hence the `::`.
  if (create->parsed()) return ::create(o);
  if (queryCmd->parsed()) return queryCommand(o);
  if (start->parsed()) return startCommand(o);
  if (stop->parsed()) return stopCommand(o);
  if (control->parsed()) return controlCommand(o);
  return deleteCommand(o);
}
