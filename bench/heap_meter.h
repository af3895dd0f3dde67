// Heap bytes in use in this process, for the memory figures of the benchmarks.
#pragma once

namespace heap {
long long current();     // bytes in live blocks (their usable size)
long long peak();        // the most `current` reached since the last resetPeak
void resetPeak();
}  // namespace heap
