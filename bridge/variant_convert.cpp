#include "variant_convert.h"

#include <cstring>
#include <memory>
#include <new>

#include <win/holders.h>
#include <win/trace.h>

#include "string_convert.h"

namespace {

using Sequence = KelProv::Variant::_array_seq;

// How the conversion moves one kind of scalar between the VARIANT's memory and an any.
template <class Kind>
struct Row;

template <typename Stored, typename Received, typename Sent>
struct Row<NumberKind<Stored, Received, Sent>> {
  static void insert(CORBA::Any& to, const void* from) {
    Stored value;
    std::memcpy(&value, from, sizeof value);
    to <<= static_cast<Received>(value);
  }
  static HRESULT extract(const CORBA::Any& from, void* to) {
    Sent value;
    if (!(from >>= value)) return E_INVALIDARG;  // exactly the type, no widening
    auto stored = static_cast<Stored>(value);    // the byte types keep the low byte
    std::memcpy(to, &stored, sizeof stored);
    return S_OK;
  }
};

template <>
struct Row<StringKind> {
  static void insert(CORBA::Any& to, const void* from) {
    BSTR value;
    std::memcpy(&value, from, sizeof value);
    to <<= CORBA::Any::from_wstring(toWString(value), 0, 1);  // the any adopts it
  }
  static HRESULT extract(const CORBA::Any& from, void* to) {
    const CORBA::WChar* text = nullptr;
    if (!(from >>= text)) return E_INVALIDARG;
    BSTR value = toBstr(text);
    if (value == nullptr) return E_OUTOFMEMORY;
    std::memcpy(to, &value, sizeof value);
    return S_OK;
  }
};

template <>
struct Row<NothingKind> {
  static void insert(CORBA::Any&, const void*) {}
  static HRESULT extract(const CORBA::Any&, void*) { return S_OK; }
};

template <class R, ULONG size>
void readElements(const unsigned char* data, KelProv::Variant* to, ULONG count, CORBA::Short vt) {
  for (ULONG i = 0; i < count; ++i) {
    to[i].vt = vt;
    R::insert(to[i].value, data + std::size_t{i} * size);
  }
}

template <class R, ULONG size>
HRESULT writeElements(const KelProv::Variant* from, ULONG count, VARTYPE vt, unsigned char* data) {
  for (ULONG i = 0; i < count; ++i) {
    if (static_cast<VARTYPE>(from[i].vt) != vt) return E_INVALIDARG;
    HRESULT hr = R::extract(from[i].value, data + std::size_t{i} * size);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

struct Scalar {
  void (*insert)(CORBA::Any&, const void*);
  HRESULT (*extract)(const CORBA::Any&, void*);
  void (*read)(const unsigned char*, KelProv::Variant*, ULONG, CORBA::Short);
  HRESULT (*write)(const KelProv::Variant*, ULONG, VARTYPE, unsigned char*);
};

template <class Kind>
struct MakeScalar {
  using R = Row<Kind>;
  static constexpr ULONG size = StoredSize<Kind>::entry();
  static constexpr Scalar entry() {
    return {&R::insert, &R::extract, &readElements<R, size>, &writeElements<R, size>};
  }
};

// Indexed by VARTYPE; the empty entries are refused.
constexpr auto kTable = scalarTable<Scalar, MakeScalar>();

const Scalar* scalarFor(VARTYPE vt) { return ::scalarFor(kTable, vt); }


// Holds an array's data open for the guard's lifetime.
class DataAccess {
 public:
  explicit DataAccess(SAFEARRAY* array)
      : array_(array), status_(SafeArrayAccessData(array, &data_)) {}
  ~DataAccess() {
    if (SUCCEEDED(status_)) SafeArrayUnaccessData(array_);
  }
  DataAccess(const DataAccess&) = delete;
  DataAccess& operator=(const DataAccess&) = delete;
  HRESULT status() const { return status_; }
  unsigned char* bytes() const { return static_cast<unsigned char*>(data_); }
  VARIANT* variants() const { return static_cast<VARIANT*>(data_); }

 private:
  SAFEARRAY* array_;
  void* data_ = nullptr;
  HRESULT status_;
};

HRESULT toCorba(const VARIANT& from, KelProv::Variant& to, int level);
HRESULT toCom(const KelProv::Variant& from, VARIANT& to, int level);

HRESULT arrayToCorba(SAFEARRAY* array, VARTYPE element, Sequence& to, int level) {
  if (array == nullptr || SafeArrayGetDim(array) != 1) return E_INVALIDARG;
  ULONG count = array->rgsabound[0].cElements;
  if (count == 0) return S_OK;
  ULONG size = elementSize(element);
  if (size == 0) return E_INVALIDARG;
  if (!readableAs(array, element, size)) return E_INVALIDARG;

  DataAccess access(array);
  if (FAILED(access.status())) return access.status();
  to.length(count);
  KelProv::Variant* elements = to.get_buffer();
  // Our own behaviour: every element is read in place, in order from the lower bound,
  // whatever that bound is.
  if (element != VT_VARIANT) {
    scalarFor(element)->read(access.bytes(), elements, count, static_cast<CORBA::Short>(element));
    return S_OK;
  }
  for (ULONG i = 0; i < count; ++i) {
    HRESULT hr = toCorba(access.variants()[i], elements[i], level + 1);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT arrayToCom(const Sequence& from, VARTYPE vt, VARIANT& to, int level) {
  VARTYPE element = vt & ~VT_ARRAY;
  SAFEARRAYBOUND bound{from.length(), 0};
  if (bound.cElements == 0) {
    // Empty arrays pass whatever their element type; one arrays cannot hold stays null.
    // Of a type they can hold, a null array means memory ran out.
    to.parray = SafeArrayCreate(element, 1, &bound);
    if (!to.parray && elementSize(element) != 0) return E_OUTOFMEMORY;
    to.vt = vt;
    return S_OK;
  }
  if (elementSize(element) == 0) return E_INVALIDARG;
  SafeArrayOwner array(SafeArrayCreate(element, 1, &bound));
  if (!array) return E_OUTOFMEMORY;
  {
    DataAccess access(array.get());
    if (FAILED(access.status())) return access.status();
    const KelProv::Variant* elements = from.get_buffer();
    if (element != VT_VARIANT) {
      HRESULT hr = scalarFor(element)->write(elements, bound.cElements, element, access.bytes());
      if (FAILED(hr)) return hr;
    } else {
      // Our own behaviour: an element of a VT_VARIANT array keeps its own type, so a
      // value read from the provider can be written back unchanged.
      for (ULONG i = 0; i < bound.cElements; ++i) {
        HRESULT hr = toCom(elements[i], access.variants()[i], level + 1);
        if (FAILED(hr)) return hr;
      }
    }
  }
  to.parray = array.release();
  to.vt = vt;
  return S_OK;
}

// Our own behaviour: nesting deeper than kMaxVariantNesting is refused before it is
// followed, so neither direction recurses without bound (nor loops on a cyclic array).
HRESULT toCorba(const VARIANT& from, KelProv::Variant& to, int level) {
  if (level > kMaxVariantNesting) return E_INVALIDARG;
  VARTYPE vt = from.vt;
  to.vt = static_cast<CORBA::Short>(vt);
  if (vt & VT_BYREF) return E_INVALIDARG;
  if (vt & VT_ARRAY) return arrayToCorba(from.parray, vt & ~VT_ARRAY, to.array, level);
  const Scalar* scalar = scalarFor(vt);
  if (scalar == nullptr) return E_INVALIDARG;
  scalar->insert(to.value, &from.llVal);
  return S_OK;
}

// Leaves `to` untouched (empty) on failure.
HRESULT toCom(const KelProv::Variant& from, VARIANT& to, int level) {
  if (level > kMaxVariantNesting) return E_INVALIDARG;
  auto vt = static_cast<VARTYPE>(from.vt);
  if (vt & VT_BYREF) return E_INVALIDARG;
  if (vt & VT_ARRAY) return arrayToCom(from.array, vt, to, level);
  const Scalar* scalar = scalarFor(vt);
  if (scalar == nullptr) return E_INVALIDARG;
  HRESULT hr = scalar->extract(from.value, &to.llVal);
  if (SUCCEEDED(hr)) to.vt = vt;
  return hr;
}

template <typename Work>
HRESULT guarded(Work work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    TRACE_ERROR("a value conversion ran out of memory");
    return E_OUTOFMEMORY;
  } catch (const CORBA::NO_MEMORY&) {
    TRACE_ERROR("a value conversion ran out of memory (CORBA::NO_MEMORY)");
    return E_OUTOFMEMORY;
  }
}

}  // namespace

HRESULT toCorbaVariant(const VARIANT& from, KelProv::Variant& to) {
  return guarded([&] { return toCorba(from, to, 1); });
}

HRESULT toComVariant(const KelProv::Variant& from, VARIANT& to) {
  HRESULT hr = VariantClear(&to);
  if (FAILED(hr)) return hr;
  return guarded([&] { return toCom(from, to, 1); });
}
