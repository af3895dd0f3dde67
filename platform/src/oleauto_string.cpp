// BSTR: UTF-16 units after a 32-bit byte length, followed by a zero unit.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "oleauto_internal.h"

namespace {

// Creates, measures, copies and frees BSTRs. Each block holds a byte length, the text and a zero
// unit, and callers get a pointer to the text, so `base` must step back to reach both the length
// and the address to free. The creating functions all end in `allocate`, which counts each success
// in `liveCount`; SysFreeString takes one off again, and liveStrings reports the balance.
std::atomic<long> liveCount{0};

constexpr std::size_t prefixBytes = sizeof(UINT);

unsigned char* base(BSTR text) { return reinterpret_cast<unsigned char*>(text) - prefixBytes; }

// Copies `bytes` bytes from `source` (zeros when null) into a new string.
BSTR allocate(const void* source, UINT bytes) {
  // The length must fit the 32-bit prefix together with the terminator.
  if (bytes > std::numeric_limits<UINT>::max() - prefixBytes - sizeof(OLECHAR)) return nullptr;
  if (platform::refuseAllocation()) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(prefixBytes + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &bytes, prefixBytes);
  unsigned char* text = block + prefixBytes;
  if (source != nullptr)
    std::memcpy(text, source, bytes);
  else
    std::memset(text, 0, bytes);
  // Two single bytes rather than one unit, because `bytes` may be odd and would leave a unit
  // misaligned.
  text[bytes] = 0;
  text[bytes + 1] = 0;
  liveCount.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<BSTR>(text);
}

}  // namespace

extern "C" {

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  std::size_t units = std::char_traits<OLECHAR>::length(text);
  if (units > std::numeric_limits<UINT>::max() / sizeof(OLECHAR)) return nullptr;
  return allocate(text, static_cast<UINT>(units * sizeof(OLECHAR)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length > std::numeric_limits<UINT>::max() / sizeof(OLECHAR)) return nullptr;
  return allocate(text, static_cast<UINT>(length * sizeof(OLECHAR)));
}

BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length) { return allocate(bytes, length); }

void SysFreeString(BSTR text) {
  if (text == nullptr) return;
  liveCount.fetch_sub(1, std::memory_order_relaxed);
  std::free(base(text));
}

UINT SysStringByteLen(BSTR text) {
  if (text == nullptr) return 0;
  UINT bytes;
  std::memcpy(&bytes, base(text), prefixBytes);
  return bytes;
}

// An odd last byte is not counted: 5 bytes give 2 units.
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

}  // extern "C"

// Copies by stored length, so embedded zeros survive. A null result means either a null source or
// no memory; `failed` tells which.
BSTR platform::duplicateString(BSTR text, bool& failed) {
  failed = false;
  if (text == nullptr) return nullptr;
  BSTR copy = allocate(text, SysStringByteLen(text));
  failed = copy == nullptr;
  return copy;
}

long platform::liveStrings() { return liveCount.load(std::memory_order_relaxed); }
