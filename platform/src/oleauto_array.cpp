// SAFEARRAY: a descriptor with its bounds (the last dimension first), the element type
// in the 4 bytes before it (FADF_HAVEVARTYPE), and a separate block of elements.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "oleauto_internal.h"

namespace {

// Raised by allocate and lowered by SafeArrayDestroy only when it frees the memory, so both places
// must change together.
std::atomic<long> liveCount{0};

// Room before the descriptor for the element type, keeping the descriptor aligned.
constexpr std::size_t headerBytes = 16;
// Any of these flags makes SafeArrayDestroy skip the frees and the live count. allocate never sets
// them, because it keeps only the ownedKinds bits.
constexpr USHORT notOwned = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;
// Elements of these kinds hold a string, a reference or a VARIANT that must be released; without
// any of these bits elements are copied as raw bytes.
constexpr USHORT ownedKinds = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT;
constexpr ULONG maxLocks = 0xFFFF;

// Returns 0 for a type that cannot be an element, which allocate turns into a null array.
ULONG elementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_R4: case VT_ERROR: case VT_INT: case VT_UINT: return 4;
    case VT_R8: case VT_CY: case VT_DATE: case VT_I8: case VT_UI8: return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    case VT_DECIMAL: return sizeof(DECIMAL);
    default: return 0;
  }
}

USHORT kindFeature(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR: return FADF_BSTR;
    case VT_UNKNOWN: return FADF_UNKNOWN;
    case VT_DISPATCH: return FADF_DISPATCH;
    case VT_VARIANT: return FADF_VARIANT;
    default: return 0;
  }
}

SAFEARRAYBOUND* bounds(SAFEARRAY* array) { return array->rgsabound; }
// The start of the calloc block, so this is the pointer to free, not the descriptor.
unsigned char* header(SAFEARRAY* array) { return reinterpret_cast<unsigned char*>(array) - headerBytes; }
unsigned char* data(SAFEARRAY* array) { return static_cast<unsigned char*>(array->pvData); }
// cLocks is a plain field of the descriptor, so concurrent access to it must go through this
// atomic view.
std::atomic_ref<ULONG> locks(SAFEARRAY* array) { return std::atomic_ref<ULONG>(array->cLocks); }

// A product without an overflow check, since allocate has already refused shapes that overflow.
// One empty dimension makes it 0.
std::size_t elementCount(SAFEARRAY* array) {
  std::size_t count = 1;
  for (USHORT d = 0; d < array->cDims; ++d) count *= bounds(array)[d].cElements;
  return count;
}

