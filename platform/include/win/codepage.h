// Code page conversions. The ANSI code page is UTF-8 here.
#pragma once

#include "types.h"

using LPBOOL = BOOL*;
using LPCCH = const CHAR*;
using LPCWCH = const WCHAR*;

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

extern "C" {
UINT GetACP();
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH text, int textBytes, LPWSTR out,
                        int outUnits);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH text, int textUnits, LPSTR out,
                        int outBytes, LPCCH defaultChar, LPBOOL usedDefaultChar);
}
