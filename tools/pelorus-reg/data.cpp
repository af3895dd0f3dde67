/*
 * Converts value types and data between the text people type or read and the bytes that are
 * stored. One table of types serves the name lookup in both directions, and showData and parseData
 * are counterparts: strings lose or gain their terminators, numbers pass through little-endian
 * bytes, and what has no case of its own is written as hex digits. Input that does not fit its
 * type throws ToolError, while stored data that does not fit is still shown, as raw hex.
 */
#include "data.h"

#include <strings.h>
#include <win/registry.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "key.h"

namespace {

// A type without `addable` is still named when it is shown, but typeFromName does not accept it.
struct TypeName {
  DWORD type;
  const char* name;
  bool addable;
};

constexpr std::array<TypeName, 12> kTypes{{
    {REG_NONE, "REG_NONE", true},
    {REG_SZ, "REG_SZ", true},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ", true},
    {REG_BINARY, "REG_BINARY", true},
    {REG_DWORD, "REG_DWORD", true},
    {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN", false},
    {REG_LINK, "REG_LINK", false},
    {REG_MULTI_SZ, "REG_MULTI_SZ", true},
    {8, "REG_RESOURCE_LIST", false},
    {9, "REG_FULL_RESOURCE_DESCRIPTOR", false},
    {10, "REG_RESOURCE_REQUIREMENTS_LIST", false},
    {REG_QWORD, "REG_QWORD", true},
}};

// Widens each byte to 64 bits before shifting, since a shift of 32 or more on a plain int is
// undefined. The bytes 00 00 00 2A give 0x2a when bigEndian is set and 0x2a000000 when it is not.
std::uint64_t number(const BYTE* bytes, int count, bool bigEndian) {
  std::uint64_t v = 0;
  for (int i = 0; i < count; ++i)
    v |= std::uint64_t{bytes[i]} << (8 * (bigEndian ? count - 1 - i : i));
  return v;
}

std::string hexNumber(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// Decimal, or hexadecimal after 0x; nothing but the digits, and no more than `max`.
std::uint64_t parseNumber(const std::string& text, std::uint64_t max) {
  if (text.empty()) return 0;
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string digits = text.substr(hex ? 2 : 0);
  errno = 0;
  unsigned long long v = 0;
  // strtoull would skip leading blanks, accept a sign and stop at the first stray character, so
  // the digits are checked first. A bare "0x" fails here too, because it is too short to count as
  // hex.
  if (digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos)
    v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  else
    errno = EINVAL;
  // errno is ERANGE when the number exceeds 64 bits; `max` catches the smaller overflow, such as
  // 4294967296 for a REG_DWORD.
  if (errno != 0 || v > max)
    throw ToolError("\"" + text + "\" is not a number from 0 to " + std::to_string(max));
  return v;
}

}  // namespace

std::string typeName(DWORD type) {
  for (const TypeName& t : kTypes)
    if (t.type == type) return t.name;
  char text[24];
  std::snprintf(text, sizeof text, "REG_0x%X", static_cast<unsigned>(type));
  return text;
}

std::optional<DWORD> typeFromName(const std::string& name) {
  for (const TypeName& t : kTypes)
    if (t.addable && strcasecmp(name.c_str(), t.name) == 0) return t.type;
  return std::nullopt;
}

// 0x1234 in 4 bytes becomes 34 12 00 00; higher bytes that do not fit are dropped, so callers
// check the range first.
std::vector<BYTE> littleEndian(std::uint64_t value, int bytes) {
  std::vector<BYTE> out(static_cast<std::size_t>(bytes));
  for (int i = 0; i < bytes; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<BYTE>(value >> (8 * i));
  return out;
}

std::string hexBytes(const std::vector<BYTE>& data) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (BYTE b : data) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::string showData(DWORD type, const std::vector<BYTE>& data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // Without a terminator find gives npos and the whole data is shown.
      return std::string(text.substr(0, text.find('\0')));
    case REG_MULTI_SZ: {
      // The strings joined by \0, as they are typed for `add`.
      std::string out;
      while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
      for (char c : text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
      return out;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
      if (data.size() == 4) return hexNumber(number(data.data(), 4, type == REG_DWORD_BIG_ENDIAN));
      // A number of the wrong size leaves the switch and is shown as hex bytes.
      break;
    case REG_QWORD:
      if (data.size() == 8) return hexNumber(number(data.data(), 8, false));
      break;
    default:
      break;
  }
  return hexBytes(data);
}

std::vector<BYTE> parseData(DWORD type, const std::string& text) {
  auto bytes = [](std::string_view s) { return std::vector<BYTE>(s.begin(), s.end()); };
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::vector<BYTE> out = bytes(text);
      out.push_back(0);
      return out;
    }
    case REG_MULTI_SZ: {
      // Strings separated by the two characters \0; each is terminated, then the list.
      std::vector<BYTE> out;
      // Empty text makes an empty list, which is the final terminator alone; "a\0b" becomes a, 0,
      // b, 0, 0.
      if (!text.empty()) {
        for (std::size_t start = 0;;) {
          std::size_t end = text.find("\\0", start);
          std::string_view part = std::string_view(text).substr(start, end - start);
          // An empty string would read as the end of the list, so a doubled, leading or trailing
          // separator is refused.
          if (part.empty())
            throw ToolError("REG_MULTI_SZ data \"" + text + "\" holds an empty string");
          std::vector<BYTE> b = bytes(part);
          out.insert(out.end(), b.begin(), b.end());
          out.push_back(0);
          if (end == std::string::npos) break;
          start = end + 2;
        }
      }
      out.push_back(0);
      return out;
    }
    case REG_DWORD:
      return littleEndian(parseNumber(text, 0xFFFFFFFFu), 4);
    case REG_QWORD:
      return littleEndian(parseNumber(text, ~std::uint64_t{0}), 8);
    default: {
      // REG_BINARY and REG_NONE: pairs of hex digits.
      std::vector<BYTE> out;
      if (text.size() % 2 != 0 ||
          text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw ToolError("\"" + text + "\" is not a sequence of hex digit pairs");
      for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
      return out;
    }
  }
}
