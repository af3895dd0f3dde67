// What every command-line tool of Pelorus does the same way:
// - `--version` prints "TOOL VERSION"; `--help` prints the help; both exit with 0.
// - A usage error (no command, an unknown command, a wrong argument) exits with 2: no
//   command prints the usage, anything else one line, on standard error.
// - `--json` is accepted before or after the command. Every outcome is then one JSON
//   object on standard output, a stream one object per line per record:
//     {"ok": true, "result": VALUE}
//     {"ok": false, "error": {"message": TEXT, "hint": SENTENCE or null, "code": CODE}}
//   and nothing goes to standard error. A command that fails after it gathered something
//   (a report, a tree with parts that could not be read) gives that as "result" beside
//   "error".
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace tool {

inline constexpr int kFailureStatus = 1;
inline constexpr int kUsageStatus = 2;

// A failure as a tool reports it. `code` is short and stable for scripts ("USAGE",
// "TRANSIENT", "E_FAIL", "ERROR_FILE_NOT_FOUND"); `hint` says in one sentence what to
// do, or is empty.
struct Problem {
  Problem(std::string message, std::string code = "FAILED", std::string hint = {})
      : message(std::move(message)), code(std::move(code)), hint(std::move(hint)) {}
  std::string message;
  std::string code;
  std::string hint;
};

// The project's version, one for all tools.
const char* version();

// Whether --json is among the arguments (before a "--"): known before parsing, for the
// failures that come first.
bool jsonRequested(const std::vector<std::string>& args);
bool jsonRequested(int argc, char** argv);

// Prints {"ok": true, "result": VALUE}; a record goes on one line and is flushed at once.
void printResult(const nlohmann::json& value, bool record = false);

// Reports a failure: with `json` the error object on standard output (on one line after
// records), else "TOOL: message" and "hint: HINT" on standard error. A command that fails
// after it gathered something gives that as `partial`: with `json` it goes beside the
// error as "result". Returns `status`.
int report(const std::string& tool, bool json, const Problem& problem,
           int status = kFailureStatus, const nlohmann::json* partial = nullptr);

}  // namespace tool
