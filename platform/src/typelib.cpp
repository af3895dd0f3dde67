// Type libraries in their compact text form: the parser, ITypeLib and ITypeInfo over
// the parsed description, and the TypeLib and Interface registry keys.
#include <win/typelib.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <win/codepage.h>
#include <win/com_object.h>
#include <win/process.h>
#include <win/reg_key.h>
#include <win/registry.h>
#include <win/resource.h>

namespace {

constexpr std::size_t kMaxDescription = 1 << 20;
constexpr char kProxyStub[] = "{00020424-0000-0000-C000-000000000046}";

struct Method {
  std::string name, help;
  MEMBERID id = 0;
};
struct TypeEntry {
  TYPEKIND kind = TKIND_INTERFACE;
  std::string name, help, base;  // base: the parent interface, or a coclass's default one
  GUID guid{};
  WORD flags = 0;
  std::vector<Method> methods;
};
struct Library {
  std::string name, help;
  GUID guid{};
  WORD major = 0, minor = 0;
  LCID lcid = 0;
  std::vector<TypeEntry> types;
};

std::optional<GUID> parseGuid(const std::string& text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::u16string wide(text.begin(), text.end());
  GUID guid{};
  if (FAILED(IIDFromString(wide.c_str(), &guid))) return std::nullopt;
  return guid;
}

// Splits a line into words; a double-quoted text is one word without its quotes.
std::optional<std::vector<std::string>> words(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
    } else if (line[i] == '#') {
      break;
    } else if (line[i] == '"') {
      std::size_t end = line.find('"', i + 1);
      if (end == std::string::npos) return std::nullopt;
      out.push_back(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      std::size_t end = line.find_first_of(" \t\r\"#", i);
      if (end == std::string::npos) end = line.size();
      out.push_back(line.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

std::optional<Library> parse(const std::string& text) {
  Library lib;
  bool haveLibrary = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto w = words(line);
    if (!w) return std::nullopt;
    if (w->empty()) continue;
    const std::string& what = (*w)[0];
    if (what == "library" && w->size() == 6 && !haveLibrary) {
      auto guid = parseGuid((*w)[2]);
      unsigned major = 0, minor = 0, lcid = 0;
      char tail = 0;
      if (!guid || std::sscanf((*w)[3].c_str(), "%u.%u%c", &major, &minor, &tail) != 2 ||
          std::sscanf((*w)[4].c_str(), "%x%c", &lcid, &tail) != 1 || major > 0xFFFF || minor > 0xFFFF)
        return std::nullopt;
      lib.name = (*w)[1];
      lib.guid = *guid;
      lib.major = static_cast<WORD>(major);
      lib.minor = static_cast<WORD>(minor);
      lib.lcid = lcid;
      lib.help = (*w)[5];
      haveLibrary = true;
    } else if (what == "importlib" && w->size() == 2) {
      // The standard automation types are built in; nothing to load.
    } else if (what == "interface" && w->size() == 6) {
      auto guid = parseGuid((*w)[2]);
      if (!guid) return std::nullopt;
      TypeEntry t{(*w)[4].find("dual") != std::string::npos ? TKIND_DISPATCH : TKIND_INTERFACE,
                  (*w)[1], (*w)[5], (*w)[3], *guid, 0, {}};
      std::string flags = "," + (*w)[4] + ",";
      if (flags.find(",dual,") != std::string::npos) t.flags |= TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;
      if (flags.find(",oleautomation,") != std::string::npos) t.flags |= TYPEFLAG_FOLEAUTOMATION;
      lib.types.push_back(std::move(t));
    } else if (what == "method" && w->size() == 4 && !lib.types.empty() &&
               lib.types.back().kind != TKIND_COCLASS) {
      char* end = nullptr;
      long id = std::strtol((*w)[2].c_str(), &end, 10);
      if (*end) return std::nullopt;
      lib.types.back().methods.push_back({(*w)[1], (*w)[3], static_cast<MEMBERID>(id)});
    } else if (what == "coclass" && w->size() == 5) {
      auto guid = parseGuid((*w)[2]);
      if (!guid) return std::nullopt;
      lib.types.push_back({TKIND_COCLASS, (*w)[1], (*w)[4], (*w)[3], *guid, TYPEFLAG_FCANCREATE, {}});
    } else {
      return std::nullopt;
    }
  }
  if (!haveLibrary) return std::nullopt;
  return lib;
}

BSTR toBstr(const std::string& text) {
  std::u16string wide(text.size() + 1, u'\0');
  int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  return SysAllocString(units > 0 ? wide.c_str() : u"");
}

std::optional<std::string> toUtf8(LPCOLESTR text) {
  if (!text) return std::nullopt;
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  out.pop_back();
  return out;
}

bool sameName(LPCOLESTR a, const std::string& b) {
  auto text = toUtf8(a);
  return text && strcasecmp(text->c_str(), b.c_str()) == 0;
}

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
  STDMETHOD(GetFuncDesc)(UINT, FUNCDESC** desc) override {
    if (desc) *desc = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(GetVarDesc)(UINT, VARDESC** desc) override {
    if (desc) *desc = nullptr;
    return TYPE_E_ELEMENTNOTFOUND;
  }
  STDMETHOD(GetNames)(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) override;
  STDMETHOD(GetRefTypeOfImplType)(UINT index, HREFTYPE* ref) override;
  STDMETHOD(GetImplTypeFlags)(UINT index, INT* flags) override;
  STDMETHOD(GetIDsOfNames)(LPOLESTR* names, UINT count, MEMBERID* ids) override;
  STDMETHOD(Invoke)(PVOID, MEMBERID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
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
  STDMETHOD_(void, ReleaseTypeAttr)(TYPEATTR* attr) override { delete attr; }
  STDMETHOD_(void, ReleaseFuncDesc)(FUNCDESC*) override {}
  STDMETHOD_(void, ReleaseVarDesc)(VARDESC*) override {}

 private:
  const TypeEntry& entry() const;
  // The type this one refers to: a coclass's default interface, an interface's base.
  std::optional<UINT> referred() const;

  ComPtr<TypeLib> lib_;
  UINT index_;
};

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
  STDMETHOD(GetTypeInfoOfGuid)(REFGUID guid, ITypeInfo** info) override {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    for (UINT i = 0; i < lib.types.size(); ++i)
      if (lib.types[i].guid == guid) return GetTypeInfo(i, info);
    return TYPE_E_ELEMENTNOTFOUND;
  }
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
    if (index == -1) {
      putDocumentation(lib.name, lib.help, name, doc, context, file);
      return S_OK;
    }
    if (index < 0 || static_cast<std::size_t>(index) >= lib.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    const TypeEntry& t = lib.types[static_cast<std::size_t>(index)];
    putDocumentation(t.name, t.help, name, doc, context, file);
    return S_OK;
  }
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
  made->cImplTypes = referred() ? 1 : 0;
  made->cbSizeVft = static_cast<WORD>((7 + t.methods.size()) * sizeof(void*));
  made->cbAlignment = alignof(void*);
  made->wTypeFlags = t.flags;
  made->cbSizeInstance = sizeof(void*);
  *attr = made;
  return S_OK;
}

HRESULT TypeInfo::GetNames(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) {
  if (!names || !count) return E_INVALIDARG;
  *count = 0;
  for (const Method& m : entry().methods) {
    if (m.id != id) continue;
    if (maxNames > 0) {
      names[0] = toBstr(m.name);
      *count = 1;
    }
    return S_OK;
  }
  return TYPE_E_ELEMENTNOTFOUND;
}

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

HRESULT TypeInfo::GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  for (UINT i = 0; i < count; ++i) ids[i] = MEMBERID_NIL;
  for (const Method& m : entry().methods) {
    if (sameName(names[0], m.name)) {
      ids[0] = m.id;
      return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;  // the methods take no named arguments
    }
  }
  return DISP_E_UNKNOWNNAME;
}

HRESULT TypeInfo::GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* context, BSTR* file) {
  const TypeEntry& t = entry();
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
  if (ref != referred().value_or(static_cast<UINT>(-1))) return TYPE_E_ELEMENTNOTFOUND;
  return lib_->GetTypeInfo(ref, info);
}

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
  if (length > 0 && length < sizeof self && path == self) {
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(1), "TYPELIB");
    if (!resource) return std::nullopt;
    const char* data = static_cast<const char*>(LockResource(LoadResource(nullptr, resource)));
    return std::string(data, SizeofResource(nullptr, resource));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxDescription + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.gcount() > static_cast<std::streamsize>(kMaxDescription)) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string guidText(REFGUID guid) {
  OLECHAR wide[40];
  StringFromGUID2(guid, wide, 40);
  return std::string(wide, wide + 38);
}

