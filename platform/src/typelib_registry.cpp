// The TypeLib and Interface registry keys: registering a loaded library, removing it, and
// loading the library registered under an id.
#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include <win/com_ptr.h>
#include <win/reg_key.h>
#include <win/registry.h>

#include "typelib_text.h"

using platform::typelib::toUtf8;

namespace {

// Makes type libraries findable through HKEY_CLASSES_ROOT. RegisterTypeLib writes a library's path
// under its id, version, locale and platform, and adds an Interface entry for its
// automation-compatible interfaces. UnRegisterTypeLib removes these and prunes keys left empty,
// and LoadRegTypeLib follows the same keys back to a path and opens it with LoadTypeLib. Ids and
// locales are spelled by the same helpers in all three, and that spelling must stay the same,
// since lookup and removal depend on the key names.
constexpr char kProxyStub[] = "{00020424-0000-0000-C000-000000000046}";

std::string guidText(REFGUID guid) {
  // The text form has 38 characters plus a terminator, so 40 is enough. They are all ASCII, so
  // narrowing them one by one loses nothing.
  OLECHAR wide[40];
  StringFromGUID2(guid, wide, 40);
  return std::string(wide, wide + 38);
}

// Both numbers are written in hexadecimal: version 1.10 becomes the key 1.a.
std::string versionText(WORD major, WORD minor) {
  char text[16];
  std::snprintf(text, sizeof text, "%x.%x", major, minor);
  return text;
}

// Hexadecimal without leading zeros: locale 1033 becomes 409.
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
  // The size of a REG_SZ value includes its terminator, hence the + 1.
  return RegSetValueExA(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
}

std::string readText(HKEY parent, const std::string& path, const char* name) {
  RegKey key;
  if (key.open(parent, path.c_str(), KEY_READ) != ERROR_SUCCESS) return {};
  char text[4096] = {};
  // One byte of the zeroed buffer is held back, so a value stored without a terminator still ends
  // properly. A missing key, another type and a value too long for the buffer all give an empty
  // string, which callers treat as absent.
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
  // The handle is closed before the key is deleted, so that this function does not itself hold the
  // key open.
  key.reset();
  RegDeleteKeyA(HKEY_CLASSES_ROOT, path.c_str());
}

// The names of the subkeys of a key under HKEY_CLASSES_ROOT.
std::vector<std::string> subKeyNames(const std::string& path) {
  std::vector<std::string> names;
  RegKey key;
  if (key.open(HKEY_CLASSES_ROOT, path.c_str(), KEY_READ) != ERROR_SUCCESS) return names;
  char name[256];
  for (DWORD i = 0;; ++i) {
    // The call overwrites size with the length of the name, so it is set again for each key.
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(name);
  }
  return names;
}

// The registered version key: major.minor, else the highest minor above it.
std::optional<std::string> versionKeyOf(REFGUID libId, WORD major, WORD minor) {
  std::string libKey = "TypeLib\\" + guidText(libId);
  std::optional<std::string> found;
  unsigned best = 0;
  for (const std::string& name : subKeyNames(libKey)) {
    unsigned haveMajor = 0, haveMinor = 0;
    char tail = 0;
    // Key names are read as hexadecimal, matching versionText: 1.a is major 1, minor 10. A name
    // with trailing characters gives a count of 3 and is passed over, as is another major version
    // or a minor below the one asked for.
    if (std::sscanf(name.c_str(), "%x.%x%c", &haveMajor, &haveMinor, &tail) != 2 || haveMajor != major ||
        haveMinor < minor)
      continue;
    if (!found || haveMinor > best) {
      found = libKey + "\\" + name;
      best = haveMinor;
    }
  }
  return found;
}

}  // namespace

