// Type libraries: loading a compact description (the TYPELIB resource of the executable,
// or a file in the same text form), and registering it under HKEY_CLASSES_ROOT\TypeLib
// and \Interface.
//
// The text form, one entry a line ('#' starts a comment; texts in double quotes):
//   library NAME {LIBID} MAJOR.MINOR LCID-HEX "help string"
//   importlib FILE
//   interface NAME {IID} BASE FLAGS "help string"      FLAGS: dual, oleautomation, a,b
//   method NAME DISPID "help string"                    belongs to the interface above
//   param NAME TYPE FLAGS [DEFAULT]                     the next parameter of that method
//   coclass NAME {CLSID} DEFAULT-INTERFACE "help string"
// A method returns an HRESULT and takes its parameters in order. TYPE is one of char,
// BYTE, short, USHORT, long, ULONG, int, UINT, hyper, float, double, CURRENCY, DATE,
// BSTR, VARIANT_BOOL, SCODE, IUnknown*, IDispatch*, or one of those (or VARIANT) with a
// '*' for a pointer to it. FLAGS: in, out or in,out. A DEFAULT (a number, or a text in
// double quotes) makes an [in] parameter optional with that value; the parameters after
// it must have one too.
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

struct PARAMDESCEX {
  ULONG cBytes;
  VARIANTARG varDefaultValue;
};
struct PARAMDESC {
  PARAMDESCEX* pparamdescex;  // set when PARAMFLAG_FHASDEFAULT
  USHORT wParamFlags;
};
struct ELEMDESC {
  TYPEDESC tdesc;
  union {
    IDLDESC idldesc;
    PARAMDESC paramdesc;
  };
};

constexpr USHORT PARAMFLAG_NONE = 0;
constexpr USHORT PARAMFLAG_FIN = 0x1;
constexpr USHORT PARAMFLAG_FOUT = 0x2;
constexpr USHORT PARAMFLAG_FLCID = 0x4;
constexpr USHORT PARAMFLAG_FRETVAL = 0x8;
constexpr USHORT PARAMFLAG_FOPT = 0x10;
constexpr USHORT PARAMFLAG_FHASDEFAULT = 0x20;

enum FUNCKIND { FUNC_VIRTUAL, FUNC_PUREVIRTUAL, FUNC_NONVIRTUAL, FUNC_STATIC, FUNC_DISPATCH };
enum CALLCONV { CC_FASTCALL = 0, CC_CDECL = 1, CC_PASCAL = 2, CC_STDCALL = 4 };

struct FUNCDESC {
  MEMBERID memid;
  SCODE* lprgscode;
  ELEMDESC* lprgelemdescParam;  // cParams entries
  FUNCKIND funckind;
  INVOKEKIND invkind;
  CALLCONV callconv;
  SHORT cParams;
  SHORT cParamsOpt;
  SHORT oVft;  // byte offset of the method in the function table
  SHORT cScodes;
  ELEMDESC elemdescFunc;
  WORD wFuncFlags;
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
// The registered library of that id: version major.minor, or the highest minor above it
// with the same major; locale lcid, else its language, else neutral, else the first one
// registered. TYPE_E_LIBNOTREGISTERED when there is none.
HRESULT LoadRegTypeLib(REFGUID libId, WORD major, WORD minor, LCID lcid, ITypeLib** lib);

// Calls the function at byte offset vftOffset of instance's function table with the
// arguments as their types say (a VT_BYREF one passes its pointer) and puts its return
// value, of type vtReturn, in result (an HRESULT as VT_ERROR). Up to five whole-number or
// pointer arguments and eight real ones; DISP_E_BADVARTYPE for a type it cannot pass.
HRESULT DispCallFunc(void* instance, ULONG_PTR vftOffset, CALLCONV cc, VARTYPE vtReturn, UINT count,
                     VARTYPE* types, VARIANTARG** args, VARIANT* result);
// IDispatch through a type description: names to ids, and a call of the described
// method on instance with each argument coerced to its parameter's type.
HRESULT DispGetIDsOfNames(ITypeInfo* info, LPOLESTR* names, UINT count, DISPID* ids);
HRESULT DispInvoke(void* instance, ITypeInfo* info, DISPID id, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excep, UINT* argErr);
}

namespace platform {
// What ITypeInfo::Invoke does for one described method: binds the positional and named
// arguments (a named argument's DISPID is its parameter's position), fills in defaults,
// coerces each to its parameter's type as VariantChangeType does (by-reference values read
// through), and calls the method through instance's function table. A failing HRESULT of
// the method comes back as it is. argErr names the argument (its index in rgvarg) that
// did not bind or convert.
HRESULT invokeDescribed(void* instance, const FUNCDESC& function, WORD flags, DISPPARAMS* params,
                        VARIANT* result, UINT* argErr);
}  // namespace platform
