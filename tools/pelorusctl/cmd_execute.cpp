// execute CONTROLLER COMMAND [VALUE]: runs a provider command, printing its result.
#include <nlohmann/json.hpp>

#include "commands.h"
#include "wide.h"

// Runs execute in one round trip: the callback parses VALUE, resolves the controller and prints
// the Variant that comes back as both text and JSON.
void addExecuteCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("execute", "Run a command of the controller's provider");
  struct Args {
    std::string path, command, value = "empty";
  };
  // The options write into this struct and the callback reads it after this function has returned,
  // so shared ownership keeps it alive until then.
  auto args = std::make_shared<Args>();
  addControllerArgument(cmd, args->path);
  cmd->add_option("COMMAND", args->command, "The provider's command")->required();
  cmd->add_option("VALUE", args->value, "Its parameter, a typed value (default: empty)");
  cmd->callback([&ctx, args] {
    // VALUE is converted before ctx.controller() makes the first naming call.
    KelProv::Variant param = valueArgument(args->value);
    KelProv::Controller_var controller = ctx.controller(args->path);
    CORBA::WString_var command = toWide(args->command);
    KelProv::Variant_var result =
        remote("execute", [&] { return controller->execute(command.in(), param); });
    ctx.print(formatValue(result.in()), valueJson(result.in()));
  });
}
