// Service installation, COM registration and the class objects. Not built yet: each
// routine reports E_NOTIMPL, except that a run goes on without class objects.
#include "service_module.h"

HRESULT ServiceModule::installService() { return E_NOTIMPL; }
HRESULT ServiceModule::uninstallService() { return E_NOTIMPL; }
HRESULT ServiceModule::registerServer(bool) { return E_NOTIMPL; }
HRESULT ServiceModule::unregisterServer(bool) { return E_NOTIMPL; }
HRESULT ServiceModule::applyRegistryScript(UINT, bool) { return E_NOTIMPL; }
HRESULT ServiceModule::registerClassObjects() { return S_OK; }
HRESULT ServiceModule::revokeClassObjects() { return S_OK; }
