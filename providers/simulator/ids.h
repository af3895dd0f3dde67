// The simulator's class id and ProgIDs.
#pragma once

#include <win/com.h>

namespace sim {
inline constexpr CLSID CLSID_Simulator = platform::makeGuid("2724B5FC-CA6C-4E74-9100-F621CA804CED");
inline constexpr char kProgId[] = "Pelorus.Simulator.1";
inline constexpr char kVersionIndependentProgId[] = "Pelorus.Simulator";
}  // namespace sim
