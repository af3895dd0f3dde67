// Sanitizer builds own the allocator, so the meter stays out and reports nothing.
#include "heap_meter.h"

bool heap::metered() { return false; }
long long heap::current() { return 0; }
long long heap::peak() { return 0; }
void heap::resetPeak() {}
