// Finding classes and making objects: ProgIDs and InprocServer32 in the registry, the
// loading of in-process server libraries, and the process-wide class-object table.
//
// What a class resolves to (ProgID to CLSID, CLSID to a loaded library's entry) is kept
// as long as the registry's change epoch stays the same and the library's file is the
// one that was loaded, so a repeated activation reads one counter and stats one file.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <win/codepage.h>
#include <win/com_ptr.h>
#include <win/reg_key.h>
#include <win/trace.h>

#include "registry_store.h"

namespace {

// Entries either cache keeps before it starts again empty.
constexpr std::size_t kResolvedLimit = 256;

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

// Which file a path named when it was looked at.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

bool identify(const std::string& path, FileIdentity& id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  id = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return true;
}

struct GuidOrder {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

struct ResolvedClass {
  std::uint64_t epoch;
  std::string path;
  FileIdentity file;
  LPFNGETCLASSOBJECT entry;
};

// What was resolved, and the file each library path was loaded from.
struct Resolved {
  std::mutex mutex;
  std::map<std::string, std::pair<std::uint64_t, CLSID>> progIds;
  std::map<CLSID, ResolvedClass, GuidOrder> classes;
  std::map<std::string, FileIdentity> loaded;

  template <class Map, class Key, class Value>
  void keep(Map& map, const Key& key, Value&& value) {
    std::lock_guard lock(mutex);
    if (map.size() >= kResolvedLimit) map.clear();
    map.insert_or_assign(key, std::forward<Value>(value));
  }
};

Resolved& resolved() {
  static Resolved* r = new Resolved;  // never destroyed, as the class table
  return *r;
}

// Loads a library. Loaded libraries stay loaded: objects they made may live until the
// process ends. The loader answers a path it loaded before with that library, so a file
// replaced since is loaded through a descriptor of its own, kept open so its name is
// never used twice.
void* loadLibrary(const std::string& path, const FileIdentity& file) {
  Resolved& r = resolved();
  bool replaced;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.loaded.find(path);
    replaced = it != r.loaded.end() && !(it->second == file);
  }
  void* library = nullptr;
  if (!replaced) {
    library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  } else if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    TRACE_INFO("in-process server %s changed on disk since it was loaded; loading it again",
               path.c_str());
    library = dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) ::close(fd);
  }
  if (library) r.keep(r.loaded, path, file);
  return library;
}

// The class's entry from the cache, while the registry and the library's file are the
// ones it was resolved from.
LPFNGETCLASSOBJECT cachedEntry(REFCLSID clsid, std::uint64_t epoch) {
  Resolved& r = resolved();
  ResolvedClass found;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.classes.find(clsid);
    if (epoch == 0 || it == r.classes.end() || it->second.epoch != epoch) return nullptr;
    found = it->second;
  }
  FileIdentity now;
  return identify(found.path, now) && now == found.file ? found.entry : nullptr;
}

HRESULT callEntry(LPFNGETCLASSOBJECT entry, REFCLSID clsid, REFIID iid, LPVOID* object) {
  HRESULT hr = entry(clsid, iid, object);
  if (SUCCEEDED(hr) && !*object) return CO_E_ERRORINDLL;  // success without an object
  return hr;
}

// Loads the library named by InprocServer32 and asks it for the class object.
HRESULT loadInprocServer(REFCLSID clsid, REFIID iid, LPVOID* object) {
  std::uint64_t epoch = platform::reg::changeEpoch();
  if (LPFNGETCLASSOBJECT entry = cachedEntry(clsid, epoch))
    return callEntry(entry, clsid, iid, object);
  std::string path;
  LSTATUS rc = readDefault(HKEY_CLASSES_ROOT, platform::classKey(clsid) + "\\InprocServer32", path);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_BADKEY) return REGDB_E_CLASSNOTREG;
  if (rc != ERROR_SUCCESS) return REGDB_E_READREGDB;
  if (path.empty()) {
    loadError = "InprocServer32 names no library";
    return CO_E_DLLNOTFOUND;
  }
  // A name without a slash is searched for by the loader: it is loaded as before, uncached.
  FileIdentity file;
  bool known = path.find('/') != std::string::npos && identify(path, file);
  void* library = known ? loadLibrary(path, file) : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
  auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(entry);
  if (epoch != 0 && known)
    resolved().keep(resolved().classes, clsid, ResolvedClass{epoch, path, file, getClassObject});
  return callEntry(getClassObject, clsid, iid, object);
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
  Resolved& cache = resolved();
  std::uint64_t epoch = platform::reg::changeEpoch();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.progIds.find(name);
    if (epoch != 0 && it != cache.progIds.end() && it->second.first == epoch) {
      *clsid = it->second.second;
      return S_OK;
    }
  }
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
  HRESULT hr = IIDFromString(wide.c_str(), clsid);
  if (SUCCEEDED(hr) && epoch != 0) cache.keep(cache.progIds, name, std::pair{epoch, *clsid});
  return hr;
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
