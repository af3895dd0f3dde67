// names PATH KIND [OPTION]: a name list of the children of one kind of any object.
#include "commands.h"
#include "objects.h"

void addNamesCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("names", "List the names of an object's children of one kind");
  cmd->footer(
      "Kinds by object: a controller holds extensions, files, robots, tasks, variables "
      "and commands;\na file holds files and variables; an extension, robot or task "
      "holds variables.");
  struct Args {
    std::string path, kind, option;
  };
  auto args = std::make_shared<Args>();
  addPathArgument(cmd, args->path);
  // The accepted words come from what a controller holds, the same list the callback searches, so
  // the check and the lookup cannot drift apart.
  std::vector<std::string> kinds;
  for (Kind k : childKinds(Kind::Controller)) kinds.push_back(pluralName(k));
  cmd->add_option("KIND", args->kind, "extensions, files, robots, tasks, variables or commands")
      ->required()
      ->check(CLI::IsMember(kinds));
  cmd->add_option("OPTION", args->option, "The provider's list option");
  cmd->callback([&ctx, args] {
    // This start value does not survive: IsMember has let through one of these plural names, so
    // the loop finds a match and replaces it.
    Kind kind = Kind::Controller;
    for (Kind k : childKinds(Kind::Controller))
      if (args->kind == pluralName(k)) kind = k;
    ObjectPath path = objectPathArgument(args->path);
    // Tested on the path alone, before resolve() makes a call: asking a task for robots fails
    // here.
    if (!holds(kindAt(path), kind))
      throw Failure(args->path + ": a " + kindName(kindAt(path)) + " holds no " + args->kind);
    KelProv::Variant_var names = namesOf(resolve(ctx, path), kind, args->option);
    // _retn() takes the list out of the _var, which then no longer frees it.
    Shown s = shown(names._retn());
    ctx.print(s.text, s.json);
  });
}
