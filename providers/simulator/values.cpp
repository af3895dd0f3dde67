#include "values.h"

#include <time.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "object.h"

namespace sim {
namespace {

// The call log's texts are appended to the line they belong to, so that logging a call
// builds one string, not one per argument and part.

// Shortest text that reads back as the same value, so a float shows unwidened.
template <class T>
void appendNumber(std::u16string& out, T value) {
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void appendScalar(std::u16string& out, VARTYPE vt, const VARIANT& v) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: return;
    case VT_I1: return appendNumber(out, static_cast<int>(v.cVal));
    case VT_UI1: return appendNumber(out, static_cast<unsigned>(v.bVal));
    case VT_I2: return appendNumber(out, v.iVal);
    case VT_UI2: return appendNumber(out, v.uiVal);
    case VT_I4:
    case VT_INT: return appendNumber(out, v.lVal);
    case VT_UI4:
    case VT_UINT: return appendNumber(out, v.ulVal);
    case VT_I8: return appendNumber(out, v.llVal);
    case VT_UI8: return appendNumber(out, v.ullVal);
    case VT_R4: return appendNumber(out, v.fltVal);
    case VT_R8:
    case VT_DATE: return appendNumber(out, v.dblVal);
    case VT_CY: return appendNumber(out, v.cyVal.int64);
    case VT_BOOL: return appendNumber(out, v.boolVal);
    case VT_ERROR: return appendNumber(out, v.scode);
    case VT_BSTR: return describeInto(out, v.bstrVal);
    case VT_DISPATCH:
    case VT_UNKNOWN: out += v.punkVal ? u"object" : u"null"; return;
    case VT_DECIMAL: out += u"decimal"; return;
    default: out += u"?"; return;
  }
}

// Arrays longer than this are logged briefly: their first elements and a checksum.
constexpr long long kShownElements = 16;
constexpr long long kBriefElements = 4;

void appendElement(std::u16string& out, VARTYPE elementType, UINT size, void* element) {
  if (elementType == VT_VARIANT) return describeInto(out, *static_cast<VARIANT*>(element));
  VARIANT view{};  // a borrowed copy of the bits, never cleared
  if (size <= sizeof(LONGLONG)) std::memcpy(&view.llVal, element, size);
  appendScalar(out, elementType, size <= sizeof(LONGLONG) ? view : VARIANT{});
}

// FNV-1a, 32 bits, over the bytes of each element's value (a string's characters, a
// VARIANT's log text, a number's bits) taken four at a time, the last few one by one: an
// array's every element is summed at every call, so bytes one by one cost the call more
// than the copy of its strings.
struct Checksum {
  std::uint32_t value = 2166136261u;
  void add(const void* data, std::size_t n) {
    auto* p = static_cast<const unsigned char*>(data);
    for (; n >= 4; n -= 4, p += 4) {
      std::uint32_t word;
      std::memcpy(&word, p, sizeof word);
      value = (value ^ word) * 16777619u;
    }
    for (; n; --n, ++p) value = (value ^ *p) * 16777619u;
  }
  // A string's or a VARIANT's element; other elements are summed as one block.
  void addElement(VARTYPE elementType, void* element) {
    if (elementType == VT_BSTR) {
      BSTR text = *static_cast<BSTR*>(element);
      add(text, text ? SysStringLen(text) * sizeof(char16_t) : 0);
    } else {
      std::u16string text = describe(*static_cast<VARIANT*>(element));
      add(text.data(), text.size() * sizeof(char16_t));
    }
  }
};

void appendHex(std::u16string& out, std::uint32_t value) {
  char16_t text[8];
  for (int i = 7; i >= 0; --i, value >>= 4) text[i] = u"0123456789abcdef"[value & 15];
  out.append(text, 8);
}

// [a, b, c] for one dimension (lower bound shown when it is not 0), else [N dims]. More
// than kShownElements read [N elements: a, b, c, d, ... checksum=HEX], the lower bound
// as before.
void appendArray(std::u16string& out, VARTYPE elementType, SAFEARRAY* array) {
  if (!array) {
    out += u"null";
    return;
  }
  UINT dims = SafeArrayGetDim(array);
  if (dims != 1) {
    out += u"[";
    appendNumber(out, dims);
    out += u" dims]";
    return;
  }
  LONG low = 0, high = -1;
  SafeArrayGetLBound(array, 1, &low);
  SafeArrayGetUBound(array, 1, &high);
  // Counted wider than LONG, so an upper bound of the largest LONG still ends the loop.
  long long count = static_cast<long long>(high) - low + 1;
  bool brief = count > kShownElements;
  out += u"[";
  if (low != 0) {
    appendNumber(out, low);
    out += u": ";
  }
  if (brief) {
    appendNumber(out, count);
    out += u" elements: ";
  }
  UINT size = SafeArrayGetElemsize(array);
  // One dimension: the elements lie one after another.
  auto* data = static_cast<unsigned char*>(array->pvData);
  if (count > 0 && !data) {
    out += u"?]";
    return;
  }
  // Numbers and the like are summed as one block; strings and VARIANTs element by element.
  const bool plain = elementType != VT_BSTR && elementType != VT_VARIANT;
  const long long shown = brief ? kBriefElements : count;
  Checksum sum;
  if (brief && plain) sum.add(data, static_cast<std::size_t>(count) * size);
  for (long long n = 0; n < count; ++n) {
    void* element = data + static_cast<std::size_t>(n) * size;
    if (n < shown) {
      if (n != 0) out += u", ";
      appendElement(out, elementType, size, element);
    } else if (plain) {
      break;
    }
    if (brief && !plain) sum.addElement(elementType, element);
  }
  if (brief) {
    out += u", ... checksum=";
    appendHex(out, sum.value);
  }
  out += u"]";
}

struct DispatchValue final : Object<IDispatch> {};

}  // namespace

