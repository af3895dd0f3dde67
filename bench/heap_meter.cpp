// Counts every block of the bench binary's heap: the malloc family is replaced here and
// forwards to glibc's own entry points, so the libraries (ORB, platform) are counted too.
#include "heap_meter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" {
// The wrappers need these entry points because calling malloc from its own replacement would
// recurse without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

// Constant initialization makes both counters usable by allocations that run before any static
// constructor.
std::atomic<long long> inUse{0};
std::atomic<long long> highest{0};

// The usable size can exceed the requested one, but adding and subtracting the same measure keeps
// the balance exact.
long long sizeOf(void* block) { return block == nullptr ? 0 : static_cast<long long>(malloc_usable_size(block)); }

// A failed exchange reloads `seen`: with now 120 and seen 100, another thread storing 130 ends the
// loop, so the peak is never lowered.
void change(long long delta) {
  long long now = inUse.fetch_add(delta, std::memory_order_relaxed) + delta;
  long long seen = highest.load(std::memory_order_relaxed);
  while (now > seen && !highest.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void* added(void* block) {
  if (block != nullptr) change(sizeOf(block));
  return block;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept { return added(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) noexcept { return added(__libc_calloc(count, size)); }
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return added(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return added(__libc_memalign(alignment, size));
}
int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *result = added(block);
  return 0;
}

void free(void* block) noexcept {
  if (block == nullptr) return;
  // The size must be read before the block is released.
  change(-sizeOf(block));
  __libc_free(block);
}

// The old size is read first because realloc may free the block. Growing from 100 to 160 usable
// bytes adds 60; a failed call with nonzero size keeps the old block and its count.
void* realloc(void* block, std::size_t size) noexcept {
  long long before = sizeOf(block);
  void* moved = __libc_realloc(block, size);
  if (moved != nullptr)
    change(sizeOf(moved) - before);
  else if (size == 0 && block != nullptr)
    change(-before);  // realloc(p, 0) freed it
  return moved;
}

}  // extern "C"

long long heap::current() { return inUse.load(std::memory_order_relaxed); }
long long heap::peak() { return highest.load(std::memory_order_relaxed); }
// Restarts from the bytes now in use, not from zero, so peak() minus current() begins at 0.
void heap::resetPeak() { highest.store(inUse.load(std::memory_order_relaxed), std::memory_order_relaxed); }