// A new array of the given shape (bounds in descriptor order) with zeroed elements.
SAFEARRAY* allocate(USHORT dims, const SAFEARRAYBOUND* shape, ULONG size, USHORT features,
                    VARTYPE vt) {
  if (dims == 0 || size == 0) return nullptr;
  std::size_t count = 1;
  for (USHORT d = 0; d < dims; ++d) {
    const SAFEARRAYBOUND& b = shape[d];
    // Every index, the upper bound included, must be a LONG.
    long long last = static_cast<long long>(b.lLbound) + b.cElements - 1;
    // Lower bound 1 with 2147483647 elements ends exactly at the LONG maximum and passes; lower
    // bound 2 with the same count is refused. An empty dimension at 0 gives -1, which is allowed.
    if (last > std::numeric_limits<LONG>::max() || last < std::numeric_limits<LONG>::min())
      return nullptr;
    // Dividing first tests the product without overflowing it. The zero test avoids a division by
    // zero.
    if (b.cElements != 0 && count > std::numeric_limits<std::size_t>::max() / b.cElements)
      return nullptr;
    count *= b.cElements;
  }
  if (count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  // Asked before the first calloc, so a refusal leaves nothing to undo.
  if (platform::refuseAllocation()) return nullptr;

  // Counted from the offset of rgsabound, so the block holds exactly dims bounds whatever array
  // length the struct declares.
  std::size_t descriptorBytes = offsetof(SAFEARRAY, rgsabound) + dims * sizeof(SAFEARRAYBOUND);
  auto* block = static_cast<unsigned char*>(std::calloc(1, headerBytes + descriptorBytes));
  if (block == nullptr) return nullptr;
  auto* array = reinterpret_cast<SAFEARRAY*>(block + headerBytes);
  // An array without elements keeps a null pvData, so code that touches the data must check the
  // count or the pointer first.
  if (count != 0) {
    // Zeroed memory is a valid empty element of each kind: a null string, a null interface or a
    // VT_EMPTY variant. clearElements relies on this for arrays that are only partly filled.
    array->pvData = std::calloc(count, size);
    if (array->pvData == nullptr) {
      std::free(block);
      return nullptr;
    }
  }
  array->cDims = dims;
  // Only the element kind carries over; the type is kept when it is known.
  array->fFeatures = static_cast<USHORT>((features & ownedKinds) | (vt != VT_EMPTY ? FADF_HAVEVARTYPE : 0));
  array->cbElements = size;
  std::memcpy(bounds(array), shape, dims * sizeof(SAFEARRAYBOUND));
  // The type fills the last 4 of the 16 header bytes, offsets 12 to 15, directly before the
  // descriptor. SafeArrayGetVartype reads it from the same place.
  DWORD stored = vt;
  std::memcpy(header(array) + headerBytes - sizeof(DWORD), &stored, sizeof(DWORD));
  liveCount.fetch_add(1, std::memory_order_relaxed);
  return array;
}

// Turns indices into a byte offset and writes it only on success. With lower bound 5, 4 elements
// of 4 bytes and index 7, the relative index is 2 and the offset 8.
HRESULT offsetOf(SAFEARRAY* array, const LONG* indices, std::size_t& offset) {
  if (array == nullptr || indices == nullptr) return E_INVALIDARG;
  std::size_t position = 0, stride = 1;
  for (USHORT d = 0; d < array->cDims; ++d) {
    const SAFEARRAYBOUND& b = bounds(array)[d];
    // Widened first, because the difference of two LONGs may not fit in a LONG.
    long long relative = static_cast<long long>(indices[d]) - b.lLbound;
    if (relative < 0 || relative >= static_cast<long long>(b.cElements)) return DISP_E_BADINDEX;
    position += static_cast<std::size_t>(relative) * stride;
    stride *= b.cElements;
  }
  offset = position * array->cbElements;
  return S_OK;
}

// Frees what the elements own; the memory itself stays.
void clearElements(SAFEARRAY* array) {
  USHORT kind = array->fFeatures & ownedKinds;
  // Plain values own nothing, and an empty array has no block to walk.
  if (kind == 0 || array->pvData == nullptr) return;
  std::size_t count = elementCount(array);
  for (std::size_t i = 0; i < count; ++i) {
    void* element = data(array) + i * array->cbElements;
    if (kind & FADF_BSTR) {
      SysFreeString(*static_cast<BSTR*>(element));
    } else if (kind & FADF_VARIANT) {
      VariantClear(static_cast<VARIANT*>(element));
    } else if (auto* unknown = *static_cast<IUnknown**>(element)) {
      unknown->Release();
    }
  }
}

// Copies one element into uninitialised storage, taking references as needed.
HRESULT copyElement(USHORT kind, ULONG size, const void* from, void* to) {
  if (kind & FADF_BSTR) {
    bool failed;
    // A null string copies to null without being an error, so the flag, not the returned pointer,
    // tells whether memory ran out.
    BSTR copy = platform::duplicateString(*static_cast<const BSTR*>(from), failed);
    if (failed) return E_OUTOFMEMORY;
    *static_cast<BSTR*>(to) = copy;
  } else if (kind & FADF_VARIANT) {
    // VariantCopy clears its destination first, which would be wrong on uninitialised storage, so
    // the copy is made in an initialised local and then moved over bytewise.
    VARIANT copy;
    VariantInit(&copy);
    HRESULT hr = VariantCopy(&copy, static_cast<const VARIANT*>(from));
    if (FAILED(hr)) return hr;
    *static_cast<VARIANT*>(to) = copy;
  } else {
    // The pointer is copied with the other bytes; the AddRef then gives the copy its own
    // reference.
    std::memcpy(to, from, size);
    if (kind & (FADF_UNKNOWN | FADF_DISPATCH))
      if (auto* unknown = *static_cast<IUnknown* const*>(from)) unknown->AddRef();
  }
  return S_OK;
}

// Runs `work` on the element at `indices` with the array locked.
template <typename Work>
HRESULT withElement(SAFEARRAY* array, LONG* indices, Work work) {
  std::size_t offset = 0;
  // Checked before locking, so a bad index leaves the lock count as it was. The lock is a count
  // that makes SafeArrayDestroy refuse; it does not keep other threads from the element.
  HRESULT hr = offsetOf(array, indices, offset);
  if (FAILED(hr)) return hr;
  hr = SafeArrayLock(array);
  if (FAILED(hr)) return hr;
  hr = work(data(array) + offset);
  SafeArrayUnlock(array);
  return hr;
}

}  // namespace

