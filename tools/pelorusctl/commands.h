// One function per command, each in its own file: it adds the subcommand to the app.
#pragma once

#include <CLI/CLI.hpp>

#include "context.h"
#include "value.h"

void addListCommand(CLI::App& app, Context& ctx);
void addConnectCommand(CLI::App& app, Context& ctx);
void addDisconnectCommand(CLI::App& app, Context& ctx);
void addNamesCommand(CLI::App& app, Context& ctx);
void addGetCommand(CLI::App& app, Context& ctx);
void addSetCommand(CLI::App& app, Context& ctx);
void addExecuteCommand(CLI::App& app, Context& ctx);

// A typed value from the command line; text that is not one fails the command.
inline KelProv::Variant valueArgument(const std::string& text) {
  try {
    return parseValue(text);
  } catch (const std::invalid_argument& e) {
    throw Failure(e.what());
  }
}

// The controller argument every calling command takes first.
inline CLI::Option* addControllerArgument(CLI::App* cmd, std::string& path) {
  return cmd->add_option("CONTROLLER", path, "HOST/NAME, NAME on this computer, or "
                         "kel.kel/HOST.Server/NAME.Controller")->required();
}
