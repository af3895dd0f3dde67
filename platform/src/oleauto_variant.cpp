// VARIANT lifetime: init, clear (frees what the value owns) and deep copy.
#include "oleauto_internal.h"

namespace {

// Types a VARIANT may hold by value. Records are not supported by this layer.
bool validScalar(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8:
    case VT_CY: case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR:
    case VT_BOOL: case VT_UNKNOWN: case VT_DECIMAL: case VT_I1: case VT_UI1:
    case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool valid(VARTYPE vt) {
  if ((vt & ~(VT_ARRAY | VT_BYREF | VT_TYPEMASK)) != 0) return false;
  VARTYPE base = vt & VT_TYPEMASK;
  if (vt & VT_ARRAY) return true;  // the array itself knows its element type
  if (vt & VT_BYREF) return base == VT_VARIANT || (validScalar(base) && base != VT_EMPTY && base != VT_NULL);
  return validScalar(base);
}

}  // namespace

extern "C" {

void VariantInit(VARIANTARG* value) {
  if (value == nullptr) return;
  value->vt = VT_EMPTY;
  value->wReserved1 = value->wReserved2 = value->wReserved3 = 0;
}

HRESULT VariantClear(VARIANTARG* value) {
  if (value == nullptr) return E_INVALIDARG;
  VARTYPE vt = value->vt;
  if (!valid(vt)) return DISP_E_BADVARTYPE;
  if (vt & VT_ARRAY) {
    if (!(vt & VT_BYREF)) {
      HRESULT hr = SafeArrayDestroy(value->parray);
      if (FAILED(hr)) return hr;
    }
  } else if (vt == VT_BSTR) {
    SysFreeString(value->bstrVal);
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    // An IDispatch starts with its IUnknown, so both release the same way.
    if (value->punkVal != nullptr) value->punkVal->Release();
  }
  VariantInit(value);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* source) {
  if (dest == nullptr || source == nullptr) return E_INVALIDARG;
  if (dest == source) return S_OK;
  VARTYPE vt = source->vt;
  if (!valid(vt)) return DISP_E_BADVARTYPE;
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) return hr;

  VARIANT copy = *source;
  if (vt & VT_BYREF) {
    // A reference is copied as the reference.
  } else if (vt & VT_ARRAY) {
    hr = SafeArrayCopy(source->parray, &copy.parray);
  } else if (vt == VT_BSTR) {
    bool failed;
    copy.bstrVal = platform::duplicateString(source->bstrVal, failed);
    if (failed) hr = E_OUTOFMEMORY;
  } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && source->punkVal != nullptr) {
    source->punkVal->AddRef();
  }
  if (FAILED(hr)) return hr;
  *dest = copy;
  return S_OK;
}

}  // extern "C"
