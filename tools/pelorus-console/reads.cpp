/*
 * Reads one controller and answers in JSON, starting at top() and going down through childOf(),
 * with no state kept between calls. A failed attribute, list of children or robot gets an error
 * entry in its place, and the rest is still read. E_FAIL from the controller itself is taken to
 * mean that no session is open: readTree() then answers with "session" false, while readObject()
 * and readRobots() throw kNoSession.
 */
#include "reads.h"

#include <algorithm>
#include <cctype>

#include "tools/pelorusctl/objects.h"

namespace {

using Clock = std::chrono::steady_clock;

// A failed controller-level read with E_FAIL: the controller has no session.
Failure noSession(const ControllerPath& path) {
  return Failure("no session is open on " + path.brief() + ": the console reads only and opens none",
                 "A client that works the controller opens one (`pelorusctl connect " +
                     path.brief() + "`).",
                 kNoSession);
}

Target top(KelProv::Controller_ptr c, const ControllerPath& path) {
  return {Kind::Controller, CORBA::Object::_duplicate(c), path.brief()};
}

// Escapes the separators within a name, so the path can be split into steps again: variable "a/b"
// under "robot/R1" gives "robot/R1/variable/a\/b".
std::string stepText(const std::string& parent, Kind kind, const std::string& name) {
  std::string escaped;
  for (char ch : name) {
    if (ch == '/' || ch == '\\') escaped += '\\';
    escaped += ch;
  }
  return (parent.empty() ? "" : parent + "/") + kindName(kind) + "/" + escaped;
}

// Carries the limits and results of one walk through the recursion. It holds the limits by
// reference, so they must outlive the walk.
struct TreeWalk {
  const ReadLimits& limits;
  Clock::time_point deadline;
  size_t nodes = 0;
  bool truncated = false;
  bool session = true;

  // Once true it stays true, since nodes never falls and the steady clock never goes back, so
  // every level of the recursion stops at its next check. A remote call already under way is not
  // cut short.
  bool spent() {
    if (nodes >= limits.maxNodes || Clock::now() >= deadline) truncated = true;
    return truncated;
  }

  // Adds the object and then its children, depth first. The controller is depth 0 with an empty
  // path, and each child's path extends its parent's.
  nlohmann::json node(const Target& t, const std::string& name, const std::string& rel, int depth) {
    ++nodes;
    nlohmann::json doc = {{"kind", kindName(t.kind)}, {"name", name}, {"path", rel}};
    if (t.kind == Kind::Variable) {
      try {
        doc["value"] = remote("value", [&] { return findAttribute(Kind::Variable, "value")->read(t); }).json;
      } catch (const Failure& f) {
        doc["error"] = failureJson(f);
      }
    }
    // With maxDepth 16, an object at depth 16 is listed with its value but not asked for children.
    if (depth == limits.maxDepth) return doc;
    nlohmann::json children = nlohmann::json::array();
    for (Kind kind : childKinds(t.kind)) {
      if (spent()) break;
      std::vector<std::string> names;
      try {
        KelProv::Variant_var list = namesOf(t, kind, "");
        names = nameStrings(list.in());
      } catch (const Failure& f) {
        // Only at the controller does E_FAIL stand for a missing session; deeper down it is an
        // ordinary error of that one list.
        if (depth == 0 && f.code == "E_FAIL") {
          session = false;  // every controller-level read fails alike: stop here
          break;
        }
        // The entry carries the plural kind and no name, as the whole list failed; the other kinds
        // are still read.
        children.push_back({{"kind", pluralName(kind)}, {"error", failureJson(f)}});
        continue;
      }
      for (const std::string& childName : names) {
        if (spent()) break;
        std::string childRel = stepText(rel, kind, childName);
        try {
          children.push_back(node(childOf(t, kind, childName), childName, childRel, depth + 1));
        } catch (const Failure& f) {
          children.push_back({{"kind", kindName(kind)}, {"name", childName}, {"path", childRel},
                              {"error", failureJson(f)}});
        }
      }
    }
    if (!children.empty()) doc["children"] = std::move(children);
    return doc;
  }
};

bool mentionsPosition(std::string name) {
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // have.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return name.find("position") != std::string::npos;
}

// Lists the names of one kind below t. E_FAIL from the controller becomes the kNoSession failure
// that readObject() looks for; others pass unchanged.
std::vector<std::string> names(const Target& t, Kind kind, const ControllerPath& path) {
  try {
    KelProv::Variant_var list = namesOf(t, kind, "");
    return nameStrings(list.in());
  } catch (const Failure& f) {
    if (t.kind == Kind::Controller && f.code == "E_FAIL") throw noSession(path);
    throw;
  }
}

}  // namespace