void describeInto(std::u16string& out, BSTR text) {
  if (!text) {
    out += u"null";
    return;
  }
  const char16_t* const end = text + SysStringLen(text);
  out.reserve(out.size() + (end - text) + 2);
  out += u'"';
  // Runs without a quote or backslash are appended whole, not a character at a time.
  const char16_t* run = text;
  for (const char16_t* at = text; at != end; ++at) {
    if (*at != u'"' && *at != u'\\') continue;
    out.append(run, at - run);
    out += u'\\';
    run = at;  // the escaped character starts the next run
  }
  out.append(run, end - run);
  out += u'"';
}

void describeInto(std::u16string& out, LONG value) { appendNumber(out, value); }

void describeInto(std::u16string& out, FLOAT value) {
  out += u"float:";
  appendNumber(out, value);
}

void describeInto(std::u16string& out, const VARIANT& value) {
  out += u"vt=";
  appendNumber(out, value.vt);
  out += u':';
  VARTYPE base = value.vt & VT_TYPEMASK;
  if (value.vt & VT_BYREF)
    out += u"byref";
  else if (value.vt & VT_ARRAY)
    appendArray(out, base, value.parray);
  else
    appendScalar(out, base, value);
}

std::u16string describe(const VARIANT& value) {
  std::u16string text;
  describeInto(text, value);
  return text;
}

HRESULT copyBstr(BSTR source, BSTR* out) {
  *out = source ? SysAllocStringLen(source, SysStringLen(source)) : nullptr;
  return *out || !source ? S_OK : E_OUTOFMEMORY;
}

