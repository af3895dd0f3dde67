// tree PATH: the object tree below a controller (or any object), each variable with its
// value. A part that cannot be read shows its failure in place and fails the command
// after the rest is shown.
#include "commands.h"
#include "objects.h"

namespace {

// Files may hold files; a provider whose files hold themselves must not send the walk
// round for ever.
constexpr int kMaxDepth = 16;

// Walks depth first and builds two results at once: the text is appended on the way down, the JSON
// is assembled from the returned children. Failures are counted here and recorded in place, so the
// walk goes on.
struct Walk {
  int failures = 0;

  nlohmann::json node(const Target& t, const std::string& name, int depth, std::string& text) {
    std::string indent(2 * depth, ' ');
    nlohmann::json doc = {{"kind", kindName(t.kind)}, {"name", name}};
    // The top object shows its bare name; below it the kind comes first, so robot R1 at depth 1
    // prints as "  robot R1".
    std::string line = indent + (depth ? std::string(kindName(t.kind)) + " " : "") + name;
    if (t.kind == Kind::Variable) {
      // On failure read() has already put "error" into doc and returns the reason in brackets, so
      // the line shows it where the value would be and "value" becomes null.
      Shown value = read([&] { return findAttribute(Kind::Variable, "value")->read(t); }, doc);
      if (!value.text.empty()) {
        line += " = " + value.text;
        doc["value"] = value.json;
      }
    }
    // Added before the children are visited, which puts a parent's line above theirs.
    text += line + "\n";
    // The top is depth 0, so an object at depth 16 still gets its line but its children are not
    // asked for.
    if (depth == kMaxDepth) return doc;
    nlohmann::json children = nlohmann::json::array();
    for (Kind kind : childKinds(t.kind)) {
      std::vector<std::string> names;
      // A list that cannot be read costs the children of this kind alone; the other kinds are
      // still walked.
      try {
        KelProv::Variant_var list = namesOf(t, kind, "");
        names = nameStrings(list.in());
      } catch (const Failure& e) {
        fail(indent + "  " + pluralName(kind), e, text, children);
        continue;
      }
      for (const std::string& childName : names) {
        // A child that cannot be reached is noted under its parent. Failures of its value or its
        // lists are caught inside node() and do not arrive here.
        try {
          Target child = childOf(t, kind, childName);
          children.push_back(node(child, childName, depth + 1, text));
        } catch (const Failure& e) {
          fail(indent + "  " + kindName(kind) + " " + childName, e, text, children);
        }
      }
    }
    if (!children.empty()) doc["children"] = children;
    return doc;
  }

  template <class F>
  Shown read(F f, nlohmann::json& doc) {
    try {
      return remote("value", f);
    } catch (const Failure& e) {
      ++failures;
      doc["error"] = e.what();
      return {std::string("(") + e.what() + ")", nullptr};
    }
  }

  // The text keeps the indent and the JSON drops it: "    robot R1" is stored as "robot R1". A
  // kind name follows the spaces in each caller's line, so the search finds a character.
  void fail(const std::string& line, const Failure& e, std::string& text, nlohmann::json& into) {
    ++failures;
    text += line + "  (" + e.what() + ")\n";
    into.push_back({{"line", line.substr(line.find_first_not_of(' '))}, {"error", e.what()}});
  }
};

}  // namespace

void addTreeCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("tree", "Print the object tree, with every variable's value");
  auto path = std::make_shared<std::string>();
  addPathArgument(cmd, *path);
  cmd->callback([&ctx, path] {
    ObjectPath parsed = objectPathArgument(*path);
    Target top = resolve(ctx, parsed);
    std::string name = parsed.steps.empty() ? parsed.controller.brief() : parsed.steps.back().name;
    Walk walk;
    std::string text;
    nlohmann::json doc = walk.node(top, name, 0, text);
    // node() has ended its last line with a newline and print() adds one of its own. The text
    // cannot be empty, as the top object has its line at least.
    text.pop_back();
    ctx.print(text, doc);
    // Thrown after printing, so the parts that could be read are shown.
    if (walk.failures)
      throw Failure("tree: " + std::to_string(walk.failures) + " part" +
                    (walk.failures == 1 ? "" : "s") + " could not be read");
  });
}
