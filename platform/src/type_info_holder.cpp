// The type description behind an object's IDispatch, loaded once.
#include <win/type_info_holder.h>

#include <string>

#include <win/codepage.h>
#include <win/process.h>

namespace platform {

// Finds one interface's type description in a type library and answers the type-information side
// of IDispatch from it. Every request that needs the description goes through get, which calls
// load on first use and keeps the result under a mutex, so later calls share one ITypeInfo. load
// tries the registered library first and then the running executable; when neither can be opened,
// the caller sees the error of the registry lookup. Name lookup and invocation are then handed to
// the system's Disp functions.
HRESULT TypeInfoHolder::load(ComPtr<ITypeInfo>& info) const {
  ComPtr<ITypeLib> lib;
  HRESULT hr = LoadRegTypeLib(libId_, major_, minor_, lcid_, lib.out());
  if (FAILED(hr)) {
    char self[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    // A length equal to the buffer size means the path was cut short, so it is not used.
    if (length == 0 || length >= sizeof self) return hr;
    std::u16string wide(static_cast<std::size_t>(length) + 1, u'\0');  // never more units than bytes
    if (MultiByteToWideChar(CP_UTF8, 0, self, -1, wide.data(), static_cast<int>(wide.size())) <= 0) return hr;
    // The registered library is not there: the executable's own serves.
    if (FAILED(LoadTypeLib(wide.c_str(), lib.out()))) return hr;
  }
  if (!lib) return E_UNEXPECTED;
  return lib->GetTypeInfoOfGuid(iid_, info.out());
}

HRESULT TypeInfoHolder::get(ComPtr<ITypeInfo>& info) {
  std::lock_guard lock(mutex_);
  // A failed load leaves info_ empty, so the next call tries again.
  if (!info_) {
    ComPtr<ITypeInfo> loaded;
    if (HRESULT hr = load(loaded); FAILED(hr)) return hr;
    if (!loaded) return E_UNEXPECTED;
    info_ = loaded;
  }
  info = info_;
  return S_OK;
}

HRESULT TypeInfoHolder::typeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT TypeInfoHolder::typeInfo(UINT index, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  // detach passes this reference to the caller, while info_ keeps its own.
  ComPtr<ITypeInfo> held;
  if (HRESULT hr = get(held); FAILED(hr)) return hr;
  *info = held.detach();
  return S_OK;
}

HRESULT TypeInfoHolder::idsOfNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  ComPtr<ITypeInfo> held;
  if (HRESULT hr = get(held); FAILED(hr)) return hr;
  return DispGetIDsOfNames(held.get(), names, count, ids);
}

HRESULT TypeInfoHolder::invoke(void* instance, DISPID id, REFIID riid, WORD flags, DISPPARAMS* params,
                               VARIANT* result, EXCEPINFO* excep, UINT* argErr) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  ComPtr<ITypeInfo> held;
  if (HRESULT hr = get(held); FAILED(hr)) return hr;
  return DispInvoke(instance, held.get(), id, flags, params, result, excep, argErr);
}

}  // namespace platform
