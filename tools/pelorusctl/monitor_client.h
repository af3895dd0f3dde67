// The gateway's monitor as the tool reaches it: bound beside each controller as
// NAME.Monitor, asked for the gateway's status and whether it serves the controller
// object a name is bound to.
#pragma once

#include <PelorusMonitor.hh>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "path.h"

// The monitor's name beside the controller's.
CosNaming::Name monitorName(const ControllerPath& path);

// Whether the gateway's monitor vouches for the object bound as the controller.
struct Vouching {
  enum Outcome { kUnchecked, kVouched, kForeign, kNoMonitor } outcome = kUnchecked;
  std::string why;  // for foreign: what the monitor said instead
};
// Asks the monitor (nil: none bound) within timeoutMs.
Vouching vouchingOf(CORBA::Object_ptr monitor, CORBA::Object_ptr controller, CORBA::ULong timeoutMs);
const char* vouchingName(const Vouching& v);  // "vouched", "foreign", "none", "unchecked"

// Milliseconds since 1970 now.
std::uint64_t nowMs();
// Milliseconds since 1970 as "2026-12-19 03:52:27.123 UTC"; "-" for 0.
std::string wallText(std::uint64_t ms);

std::string statusText(const PelorusMonitor::GatewayStatus& s);
nlohmann::json statusJson(const PelorusMonitor::GatewayStatus& s);
