#include "string_convert.h"

#include <win/codepage.h>

namespace {

constexpr CORBA::WChar lastUnit = 0xFFFF;
constexpr CORBA::WChar lastCharacter = 0x10FFFF;

bool supplementary(CORBA::WChar c) { return c > lastUnit && c <= lastCharacter; }

OLECHAR* putUnits(OLECHAR* out, CORBA::WChar c) {
  if (supplementary(c)) {
    auto v = static_cast<char32_t>(c) - 0x10000;
    *out++ = static_cast<OLECHAR>(0xD800 + (v >> 10));
    *out++ = static_cast<OLECHAR>(0xDC00 + (v & 0x3FF));
  } else {
    *out++ = c >= 0 && c <= lastUnit ? static_cast<OLECHAR>(c) : OLECHAR{0xFFFD};
  }
  return out;
}

}  // namespace

BSTR toBstr(const CORBA::WChar* text) {
  if (text == nullptr) return SysAllocStringLen(nullptr, 0);
  std::size_t units = 0, length = 0;
  for (; text[length] != 0; ++length) units += supplementary(text[length]) ? 2 : 1;
  if (units > UINT32_MAX) return nullptr;
  BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(units));
  if (result == nullptr) return nullptr;
  OLECHAR* out = result;
  for (std::size_t i = 0; i < length; ++i) out = putUnits(out, text[i]);
  return result;
}

CORBA::WChar* toWString(BSTR text) {
  UINT length = 0;
  for (UINT limit = SysStringLen(text); length < limit && text[length] != 0;) ++length;
  CORBA::WChar* result = CORBA::wstring_alloc(length);
  for (UINT i = 0; i < length; ++i) result[i] = text[i];
  result[length] = 0;
  return result;
}

BSTR ansiToBstr(const char* text) {
  if (text == nullptr || *text == 0) return SysAllocStringLen(nullptr, 0);
  int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);  // with the terminator
  if (units <= 0) return nullptr;
  BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(units - 1));
  if (result != nullptr) MultiByteToWideChar(CP_ACP, 0, text, -1, result, units);
  return result;
}

std::string wideToAnsi(const OLECHAR* text) {
  if (text == nullptr || *text == 0) return {};
  int bytes = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string result(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, result.data(), bytes, nullptr, nullptr);
  result.pop_back();  // the terminator
  return result;
}
