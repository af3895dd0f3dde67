// names CONTROLLER KIND [OPTION]: one of the controller's name lists.
#include <map>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "value.h"
#include "wide.h"

namespace {

using NameList = KelProv::Variant* (KelProv::_objref_Controller::*)(const CORBA::WChar*);

const std::map<std::string, NameList> kLists = {
    {"extensions", &KelProv::_objref_Controller::getExtensionNames},
    {"files", &KelProv::_objref_Controller::getFileNames},
    {"robots", &KelProv::_objref_Controller::getRobotNames},
    {"tasks", &KelProv::_objref_Controller::getTaskNames},
    {"variables", &KelProv::_objref_Controller::getVariableNames},
    {"commands", &KelProv::_objref_Controller::getCommandNames},
};

}  // namespace

void addNamesCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("names", "List the names of one kind of the controller's objects");
  struct Args {
    std::string path, kind, option;
  };
  auto args = std::make_shared<Args>();
  addControllerArgument(cmd, args->path);
  std::vector<std::string> kinds;
  for (const auto& [kind, list] : kLists) kinds.push_back(kind);
  cmd->add_option("KIND", args->kind, "extensions, files, robots, tasks, variables or commands")
      ->required()
      ->check(CLI::IsMember(kinds));
  cmd->add_option("OPTION", args->option, "The provider's list option");
  cmd->callback([&ctx, args] {
    KelProv::Controller_var controller = ctx.controller(args->path);
    CORBA::WString_var option = toWide(args->option);
    NameList list = kLists.at(args->kind);
    KelProv::Variant_var names =
        remote(args->kind.c_str(), [&] { return (controller.in()->*list)(option.in()); });
    ctx.print(formatValue(names.in()), valueJson(names.in()));
  });
}
