// The test commands that Execute takes ("sim.fail", "sim.return", "sim.calls",
// "sim.raise", "sim.raise-in", "sim.events", "sim.objects", "sim.advised", "sim.reset");
// README.md describes each.
#pragma once

#include <string_view>

#include <win/oleauto.h>

namespace sim {
HRESULT runTestCommand(std::u16string_view command, const VARIANT& param, VARIANT* result);
}  // namespace sim
