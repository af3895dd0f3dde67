// COM: class ids and their text forms, task memory, automation and connection-point
// interfaces, in-process activation and the process-wide class-object table.
#pragma once

#include <string>
#include <type_traits>

#include "oleauto.h"
#include "types.h"
#include "unknown.h"

// Interface ids through a trait: uuidof<IFoo>() is IFoo's IID. Each interface names its
// id right after its declaration with PELORUS_UUIDOF; one without fails to compile.
template <class T>
struct InterfaceId;
// The result refers to the namespace-scope id constant itself, so it stays valid for the whole
// program and can be passed directly as a REFIID.
template <class T>
constexpr const IID& uuidof() noexcept {
  return InterfaceId<T>::value;
}
// Takes T from the pointer's static type and never reads the pointer, so null works, and a pointer
// to a derived object still yields the id of the declared type.
template <class T>
constexpr const IID& uuidof(T*) noexcept {
  return InterfaceId<T>::value;
}
// Use it at global scope, before the first uuidof of that interface, since a specialization must
// precede any implicit instantiation. The id must be a constant with static storage because value
// is a reference to it. The macro leaves out the closing semicolon, which the use supplies.
#define PELORUS_UUIDOF(Interface, iid)                \
  template <>                                         \
  struct InterfaceId<Interface> {                     \
    static constexpr const IID& value = iid;          \
  }
// IID_PPV_ARGS(&p): the id of *p and p's address as void**; p is evaluated once.
#define IID_PPV_ARGS(pp) \
  uuidof<std::remove_pointer_t<std::remove_pointer_t<decltype(pp)>>>(), reinterpret_cast<void**>(pp)

