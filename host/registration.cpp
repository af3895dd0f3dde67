// Service installation, COM server registration, the type library and the class objects.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include <win/codepage.h>
#include <win/com_ptr.h>
#include <win/log.h>
#include <win/process.h>
#include <win/resource.h>
#include <win/sc_handle.h>
#include <win/typelib.h>

#include "host/registry_script.h"
#include "host/service_module.h"

namespace {

std::u16string wide(const std::string& text) {
  std::u16string out(text.size() + 1, u'\0');
  // The length -1 makes the count include the terminator, hence units - 1 below: "abc" yields 4
  // units and is cut to 3. A failed conversion yields 0 and so an empty string.
  int units = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out.data(),
                                  static_cast<int>(out.size()));
  out.resize(units > 0 ? static_cast<std::size_t>(units - 1) : 0);
  return out;
}

// The type library from the program file, else from the file beside it whose extension
// is ".tlb" (replacing the file name's extension, or appended when it has none).
HRESULT loadTypeLibrary(ComPtr<ITypeLib>& lib, std::string& path) {
  // `path` is an output as well: on success it names the file the library was really loaded from,
  // which registerTypeLibrary() then records.
  if (HRESULT hr = ServiceModule::modulePath(path, false); FAILED(hr)) return hr;
  if (SUCCEEDED(LoadTypeLib(wide(path).c_str(), lib.out()))) return S_OK;
  std::size_t slash = path.find_last_of('/');
  std::size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder, not to the file name: "/opt/app.d/pelorus"
  // becomes "/opt/app.d/pelorus.tlb", while "/opt/pelorus.bin" becomes "/opt/pelorus.tlb".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
  path = path.substr(0, dot) + ".tlb";
  if (path.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  return LoadTypeLib(wide(path).c_str(), lib.out());
}

}  // namespace

HRESULT ServiceModule::modulePath(std::string& path, bool shortForm) {
  char full[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, full, sizeof full);
  if (length == 0) return HRESULT_FROM_WIN32(GetLastError());
  // A path cut to the buffer is refused rather than written somewhere.
  if (length >= sizeof full - 1) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  path = full;
  if (shortForm) {
    char shortPath[MAX_PATH];
    DWORD shortLength = GetShortPathNameA(full, shortPath, sizeof shortPath);
    // The call returns 0 on failure and the size it needs when the buffer is too small; in both
    // cases the long path set above stays as the result.
    if (shortLength > 0 && shortLength < sizeof shortPath) path = shortPath;
  }
  return S_OK;
}

// False covers a manager or service that could not be opened as well as a missing service.
// installService() opens the manager again and so reports that case itself.
bool ServiceModule::isServiceInstalled() {
  ScHandle scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return false;
  ScHandle service(OpenServiceA(scm.get(), serviceName, SERVICE_QUERY_CONFIG));
  return static_cast<bool>(service);
}

// The installer's boxes go straight to the user, not through the log.
void ServiceModule::installerBox(const char* text) {
  MessageBoxA(nullptr, text, serviceName, MB_OK);
}

bool ServiceModule::installService() {
  // An installed service counts as success and is left as it is; its stored program path is not
  // updated.
  if (isServiceInstalled()) return true;
  ScHandle scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) {
    installerBox("サービス マネージャーを開けませんでした");
    return false;
  }
  std::string path;
  bool havePath = SUCCEEDED(modulePath(path, false));
  // A failed modulePath() gives a null service too, so both failures share the box and the return
  // below. The dependency list must end in two nulls: the one written after RPCSS and the
  // literal's own.
  ScHandle service(havePath ? CreateServiceA(scm.get(), serviceName, serviceName,
                                             SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                             path.c_str(), nullptr, nullptr, "RPCSS\0", nullptr,
                                             nullptr)
                            : nullptr);
  if (!service) {
    installerBox("サービスを作成できませんでした");
    return false;
  }
  return true;
}

bool ServiceModule::uninstallService() {
  if (!isServiceInstalled()) return true;
  ScHandle scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) {
    installerBox("サービス マネージャーを開けませんでした");
    return false;
  }
  ScHandle service(OpenServiceA(scm.get(), serviceName, SERVICE_STOP | DELETE));
  if (!service) {
    installerBox("サービスを開けませんでした");
    return false;
  }
  SERVICE_STATUS status;
  ControlService(service.get(), SERVICE_CONTROL_STOP, &status);  // not waited for
  // A service that is still running is only marked here; the system removes it once it has stopped
  // and the last handle to it is closed.
  if (!DeleteService(service.get())) {
    installerBox("サービスは削除できませんでした");
    return false;
  }
  return true;
}

HRESULT ServiceModule::registryScript(UINT id, std::string_view& text) {
  HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(id), "REGISTRY");
  if (!resource) return HRESULT_FROM_WIN32(GetLastError());
  // The view points straight into the loaded program's resource, so nothing is copied or freed.
  // Its length comes from the resource size, as resource data carries no terminator of its own.
  text = std::string_view(static_cast<const char*>(LockResource(LoadResource(nullptr, resource))),
                          SizeofResource(nullptr, resource));
  return S_OK;
}

