// One function per command, each in its own file: it adds the subcommand to the app.
#pragma once

#include <CLI/CLI.hpp>

#include "context.h"

void addListCommand(CLI::App& app, Context& ctx);
void addConnectCommand(CLI::App& app, Context& ctx);
void addDisconnectCommand(CLI::App& app, Context& ctx);
void addNamesCommand(CLI::App& app, Context& ctx);
void addGetCommand(CLI::App& app, Context& ctx);
void addSetCommand(CLI::App& app, Context& ctx);
void addTreeCommand(CLI::App& app, Context& ctx);
void addWatchCommand(CLI::App& app, Context& ctx);
void addDoctorCommand(CLI::App& app, Context& ctx);
void addPruneCommand(CLI::App& app, Context& ctx);
void addStatusCommands(CLI::App& app, Context& ctx);  // status, whoami
void addOperationCommands(CLI::App& app, Context& ctx);  // move, start, copy, execute, ...

// The controller argument of the commands that call the controller itself.
inline CLI::Option* addControllerArgument(CLI::App* cmd, std::string& path) {
  return cmd
      ->add_option("CONTROLLER", path,
                   "HOST/NAME, NAME on this computer, or "
                   "kel.kel/HOST.Server/NAME.Controller; SITE.Site/ before any of them "
                   "below a plant's naming service")
      ->required();
}

// The path argument of the commands that reach any object.
inline CLI::Option* addPathArgument(CLI::App* cmd, std::string& path) {
  return cmd
      ->add_option("PATH", path,
                   "CONTROLLER, or an object below it: "
                   "CONTROLLER/robot/R1, CONTROLLER/robot/R1/variable/position")
      ->required();
}
