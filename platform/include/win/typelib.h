// Type libraries: loading a compact description (the TYPELIB resource of the executable,
// or a file in the same text form), and registering it under HKEY_CLASSES_ROOT\TypeLib
// and \Interface.
//
// The text form, one entry a line ('#' starts a comment; texts in double quotes):
//   library NAME {LIBID} MAJOR.MINOR LCID-HEX "help string"
//   importlib FILE
//   interface NAME {IID} BASE FLAGS "help string"      FLAGS: dual, oleautomation, a,b
//   method NAME DISPID "help string"                    belongs to the interface above
//   coclass NAME {CLSID} DEFAULT-INTERFACE "help string"
#pragma once

#include "com.h"
#include "types.h"

enum SYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };

constexpr WORD TYPEFLAG_FCANCREATE = 0x2;
constexpr WORD TYPEFLAG_FDUAL = 0x40;
constexpr WORD TYPEFLAG_FOLEAUTOMATION = 0x100;

constexpr HRESULT TYPE_E_REGISTRYACCESS = mkhr(0x8002801C);
constexpr HRESULT TYPE_E_UNSUPFORMAT = mkhr(0x80028019);

struct TLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
};

struct TYPEDESC {
  union {
    TYPEDESC* lptdesc;
    HREFTYPE hreftype;
  };
  VARTYPE vt;
};
struct IDLDESC {
  ULONG_PTR dwReserved;
  USHORT wIDLFlags;
};

struct TYPEATTR {
  GUID guid;
  LCID lcid;
  DWORD dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  LPOLESTR lpstrSchema;
  ULONG cbSizeInstance;
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD cbSizeVft;
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  TYPEDESC tdescAlias;
  IDLDESC idldescType;
};

extern "C" {
// A path that names the executable reads its TYPELIB resource 1; any other path is read
// as a file in the text form.
HRESULT LoadTypeLib(LPCOLESTR file, ITypeLib** lib);
// TypeLib\{LIBID}\MAJOR.MINOR (its help string), \LCID\win64 (the path), \FLAGS,
// \HELPDIR, and Interface\{IID} for each interface with its TypeLib and Version.
HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir);
// Removes what RegisterTypeLib wrote for that library version and locale, and the
// TypeLib and Interface keys themselves when nothing else is left in them.
HRESULT UnRegisterTypeLib(REFGUID libId, WORD major, WORD minor, LCID lcid, SYSKIND syskind);
}
