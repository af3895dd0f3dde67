// The command-line set-up every tool shares, on top of tool.h. Header only: the argument
// parser is a header library that costs seconds to compile (tens under the sanitizers),
// so only a tool's main, which parses, includes it.
#pragma once

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "tools/common/tool.h"

namespace tool {

// Adds --version.
inline void setUp(CLI::App& app) {
  app.set_version_flag("--version", app.get_name() + " " + version(), "Print the version and exit");
}

// Adds --json to the tool and to each of its commands, so that it may come before or
// after the command. Call once the commands are added.
inline void addJsonFlag(CLI::App& app, bool& json) {
  const char* what =
      "Print every outcome as one JSON object: {\"ok\": true, \"result\": ...} or "
      "{\"ok\": false, \"error\": {\"message\", \"hint\", \"code\"}}";
  app.add_flag("--json", json, what);
  for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
    command->add_flag("--json", json, what);
}

// The exit status of a parse that threw: 0 after --help or --version (printed here),
// else 2 with the usage error reported.
inline int parseFailed(const CLI::App& app, const CLI::ParseError& e, bool json) {
  if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
  const std::string& name = app.get_name();
  std::string help = "run `" + name + " --help` for the commands and their arguments";
  bool hasCommands = !app.get_subcommands([](const CLI::App*) { return true; }).empty();
  bool commandGiven = !app.get_subcommands().empty();
  std::vector<std::string> rest = app.remaining();
  bool wordFirst = !rest.empty() && !rest.front().empty() && rest.front()[0] != '-';
  if (hasCommands && !commandGiven && wordFirst)
    return report(name, json, {"unknown command '" + rest.front() + "'", "UNKNOWN_COMMAND", help},
                  kUsageStatus);
  if (!commandGiven && rest.empty() && dynamic_cast<const CLI::RequiredError*>(&e)) {
    std::string message = hasCommands ? "no command given" : e.what();
    if (json) return report(name, json, {message, "USAGE", help}, kUsageStatus);
    std::cerr << app.help();
    return kUsageStatus;
  }
  if (!commandGiven && !rest.empty())
    return report(name, json, {"unknown option '" + rest.front() + "'", "USAGE", help},
                  kUsageStatus);
  return report(name, json, {e.what(), "USAGE", help}, kUsageStatus);
}

}  // namespace tool
