// The library's entry points: the class object, the unload check, and the registration
// that pelorus-regsvr runs.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include <win/reg_key.h>

#include "controller.h"
#include "ids.h"
#include "object.h"

namespace sim {
namespace {

// The Object base's constructor and destructor move this through objectCreated and
// objectDestroyed, so each object made from that base holds the library in memory.
std::atomic<long> liveCount{0};
std::atomic<long> serverLocks{0};

// Lives as long as the library; it is not one of the objects the simulator creates.
class ClassFactory final : public IClassFactory {
 public:
  // Adds no reference, as the factory does not count them. One pointer serves both interfaces
  // because IClassFactory is the single base.
  STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = iid == IID_IUnknown || iid == IID_IClassFactory ? this : nullptr;
    return *object ? S_OK : E_NOINTERFACE;
  }
  // Fixed answers: the factory is a static object, so Release must not report zero or delete it,
  // however often it is called.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }

  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // The ComPtr holds the new object through QueryInterface, which takes the caller's own
    // reference. If iid is not supported, the ComPtr drops the last reference on return and the
    // controller is destroyed.
    ComPtr<Controller> controller = make<Controller>();
    if (!controller) return E_OUTOFMEMORY;
    return controller->QueryInterface(iid, object);
  }
  STDMETHOD(LockServer)(BOOL lock) override {
    // Locks add up: two calls with TRUE need two with FALSE before DllCanUnloadNow can answer
    // S_OK.
    serverLocks += lock ? 1 : -1;
    return S_OK;
  }
};

ClassFactory factory;

// The absolute path of this library, as InprocServer32 must name it.
std::string libraryPath() {
  Dl_info info{};
  // Looks up the library by the address of one of its own functions, so the path is that of the
  // copy actually loaded. An empty result makes registerServer stop before it writes a key.
  if (!dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) || !info.dli_fname)
    return {};
  char resolved[PATH_MAX];
  return realpath(info.dli_fname, resolved) ? resolved : "";
}

// Writes one value, creating the key as needed.
bool setValue(const std::string& path, const char* name, DWORD type, const void* data, DWORD size) {
  RegKey key;
  return RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_WRITE, nullptr, key.out(), nullptr) == ERROR_SUCCESS &&
         RegSetValueExA(key.get(), name, 0, type, static_cast<const BYTE*>(data), size) ==
             ERROR_SUCCESS;
}

bool setString(const std::string& path, const char* name, const std::string& value) {
  // REG_SZ data is sized with its closing null: "Both" is stored as 5 bytes.
  return setValue(path, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

bool setDword(const std::string& path, const char* name, DWORD value) {
  return setValue(path, name, REG_DWORD, &value, sizeof value);
}

// Removes a key with everything below it; a key that is not there is no error.
bool deleteTree(const std::string& path) {
  // A missing key must pass, because DllRegisterServer cleans up after a registration that may
  // have stopped before writing it.
  LSTATUS rc = RegDeleteTreeA(HKEY_CLASSES_ROOT, path.c_str());
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

constexpr char kDescription[] = "Pelorus Simulator";

// The chain stops at the first write that fails, and the caller then cleans up. An empty value
// name sets a key's default value, which is where COM looks for the CLSID under a ProgID and for
// the library under InprocServer32.
bool registerServer() {
  const std::string clsid = platform::bracedGuid(CLSID_Simulator).text;
  const std::string classKey = platform::classKey(CLSID_Simulator);
  const std::string path = libraryPath();
  return !path.empty() &&
         setString(kProgId, "", kDescription) &&
         setString(std::string(kProgId) + "\\CLSID", "", clsid) &&
         setString(kVersionIndependentProgId, "", kDescription) &&
         setString(std::string(kVersionIndependentProgId) + "\\CLSID", "", clsid) &&
         setString(std::string(kVersionIndependentProgId) + "\\CurVer", "", kProgId) &&
         setString(classKey, "", kDescription) &&
         setString(classKey + "\\InprocServer32", "", path) &&
         setString(classKey + "\\InprocServer32", "ThreadingModel", "Both") &&
         setString(classKey + "\\ProgID", "", kProgId) &&
         setString(classKey + "\\VersionIndependentProgID", "", kVersionIndependentProgId) &&
         setDword(classKey + "\\KEL Provider", "Enabled", 0xFFFFFFFF);
}

bool unregisterServer() {
  return deleteTree(kProgId) && deleteTree(kVersionIndependentProgId) &&
         deleteTree(platform::classKey(CLSID_Simulator));
}

}  // namespace

void objectCreated() { ++liveCount; }
void objectDestroyed() { --liveCount; }
long liveObjects() { return liveCount.load(); }

}  // namespace sim

extern "C" {

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid != sim::CLSID_Simulator) return CLASS_E_CLASSNOTAVAILABLE;
  return sim::factory.QueryInterface(iid, object);
}

HRESULT DllCanUnloadNow() {
  return sim::liveCount == 0 && sim::serverLocks == 0 ? S_OK : S_FALSE;
}

// A failed registration leaves nothing half-written behind.
HRESULT DllRegisterServer() {
  if (sim::registerServer()) return S_OK;
  // Deletes whole keys, so values from an earlier successful registration go too.
  sim::unregisterServer();
  return SELFREG_E_CLASS;
}

HRESULT DllUnregisterServer() { return sim::unregisterServer() ? S_OK : SELFREG_E_CLASS; }

}  // extern "C"
