#include "string_convert.h"

#include <omniORB4/codeSets.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include <win/codepage.h>
#include <win/holders.h>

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

namespace {

// The units before the first null among `count`: four at a time while no word of four
// holds a zero unit (the test may also flag a word with none, which the loop after reads
// unit by unit), then one by one.
UINT unitsBefore(const OLECHAR* units, UINT count) {
  constexpr std::uint64_t kLow = 0x0001000100010001, kHigh = 0x8000800080008000;
  UINT length = 0;
  for (; count - length >= 4; length += 4) {
    std::uint64_t word;
    std::memcpy(&word, units + length, sizeof word);
    if ((word - kLow) & ~word & kHigh) break;
  }
  while (length < count && units[length] != 0) ++length;
  return length;
}

}  // namespace

UINT unitsBeforeNull(BSTR text) { return text ? unitsBefore(text, SysStringLen(text)) : 0; }

CORBA::WChar* toWString(BSTR text) {
  UINT length = unitsBeforeNull(text);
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

// ---- wstrings in a stream

namespace {

using omni::omniCodeSet;

// In GIOP 1.2 a UTF-16 wstring is its length in octets, then the units: after a byte
// order mark in the order it names, or big-endian without one. The ORB writes the units
// in the machine's order after the machine's mark, and nothing but the length for "".
constexpr OLECHAR kByteOrderMark = 0xFEFF;

bool unitsTravelAsIs(const cdrStream& stream) {
  const omniCodeSet::TCS_W* tcs = stream.TCS_W();
  return tcs != nullptr && tcs->id() == omniCodeSet::ID_UTF_16 &&
         tcs->giopVersion().major == 1 && tcs->giopVersion().minor == 2;
}

OLECHAR swapped(OLECHAR unit) { return static_cast<OLECHAR>((unit >> 8) | (unit << 8)); }

BSTR readUnits(cdrStream& in) {
  CORBA::ULong bytes;
  bytes <<= in;
  auto refuse = [&in](CORBA::ULong minor) {
    throw CORBA::MARSHAL(minor, static_cast<CORBA::CompletionStatus>(in.completion()));
  };
  if (bytes % 2 != 0) refuse(omni::MARSHAL_InvalidWCharSize);
  if (bytes > INT_MAX || !in.checkInputOverrun(1, bytes)) refuse(omni::MARSHAL_PassEndOfMessage);
  if (bytes == 0) return SysAllocStringLen(nullptr, 0);
  // Short text is read whole onto the stack, long text straight into its BSTR after the
  // first unit, which may be the mark.
  OLECHAR local[128];
  const bool whole = bytes <= sizeof local;
  in.get_octet_array(reinterpret_cast<CORBA::Octet*>(local), whole ? static_cast<int>(bytes) : 2);
  const OLECHAR first = local[0];
  const bool marked = first == kByteOrderMark || first == swapped(kByteOrderMark);
  // The order the units are in, as the machine reads them.
  const bool machineOrder = marked ? first == kByteOrderMark : std::endian::native == std::endian::big;
  const UINT count = bytes / 2 - (marked ? 1 : 0);
  BstrVar text;
  OLECHAR* units = local + (marked ? 1 : 0);
  if (!whole) {
    text = SysAllocStringLen(nullptr, count);
    if (!text.in()) return nullptr;
    units = text.in();
    if (!marked) units[0] = first;
    const UINT rest = marked ? count : count - 1;
    in.get_octet_array(reinterpret_cast<CORBA::Octet*>(units + (count - rest)), static_cast<int>(rest * 2));
  }
  if (!machineOrder)
    for (UINT i = 0; i < count; ++i) units[i] = swapped(units[i]);
  const UINT length = unitsBefore(units, count);  // the text ends at its first null
  if (text.in() && length == count) return text.detach();
  return SysAllocStringLen(units, length);
}

// The ORB's wchar holds the units one by one; short strings need no allocation.
void writeThroughOrb(cdrStream& out, BSTR text, UINT length) {
  CORBA::WChar local[256];
  std::unique_ptr<CORBA::WChar[]> heap;
  CORBA::WChar* units = local;
  if (length >= std::size(local))
    units = (heap = std::make_unique<CORBA::WChar[]>(length + 1)).get();
  for (UINT i = 0; i < length; ++i) units[i] = text[i];
  units[length] = 0;
  out.marshalWString(units);
}

std::size_t unitsBytes(UINT length) { return length == 0 ? 0 : (std::size_t{length} + 1) * 2; }

}  // namespace

BSTR unmarshalBstr(cdrStream& in) {
  if (unitsTravelAsIs(in)) return readUnits(in);
  CORBA::WString_var text = in.unmarshalWString();
  return toBstr(text.in());
}

void marshalBstr(cdrStream& out, BSTR text) {
  const UINT length = unitsBeforeNull(text);
  if (!unitsTravelAsIs(out)) return writeThroughOrb(out, text, length);
  out.marshalULong(static_cast<CORBA::ULong>(unitsBytes(length)));
  if (length == 0) return;
  out.put_octet_array(reinterpret_cast<const CORBA::Octet*>(&kByteOrderMark), 2);
  out.put_octet_array(reinterpret_cast<const CORBA::Octet*>(text), static_cast<int>(length * 2));
}

std::size_t marshalledBstrEnd(const cdrStream& codeSets, std::size_t offset, BSTR text) {
  const UINT length = unitsBeforeNull(text);
  if (unitsTravelAsIs(codeSets)) return (offset + 3) / 4 * 4 + 4 + unitsBytes(length);
  cdrCountingStream counter(codeSets.TCS_C(), codeSets.TCS_W(), offset);
  writeThroughOrb(counter, text, length);
  return counter.total();
}