namespace platform {
// A GUID from its 36-character text, checked at compile time:
// makeGuid("00020400-0000-0000-C000-000000000046").
consteval GUID makeGuid(const char (&text)[37]) {
  // Reads digits characters starting at from, most significant first: "46" gives 4, then 4 * 16 +
  // 6 = 0x46. At most 8 digits are requested, so v cannot overflow.
  auto hex = [&](int from, int digits) {
    unsigned long long v = 0;
    for (int i = from; i < from + digits; ++i) {
      char c = text[i];
      // The function is consteval, so reaching a throw is no runtime exception: it stops constant
      // evaluation and the build fails at the bad literal.
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                     : throw "not a GUID";
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  };
  // The array type already fixes the length at 36 characters plus the terminator, so only the dash
  // positions need checking here; hex() rejects a dash anywhere else.
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') throw "not a GUID";
  GUID g{static_cast<DWORD>(hex(0, 8)), static_cast<WORD>(hex(9, 4)),
         static_cast<WORD>(hex(14, 4)), {}};
  // Data4 spans the last dash, at index 23: its first two bytes come from characters 19 to 22, the
  // other six from 24 to 35. For the text ending in C000-000000000046 that gives C0 00, then 00 00
  // 00 00 00 46.
  g.Data4[0] = static_cast<BYTE>(hex(19, 2));
  g.Data4[1] = static_cast<BYTE>(hex(21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<BYTE>(hex(24 + 2 * i, 2));
  return g;
}

// The braced text form "{6B29FC40-CA47-1067-B31D-00DD010662DA}", upper-case hex, as
// StringFromGUID2 writes it; at compile time too.
struct GuidText {
  // 38 visible characters (32 digits, 4 dashes, 2 braces) and the terminator.
  char text[39];
};
// The array starts zeroed and exactly 38 characters are written, so text[38] remains the
// terminator without an explicit store. Changing the layout means resizing GuidText as well.
constexpr GuidText bracedGuid(const GUID& g) {
  GuidText out{};
  int n = 0;
  // Writes a fixed width with leading zeros, highest digit first: put(0x46, 4) shifts by 12, 8, 4
  // and 0 and appends 0046.
  auto put = [&](unsigned long value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
      out.text[n++] = "0123456789ABCDEF"[(value >> shift) & 0xF];
  };
  out.text[n++] = '{';
  put(g.Data1, 8);
  out.text[n++] = '-';
  put(g.Data2, 4);
  out.text[n++] = '-';
  put(g.Data3, 4);
  out.text[n++] = '-';
  // Data4 is written byte by byte in array order, which matches how makeGuid reads it, so a GUID
  // survives the round trip through text.
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  out.text[n++] = '-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  out.text[n++] = '}';
  return out;
}

// "CLSID\{...}": the key of a class under HKEY_CLASSES_ROOT.
inline std::string classKey(const GUID& clsid) {
  return std::string("CLSID\\") + bracedGuid(clsid).text;
}

// The dlerror() text of this thread's last failed load of an in-process server; empty
// when its last CoGetClassObject/CoCreateInstance loaded nothing or loaded fine.
std::string lastLoadError();
}  // namespace platform

inline constexpr GUID GUID_NULL{};
inline constexpr IID IID_NULL{};
inline constexpr CLSID CLSID_NULL{};
PELORUS_UUIDOF(IUnknown, IID_IUnknown);

using DISPID = LONG;
using MEMBERID = DISPID;
using HREFTYPE = DWORD;
using LCID = DWORD;

// DISPID_UNKNOWN is what GetIDsOfNames stores for a name it cannot resolve. DISPID_VALUE is the
// default member, DISPID_PROPERTYPUT labels the new value in a property put, and DISPID_NEWENUM is
// the member that returns an enumerator.
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr DISPID DISPID_NEWENUM = -4;
constexpr MEMBERID MEMBERID_NIL = DISPID_UNKNOWN;

// Bits, not an enumeration: a caller that cannot tell a method from a property read passes both,
// 0x1 | 0x2 = 0x3, so test them with a mask. INVOKEKIND uses the same values.
constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

// For f(a, b, c) rgvarg[2] is a and rgvarg[0] is c. Named arguments come first in rgvarg, and
// rgdispidNamedArgs[i] names rgvarg[i]. A simple property put has one argument and one name,
// DISPID_PROPERTYPUT. The caller owns the arguments and clears them after the call.
struct DISPPARAMS {
  VARIANTARG* rgvarg;  // arguments in reverse order
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

// Meaningful when Invoke returns DISP_E_EXCEPTION. The three strings then belong to the caller,
// who frees them with SysFreeString. The error is in either wCode or scode, with the other zero.
struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  // When this is not null, call it with the structure before reading the strings; the callee has
  // put off filling them in.
  HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

// Values run from 0, so TKIND_MAX is 8, the number of kinds and not a kind itself.
enum TYPEKIND {
  TKIND_ENUM, TKIND_RECORD, TKIND_MODULE, TKIND_INTERFACE, TKIND_DISPATCH,
  TKIND_COCLASS, TKIND_ALIAS, TKIND_UNION, TKIND_MAX
};
enum INVOKEKIND {
  INVOKE_FUNC = 1, INVOKE_PROPERTYGET = 2, INVOKE_PROPERTYPUT = 4, INVOKE_PROPERTYPUTREF = 8
};

// Completed by the type library code that fills them in.
struct TYPEATTR;
struct FUNCDESC;
struct VARDESC;
struct TLIBATTR;
struct ITypeComp;
struct ITypeLib;

inline constexpr IID IID_IDispatch = platform::makeGuid("00020400-0000-0000-C000-000000000046");
inline constexpr IID IID_ITypeInfo = platform::makeGuid("00020401-0000-0000-C000-000000000046");
inline constexpr IID IID_ITypeLib = platform::makeGuid("00020402-0000-0000-C000-000000000046");
inline constexpr IID IID_ITypeComp = platform::makeGuid("00020403-0000-0000-C000-000000000046");
inline constexpr IID IID_IClassFactory = platform::makeGuid("00000001-0000-0000-C000-000000000046");
inline constexpr IID IID_IConnectionPointContainer =
    platform::makeGuid("B196B284-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IEnumConnectionPoints =
    platform::makeGuid("B196B285-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IConnectionPoint =
    platform::makeGuid("B196B286-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IEnumConnections =
    platform::makeGuid("B196B287-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_ISupportErrorInfo =
    platform::makeGuid("DF0B3D60-548F-101B-8E65-08002B2BD119");

// Declaration order is the vtable order that binary callers rely on, here and in the interfaces
// below, so methods must not be moved or inserted. Descriptions obtained from GetTypeAttr,
// GetFuncDesc and GetVarDesc go back through the matching Release method of the same object.
struct ITypeInfo : IUnknown {
  STDMETHOD(GetTypeAttr)(TYPEATTR** attr) = 0;
  STDMETHOD(GetTypeComp)(ITypeComp** comp) = 0;
  STDMETHOD(GetFuncDesc)(UINT index, FUNCDESC** desc) = 0;
  STDMETHOD(GetVarDesc)(UINT index, VARDESC** desc) = 0;
  STDMETHOD(GetNames)(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) = 0;
  // The handle has meaning only to this type info; pass it to GetRefTypeInfo to get the type it
  // refers to.
  STDMETHOD(GetRefTypeOfImplType)(UINT index, HREFTYPE* ref) = 0;
  STDMETHOD(GetImplTypeFlags)(UINT index, INT* flags) = 0;
  STDMETHOD(GetIDsOfNames)(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
  STDMETHOD(Invoke)(PVOID instance, MEMBERID id, WORD flags, DISPPARAMS* params,
                    VARIANT* result, EXCEPINFO* excep, UINT* argErr) = 0;
  STDMETHOD(GetDocumentation)(MEMBERID id, BSTR* name, BSTR* doc, DWORD* helpContext,
                              BSTR* helpFile) = 0;
  STDMETHOD(GetDllEntry)(MEMBERID id, INVOKEKIND kind, BSTR* dllName, BSTR* name,
                         WORD* ordinal) = 0;
  STDMETHOD(GetRefTypeInfo)(HREFTYPE ref, ITypeInfo** info) = 0;
  STDMETHOD(AddressOfMember)(MEMBERID id, INVOKEKIND kind, PVOID* address) = 0;
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, PVOID* object) = 0;
  STDMETHOD(GetMops)(MEMBERID id, BSTR* mops) = 0;
  STDMETHOD(GetContainingTypeLib)(ITypeLib** lib, UINT* index) = 0;
  STDMETHOD_(void, ReleaseTypeAttr)(TYPEATTR* attr) = 0;
  STDMETHOD_(void, ReleaseFuncDesc)(FUNCDESC* desc) = 0;
  STDMETHOD_(void, ReleaseVarDesc)(VARDESC* desc) = 0;
};
PELORUS_UUIDOF(ITypeInfo, IID_ITypeInfo);

struct ITypeLib : IUnknown {
  // Returns the count directly, unlike IDispatch::GetTypeInfoCount, which returns an HRESULT and
  // writes the count through a pointer.
  STDMETHOD_(UINT, GetTypeInfoCount)() = 0;
  STDMETHOD(GetTypeInfo)(UINT index, ITypeInfo** info) = 0;
  STDMETHOD(GetTypeInfoType)(UINT index, TYPEKIND* kind) = 0;
  STDMETHOD(GetTypeInfoOfGuid)(REFGUID guid, ITypeInfo** info) = 0;
  STDMETHOD(GetLibAttr)(TLIBATTR** attr) = 0;
  STDMETHOD(GetTypeComp)(ITypeComp** comp) = 0;
  STDMETHOD(GetDocumentation)(INT index, BSTR* name, BSTR* doc, DWORD* helpContext,
                              BSTR* helpFile) = 0;
  STDMETHOD(IsName)(LPOLESTR name, ULONG hash, BOOL* found) = 0;
  // found goes both ways: on entry the capacity of infos and ids, on return the number of matches
  // written.
  STDMETHOD(FindName)(LPOLESTR name, ULONG hash, ITypeInfo** infos, MEMBERID* ids,
                      USHORT* found) = 0;
  STDMETHOD_(void, ReleaseTLibAttr)(TLIBATTR* attr) = 0;
};
PELORUS_UUIDOF(ITypeLib, IID_ITypeLib);

// Late binding takes two steps: GetIDsOfNames turns a name into a DISPID, then Invoke calls it
// with the arguments in DISPPARAMS.
struct IDispatch : IUnknown {
  STDMETHOD(GetTypeInfoCount)(UINT* count) = 0;
  STDMETHOD(GetTypeInfo)(UINT index, LCID lcid, ITypeInfo** info) = 0;
  STDMETHOD(GetIDsOfNames)(REFIID iid, LPOLESTR* names, UINT count, LCID lcid,
                           DISPID* ids) = 0;
  // argErr receives an index into rgvarg, so it counts in the reversed order.
  STDMETHOD(Invoke)(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params,
                    VARIANT* result, EXCEPINFO* excep, UINT* argErr) = 0;
};
PELORUS_UUIDOF(IDispatch, IID_IDispatch);
using LPDISPATCH = IDispatch*;

// A non-null outer asks for aggregation, and iid must then be IID_IUnknown. LockServer calls are
// counted, so each TRUE needs a FALSE.
struct IClassFactory : IUnknown {
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, void** object) = 0;
  STDMETHOD(LockServer)(BOOL lock) = 0;
};
PELORUS_UUIDOF(IClassFactory, IID_IClassFactory);

struct IConnectionPoint;
struct IConnectionPointContainer;

// An enumerator hands out pUnk with its own reference, which the caller releases. dwCookie is the
// value Advise returned for that sink.
struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

// Next returns S_FALSE when it delivers fewer than count items, so a loop must compare with S_OK;
// SUCCEEDED would accept both.
struct IEnumConnections : IUnknown {
  STDMETHOD(Next)(ULONG count, CONNECTDATA* items, ULONG* fetched) = 0;
  STDMETHOD(Skip)(ULONG count) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumConnections** copy) = 0;
};
PELORUS_UUIDOF(IEnumConnections, IID_IEnumConnections);

struct IEnumConnectionPoints : IUnknown {
  STDMETHOD(Next)(ULONG count, IConnectionPoint** items, ULONG* fetched) = 0;
  STDMETHOD(Skip)(ULONG count) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumConnectionPoints** copy) = 0;
};
PELORUS_UUIDOF(IEnumConnectionPoints, IID_IEnumConnectionPoints);

// Advise keeps a reference to the sink until Unadvise gets the same cookie. If the sink also holds
// the source, neither is freed before that Unadvise.
struct IConnectionPoint : IUnknown {
  STDMETHOD(GetConnectionInterface)(IID* iid) = 0;
  STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** container) = 0;
  STDMETHOD(Advise)(IUnknown* sink, DWORD* cookie) = 0;
  STDMETHOD(Unadvise)(DWORD cookie) = 0;
  STDMETHOD(EnumConnections)(IEnumConnections** connections) = 0;
};
PELORUS_UUIDOF(IConnectionPoint, IID_IConnectionPoint);

struct IConnectionPointContainer : IUnknown {
  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** points) = 0;
  STDMETHOD(FindConnectionPoint)(REFIID iid, IConnectionPoint** point) = 0;
};
PELORUS_UUIDOF(IConnectionPointContainer, IID_IConnectionPointContainer);

struct ISupportErrorInfo : IUnknown {
  // Answers S_OK for yes and S_FALSE for no, both success codes, so compare with S_OK.
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID iid) = 0;
};
PELORUS_UUIDOF(ISupportErrorInfo, IID_ISupportErrorInfo);

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
// The masks combine to 0x3 for CLSCTX_INPROC, 0x15 for CLSCTX_SERVER and 0x17 for CLSCTX_ALL.
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;

// Zero, so it cannot be tested with a mask; it is the absence of the other use bits.
constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;
constexpr DWORD REGCLS_MULTI_SEPARATE = 2;
constexpr DWORD REGCLS_SUSPENDED = 4;
constexpr DWORD REGCLS_SURROGATE = 8;

// The entry points of an in-process server library (exported with default visibility).
#define PELORUS_DLL_EXPORT __attribute__((visibility("default")))
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID clsid, REFIID iid, LPVOID* object);
using LPFNCANUNLOADNOW = HRESULT (*)();
using LPFNREGISTERSERVER = HRESULT (*)();

