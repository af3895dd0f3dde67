// Facts about the running process and the machine.
#pragma once

#include "types.h"

// Linux host names reach 64 bytes, so the usual name buffer is sized for that.
constexpr DWORD MAX_COMPUTERNAME_LENGTH = 64;


extern "C" {
// The arguments joined by single spaces; an argument holding a space is quoted.
LPSTR GetCommandLineA();
// A null module is the executable; other modules are dlopen handles.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
// There are no short names: the path itself, if it exists.
DWORD GetShortPathNameA(LPCSTR longPath, LPSTR shortPath, DWORD size);
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);
DWORD GetCurrentProcessId();
}

namespace platform {
// True for a null module and for the executable's own dlopen handle.
bool isExecutableModule(HMODULE module);
// The Win32 error code closest to an errno value.
DWORD errorFromErrno(int error);
}  // namespace platform
