// Allocation failure on request: every k-th BSTR or SAFEARRAY allocation is refused.
#include <atomic>
#include <cstdlib>

#include "oleauto_internal.h"

namespace {

unsigned fromEnvironment() {
  const char* text = std::getenv("PELORUS_FAIL_ALLOC");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  unsigned long k = std::strtoul(text, &end, 10);
  return *end == '\0' && k <= 0xFFFFFFFFul ? static_cast<unsigned>(k) : 0;
}

std::atomic<unsigned> every{fromEnvironment()};
std::atomic<unsigned long> made{0};  // allocations asked for since `every` was set

}  // namespace

void platform::failAllocations(unsigned k) {
  every.store(0);
  made.store(0);
  every.store(k);
}

bool platform::refuseAllocation() {
  unsigned k = every.load(std::memory_order_relaxed);
  return k != 0 && made.fetch_add(1, std::memory_order_relaxed) % k == k - 1;
}
