// The naming path of a published controller, kel.kel/HOST.Server/NAME.Controller, as
// both the gateway and its clients spell it.
#pragma once

#include <omniORB4/CORBA.h>

#include <string>

#include <win/process.h>

namespace naming {

inline constexpr const char* kRootId = "kel";
inline constexpr const char* kRootKind = "kel";
inline constexpr const char* kServerKind = "Server";
inline constexpr const char* kControllerKind = "Controller";
// The controller's monitor is bound beside it, as NAME.Monitor.
inline constexpr const char* kMonitorKind = "Monitor";

// A one-component name.
inline CosNaming::Name component(const char* id, const char* kind) {
  CosNaming::Name n;
  n.length(1);
  n[0].id = id;
  n[0].kind = kind;
  return n;
}

// The three components of the controller NAME published on computer HOST.
inline CosNaming::Name controllerPath(const char* host, const char* name) {
  CosNaming::Name path;
  path.length(3);
  path[0].id = kRootId;
  path[0].kind = kRootKind;
  path[1].id = host;
  path[1].kind = kServerKind;
  path[2].id = name;
  path[2].kind = kControllerKind;
  return path;
}

// The monitor beside the controller NAME published on computer HOST.
inline CosNaming::Name monitorPath(const char* host, const char* name) {
  CosNaming::Name path = controllerPath(host, name);
  path[2].kind = kMonitorKind;
  return path;
}

// This computer's name as GetComputerNameA gives it (empty if it cannot be read).
inline std::string computerName() {
  char host[256] = {};
  DWORD size = sizeof host;
  GetComputerNameA(host, &size);
  host[sizeof host - 1] = '\0';
  return host;
}

}  // namespace naming
