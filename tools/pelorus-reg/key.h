// Key paths as typed on the command line (HKLM\..., HKEY_LOCAL_MACHINE\...), open keys
// that close themselves, and reading a key's values and subkeys.
#pragma once

#include <win/reg_key.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Ends the command: main prints "pelorus-reg: <what>" and exits with status 1. `code`
// names the registry's error for --json ("ERROR_FILE_NOT_FOUND").
struct ToolError : std::runtime_error {
  explicit ToolError(const std::string& what, std::string code = "FAILED")
      : std::runtime_error(what), code(std::move(code)) {}
  std::string code;
};

// The words for a registry error, with its code.
std::string describe(LSTATUS status);
[[noreturn]] void fail(const std::string& context, LSTATUS status);

struct KeyPath {
  HKEY root = nullptr;
  std::string rootName;  // the long form: HKEY_LOCAL_MACHINE
  std::string sub;       // without leading or trailing backslashes; empty for the root

  std::string full() const { return sub.empty() ? rootName : rootName + "\\" + sub; }
  KeyPath child(const std::string& name) const;
};

// Throws ToolError for a path that does not start with a root we know.
KeyPath parseKeyPath(const std::string& text);

class Key : public RegKey {
 public:
  using RegKey::RegKey;

  // Both throw ToolError naming the key when the call fails.
  static Key open(const KeyPath& path, REGSAM access);
  static Key create(const KeyPath& path);
};

struct Value {
  std::string name;  // empty for the default value
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// In the registry's order; `where` names the key in errors.
std::vector<std::string> subKeyNames(HKEY key, const std::string& where);
std::vector<Value> valuesOf(HKEY key, const std::string& where);
// Empty when the value does not exist.
std::optional<Value> valueOf(HKEY key, const std::string& name, const std::string& where);
