// set PATH ATTRIBUTE VALUE: writes an attribute (id, value, parameters, timeout).
#include "commands.h"
#include "objects.h"

// The work is split so that mistakes in the arguments show before resolve() is reached: the kind
// comes from the path's text, the attribute is looked up by that kind, and the value is turned
// into a writer.
void addSetCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("set", "Write an attribute of an object");
  cmd->footer(
      "Writable: id (every kind), value (variable, file), parameters and timeout "
      "(command).\nVALUE is a typed value (i4:42, bstr:text, [r8:1,2]); timeout is a "
      "plain number.");
  struct Args {
    std::string path, attribute, value;
  };
  auto args = std::make_shared<Args>();
  addPathArgument(cmd, args->path);
  cmd->add_option("ATTRIBUTE", args->attribute, "The attribute")->required();
  cmd->add_option("VALUE", args->value, "The new value")->required();
  cmd->callback([&ctx, args] {
    Kind kind = kindAt(objectPathArgument(args->path));
    const Attribute* a = findAttribute(kind, args->attribute);
    // An attribute without a write function is read-only and gets the same message as an unknown
    // one, with the writable ones listed.
    if (!a || !a->write)
      throw Failure(args->attribute + ": not a writable attribute of a " + kindName(kind) + " (" +
                    attributeList(kind, true) + ")");
    // This builds the writer from the text and changes nothing yet; the write happens when
    // remote() calls it with the target.
    Attribute::Writer write = a->write(args->value);
    Target target = resolve(ctx, args->path);
    remote(a->name.c_str(), [&] { write(target); });
  });
}
