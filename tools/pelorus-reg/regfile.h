// The text registry file that export writes and import reads: a header line, then
// [KEY] sections with one "name"=value line per value; [-KEY] and "name"=- delete.
// Written in UTF-8 with CRLF line ends; read in UTF-8 or in UTF-16LE with its BOM.
// Text in hex(1), hex(2) and hex(7) values is UTF-16LE, as the format has it.
#pragma once

#include <string>
#include <vector>

#include "key.h"

inline constexpr const char* kRegFileHeader = "Windows Registry Editor Version 5.00";

// One value as it stands in a registry file, without the final line end. Throws
// ToolError for a value the format cannot carry.
std::string valueLine(const Value& value);

struct RegEntry {
  enum class Kind { key, deleteKey, value, deleteValue };
  Kind kind;
  int line;     // where the entry starts in the file
  KeyPath key;  // the key of the section
  Value value;  // for value and deleteValue: the name, and the type and data to set
};

// Throws ToolError "line N: ..." for text that is not a registry file.
std::vector<RegEntry> parseRegFile(const std::string& content);