std::string versionText(WORD major, WORD minor) {
  char text[16];
  std::snprintf(text, sizeof text, "%x.%x", major, minor);
  return text;
}

std::string localeText(LCID lcid) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", lcid);
  return text;
}

const char* platformName(SYSKIND kind) {
  switch (kind) {
    case SYS_WIN16: return "win16";
    case SYS_WIN32: return "win32";
    case SYS_MAC: return "mac";
    default: return "win64";
  }
}

// Writes path's default (or the named) text value, creating the key.
bool writeText(const std::string& path, const char* name, const std::string& text) {
  RegKey key;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      key.out(), nullptr) != ERROR_SUCCESS)
    return false;
  return RegSetValueExA(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
}

std::string readText(HKEY parent, const std::string& path, const char* name) {
  RegKey key;
  if (key.open(parent, path.c_str(), KEY_READ) != ERROR_SUCCESS) return {};
  char text[256] = {};
  DWORD size = sizeof text - 1, type = 0;
  if (RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return text;
}

bool hasSubKeys(const std::string& path) {
  RegKey key;
  if (key.open(HKEY_CLASSES_ROOT, path.c_str(), KEY_READ) != ERROR_SUCCESS) return false;
  DWORD subKeys = 0;
  return RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
         subKeys > 0;
}

// Deletes the key when it has no subkeys left (its values go with it).
void removeIfEmpty(const std::string& path) {
  RegKey key;
  if (key.open(HKEY_CLASSES_ROOT, path.c_str(), KEY_READ) != ERROR_SUCCESS || hasSubKeys(path)) return;
  key.reset();
  RegDeleteKeyA(HKEY_CLASSES_ROOT, path.c_str());
}

}  // namespace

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