HRESULT makeBstr(std::u16string_view text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

std::u16string textOf(BSTR text) { return std::u16string(viewOf(text)); }

std::u16string_view viewOf(BSTR text) {
  return text ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view();
}

HRESULT makeText(std::u16string_view text, VARIANT* out) {
  BSTR made = nullptr;
  if (HRESULT hr = makeBstr(text, &made); FAILED(hr)) return hr;
  out->vt = VT_BSTR;
  out->bstrVal = made;
  return S_OK;
}

void makeLong(LONG value, VARIANT* out) {
  out->vt = VT_I4;
  out->lVal = value;
}

void makeBool(bool value, VARIANT* out) {
  out->vt = VT_BOOL;
  out->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

HRESULT makeNumberArray(VARTYPE elementType, std::span<const double> items, VARIANT* out) {
  SAFEARRAY* array = SafeArrayCreateVector(elementType, 0, static_cast<ULONG>(items.size()));
  if (!array) return E_OUTOFMEMORY;
  void* data = nullptr;
  if (HRESULT hr = SafeArrayAccessData(array, &data); FAILED(hr)) {
    SafeArrayDestroy(array);
    return hr;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (elementType == VT_R4) static_cast<FLOAT*>(data)[i] = static_cast<FLOAT>(items[i]);
    else static_cast<DOUBLE*>(data)[i] = items[i];
  }
  SafeArrayUnaccessData(array);
  out->vt = VT_ARRAY | elementType;
  out->parray = array;
  return S_OK;
}

namespace {
std::optional<double> scalarNumber(VARTYPE vt, const VARIANT& v) {
  switch (vt) {
    case VT_I1: return v.cVal;
    case VT_UI1: return v.bVal;
    case VT_I2: return v.iVal;
    case VT_UI2: return v.uiVal;
    case VT_I4:
    case VT_INT: return v.lVal;
    case VT_UI4:
    case VT_UINT: return v.ulVal;
    case VT_R4: return v.fltVal;
    case VT_R8: return v.dblVal;
    default: return std::nullopt;
  }
}
}  // namespace

std::optional<double> numberOf(const VARIANT& value) { return scalarNumber(value.vt, value); }

std::optional<std::vector<double>> numbersOf(const VARIANT& value, std::size_t limit) {
  if (!(value.vt & VT_ARRAY) || (value.vt & VT_BYREF) || !value.parray ||
      SafeArrayGetDim(value.parray) != 1)
    return std::nullopt;
  LONG low = 0, high = -1;
  SafeArrayGetLBound(value.parray, 1, &low);
  SafeArrayGetUBound(value.parray, 1, &high);
  long long count = static_cast<long long>(high) - low + 1;
  if (count < 1 || count > static_cast<long long>(limit)) return std::nullopt;
  VARTYPE elementType = value.vt & VT_TYPEMASK;
  UINT size = SafeArrayGetElemsize(value.parray);
  std::vector<double> numbers;
  for (long long at = low; at <= high; ++at) {
    LONG i = static_cast<LONG>(at);
    void* element = nullptr;
    if (FAILED(SafeArrayPtrOfIndex(value.parray, &i, &element))) return std::nullopt;
    std::optional<double> number;
    if (elementType == VT_VARIANT) {
      number = numberOf(*static_cast<const VARIANT*>(element));
    } else if (size <= sizeof(LONGLONG)) {
      VARIANT view{};  // a borrowed copy of the bits, never cleared
      std::memcpy(&view.llVal, element, size);
      number = scalarNumber(elementType, view);
    }
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  return numbers;
}

Stamp stampOf(long long seconds, long nanoseconds) {
  constexpr double kUnixEpoch = 25569;  // 1970-01-01 as days since 1899-12-30
  return {kUnixEpoch + static_cast<double>(seconds) / 86400.0,
          static_cast<LONG>(nanoseconds / 1000)};
}

Stamp now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return stampOf(t.tv_sec, t.tv_nsec);
}

HRESULT makeStringArray(const std::vector<std::u16string>& items, VARIANT* out) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(items.size()));
  if (!array) return E_OUTOFMEMORY;
  BSTR* data = nullptr;
  HRESULT hr = SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
  const bool accessed = SUCCEEDED(hr);  // an empty array has no data but is locked all the same
  for (std::size_t i = 0; SUCCEEDED(hr) && i < items.size(); ++i) {
    data[i] = SysAllocStringLen(items[i].data(), static_cast<UINT>(items[i].size()));
    if (!data[i]) hr = E_OUTOFMEMORY;
  }
  if (accessed) SafeArrayUnaccessData(array);
  if (FAILED(hr)) {
    SafeArrayDestroy(array);  // frees the strings already made
    return hr;
  }
  out->vt = VT_ARRAY | VT_BSTR;
  out->parray = array;
  return S_OK;
}

HRESULT makeDispatchValue(VARIANT* out) {
  ComPtr<DispatchValue> value = make<DispatchValue>();
  if (!value) return E_OUTOFMEMORY;
  out->vt = VT_DISPATCH;
  out->pdispVal = value.detach();
  return S_OK;
}

HRESULT makeTwoDimensional(VARIANT* out) {
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 0}};
  SAFEARRAY* array = SafeArrayCreate(VT_I4, 2, bounds);
  if (!array) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  for (LONG row = 0; row < 2 && SUCCEEDED(hr); ++row) {
    for (LONG column = 0; column < 3 && SUCCEEDED(hr); ++column) {
      LONG at[2] = {column, row};  // the index of the last dimension comes first
      LONG value = row * 3 + column + 1;
      hr = SafeArrayPutElement(array, at, &value);
    }
  }
  if (FAILED(hr)) {
    SafeArrayDestroy(array);
    return hr;
  }
  out->vt = VT_ARRAY | VT_I4;
  out->parray = array;
  return S_OK;
}

HRESULT makeLowerBoundOne(VARIANT* out) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 1, 3);
  if (!array) return E_OUTOFMEMORY;
  for (LONG i = 1; i <= 3; ++i) SafeArrayPutElement(array, &i, &i);
  out->vt = VT_ARRAY | VT_I4;
  out->parray = array;
  return S_OK;
}

}  // namespace sim
