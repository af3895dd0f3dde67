// Type libraries in their compact text form: ITypeLib and ITypeInfo over the parsed
// description, and loading one from the executable or a file.
#include <win/typelib.h>

#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <win/com_object.h>
#include <win/holders.h>
#include <win/process.h>
#include <win/resource.h>

#include "typelib_text.h"

namespace {

using namespace platform::typelib;

// Serves a parsed type library through ITypeLib and ITypeInfo, so that clients can ask for its
// types, methods, parameters and defaults. LoadTypeLib turns a path into text, parses it and wraps
// the result in a TypeLib, whose Library is const from then on. A TypeInfo is only an index plus a
// counted pointer to that TypeLib, so references into the parsed types stay valid as long as it
// lives. Attribute and function descriptions are allocated per call and must go back through the
// matching Release method.
constexpr std::size_t kMaxDescription = 1 << 20;

// Each out pointer may be null when the caller does not want that part. The parsed form carries no
// help context or help file, so these come back as 0 and null.
void putDocumentation(const std::string& name, const std::string& help, BSTR* outName, BSTR* doc,
                      DWORD* context, BSTR* file) {
  if (outName) *outName = toBstr(name);
  if (doc) *doc = toBstr(help);
  if (context) *context = 0;
  if (file) *file = nullptr;
}

class TypeLib;

class TypeInfo final : public ComObject<ITypeInfo> {
 public:
  TypeInfo(ComPtr<TypeLib> lib, UINT index);

