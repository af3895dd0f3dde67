// get PATH [ATTRIBUTE]: one attribute of any object, or all of them.
#include "commands.h"
#include "objects.h"

void addGetCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("get", "Read an attribute of an object, or all of them");
  cmd->footer(
      "Attributes by kind:\n  controller, extension, robot: name type help id\n"
      "  task: name type help fileName id\n"
      "  variable: name type help value dateTime microsecond id\n"
      "  file: name type help value path size fileType dateCreated dateLastAccessed "
      "dateLastModified id\n  command: name type help state parameters timeout id");
  struct Args {
    std::string path, attribute;
  };
  auto args = std::make_shared<Args>();
  addPathArgument(cmd, args->path);
  cmd->add_option("ATTRIBUTE", args->attribute, "The attribute; all of them when left out");
  cmd->callback([&ctx, args] {
    ObjectPath path = objectPathArgument(args->path);
    Kind kind = kindAt(path);
    const Attribute* a = findAttribute(kind, args->attribute);
    if (!args->attribute.empty() && !a)
      throw Failure(args->attribute + ": not an attribute of a " + kindName(kind) + " (" +
                    attributeList(kind, false) + ")");
    Target target = resolve(ctx, path);
    if (a) {
      Shown value = remote(a->name.c_str(), [&] { return a->read(target); });
      ctx.print(value.text, {{a->name, value.json}});
      return;
    }
    // All of them, as "name: value" lines; one that fails shows its failure and the
    // command fails after the rest.
    std::string text;
    nlohmann::json doc = nlohmann::json::object();
    bool failed = false;
    for (const Attribute* each : attributesOf(kind)) {
      std::string line;
      try {
        Shown value = remote(each->name.c_str(), [&] { return each->read(target); });
        line = value.text;
        doc[each->name] = value.json;
      } catch (const Failure& e) {
        line = std::string("(") + e.what() + ")";
        doc[each->name] = {{"error", e.what()}};
        failed = true;
      }
      text += (text.empty() ? "" : "\n") + each->name + ": " + line;
    }
    ctx.print(text, doc);
    if (failed) throw Failure("get: some attributes could not be read");
  });
}
