// GUIDs and IUnknown, the base of every COM interface.
#pragma once

#include <cstring>

#include "types.h"

// Defines the 16-byte binary id that names classes and interfaces, and the three-method base on
// which COM interfaces are built. IID and CLSID are aliases of one struct, so the compiler does
// not tell them apart, and the comparison helpers and operators all end in the same memcmp.
struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPIID = IID*;
using LPCLSID = CLSID*;

// Comparing raw bytes works because the fields leave no padding: 4 + 2 + 2 + 8 = 16.
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000,
                                     {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
  // Declaration order fixes the function-table slots 0, 1 and 2, so these must stay first.
  STDMETHOD(QueryInterface)(REFIID riid, void** object) = 0;
  STDMETHOD_(ULONG, AddRef)() = 0;
  STDMETHOD_(ULONG, Release)() = 0;

 protected:
  ~IUnknown() = default;  // objects are destroyed through Release, never by delete
};
using LPUNKNOWN = IUnknown*;
