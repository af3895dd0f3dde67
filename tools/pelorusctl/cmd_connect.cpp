// connect CONTROLLER [NAME [OPTION]]: loads the provider and connects it. No events
// are subscribed (a nil ControllerEvents).
#include "commands.h"
#include "wide.h"

void addConnectCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("connect", "Load the controller's provider and connect it");
  struct Args {
    std::string path, name, option;
  };
  auto args = std::make_shared<Args>();
  addControllerArgument(cmd, args->path);
  cmd->add_option("NAME", args->name, "The name the provider connects to");
  cmd->add_option("OPTION", args->option, "The provider's connection option");
  cmd->callback([&ctx, args] {
    KelProv::Controller_var controller = ctx.controller(args->path);
    CORBA::WString_var name = toWide(args->name), option = toWide(args->option);
    remote("connect", [&] {
      controller->connect(name.in(), option.in(), KelProv::ControllerEvents::_nil());
    });
  });
}
