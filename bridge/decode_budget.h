// What decoded request values may hold. Each Variant read from a request may hold a small
// multiple of the bytes it takes on the wire (so no shape of request makes the gateway
// hold much more than it was sent), and all values of the requests in flight together
// at most a process-wide budget, which the host sets. A request beyond either is
// refused at once (E_OUTOFMEMORY) rather than made to wait: a waiting request would hold
// its ORB thread and its bytes, which is what the budget is there to bound.
#pragma once

#include <atomic>
#include <cstddef>

// Bytes all decoded values in flight may hold together.
class DecodePool {
 public:
  explicit DecodePool(std::size_t limit) : limit_(limit) {}
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  // The gateway's pool: kDefaultDecodeBudget until the host sets its limit.
  static DecodePool& shared();

  bool take(std::size_t bytes);
  void giveBack(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  // Set before the requests come; a value already held stays counted.
  void setLimit(std::size_t limit) { limit_.store(limit, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> held_{0};
};

constexpr std::size_t kDefaultDecodeBudget = std::size_t{256} << 20;
constexpr std::size_t kLeastDecodeBudget = std::size_t{1} << 20;

// The multiple of its wire bytes one value may hold, and what any value may hold
// whatever its size (one empty array costs five times its twelve bytes, the 64 levels
// of nesting 6.6 KB).
constexpr std::size_t kDecodeMultiple = 3;
constexpr std::size_t kDecodeSlackBytes = 16384;

// What the allocator adds to each block it hands out, counted with the block.
constexpr std::size_t kAllocationOverhead = 16;

// The charges of one decoded value, held until it is freed (the budget outlives it).
class DecodeBudget {
 public:
  explicit DecodeBudget(DecodePool& pool = DecodePool::shared()) : pool_(pool) {}
  ~DecodeBudget();
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Counts `bytes` about to be allocated for a value that takes `wireBytes` of the
  // request: false (nothing counted) when the value or the pool would go past its bound.
  bool charge(std::size_t bytes, std::size_t wireBytes);
  std::size_t held() const { return held_; }

 private:
  DecodePool& pool_;
  std::size_t held_ = 0;
};

// After a request or reply of `bytes` has been freed: a large one gives the freed memory
// back to the system, so a burst of them does not leave the process at its peak.
void releaseAfterLarge(std::size_t bytes);
