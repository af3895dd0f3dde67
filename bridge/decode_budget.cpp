#include "decode_budget.h"

#include <malloc.h>

#include <cstdlib>


namespace {

// Requests or replies from this size on trim the heap once they are freed.
constexpr std::size_t kLargeBytes = std::size_t{1} << 20;

// glibc gives every thread that meets a busy arena one of its own, up to eight per core,
// and trims only the main one: after a burst on many ORB threads the freed memory stays
// spread over them. A few arenas serve the gateway's threads as well. An operator's own
// MALLOC_ARENA_MAX wins.
// What a smaller call frees stays for the next: with glibc's defaults the heap's top goes
// back to the system once 128 KB of it is free, and the next call with a large array
// faults every page in again (a hundred faults for 10,000 strings). The thresholds are
// the bounds glibc's own adjustment reaches after one large block; large requests and
// replies still give their memory back (releaseAfterLarge).
[[maybe_unused]] const bool kHeapShaped = [] {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 8);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  return true;
}();

}  // namespace

DecodePool& DecodePool::shared() {
  static DecodePool pool(kDefaultDecodeBudget);
  return pool;
}

bool DecodePool::take(std::size_t bytes) {
  std::size_t before = held_.fetch_add(bytes, std::memory_order_relaxed);
  if (before + bytes <= limit()) return true;
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

DecodeBudget::~DecodeBudget() {
  if (held_ == 0) return;
  pool_.giveBack(held_);
  releaseAfterLarge(held_);
}

bool DecodeBudget::charge(std::size_t bytes, std::size_t wireBytes) {
  if (held_ + bytes > kDecodeMultiple * wireBytes + kDecodeSlackBytes) return false;
  if (!pool_.take(bytes)) return false;
  held_ += bytes;
  return true;
}

void releaseAfterLarge(std::size_t bytes) {
  if (bytes >= kLargeBytes) malloc_trim(0);
}
