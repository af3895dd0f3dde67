// Value types and data as people read and type them: "REG_DWORD", "0x2a", "a\0b".
#pragma once

#include <win/types.h>

#include <optional>
#include <string>
#include <vector>

// REG_SZ, ..., or "REG_0xN" for a type without a name.
std::string typeName(DWORD type);
// The types `add /t` takes; empty for any other text.
std::optional<DWORD> typeFromName(const std::string& name);

// The data as a query line shows it.
std::string showData(DWORD type, const std::vector<BYTE>& data);
// The bytes to store for what `add /d` got; throws ToolError for data the type cannot hold.
std::vector<BYTE> parseData(DWORD type, const std::string& text);

// Little-endian bytes of a number, as REG_DWORD and REG_QWORD hold it.
std::vector<BYTE> littleEndian(std::uint64_t value, int bytes);
std::string hexBytes(const std::vector<BYTE>& data);  // uppercase, no separators