HRESULT ServiceModule::applyRegistryScript(UINT id, bool registering) {
  std::string path;
  // The short path, where the system has one, is what replaces %MODULE% in the script.
  if (HRESULT hr = modulePath(path, true); FAILED(hr)) return hr;
  std::string_view script;
  if (HRESULT hr = registryScript(id, script); FAILED(hr)) return hr;
  return registry_script::apply(script, path, registering);
}

// A rehearsal of registration: both scripts are found and parsed with the path that
// applyRegistryScript() would use, but nothing is written. The first problem ends it.
HRESULT ServiceModule::checkRegistration() {
  std::string path;
  if (HRESULT hr = modulePath(path, true); FAILED(hr)) return hr;
  for (UINT id : {IDR_APPID_SCRIPT, IDR_EVENTSINK_SCRIPT}) {
    std::string_view script;
    if (HRESULT hr = registryScript(id, script); FAILED(hr)) return hr;
    if (!registry_script::parse(script, path)) return registry_script::kSyntaxError;
  }
  return S_OK;
}

// The first failing script ends the registration, and the type library is registered only after
// all scripts have succeeded.
HRESULT ServiceModule::registerServer(bool withTypeLibrary) {
  for (const ClassObjectEntry& entry : classObjects)
    if (HRESULT hr = applyRegistryScript(entry.registryScript, true); FAILED(hr)) return hr;
  return withTypeLibrary ? registerTypeLibrary() : S_OK;
}

// Results are ignored on purpose of completeness: an entry that fails or is already gone does not
// keep the rest from being removed, and the caller gets S_OK regardless.
HRESULT ServiceModule::unregisterServer(bool withTypeLibrary) {
  for (const ClassObjectEntry& entry : classObjects) applyRegistryScript(entry.registryScript, false);
  if (withTypeLibrary) unregisterTypeLibrary();
  return S_OK;
}

HRESULT ServiceModule::registerTypeLibrary() {
  ComPtr<ITypeLib> lib;
  std::string path;
  if (HRESULT hr = loadTypeLibrary(lib, path); FAILED(hr)) return hr;
  std::size_t end = path.find_last_of("/\\:");
  // The help folder keeps its trailing separator: "/opt/p/pelorus.tlb" gives "/opt/p/".
  std::string helpDir = end == std::string::npos ? std::string() : path.substr(0, end + 1);
  return RegisterTypeLib(lib.get(), wide(path).c_str(), wide(helpDir).c_str());
}

HRESULT ServiceModule::unregisterTypeLibrary() {
  ComPtr<ITypeLib> lib;
  std::string path;
  if (HRESULT hr = loadTypeLibrary(lib, path); FAILED(hr)) return hr;
  TLIBATTR* attr = nullptr;
  if (HRESULT hr = lib->GetLibAttr(&attr); FAILED(hr)) return hr;
  // Copied because ReleaseTLibAttr() frees the structure, while its fields are still needed for
  // the call at the end.
  TLIBATTR a = *attr;
  lib->ReleaseTLibAttr(attr);
  // Looked up at run time, as a system without it leaves the library registered.
  using Unregister = HRESULT (*)(REFGUID, WORD, WORD, LCID, SYSKIND);
  auto unregister = reinterpret_cast<Unregister>(dlsym(RTLD_DEFAULT, "UnRegisterTypeLib"));
  if (!unregister) return S_OK;
  return unregister(a.guid, a.wMajorVerNum, a.wMinorVerNum, a.lcid, a.syskind);
}

// Each successful registration leaves its cookie in the entry. A failure returns at once with the
// earlier entries still registered; their cookies are what revokeClassObjects() needs to withdraw
// them.
HRESULT ServiceModule::registerClassObjects() {
  for (ClassObjectEntry& entry : classObjects) {
    ComPtr<IUnknown> factory;
    HRESULT hr = entry.makeFactory(factory);
    if (SUCCEEDED(hr))
      hr = CoRegisterClassObject(*entry.clsid, factory.get(),
                                 CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE,
                                 &entry.cookie);
    if (FAILED(hr)) return hr;  // the local reference goes with `factory`
  }
  return S_OK;
}

HRESULT ServiceModule::revokeClassObjects() {
  for (ClassObjectEntry& entry : classObjects) {
    // A zero cookie marks an entry that is not registered, so this may be called after a partial
    // registration or a second time.
    if (entry.cookie == 0) continue;
    HRESULT hr = CoRevokeClassObject(entry.cookie);
    // Cleared before the result is tested, so that a failed revoke is not tried again with the
    // same cookie. Entries after a failure keep theirs, and another call goes on with them.
    entry.cookie = 0;
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}