nlohmann::json failureJson(const Failure& f) {
  return {{"code", f.code},
          {"message", f.what()},
          {"hint", f.hint.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.hint)}};
}

double epochMs() {
  using namespace std::chrono;
  // Whole milliseconds as a double, which holds them exactly up to 2^53.
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

nlohmann::json readTree(KelProv::Controller_ptr c, const ControllerPath& path,
                        const ReadLimits& limits) {
  // The budget runs from here and covers the whole walk, not each call.
  TreeWalk walk{limits, Clock::now() + limits.budget};
  nlohmann::json tree = walk.node(top(c, path), path.brief(), "", 0);
  nlohmann::json doc = {{"controller", path.brief()}, {"session", walk.session},
                        {"truncated", walk.truncated}, {"tree", std::move(tree)}};
  if (!walk.session) doc["error"] = failureJson(noSession(path));
  return doc;
}

nlohmann::json readObject(KelProv::Controller_ptr c, const ControllerPath& path,
                          const std::string& objectPath) {
  ObjectPath parsed;
  try {
    // The parser wants a controller before the steps, so a made-up one is put in front: "robot/R1"
    // is parsed as "h/n/robot/R1", and "" as "h/n", which has no steps and leaves t at the
    // controller. Only the steps are used.
    parsed = parseObjectPath("h/n" + std::string(objectPath.empty() ? "" : "/") + objectPath, "h");
  } catch (const std::invalid_argument& e) {
    throw Failure(std::string("not an object path: ") + e.what(), "", "USAGE");
  }
  Target t = top(c, path);
  for (const ObjectPath::Step& step : parsed.steps) {
    try {
      t = childOf(t, step.kind, step.name);
    } catch (const Failure& f) {
      // t is still the parent here, as the assignment did not happen, so this tests whether the
      // first step failed at the controller.
      if (t.kind == Kind::Controller && f.code == "E_FAIL") throw noSession(path);
      throw;
    }
  }
  nlohmann::json attributes = nlohmann::json::object(), children = nlohmann::json::object();
  for (const Attribute* a : attributesOf(t.kind)) {
    try {
      attributes[a->name] = remote(a->name.c_str(), [&] { return a->read(t); }).json;
    } catch (const Failure& f) {
      attributes[a->name] = {{"error", failureJson(f)}};
    }
  }
  for (Kind kind : childKinds(t.kind)) {
    try {
      children[pluralName(kind)] = names(t, kind, path);
    } catch (const Failure& f) {
      // Without a session the whole answer fails; any other failure is kept with its own kind.
      if (f.code == kNoSession) throw;
      children[pluralName(kind)] = {{"error", failureJson(f)}};
    }
  }
  return {{"controller", path.brief()}, {"path", objectPath}, {"kind", kindName(t.kind)},
          {"attributes", std::move(attributes)}, {"children", std::move(children)}};
}

nlohmann::json readRobots(KelProv::Controller_ptr c, const ControllerPath& path) {
  Target controller = top(c, path);
  nlohmann::json robots = nlohmann::json::array();
  // Outside the try below, so a missing session ends the call instead of becoming a robot's error.
  for (const std::string& robot : names(controller, Kind::Robot, path)) {
    nlohmann::json variables = nlohmann::json::array();
    try {
      Target r = childOf(controller, Kind::Robot, robot);
      for (const std::string& name : names(r, Kind::Variable, path)) {
        // Tested before childOf, so variables that are not wanted cost no read.
        if (!mentionsPosition(name)) continue;
        Target v = childOf(r, Kind::Variable, name);
        variables.push_back(
            {{"name", name},
             {"value", remote("value", [&] { return findAttribute(Kind::Variable, "value")->read(v); }).json}});
      }
      robots.push_back({{"name", robot}, {"variables", std::move(variables)}});
    } catch (const Failure& f) {
      // One failing variable gives its robot an error in place of all its variables, those already
      // read included; the next robot is still tried.
      robots.push_back({{"name", robot}, {"error", failureJson(f)}});
    }
  }
  return {{"controller", path.brief()}, {"time", epochMs()}, {"robots", std::move(robots)}};
}