  STDMETHOD(GetTypeAttr)(TYPEATTR** attr) override;
  STDMETHOD(GetTypeComp)(ITypeComp** comp) override {
    if (comp) *comp = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(GetFuncDesc)(UINT index, FUNCDESC** desc) override;
  // The parsed types hold methods but no variables, so no index is in range and ReleaseVarDesc has
  // nothing to free.
  STDMETHOD(GetVarDesc)(UINT, VARDESC** desc) override {
    if (desc) *desc = nullptr;
    return TYPE_E_ELEMENTNOTFOUND;
  }
  STDMETHOD(GetNames)(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) override;
  STDMETHOD(GetRefTypeOfImplType)(UINT index, HREFTYPE* ref) override;
  STDMETHOD(GetImplTypeFlags)(UINT index, INT* flags) override;
  STDMETHOD(GetIDsOfNames)(LPOLESTR* names, UINT count, MEMBERID* ids) override;
  STDMETHOD(Invoke)(PVOID instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                    EXCEPINFO* excep, UINT* argErr) override;
  STDMETHOD(GetDocumentation)(MEMBERID id, BSTR* name, BSTR* doc, DWORD* context, BSTR* file) override;
  STDMETHOD(GetDllEntry)(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override { return E_NOTIMPL; }
  STDMETHOD(GetRefTypeInfo)(HREFTYPE ref, ITypeInfo** info) override;
  STDMETHOD(AddressOfMember)(MEMBERID, INVOKEKIND, PVOID* address) override {
    if (address) *address = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(CreateInstance)(IUnknown*, REFIID, PVOID* object) override {
    if (object) *object = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(GetMops)(MEMBERID, BSTR* mops) override {
    if (mops) *mops = nullptr;
    return S_OK;
  }
  STDMETHOD(GetContainingTypeLib)(ITypeLib** lib, UINT* index) override;
  // Matches the new in GetTypeAttr, so only a TYPEATTR obtained there may be passed in.
  STDMETHOD_(void, ReleaseTypeAttr)(TYPEATTR* attr) override { delete attr; }
  STDMETHOD_(void, ReleaseFuncDesc)(FUNCDESC* desc) override;
  STDMETHOD_(void, ReleaseVarDesc)(VARDESC*) override {}

 private:
  const TypeEntry& entry() const;
  const Method* method(MEMBERID id) const;
  // Entries of the function table before the interface's own methods.
  UINT baseSlots() const { return entry().base == "IUnknown" ? 3 : 7; }
  // The type this one refers to: a coclass's default interface, an interface's base.
  std::optional<UINT> referred() const;

  // Keeps the parsed library alive; entry and method return a reference and a pointer into it.
  ComPtr<TypeLib> lib_;
  // Position in lib.types. TypeLib::GetTypeInfo checks it before construction, and entry does not
  // check it again.
  UINT index_;
};

// Owns the parsed library. It makes a new TypeInfo for each request and stores none: a TypeInfo
// holds a reference to its library, so a stored one would form a cycle that keeps both alive.
class TypeLib final : public ComObject<ITypeLib> {
 public:
  explicit TypeLib(Library description) : lib(std::move(description)) {}

  STDMETHOD_(UINT, GetTypeInfoCount)() override { return static_cast<UINT>(lib.types.size()); }
  STDMETHOD(GetTypeInfo)(UINT index, ITypeInfo** info) override {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    if (index >= lib.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    ComPtr<TypeInfo> made = makeComObject<TypeInfo>(ComPtr<TypeLib>::duplicate(this), index);
    if (!made) return E_OUTOFMEMORY;
    *info = made.detach();
    return S_OK;
  }
  STDMETHOD(GetTypeInfoType)(UINT index, TYPEKIND* kind) override {
    if (!kind) return E_INVALIDARG;
    if (index >= lib.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    *kind = lib.types[index].kind;
    return S_OK;
  }
  // Interfaces and coclasses are searched alike; when two share a GUID, the first one listed is
  // returned.
  STDMETHOD(GetTypeInfoOfGuid)(REFGUID guid, ITypeInfo** info) override {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    for (UINT i = 0; i < lib.types.size(); ++i)
      if (lib.types[i].guid == guid) return GetTypeInfo(i, info);
    return TYPE_E_ELEMENTNOTFOUND;
  }
  // The platform is fixed to SYS_WIN64, which RegisterTypeLib turns into the win64 key that
  // LoadRegTypeLib reads. The caller frees the result with ReleaseTLibAttr.
  STDMETHOD(GetLibAttr)(TLIBATTR** attr) override {
    if (!attr) return E_INVALIDARG;
    *attr = new (std::nothrow) TLIBATTR{lib.guid, lib.lcid, SYS_WIN64, lib.major, lib.minor, 0};
    return *attr ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHOD(GetTypeComp)(ITypeComp** comp) override {
    if (comp) *comp = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(GetDocumentation)(INT index, BSTR* name, BSTR* doc, DWORD* context, BSTR* file) override {
    // Index -1 asks for the library itself; 0 and up are its types.
    if (index == -1) {
      putDocumentation(lib.name, lib.help, name, doc, context, file);
      return S_OK;
    }
    if (index < 0 || static_cast<std::size_t>(index) >= lib.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    const TypeEntry& t = lib.types[static_cast<std::size_t>(index)];
    putDocumentation(t.name, t.help, name, doc, context, file);
    return S_OK;
  }
  // Matches type and method names without regard to case. Parameter names are not searched.
  STDMETHOD(IsName)(LPOLESTR name, ULONG, BOOL* found) override {
    if (!name || !found) return E_INVALIDARG;
    *found = FALSE;
    for (const TypeEntry& t : lib.types) {
      if (sameName(name, t.name)) *found = TRUE;
      for (const Method& m : t.methods)
        if (sameName(name, m.name)) *found = TRUE;
    }
    return S_OK;
  }
  STDMETHOD(FindName)(LPOLESTR, ULONG, ITypeInfo**, MEMBERID*, USHORT* found) override {
    if (found) *found = 0;
    return E_NOTIMPL;
  }
  STDMETHOD_(void, ReleaseTLibAttr)(TLIBATTR* attr) override { delete attr; }

  const Library lib;
};

TypeInfo::TypeInfo(ComPtr<TypeLib> lib, UINT index) : lib_(std::move(lib)), index_(index) {}

const TypeEntry& TypeInfo::entry() const { return lib_->lib.types[index_]; }

// Looks the base name up among this library's own types, case-sensitively and leaving coclasses
// out. A base the library does not describe gives no result, so an interface on IDispatch reports
// no implemented type unless the text describes IDispatch as well.
std::optional<UINT> TypeInfo::referred() const {
  const auto& types = lib_->lib.types;
  for (UINT i = 0; i < types.size(); ++i)
    if (types[i].kind != TKIND_COCLASS && types[i].name == entry().base) return i;
  return std::nullopt;
}

HRESULT TypeInfo::GetTypeAttr(TYPEATTR** attr) {
  if (!attr) return E_INVALIDARG;
  const TypeEntry& t = entry();
  auto* made = new (std::nothrow) TYPEATTR{};
  if (!made) return E_OUTOFMEMORY;
  made->guid = t.guid;
  made->lcid = lib_->lib.lcid;
  made->memidConstructor = MEMBERID_NIL;
  made->memidDestructor = MEMBERID_NIL;
  made->typekind = t.kind;
  made->cFuncs = static_cast<WORD>(t.methods.size());
  // Must agree with GetRefTypeOfImplType, which accepts index 0 exactly when referred finds a
  // type.
  made->cImplTypes = referred() ? 1 : 0;
  // The size counts the inherited entries too: an interface on IUnknown with four methods has (3 +
  // 4) * 8 = 56 bytes with 8-byte pointers.
  made->cbSizeVft = static_cast<WORD>((baseSlots() + t.methods.size()) * sizeof(void*));
  made->cbAlignment = alignof(void*);
  made->wTypeFlags = t.flags;
  made->cbSizeInstance = sizeof(void*);
  *attr = made;
  return S_OK;
}

// The result points into the shared library and is not the caller's to free. When ids repeat, the
// first method listed is found; an unknown id gives null.
const Method* TypeInfo::method(MEMBERID id) const {
  for (const Method& m : entry().methods)
    if (m.id == id) return &m;
  return nullptr;
}

// The method's name, then its parameters' names.
HRESULT TypeInfo::GetNames(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) {
  if (!names || !count) return E_INVALIDARG;
  *count = 0;
  const Method* m = method(id);
  if (!m) return TYPE_E_ELEMENTNOTFOUND;
  // Slot 0 is the method itself, so a method with two parameters yields up to three names. A
  // smaller maxNames shortens the list without an error.
  for (UINT i = 0; i < maxNames && i <= m->params.size(); ++i) {
    names[i] = toBstr(i == 0 ? m->name : m->params[i - 1].name);
    if (!names[i]) {
      // A failed call must not leave strings for the caller to free, so the names already made are
      // released and their slots cleared.
      for (UINT j = 0; j < i; ++j) SysFreeString(std::exchange(names[j], nullptr));
      return E_OUTOFMEMORY;
    }
    *count = i + 1;
  }
  return S_OK;
}

// The reference handed out is the target's index in the library, which GetRefTypeInfo takes back.
HRESULT TypeInfo::GetRefTypeOfImplType(UINT index, HREFTYPE* ref) {
  if (!ref) return E_INVALIDARG;
  std::optional<UINT> target = referred();
  if (index != 0 || !target) return TYPE_E_ELEMENTNOTFOUND;
  *ref = *target;
  return S_OK;
}

HRESULT TypeInfo::GetImplTypeFlags(UINT index, INT* flags) {
  if (!flags) return E_INVALIDARG;
  if (index != 0 || !referred()) return TYPE_E_ELEMENTNOTFOUND;
  *flags = entry().kind == TKIND_COCLASS ? 1 /* IMPLTYPEFLAG_FDEFAULT */ : 0;
  return S_OK;
}

// The method's id, then each further name's parameter position.
HRESULT TypeInfo::GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  // Starting from MEMBERID_NIL lets the caller see which names failed even when the call returns
  // an error.
  for (UINT i = 0; i < count; ++i) ids[i] = MEMBERID_NIL;
  const Method* found = nullptr;
  for (const Method& m : entry().methods)
    if (!found && names[0] && sameName(names[0], m.name)) found = &m;
  if (!found) return DISP_E_UNKNOWNNAME;
  ids[0] = found->id;
  HRESULT hr = S_OK;
  for (UINT i = 1; i < count; ++i) {
    // A name without a match does not end the outer loop. For a method f with parameters a and b,
    // the names f, b, x give f's id, 1 and MEMBERID_NIL, with DISP_E_UNKNOWNNAME as the result.
    for (std::size_t p = 0; p < found->params.size() && ids[i] == MEMBERID_NIL; ++p)
      if (names[i] && sameName(names[i], found->params[p].name)) ids[i] = static_cast<MEMBERID>(p);
    if (ids[i] == MEMBERID_NIL) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// A FUNCDESC with what its pointers point at, freed as one.
struct OwnedFuncDesc : FUNCDESC {
  // The FUNCDESC points into these vectors, so they get their full size before an address is
  // taken; growing one afterwards would leave those pointers dangling.
  std::vector<ELEMDESC> params;
  std::vector<TYPEDESC> pointees;
  std::vector<PARAMDESCEX> defaults;
  ~OwnedFuncDesc() {
    // A default may own a string. Entries without a default stay zeroed, which is VT_EMPTY, and
    // clearing those does nothing.
    for (PARAMDESCEX& d : defaults) VariantClear(&d.varDefaultValue);
  }
};

// Everything is built inside one owner, so an early return or a failed allocation frees what was
// made so far. The caller gets the pointer only after the last step that can fail, and gives it
// back through ReleaseFuncDesc.
HRESULT TypeInfo::GetFuncDesc(UINT index, FUNCDESC** desc) {
  if (!desc) return E_INVALIDARG;
  *desc = nullptr;
  const TypeEntry& t = entry();
  if (t.kind == TKIND_COCLASS || index >= t.methods.size()) return TYPE_E_ELEMENTNOTFOUND;
  const Method& m = t.methods[index];
  try {
    auto made = std::make_unique<OwnedFuncDesc>();
    FUNCDESC& f = *made;
    f = FUNCDESC{};
    f.memid = m.id;
    f.funckind = t.kind == TKIND_DISPATCH ? FUNC_DISPATCH : FUNC_PUREVIRTUAL;
    f.invkind = INVOKE_FUNC;
    f.callconv = CC_STDCALL;
    f.cParams = static_cast<SHORT>(m.params.size());
    // Offset in bytes into the function table: the method at index 2 of an interface on IDispatch
    // gets (7 + 2) * 8 = 72.
    f.oVft = static_cast<SHORT>((baseSlots() + index) * sizeof(void*));
    f.elemdescFunc.tdesc.vt = VT_HRESULT;
    made->params.resize(m.params.size());
    made->pointees.resize(m.params.size());
    made->defaults.resize(m.params.size());
    for (std::size_t i = 0; i < m.params.size(); ++i) {
      const Param& p = m.params[i];
      ELEMDESC& e = made->params[i];
      // For long* the element is VT_PTR and its pointee VT_I4. For a plain long the element itself
      // is VT_I4 and the pointee entry stays unlinked.
      e.tdesc.vt = p.type.pointer ? VARTYPE{VT_PTR} : p.type.vt;
      made->pointees[i].vt = p.type.vt;
      if (p.type.pointer) e.tdesc.lptdesc = &made->pointees[i];
      e.paramdesc.wParamFlags = p.flags;
      if (!p.defaultText) continue;
      PARAMDESCEX& d = made->defaults[i];
      d.cBytes = sizeof d;
      // addParam ran the same conversion while parsing, so text that does not fit its type was
      // normally refused there. The VARIANT is still zeroed here, as the conversion needs an
      // initialised target.
      if (HRESULT hr = defaultValue(p, d.varDefaultValue); FAILED(hr)) return hr;
      e.paramdesc.pparamdescex = &d;
    }
    f.lprgelemdescParam = made->params.empty() ? nullptr : made->params.data();
    *desc = made.release();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// The cast back is needed: FUNCDESC has no virtual destructor, so deleting through the base
// pointer would skip the vectors and the default values.
void TypeInfo::ReleaseFuncDesc(FUNCDESC* desc) { delete static_cast<OwnedFuncDesc*>(desc); }

// GetFuncDesc takes a position and not an id, so the method is searched for first. Its description
// is built anew for each call and lives until invokeDescribed has returned. A coclass has no
// methods and therefore ends in DISP_E_MEMBERNOTFOUND.
HRESULT TypeInfo::Invoke(PVOID instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO*, UINT* argErr) {
  if (!instance) return E_INVALIDARG;
  const auto& methods = entry().methods;
  for (UINT i = 0; i < methods.size(); ++i) {
    if (methods[i].id != id) continue;
    FUNCDESC* desc = nullptr;
    if (HRESULT hr = GetFuncDesc(i, &desc); FAILED(hr)) return hr;
    // The default deleter would delete a plain FUNCDESC and not the OwnedFuncDesc around it.
    std::unique_ptr<FUNCDESC, void (*)(FUNCDESC*)> owned(desc, [](FUNCDESC* d) {
      delete static_cast<OwnedFuncDesc*>(d);
    });
    return platform::invokeDescribed(instance, *desc, flags, params, result, argErr);
  }
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT TypeInfo::GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* context, BSTR* file) {
  const TypeEntry& t = entry();
  // MEMBERID_NIL asks for the type itself; RegisterTypeLib gets interface names this way.
  if (id == MEMBERID_NIL) {
    putDocumentation(t.name, t.help, name, doc, context, file);
    return S_OK;
  }
  for (const Method& m : t.methods) {
    if (m.id != id) continue;
    putDocumentation(m.name, m.help, name, doc, context, file);
    return S_OK;
  }
  return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeInfo::GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) {
  if (!info) return E_INVALIDARG;
  *info = nullptr;
  // Without a referred type the comparison value is 0xFFFFFFFF. A ref of that value passes this
  // test, but GetTypeInfo then refuses it as out of range.
  if (ref != referred().value_or(static_cast<UINT>(-1))) return TYPE_E_ELEMENTNOTFOUND;
  return lib_->GetTypeInfo(ref, info);
}

// The temporary copy takes a reference of its own and detach gives it to the caller, so lib_ still
// holds the library for this object.
HRESULT TypeInfo::GetContainingTypeLib(ITypeLib** lib, UINT* index) {
  if (!lib) return E_INVALIDARG;
  *lib = ComPtr<TypeLib>(lib_).detach();
  if (index) *index = index_;
  return S_OK;
}

// The description behind a path: the executable's resource, or the file's content.
std::optional<std::string> descriptionAt(const std::string& path) {
  char self[4096];
  DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  // The comparison is byte for byte, so another spelling of the executable's path is opened as an
  // ordinary file. A name that filled the buffer may be cut short and is not compared.
  if (length > 0 && length < sizeof self && path == self) {
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(1), "TYPELIB");
    if (!resource) return std::nullopt;
    const char* data = static_cast<const char*>(LockResource(LoadResource(nullptr, resource)));
    return std::string(data, SizeofResource(nullptr, resource));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit is requested: a file of exactly 1048576 bytes is accepted, while
  // a larger one shows itself by a count of 1048577.
  std::string text(kMaxDescription + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.gcount() > static_cast<std::streamsize>(kMaxDescription)) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

// The result tells which stage failed: a null, empty or unconvertible path is E_INVALIDARG,
// content that cannot be obtained is TYPE_E_CANTLOADLIBRARY, and text the parser refuses is
// TYPE_E_UNSUPFORMAT. On success the caller owns one reference.
extern "C" HRESULT LoadTypeLib(LPCOLESTR file, ITypeLib** lib) {
  if (!lib) return E_INVALIDARG;
  *lib = nullptr;
  std::optional<std::string> path = toUtf8(file);
  if (!path || path->empty()) return E_INVALIDARG;
  std::optional<std::string> text = descriptionAt(*path);
  if (!text) return TYPE_E_CANTLOADLIBRARY;
  std::optional<Library> parsed = parse(*text);
  if (!parsed) return TYPE_E_UNSUPFORMAT;
  ComPtr<TypeLib> made = makeComObject<TypeLib>(std::move(*parsed));
  if (!made) return E_OUTOFMEMORY;
  *lib = made.detach();
  return S_OK;
}

