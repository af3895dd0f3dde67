// The registry scripts the program carries: a root "HKCR" and a block in braces; in a
// block, key names (bare or in single quotes, '' for a quote) with an optional
// "= s 'text'" default value and an optional block of subkeys; "val NAME = s 'text'" for
// a named value; the prefixes "NoRemove" and "ForceRemove". Keywords match in any case.
// "%MODULE%" stands for the program's path and "%MODULEFILE%" for its file name (what
// follows the last slash), each with its single quotes doubled. Blocks nest
// at most 512 levels deep.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <win/types.h>

namespace registry_script {

struct Value {
  std::string name, text;
};

struct Key {
  std::string name;
  bool noRemove = false;
  bool forceRemove = false;
  std::optional<std::string> defaultValue;
  std::vector<Value> values;
  std::vector<Key> subKeys;
};

// The keys under HKEY_CLASSES_ROOT, or nullopt for a script outside the notation.
std::optional<std::vector<Key>> parse(std::string_view script, const std::string& modulePath);

// A script that does not parse gives this, and touches nothing.
constexpr HRESULT kSyntaxError = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// Registration: each key opened or created (a ForceRemove key deleted with its subtree
// first), its values set; a failure partway unregisters the whole script again and is
// returned. Unregistration: depth first, "val" values deleted, and each key deleted with
// all its values unless it is NoRemove or keeps subkeys the script does not name.
HRESULT apply(std::string_view script, const std::string& modulePath, bool registering);

// For tests: called after each key is written during registration; returning false
// fails the registration at that point.
using KeyWritten = bool (*)(const std::string& path);
void setKeyWrittenHook(KeyWritten hook);

}  // namespace registry_script
