// Finding classes and making objects: ProgIDs and InprocServer32 in the registry, the
// loading of in-process server libraries, and the process-wide class-object table.
#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <win/codepage.h>
#include <win/com_ptr.h>
#include <win/reg_key.h>
#include <win/trace.h>

namespace {

thread_local std::string loadError;

// The default value of parent\path as text. A value that is not a string reads as
// ERROR_BADKEY.
LSTATUS readDefault(HKEY parent, const std::string& path, std::string& text) {
  RegKey key;
  if (LSTATUS rc = key.open(parent, path.c_str(), KEY_QUERY_VALUE); rc != ERROR_SUCCESS) return rc;
  for (int attempt = 0; attempt < 3; ++attempt) {  // the value may grow between the calls
    DWORD type = REG_NONE, size = 0;
    LSTATUS rc = RegQueryValueExA(key.get(), "", nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_BADKEY;
    text.assign(size, '\0');
    rc = RegQueryValueExA(key.get(), "", nullptr, &type, reinterpret_cast<LPBYTE>(text.data()),
                          &size);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return rc;
    text.resize(std::min<std::size_t>(size, text.size()));
    if (auto end = text.find('\0'); end != std::string::npos) text.resize(end);
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

// Class objects registered by this process.
struct Registration {
  DWORD cookie;
  CLSID clsid;
  DWORD context;
  DWORD flags;
  ComPtr<IUnknown> object;
  bool suspended;
  bool used;  // a single-use object leaves public view once handed out
};

struct ClassTable {
  std::mutex mutex;
  std::vector<Registration> entries;
  DWORD nextCookie = 1;

  ComPtr<IUnknown> find(REFCLSID clsid, DWORD context) {
    std::lock_guard lock(mutex);
    for (Registration& r : entries) {
      if (r.clsid != clsid || !(r.context & context) || r.suspended || r.used) continue;
      if (r.flags == REGCLS_SINGLEUSE) r.used = true;
      return r.object;
    }
    return nullptr;
  }
};

// Never destroyed: releasing objects still registered at exit could run their code after
// what it depends on is gone.
ClassTable& classTable() {
  static ClassTable* table = new ClassTable;
  return *table;
}

// Loads the library named by InprocServer32 and asks it for the class object.
HRESULT loadInprocServer(REFCLSID clsid, REFIID iid, LPVOID* object) {
  std::string path;
  LSTATUS rc = readDefault(HKEY_CLASSES_ROOT, platform::classKey(clsid) + "\\InprocServer32", path);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_BADKEY) return REGDB_E_CLASSNOTREG;
  if (rc != ERROR_SUCCESS) return REGDB_E_READREGDB;
  if (path.empty()) {
    loadError = "InprocServer32 names no library";
    return CO_E_DLLNOTFOUND;
  }
  // Loaded libraries stay loaded: objects they made may live until the process ends.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    loadError = why ? why : "cannot load " + path;
    TRACE_ERROR("in-process server %s did not load: %s", path.c_str(), loadError.c_str());
    return CO_E_DLLNOTFOUND;
  }
  void* entry = dlsym(library, "DllGetClassObject");
  if (!entry) {
    const char* why = dlerror();
    loadError = why ? why : path + ": no DllGetClassObject";
    TRACE_ERROR("in-process server %s: %s", path.c_str(), loadError.c_str());
    return CO_E_ERRORINDLL;
  }
  HRESULT hr = reinterpret_cast<LPFNGETCLASSOBJECT>(entry)(clsid, iid, object);
  if (SUCCEEDED(hr) && !*object) return CO_E_ERRORINDLL;  // success without an object
  return hr;
}

}  // namespace

namespace platform {
std::string lastLoadError() { return loadError; }
}  // namespace platform

extern "C" {

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  *clsid = CLSID_NULL;
  const std::string name = platform::utf16ToUtf8(progId);
  // A backslash would make the ProgID a path to some other key.
  if (name.empty() || name.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
  RegKey key;
  LSTATUS rc = key.open(HKEY_CLASSES_ROOT, name.c_str(), KEY_QUERY_VALUE);
  if (rc == ERROR_FILE_NOT_FOUND) return CO_E_CLASSSTRING;  // no such ProgID
  if (rc != ERROR_SUCCESS) return REGDB_E_READREGDB;
  std::string text;
  rc = readDefault(key.get(), "CLSID", text);
  if (rc == ERROR_FILE_NOT_FOUND) return REGDB_E_CLASSNOTREG;
  if (rc == ERROR_BADKEY) return CO_E_CLASSSTRING;
  if (rc != ERROR_SUCCESS) return REGDB_E_READREGDB;
  std::u16string wide(text.begin(), text.end());
  return IIDFromString(wide.c_str(), clsid);
}

// Neither CoGetClassObject nor CoCreateInstance requires CoInitialize: there are no
// apartments to enforce here.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID iid, LPVOID* object) {
  if (!object) return E_INVALIDARG;
  *object = nullptr;
  if (!(context & CLSCTX_ALL)) return E_INVALIDARG;
  loadError.clear();
  if (ComPtr<IUnknown> registered = classTable().find(clsid, context))
    return registered->QueryInterface(iid, object);
  // There is no activation across processes: only in-process servers load from here.
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  return loadInprocServer(clsid, iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid,
                         LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_PPV_ARGS(factory.out()));
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, iid, object);
}

HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN factory, DWORD context, DWORD flags,
                              LPDWORD cookie) {
  if (cookie) *cookie = 0;
  constexpr DWORD kKnownFlags = REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE | REGCLS_SUSPENDED |
                                REGCLS_SURROGATE;
  if (!factory || !cookie || !(context & CLSCTX_ALL) || (flags & ~kKnownFlags))
    return E_INVALIDARG;
  // A multiple-use local server class serves its own process in-process too.
  DWORD use = flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE);
  if (use == REGCLS_MULTIPLEUSE && (context & CLSCTX_LOCAL_SERVER))
    context |= CLSCTX_INPROC_SERVER;
  ClassTable& table = classTable();
  std::lock_guard lock(table.mutex);
  *cookie = table.nextCookie++;
  table.entries.push_back({*cookie, clsid, context, use, ComPtr<IUnknown>::duplicate(factory),
                           (flags & REGCLS_SUSPENDED) != 0, false});
  return S_OK;
}

HRESULT CoResumeClassObjects() {
  ClassTable& table = classTable();
  std::lock_guard lock(table.mutex);
  for (Registration& r : table.entries) r.suspended = false;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  ComPtr<IUnknown> released;  // released after the lock: Release may re-enter COM
  ClassTable& table = classTable();
  std::lock_guard lock(table.mutex);
  for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
    if (it->cookie != cookie) continue;
    released = std::move(it->object);
    table.entries.erase(it);
    return S_OK;
  }
  return CO_E_OBJNOTREG;
}

}  // extern "C"