extern "C" HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir) {
  if (!lib || !fullPath) return E_INVALIDARG;
  std::optional<std::string> path = toUtf8(fullPath);
  // A missing help directory is allowed and becomes an empty string, for which no HELPDIR key is
  // written. One that cannot be converted is an error.
  std::optional<std::string> help = helpDir ? toUtf8(helpDir) : std::string();
  if (!path || !help) return E_INVALIDARG;
  TLIBATTR* attr = nullptr;
  if (HRESULT hr = lib->GetLibAttr(&attr); FAILED(hr)) return hr;
  // The attributes are copied so that the library's block can be released at once, before the
  // steps that follow.
  TLIBATTR a = *attr;
  lib->ReleaseTLibAttr(attr);
  BSTR name = nullptr, doc = nullptr;
  lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
  // The title is the help text, or the library's name when there is no help text.
  std::optional<std::string> title = toUtf8(doc && *doc ? doc : name);
  SysFreeString(name);
  SysFreeString(doc);

  std::string libKey = "TypeLib\\" + guidText(a.guid);
  std::string version = versionText(a.wMajorVerNum, a.wMinorVerNum);
  std::string versionKey = libKey + "\\" + version;
  // The writes stop at the first failure, and ok then keeps the interface loop from starting. Keys
  // written before that stay in place.
  bool ok = writeText(versionKey, "", title.value_or("")) &&
            writeText(versionKey + "\\" + localeText(a.lcid) + "\\" + platformName(a.syskind), "", *path) &&
            writeText(versionKey + "\\FLAGS", "", std::to_string(a.wLibFlags)) &&
            (help->empty() || writeText(versionKey + "\\HELPDIR", "", *help));
  // Automation-compatible interfaces are marshalled by the standard automation proxy.
  for (UINT i = 0, count = lib->GetTypeInfoCount(); ok && i < count; ++i) {
    ComPtr<ITypeInfo> info;
    TYPEATTR* typeAttr = nullptr;
    // A type that cannot be read is skipped and does not fail the registration.
    if (FAILED(lib->GetTypeInfo(i, info.out())) || FAILED(info->GetTypeAttr(&typeAttr))) continue;
    TYPEATTR t = *typeAttr;
    info->ReleaseTypeAttr(typeAttr);
    // Coclasses and interfaces without the automation flag get no Interface entry.
    if (t.typekind == TKIND_COCLASS || !(t.wTypeFlags & TYPEFLAG_FOLEAUTOMATION)) continue;
    BSTR typeName = nullptr;
    info->GetDocumentation(MEMBERID_NIL, &typeName, nullptr, nullptr, nullptr);
    std::optional<std::string> interfaceName = toUtf8(typeName);
    SysFreeString(typeName);
    std::string key = "Interface\\" + guidText(t.guid);
    // UnRegisterTypeLib recognises its interfaces by the library id and the Version value under
    // TypeLib, so both must be written in the form it compares with.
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
  // A version that was never registered is reported before anything is deleted.
  if (probe.open(HKEY_CLASSES_ROOT, versionKey.c_str(), KEY_READ) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
  probe.reset();
  std::string localeKey = versionKey + "\\" + localeText(lcid);
  // Only the given platform goes; the locale key stays if another platform is still under it.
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
      // Ids are compared without case because hex digits may be written either way. The version
      // must match exactly as text.
      if (strcasecmp(readText(interfaces.get(), typeLib, "").c_str(), guidText(libId).c_str()) == 0 &&
          readText(interfaces.get(), typeLib, "Version") == version)
        ours.push_back(name);
    }
  }
  interfaces.reset();
  // The deletions wait until the enumeration is over, since removing keys during it would shift
  // the indexes and make it skip entries.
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
  // FLAGS and HELPDIR belong to the version and not to a locale, so they go together with it here.
  if (!otherLocales) RegDeleteTreeA(HKEY_CLASSES_ROOT, versionKey.c_str());
  // The library's key comes before TypeLib, because the parent can only be empty once the child is
  // gone.
  for (const char* path : {libKey.c_str(), "TypeLib", "Interface"}) removeIfEmpty(path);
  return S_OK;
}

extern "C" HRESULT LoadRegTypeLib(REFGUID libId, WORD major, WORD minor, LCID lcid, ITypeLib** lib) {
  if (!lib) return E_INVALIDARG;
  *lib = nullptr;
  std::optional<std::string> versionKey = versionKeyOf(libId, major, minor);
  if (!versionKey) return TYPE_E_LIBNOTREGISTERED;
  // The order is the exact locale, its primary language from the low ten bits, then neutral: 0x409
  // gives 409, 9 and 0. Other registered locales follow as a last resort, and a repeated name does
  // no harm.
  std::vector<std::string> locales = {localeText(lcid), localeText(lcid & 0x3FF), localeText(0)};
  for (const std::string& name : subKeyNames(*versionKey))
    if (strcasecmp(name.c_str(), "FLAGS") != 0 && strcasecmp(name.c_str(), "HELPDIR") != 0)
      locales.push_back(name);
  for (const std::string& locale : locales) {
    std::string path = readText(HKEY_CLASSES_ROOT, *versionKey + "\\" + locale + "\\win64", "");
    // A locale without a win64 path is passed over. The first path found decides the result, and
    // no later locale is tried if loading it fails.
    if (path.empty()) continue;
    BSTR wide = platform::typelib::toBstr(path);
    if (!wide) return E_OUTOFMEMORY;
    HRESULT hr = LoadTypeLib(wide, lib);
    SysFreeString(wide);
    return hr;
  }
  return TYPE_E_LIBNOTREGISTERED;
}
