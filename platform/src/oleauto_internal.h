// Helpers shared by the automation sources.
#pragma once

#include <win/oleauto.h>

namespace platform {
// A copy of every byte of `text`; null for null. Sets `failed` when memory runs out.
BSTR duplicateString(BSTR text, bool& failed);
// Whether the allocation about to be made must fail, as platform::failAllocations asks.
bool refuseAllocation();
}  // namespace platform