extern "C" HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir) {
  if (!lib || !fullPath) return E_INVALIDARG;
  std::optional<std::string> path = toUtf8(fullPath);
  std::optional<std::string> help = helpDir ? toUtf8(helpDir) : std::string();
  if (!path || !help) return E_INVALIDARG;
  TLIBATTR* attr = nullptr;
  if (HRESULT hr = lib->GetLibAttr(&attr); FAILED(hr)) return hr;
  TLIBATTR a = *attr;
  lib->ReleaseTLibAttr(attr);
  BSTR name = nullptr, doc = nullptr;
  lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
  std::optional<std::string> title = toUtf8(doc && *doc ? doc : name);
  SysFreeString(name);
  SysFreeString(doc);

  std::string libKey = "TypeLib\\" + guidText(a.guid);
  std::string version = versionText(a.wMajorVerNum, a.wMinorVerNum);
  std::string versionKey = libKey + "\\" + version;
  bool ok = writeText(versionKey, "", title.value_or("")) &&
            writeText(versionKey + "\\" + localeText(a.lcid) + "\\" + platformName(a.syskind), "", *path) &&
            writeText(versionKey + "\\FLAGS", "", std::to_string(a.wLibFlags)) &&
            (help->empty() || writeText(versionKey + "\\HELPDIR", "", *help));
  // Automation-compatible interfaces are marshalled by the standard automation proxy.
  for (UINT i = 0, count = lib->GetTypeInfoCount(); ok && i < count; ++i) {
    ComPtr<ITypeInfo> info;
    TYPEATTR* typeAttr = nullptr;
    if (FAILED(lib->GetTypeInfo(i, info.out())) || FAILED(info->GetTypeAttr(&typeAttr))) continue;
    TYPEATTR t = *typeAttr;
    info->ReleaseTypeAttr(typeAttr);
    if (t.typekind == TKIND_COCLASS || !(t.wTypeFlags & TYPEFLAG_FOLEAUTOMATION)) continue;
    BSTR typeName = nullptr;
    info->GetDocumentation(MEMBERID_NIL, &typeName, nullptr, nullptr, nullptr);
    std::optional<std::string> interfaceName = toUtf8(typeName);
    SysFreeString(typeName);
    std::string key = "Interface\\" + guidText(t.guid);
    ok = writeText(key, "", interfaceName.value_or("")) && writeText(key + "\\ProxyStubClsid", "", kProxyStub) &&
         writeText(key + "\\ProxyStubClsid32", "", kProxyStub) &&
         writeText(key + "\\TypeLib", "", guidText(a.guid)) && writeText(key + "\\TypeLib", "Version", version);
  }
  return ok ? S_OK : TYPE_E_REGISTRYACCESS;
}