extern "C" {
// iid selects an interface of the class object, usually IClassFactory, not of the objects it
// creates. C linkage keeps the exported names unmangled, so they can be looked up by name.
PELORUS_DLL_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object);
PELORUS_DLL_EXPORT HRESULT DllCanUnloadNow();
PELORUS_DLL_EXPORT HRESULT DllRegisterServer();
PELORUS_DLL_EXPORT HRESULT DllUnregisterServer();

// Memory that crosses an interface boundary uses this allocator, so the receiver can free what the
// callee allocated.
LPVOID CoTaskMemAlloc(SIZE_T bytes);
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T bytes);
void CoTaskMemFree(LPVOID block);

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid);
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
HRESULT IIDFromString(LPCOLESTR text, LPIID iid);
// The text is allocated with CoTaskMemAlloc, and the caller frees it with CoTaskMemFree.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
HRESULT StringFromIID(REFIID iid, LPOLESTR* text);
// capacity counts characters including the terminator, so 39 is the minimum; a smaller buffer
// yields 0.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity);

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID serverInfo, REFIID iid,
                         LPVOID* object);
// Shorthand for CoGetClassObject, CreateInstance and releasing the factory; iid here names an
// interface of the new object.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid,
                         LPVOID* object);
// Keep the cookie, as CoRevokeClassObject needs it to remove the entry. A class registered with
// REGCLS_SUSPENDED is not offered to clients until CoResumeClassObjects, which lets a server
// register all its classes first.
HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN factory, DWORD context, DWORD flags,
                              LPDWORD cookie);
HRESULT CoResumeClassObjects();
HRESULT CoRevokeClassObject(DWORD cookie);
}
