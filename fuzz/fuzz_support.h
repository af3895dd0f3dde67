// What every fuzz target shares: the check that an input left no BSTR or SAFEARRAY
// alive, a reader that turns the fuzzer's bytes into choices, and the deep comparison of
// two VARIANTs the value targets use for their round trips; for the targets that include
// the ORB, its set-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <win/oleauto.h>

// Ends the run with the reason, so libFuzzer records the input as a crash.
[[noreturn]] inline void fuzzFail(const std::string& why) {
  std::fprintf(stderr, "fuzz check failed: %s\n", why.c_str());
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(condition, why)   \
  do {                               \
    if (!(condition)) fuzzFail(why); \
  } while (0)

// The platform's live BSTRs and array descriptors when the input began; check() fails
// the run when they differ once it is done.
class LiveCounts {
 public:
  LiveCounts() : strings_(platform::liveStrings()), arrays_(platform::liveArrays()) {}
  void check() const {
    long strings = platform::liveStrings(), arrays = platform::liveArrays();
    FUZZ_CHECK(strings == strings_, "BSTRs left alive: " + std::to_string(strings - strings_));
    FUZZ_CHECK(arrays == arrays_, "arrays left alive: " + std::to_string(arrays - arrays_));
  }

 private:
  long strings_, arrays_;
};

// The fuzzer's bytes read front to back; past the end every read gives zeros.
class FuzzBytes {
 public:
  FuzzBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t left() const { return size_ - at_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  template <class T>
  T value() {
    T out{};
    std::size_t n = left() < sizeof out ? left() : sizeof out;
    std::memcpy(&out, data_ + at_, n);
    at_ += n;
    return out;
  }
  void fill(void* to, std::size_t n) {
    std::memset(to, 0, n);
    std::size_t taken = left() < n ? left() : n;
    std::memcpy(to, data_ + at_, taken);
    at_ += taken;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Bytes of a scalar of this type as a VARIANT or an array element stores it; 0 for the
// types the bridge does not carry as numbers.
inline ULONG numberBytes(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_BOOL:
    case VT_UI2:
      return 2;
    case VT_I4:
    case VT_R4:
    case VT_ERROR:
    case VT_UI4:
      return 4;
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    default:
      return 0;
  }
}

// The text of a BSTR up to its first null, as the bridge carries it; null is "".
inline std::u16string carriedText(BSTR text) {
  std::u16string out;
  for (UINT i = 0, n = SysStringLen(text); i < n && text[i] != 0; ++i) out += text[i];
  return out;
}

// An empty array of a type arrays cannot hold is taken from a client as a null array,
// which cannot be sent back; whether `v` holds one, at any depth.
inline bool holdsNullArray(const VARIANT& v) {
  if (!(v.vt & VT_ARRAY)) return false;
  if (v.parray == nullptr) return true;
  if ((v.vt & VT_TYPEMASK) != VT_VARIANT) return false;
  const auto* elements = static_cast<const VARIANT*>(v.parray->pvData);
  for (ULONG i = 0; i < v.parray->rgsabound[0].cElements; ++i)
    if (holdsNullArray(elements[i])) return true;
  return false;
}

std::string variantDifference(const VARIANT& a, const VARIANT& b);

// What differs between two elements of `vt` at `a` and `b`; empty when they are the same.
inline std::string elementDifference(VARTYPE vt, const void* a, const void* b) {
  if (vt == VT_VARIANT)
    return variantDifference(*static_cast<const VARIANT*>(a), *static_cast<const VARIANT*>(b));
  if (vt == VT_BSTR) {
    BSTR x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return carriedText(x) == carriedText(y) ? "" : "texts differ";
  }
  ULONG n = numberBytes(vt);
  return std::memcmp(a, b, n) == 0 ? "" : "values differ (vt " + std::to_string(vt) + ")";
}

// What differs between two values the bridge carries, as a client would see it: the
// type, each number's bytes, text up to its first null, and an array's elements in order
// (its lower bound does not travel). Empty when they are the same.
inline std::string variantDifference(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return "vt " + std::to_string(a.vt) + " against " + std::to_string(b.vt);
  VARTYPE vt = a.vt;
  if (!(vt & VT_ARRAY)) return elementDifference(vt, &a.llVal, &b.llVal);
  ULONG countA = a.parray ? a.parray->rgsabound[0].cElements : 0;
  ULONG countB = b.parray ? b.parray->rgsabound[0].cElements : 0;
  if (countA != countB) return "element counts differ";
  if (countA == 0) return "";
  VARTYPE element = vt & ~VT_ARRAY;
  ULONG sizeA = SafeArrayGetElemsize(a.parray), sizeB = SafeArrayGetElemsize(b.parray);
  if (sizeA != sizeB) return "element sizes differ";
  for (ULONG i = 0; i < countA; ++i) {
    std::string why =
        elementDifference(element, static_cast<const unsigned char*>(a.parray->pvData) + i * sizeA,
                          static_cast<const unsigned char*>(b.parray->pvData) + i * sizeB);
    if (!why.empty()) return "element " + std::to_string(i) + ": " + why;
  }
  return "";
}

// Only the targets that include the ORB (before this header) get its set-up, so the
// others build and link without the ORB.
#ifdef __CORBA_H__
// The ORB of a value target, made once from LLVMFuzzerInitialize: wstrings, in an any or
// not, are read and written in the code sets an initialised ORB sets up.
inline void initFuzzOrb(const char* program) {
  std::string name = program;
  int argc = 1;
  char* argv[] = {name.data(), nullptr};
  CORBA::ORB_init(argc, argv);
}
#endif