extern "C" HRESULT UnRegisterTypeLib(REFGUID libId, WORD major, WORD minor, LCID lcid, SYSKIND syskind) {
  std::string libKey = "TypeLib\\" + guidText(libId);
  std::string version = versionText(major, minor);
  std::string versionKey = libKey + "\\" + version;
  RegKey probe;
  if (probe.open(HKEY_CLASSES_ROOT, versionKey.c_str(), KEY_READ) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
  probe.reset();
  std::string localeKey = versionKey + "\\" + localeText(lcid);
  RegDeleteTreeA(HKEY_CLASSES_ROOT, (localeKey + "\\" + platformName(syskind)).c_str());
  removeIfEmpty(localeKey);

  // The interfaces that name this library and version.
  std::vector<std::string> ours;
  RegKey interfaces;
  if (interfaces.open(HKEY_CLASSES_ROOT, "Interface", KEY_READ) == ERROR_SUCCESS) {
    char name[256];
    for (DWORD i = 0;; ++i) {
      DWORD size = sizeof name;
      if (RegEnumKeyExA(interfaces.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      std::string typeLib = std::string(name) + "\\TypeLib";
      if (strcasecmp(readText(interfaces.get(), typeLib, "").c_str(), guidText(libId).c_str()) == 0 &&
          readText(interfaces.get(), typeLib, "Version") == version)
        ours.push_back(name);
    }
  }
  interfaces.reset();
  for (const std::string& name : ours) RegDeleteTreeA(HKEY_CLASSES_ROOT, ("Interface\\" + name).c_str());

  // The version goes when no locale is left under it, but FLAGS and HELPDIR.
  bool otherLocales = false;
  RegKey versionHandle;
  if (versionHandle.open(HKEY_CLASSES_ROOT, versionKey.c_str(), KEY_READ) == ERROR_SUCCESS) {
    char name[256];
    for (DWORD i = 0;; ++i) {
      DWORD size = sizeof name;
      if (RegEnumKeyExA(versionHandle.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      if (strcasecmp(name, "FLAGS") != 0 && strcasecmp(name, "HELPDIR") != 0) otherLocales = true;
    }
  }
  versionHandle.reset();
  if (!otherLocales) RegDeleteTreeA(HKEY_CLASSES_ROOT, versionKey.c_str());
  for (const char* path : {libKey.c_str(), "TypeLib", "Interface"}) removeIfEmpty(path);
  return S_OK;
}
