// A library that loads but is no working server: no DllGetClassObject, no
// DllUnregisterServer, and a DllRegisterServer that fails.
#include <win/com.h>

extern "C" HRESULT DllRegisterServer() { return SELFREG_E_CLASS; }