extern "C" {

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* shape) {
  // The upper limit on dims keeps the cast to USHORT below from cutting the number short.
  if (shape == nullptr || dims == 0 || dims > std::numeric_limits<USHORT>::max()) return nullptr;
  auto reversed = static_cast<SAFEARRAYBOUND*>(std::malloc(dims * sizeof(SAFEARRAYBOUND)));
  if (reversed == nullptr) return nullptr;
  // The caller gives the first dimension first, the descriptor stores the last one first: bounds
  // of 2 and 3 elements are stored as 3, 2.
  for (UINT d = 0; d < dims; ++d) reversed[d] = shape[dims - 1 - d];
  SAFEARRAY* array = allocate(static_cast<USHORT>(dims), reversed, elementSize(vt), kindFeature(vt), vt);
  std::free(reversed);
  return array;
}

// A single bound reads the same in both orders, so it needs no reversed copy.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count) {
  SAFEARRAYBOUND bound{count, lowerBound};
  return allocate(1, &bound, elementSize(vt), kindFeature(vt), vt);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (array == nullptr) return S_OK;
  // Tested before anything is cleared, so a refused call leaves the array intact.
  if (locks(array).load() != 0) return DISP_E_ARRAYISLOCKED;
  // Runs before the ownership test, so elements are released even when the memory itself belongs
  // to the caller.
  clearElements(array);
  if (array->fFeatures & notOwned) return S_OK;  // the caller's memory, not ours
  std::free(array->pvData);
  std::free(header(array));
  liveCount.fetch_sub(1, std::memory_order_relaxed);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** result) {
  if (result == nullptr) return E_INVALIDARG;
  *result = nullptr;
  if (array == nullptr) return S_OK;
  // The result of SafeArrayGetVartype is ignored on purpose: when the type is unknown, vt stays
  // VT_EMPTY and allocate leaves FADF_HAVEVARTYPE off the copy.
  VARTYPE vt = VT_EMPTY;
  SafeArrayGetVartype(array, &vt);
  SAFEARRAY* copy = allocate(array->cDims, bounds(array), array->cbElements, array->fFeatures, vt);
  if (copy == nullptr) return E_OUTOFMEMORY;
  USHORT kind = array->fFeatures & ownedKinds;
  std::size_t count = elementCount(array);
  if (kind == 0) {  // plain values own nothing: the block is copied as it is
    if (count != 0) std::memcpy(data(copy), data(array), count * array->cbElements);
    *result = copy;
    return S_OK;
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t offset = i * array->cbElements;
    // Both arrays have the same shape and element size, so one flat offset addresses the same
    // element in each.
    HRESULT hr = copyElement(kind, array->cbElements, data(array) + offset, data(copy) + offset);
    if (FAILED(hr)) {
      SafeArrayDestroy(copy);  // elements not reached are still zero
      return hr;
    }
  }
  *result = copy;
  return S_OK;
}

// The caller owns what it receives. The old content of value is overwritten, not released, so it
// must not hold a string or reference still needed.
HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value) {
  if (value == nullptr) return E_INVALIDARG;
  return withElement(array, indices, [&](void* element) {
    return copyElement(array->fFeatures & ownedKinds, array->cbElements, element, value);
  });
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value) {
  if (array == nullptr) return E_INVALIDARG;
  USHORT kind = array->fFeatures & ownedKinds;
  // Strings and interfaces come as the pointer itself (null allowed), the rest by address.
  bool byPointer = (kind & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH)) != 0;
  if (value == nullptr && !byPointer) return E_INVALIDARG;
  return withElement(array, indices, [&](void* element) -> HRESULT {
    if (kind & FADF_VARIANT) return VariantCopy(static_cast<VARIANT*>(element), static_cast<VARIANT*>(value));
    if (!byPointer) {
      std::memcpy(element, value, array->cbElements);
      return S_OK;
    }
    if (kind & FADF_BSTR) {
      bool failed;
      // Copied before the old string is freed, so a failure leaves the element unchanged, and
      // storing an element's own string back into it works.
      BSTR copy = platform::duplicateString(static_cast<BSTR>(value), failed);
      if (failed) return E_OUTOFMEMORY;
      SysFreeString(std::exchange(*static_cast<BSTR*>(element), copy));
    } else {
      auto* fresh = static_cast<IUnknown*>(value);
      // AddRef comes before the old Release; otherwise storing the same object again could destroy
      // it in between.
      if (fresh != nullptr) fresh->AddRef();
      if (auto* old = std::exchange(*static_cast<IUnknown**>(element), fresh)) old->Release();
    }
    return S_OK;
  });
}

