// Code page conversions. The ANSI code page is UTF-8 here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

namespace platform {
// Whole texts, UTF-8 <-> UTF-16, by the same rules as the two calls above: ill-formed
// input (bytes that are no UTF-8, lone surrogates) becomes U+FFFD, one for each maximal
// ill-formed run; the strict forms refuse it instead.
std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);
std::optional<std::u16string> utf8ToUtf16Strict(std::string_view utf8);
std::optional<std::string> utf16ToUtf8Strict(std::u16string_view utf16);
}  // namespace platform
