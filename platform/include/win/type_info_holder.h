// IDispatch served from a type library: the description of one dual interface, taken
// from the library registered under its id or, when that is not registered or does not
// load, from the one the executable carries; kept once found. An object's four IDispatch
// methods each become one call:
//
//   static platform::TypeInfoHolder typeInfo{LIBID_X, 1, 0, 0x409, IID_IX};
//   HRESULT Invoke(...) { return typeInfo.invoke(static_cast<IX*>(this), id, riid, ...); }
#pragma once

#include <mutex>

#include "com_ptr.h"
#include "typelib.h"

namespace platform {

class TypeInfoHolder {
 public:
  TypeInfoHolder(const GUID& libId, WORD major, WORD minor, LCID lcid, const IID& iid)
      : libId_(libId), iid_(iid), major_(major), minor_(minor), lcid_(lcid) {}
  TypeInfoHolder(const TypeInfoHolder&) = delete;
  TypeInfoHolder& operator=(const TypeInfoHolder&) = delete;

  HRESULT get(ComPtr<ITypeInfo>& info);

  HRESULT typeInfoCount(UINT* count);
  HRESULT typeInfo(UINT index, ITypeInfo** info);
  HRESULT idsOfNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids);
  // instance: the interface the description's function table belongs to.
  HRESULT invoke(void* instance, DISPID id, REFIID riid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep, UINT* argErr);

 private:
  HRESULT load(ComPtr<ITypeInfo>& info) const;

  const GUID libId_;
  const IID iid_;
  const WORD major_, minor_;
  const LCID lcid_;
  std::mutex mutex_;
  ComPtr<ITypeInfo> info_;
};

}  // namespace platform