// Takes no lock itself. The pointer goes straight into the data block, so the caller should hold a
// lock while using it.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* array, LONG* indices, void** element) {
  if (element == nullptr) return E_INVALIDARG;
  std::size_t offset = 0;
  HRESULT hr = offsetOf(array, indices, offset);
  if (SUCCEEDED(hr)) *element = data(array) + offset;
  return hr;
}

HRESULT SafeArrayLock(SAFEARRAY* array) {
  if (array == nullptr) return E_INVALIDARG;
  auto count = locks(array);
  // A failed exchange reloads seen, so the limit is tested again against the current count on each
  // pass.
  ULONG seen = count.load();
  do {
    if (seen >= maxLocks) return E_UNEXPECTED;
  } while (!count.compare_exchange_weak(seen, seen + 1));
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array) {
  if (array == nullptr) return E_INVALIDARG;
  auto count = locks(array);
  ULONG seen = count.load();
  do {
    // Stops an unmatched unlock from wrapping the unsigned count below zero, which would leave the
    // array locked.
    if (seen == 0) return E_UNEXPECTED;
  } while (!count.compare_exchange_weak(seen, seen - 1));
  return S_OK;
}

// On success the lock stays held until SafeArrayUnaccessData. An array created without elements
// gives S_OK with a null pointer.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** result) {
  if (array == nullptr || result == nullptr) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(array);
  if (SUCCEEDED(hr)) *result = array->pvData;
  return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) { return SafeArrayUnlock(array); }

UINT SafeArrayGetDim(SAFEARRAY* array) { return array == nullptr ? 0 : array->cDims; }

UINT SafeArrayGetElemsize(SAFEARRAY* array) { return array == nullptr ? 0 : array->cbElements; }

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* lowerBound) {
  if (array == nullptr || lowerBound == nullptr) return E_INVALIDARG;
  // Dimensions count from 1, and the descriptor stores them in reverse: with two dimensions,
  // dimension 1 is at index 1 and dimension 2 at index 0.
  if (dim < 1 || dim > array->cDims) return DISP_E_BADINDEX;
  *lowerBound = bounds(array)[array->cDims - dim].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* upperBound) {
  if (array == nullptr || upperBound == nullptr) return E_INVALIDARG;
  if (dim < 1 || dim > array->cDims) return DISP_E_BADINDEX;
  // Lower bound 1 with 5 elements gives 5. An empty dimension gives one less than its lower bound,
  // so 0 becomes -1.
  const SAFEARRAYBOUND& b = bounds(array)[array->cDims - dim];
  *upperBound = static_cast<LONG>(static_cast<long long>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
  if (array == nullptr || vt == nullptr) return E_INVALIDARG;
  // The header is read only under this flag, since a descriptor built elsewhere need not have
  // those bytes before it. Otherwise the type follows from the kind flags.
  if (array->fFeatures & FADF_HAVEVARTYPE) {
    DWORD stored;
    std::memcpy(&stored, header(array) + headerBytes - sizeof(DWORD), sizeof(DWORD));
    *vt = static_cast<VARTYPE>(stored);
  } else if (array->fFeatures & FADF_BSTR) {
    *vt = VT_BSTR;
  } else if (array->fFeatures & FADF_VARIANT) {
    *vt = VT_VARIANT;
  } else if (array->fFeatures & FADF_DISPATCH) {
    *vt = VT_DISPATCH;
  } else if (array->fFeatures & FADF_UNKNOWN) {
    *vt = VT_UNKNOWN;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

}  // extern "C"

// A snapshot only: the relaxed load orders nothing with arrays being created or destroyed on other
// threads.
long platform::liveArrays() { return liveCount.load(std::memory_order_relaxed); }
