// What the console reads from one controller, as JSON: its object tree, one object with
// its attributes, its robots' positions. Reads only; a controller whose reads fail with
// E_FAIL has no session open, and the answer says so instead of opening one.
#pragma once

#include <KelProv.hh>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "tools/pelorusctl/context.h"
#include "tools/pelorusctl/path.h"

struct ReadLimits {
  std::chrono::milliseconds budget{10000};  // a whole tree walk; what is left out is marked
  size_t maxNodes = 5000;
  int maxDepth = 16;  // files may hold files; a provider's loop must not walk for ever
};

// {"controller", "session": true|false, "truncated", "tree": NODE}; a NODE is
// {"kind", "name", "path", "value"?, "error"?, "children"?}.
nlohmann::json readTree(KelProv::Controller_ptr c, const ControllerPath& path,
                        const ReadLimits& limits);

// {"controller", "path", "kind", "attributes": {NAME: VALUE or {"error"}}, "children":
// {"robots": [NAMES]...}}. The object path is "robot/R1/variable/position" ("" for the
// controller). Throws Failure (a step that gives no object, no session).
nlohmann::json readObject(KelProv::Controller_ptr c, const ControllerPath& path,
                          const std::string& objectPath);

// {"controller", "time", "robots": [{"name", "variables": [{"name", "value"}]}]}: every
// robot's variables whose name holds "position", for the chart.
nlohmann::json readRobots(KelProv::Controller_ptr c, const ControllerPath& path);

// The code of the failure of a read that needs a session the controller does not have.
inline constexpr const char* kNoSession = "NO_SESSION";

// {"code", "message", "hint" or null}: a failure as every answer carries it.
nlohmann::json failureJson(const Failure& f);
// The time now, in milliseconds since 1970, as the pages take it.
double epochMs();
