// disconnect CONTROLLER: disconnects and releases the provider.
#include "commands.h"

// Registers a subcommand whose callback, run once parsing succeeds, looks up the controller and
// disconnects it. The callback shares ownership of the path it reads.
void addDisconnectCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("disconnect", "Disconnect the controller's provider");
  auto path = std::make_shared<std::string>();
  addControllerArgument(cmd, *path);
  cmd->callback([&ctx, path] {
    KelProv::Controller_var controller = ctx.controller(*path);
    remote("disconnect", [&] { controller->disconnect(); });
  });
}
