// Fixed-size Windows types, status codes and error codes used by the program and by
// providers. Sizes follow the Windows ABI, not Linux's (LONG is 32 bits, OLECHAR is
// UTF-16).
#pragma once

#include <cstddef>
#include <cstdint>

#define WINAPI
#define STDMETHODCALLTYPE
// C linkage keeps the symbol's plain name, so a function declared with this can be looked up by
// that name in a shared library.
#define STDAPI extern "C" HRESULT
// Methods take their function table slots in the order they are declared, so reordering, inserting
// or removing one in an interface breaks callers and providers built against the old order.
#define STDMETHOD(name) virtual HRESULT STDMETHODCALLTYPE name
// For the methods that return something other than an HRESULT, such as the ULONG counts of AddRef
// and Release.
#define STDMETHOD_(type, name) virtual type STDMETHODCALLTYPE name

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using INT = std::int32_t;
using UINT = std::uint32_t;
using CHAR = char;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using FLOAT = float;
using DOUBLE = double;
using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using LPVOID = void*;
using LPCVOID = const void*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using PLONG = LONG*;
using LPSTR = char*;
using LPCSTR = const char*;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using HANDLE = void*;
using HWND = struct HWND__*;
using HINSTANCE = struct HINSTANCE__*;
using HMODULE = HINSTANCE;
using HRSRC = struct HRSRC__*;
using HGLOBAL = void*;

// These widths fix the layout of structures passed to and from providers. On 64-bit Linux a plain
// long has 8 bytes, so defining LONG as long would stop the build here.
static_assert(sizeof(WORD) == 2 && sizeof(DWORD) == 4 && sizeof(LONG) == 4);
// HRESULT needs exactly 32 bits so that bit 31, the failure bit, is its sign. Linux's wchar_t has
// 4 bytes, which is why the wide types are char16_t and wide literals need the u prefix rather
// than L.
static_assert(sizeof(HRESULT) == 4 && sizeof(OLECHAR) == 2 && sizeof(WCHAR) == 2);
// BOOL is an integer of 4 bytes, so a BOOL* and a bool* are not interchangeable.
static_assert(sizeof(LONGLONG) == 8 && sizeof(BOOL) == 4);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
// By Win32 convention this count includes the terminating null. Linux paths can be longer, so a
// buffer of this size may not hold every path.
#define MAX_PATH 260

// Codes with the top bit set do not fit a signed 32-bit literal; the cast keeps the bits and makes
// them negative, so 0x80004005 becomes -2147467259.
constexpr HRESULT mkhr(std::uint32_t v) { return static_cast<HRESULT>(v); }
// Only the sign is tested, so S_FALSE counts as success too; compare with S_OK where the two
// differ in meaning.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
// Zero and values already negative as an HRESULT pass through unchanged, so converting twice does
// no harm. A positive code keeps its low 16 bits under 0x8007: 5 becomes 0x80070005, which is
// E_ACCESSDENIED. The argument is evaluated twice, so it must have no side effects.
#define HRESULT_FROM_WIN32(x)                                                      \
  (static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)                          \
                                : static_cast<HRESULT>((static_cast<DWORD>(x) & 0xFFFFu) | 0x80070000u))

