// Resources compiled into the executable: a string table and typed data blocks.
#pragma once

#include <cstddef>

#include "types.h"

#define IS_INTRESOURCE(r) ((reinterpret_cast<ULONG_PTR>(r) >> 16) == 0)
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))

#define RT_STRING MAKEINTRESOURCEA(6)
#define RT_RCDATA MAKEINTRESOURCEA(10)
#define RT_VERSION MAKEINTRESOURCEA(16)


extern "C" {
// A null instance or module is the executable, which is the only module with resources.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax);
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
DWORD SizeofResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
}

namespace platform {
struct StringResource {
  UINT id;
  const char* text;  // UTF-8
};
struct DataResource {
  LPCSTR type;  // MAKEINTRESOURCEA(n), "#n" or a name such as "REGISTRY"
  LPCSTR name;
  const void* data;
  DWORD size;
};

// Adds the executable's resources; the tables must outlive the process. Called from a
// static initialiser of the executable; an id registered twice keeps its first entry.
bool registerResources(const StringResource* strings, std::size_t stringCount,
                       const DataResource* data, std::size_t dataCount);

}  // namespace platform
