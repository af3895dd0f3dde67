// set CONTROLLER id VALUE: writes the controller's id attribute.
#include "commands.h"

void addSetCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("set", "Write an attribute of the controller (id)");
  struct Args {
    std::string path, attribute, value;
  };
  auto args = std::make_shared<Args>();
  addControllerArgument(cmd, args->path);
  cmd->add_option("ATTRIBUTE", args->attribute, "id")->required()->check(CLI::IsMember({"id"}));
  cmd->add_option("VALUE", args->value, "A typed value, e.g. i4:42 or bstr:text")->required();
  cmd->callback([&ctx, args] {
    KelProv::Variant value = valueArgument(args->value);
    KelProv::Controller_var controller = ctx.controller(args->path);
    remote("id", [&] { controller->id(value); });
  });
}
