// get CONTROLLER name|type|help|id: one of the controller's attributes.
#include <nlohmann/json.hpp>

#include "commands.h"
#include "value.h"
#include "wide.h"

void addGetCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("get", "Read an attribute of the controller");
  struct Args {
    std::string path, attribute;
  };
  auto args = std::make_shared<Args>();
  addControllerArgument(cmd, args->path);
  cmd->add_option("ATTRIBUTE", args->attribute, "name, type, help or id")
      ->required()
      ->check(CLI::IsMember({"name", "type", "help", "id"}));
  cmd->callback([&ctx, args] {
    KelProv::Controller_var c = ctx.controller(args->path);
    const std::string& a = args->attribute;
    remote(a.c_str(), [&] {
      if (a == "type") {
        CORBA::Long type = c->type();
        ctx.print(std::to_string(type), {{"type", type}});
      } else if (a == "id") {
        KelProv::Variant_var id = c->id();
        ctx.print(formatValue(id.in()), {{"id", valueJson(id.in())}});
      } else {
        CORBA::WString_var w = a == "name" ? c->name() : c->help();
        std::string text = fromWide(w.in());
        ctx.print(text, {{a, text}});
      }
    });
  });
}
