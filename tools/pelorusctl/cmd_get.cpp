// get PATH [ATTRIBUTE]: one attribute of any object, or all of them.
#include "commands.h"
#include "objects.h"

namespace {

// An attribute the provider could not find (a file gone from its folder): where the
// names of what is there come from.
void hintNames(Failure& f, const ObjectPath& path) {
  if (!f.hint.empty() || !isNotFoundCode(f.code) || path.steps.empty()) return;
  std::string parent = path.controller.brief();
  for (size_t i = 0; i + 1 < path.steps.size(); ++i)
    parent += std::string("/") + kindName(path.steps[i].kind) + "/" + path.steps[i].name;
  f.hint = "`pelorusctl names " + parent + " " + pluralName(path.steps.back().kind) +
           "` lists them.";
}

}  // namespace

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
      try {
        Shown value = remote(a->name.c_str(), [&] { return a->read(target); });
        ctx.print(value.text, {{a->name, value.json}});
      } catch (Failure& f) {
        hintNames(f, path);
        throw;
      }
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