// Status codes.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = mkhr(0x80004001);
constexpr HRESULT E_NOINTERFACE = mkhr(0x80004002);
constexpr HRESULT E_POINTER = mkhr(0x80004003);
constexpr HRESULT E_ABORT = mkhr(0x80004004);
constexpr HRESULT E_FAIL = mkhr(0x80004005);
constexpr HRESULT E_UNEXPECTED = mkhr(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = mkhr(0x80070005);
constexpr HRESULT E_HANDLE = mkhr(0x80070006);
// The low word is 14, ERROR_OUTOFMEMORY. Converting ERROR_NOT_ENOUGH_MEMORY (8) gives 0x80070008
// instead, which does not compare equal to this.
constexpr HRESULT E_OUTOFMEMORY = mkhr(0x8007000E);
constexpr HRESULT E_INVALIDARG = mkhr(0x80070057);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = mkhr(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = mkhr(0x80020003);
// Also the value a VT_ERROR argument carries to mark an optional parameter as left out.
constexpr HRESULT DISP_E_PARAMNOTFOUND = mkhr(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = mkhr(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = mkhr(0x80020006);
constexpr HRESULT DISP_E_BADVARTYPE = mkhr(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = mkhr(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = mkhr(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = mkhr(0x8002000B);
constexpr HRESULT DISP_E_ARRAYISLOCKED = mkhr(0x8002000D);
constexpr HRESULT DISP_E_BADPARAMCOUNT = mkhr(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = mkhr(0x8002000F);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = mkhr(0x8002802B);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = mkhr(0x8002801D);
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = mkhr(0x80029C4A);
constexpr HRESULT RPC_E_DISCONNECTED = mkhr(0x80010108);
// CoInitializeEx gives this when the thread is already in the other kind of apartment; that failed
// call must not be balanced with CoUninitialize.
constexpr HRESULT RPC_E_CHANGED_MODE = mkhr(0x80010106);
constexpr HRESULT RPC_E_TIMEOUT = mkhr(0x8001011F);
constexpr HRESULT CLASS_E_NOAGGREGATION = mkhr(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = mkhr(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = mkhr(0x80040154);
constexpr HRESULT REGDB_E_READREGDB = mkhr(0x80040150);
constexpr HRESULT REGDB_E_WRITEREGDB = mkhr(0x80040151);
constexpr HRESULT CONNECT_E_NOCONNECTION = mkhr(0x80040200);
constexpr HRESULT CONNECT_E_ADVISELIMIT = mkhr(0x80040201);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = mkhr(0x80040202);
constexpr HRESULT CO_E_NOTINITIALIZED = mkhr(0x800401F0);
constexpr HRESULT CO_E_CLASSSTRING = mkhr(0x800401F3);
constexpr HRESULT CO_E_DLLNOTFOUND = mkhr(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = mkhr(0x800401F9);
constexpr HRESULT CO_E_OBJNOTREG = mkhr(0x800401FB);
// Same value as CONNECT_E_ADVISELIMIT, so the two cannot both be cases of one switch, and only the
// call that failed tells which is meant.
constexpr HRESULT SELFREG_E_CLASS = mkhr(0x80040201);

// Win32 error codes (the registry functions return these directly).
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_INVALID_FUNCTION = 1;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_PATH_NOT_FOUND = 3;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_INVALID_DATA = 13;
constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LONG ERROR_OUTOFMEMORY = 14;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_BUFFER_OVERFLOW = 111;
constexpr LONG ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
constexpr LONG ERROR_INVALID_NAME = 123;
constexpr LONG ERROR_MOD_NOT_FOUND = 126;
constexpr LONG ERROR_ALREADY_EXISTS = 183;
constexpr LONG ERROR_BAD_EXE_FORMAT = 193;
constexpr LONG ERROR_FILENAME_EXCED_RANGE = 206;
constexpr LONG ERROR_MORE_DATA = 234;
// The normal end of a RegEnumKeyExA or RegEnumValueA loop, to be told apart from real failures.
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_INVALID_FLAGS = 1004;
constexpr LONG ERROR_BADDB = 1009;
constexpr LONG ERROR_BADKEY = 1010;
constexpr LONG ERROR_CANTOPEN = 1011;
constexpr LONG ERROR_CANTREAD = 1012;
constexpr LONG ERROR_CANTWRITE = 1013;
constexpr LONG ERROR_REGISTRY_IO_FAILED = 1016;
constexpr LONG ERROR_KEY_DELETED = 1018;
constexpr LONG ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr LONG ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr LONG ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr LONG ERROR_INVALID_SERVICE_ACCOUNT = 1057;
constexpr LONG ERROR_SERVICE_DISABLED = 1058;
constexpr LONG ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr LONG ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr LONG ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr LONG ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr LONG ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr LONG ERROR_PROCESS_ABORTED = 1067;
constexpr LONG ERROR_SERVICE_EXISTS = 1073;
constexpr LONG ERROR_SERVICE_NOT_IN_EXE = 1083;
constexpr LONG ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr LONG ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr LONG ERROR_INVALID_MSGBOX_STYLE = 1438;
constexpr LONG ERROR_INVALID_THREAD_ID = 1444;
constexpr LONG RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr LONG ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
constexpr LONG ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr LONG ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
constexpr LONG ERROR_NOT_ENOUGH_QUOTA = 1816;

extern "C" {
// Returns a DWORD while the codes above are LONG, so comparing them directly mixes signed and
// unsigned. Read it straight after the failing call, before another call can replace the code.
DWORD GetLastError();
void SetLastError(DWORD code);
}
