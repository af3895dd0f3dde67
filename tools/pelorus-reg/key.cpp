/*
 * Turns typed key paths into a root and a subpath, opens or creates keys, and reads their subkeys
 * and values. An unexpected registry status goes to fail, which throws a ToolError carrying words
 * for people and a code name for programs. Since other writers may change a key between two calls,
 * the listings and valueOf repeat their work when a buffer turns out too small, and valuesOf
 * gathers the names first and then reads each value through valueOf.
 */
#include "key.h"

#include <strings.h>

#include <array>
#include <cstring>
#include <utility>

namespace {

// Either name is accepted in typed paths, but only the long one is kept in a KeyPath.
struct Root {
  const char* shortName;
  const char* longName;
  HKEY key;
};

const std::array<Root, 3>& roots() {
  static const std::array<Root, 3> table{{
      {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
      {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
  }};
  return table;
}

bool sameFolded(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

namespace {

struct ErrorName {
  LSTATUS status;
  const char* code;
  const char* words;
};

// A status missing from this table still gets a message: describe falls back to general words with
// the number, and fail builds the code from it, so status 1234 becomes "ERROR_1234".
constexpr ErrorName kErrors[] = {
    {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND",
     "the system was unable to find the specified registry key or value"},
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED", "access is denied"},
    {ERROR_BADDB, "ERROR_BADDB", "the registry database is damaged or is not a registry database"},
    {ERROR_CANTOPEN, "ERROR_CANTOPEN", "the registry database cannot be opened"},
    {ERROR_KEY_DELETED, "ERROR_KEY_DELETED", "the key was deleted meanwhile"},
    {ERROR_BAD_PATHNAME, "ERROR_BAD_PATHNAME", "the key path holds an empty name"},
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", "a name is too long"},
};

// Returns null for a status without an entry; both callers test for it.
const ErrorName* errorName(LSTATUS status) {
  for (const ErrorName& e : kErrors)
    if (e.status == status) return &e;
  return nullptr;
}

}  // namespace

std::string describe(LSTATUS status) {
  const ErrorName* e = errorName(status);
  return std::string(e ? e->words : "the registry call failed") + " (error " +
         std::to_string(status) + ")";
}

void fail(const std::string& context, LSTATUS status) {
  const ErrorName* e = errorName(status);
  throw ToolError(context + ": " + describe(status),
                  e ? e->code : "ERROR_" + std::to_string(status));
}

KeyPath KeyPath::child(const std::string& name) const {
  KeyPath result = *this;
  // Directly under a root there is no separator, as `sub` must not start with a backslash:
  // "Software" first, then "Software\Pelorus".
  result.sub = sub.empty() ? name : sub + "\\" + name;
  return result;
}

KeyPath parseKeyPath(const std::string& text) {
  if (text.rfind("\\\\", 0) == 0)
    throw ToolError(text + ": keys of other computers are not supported");
  std::size_t slash = text.find('\\');
  // Without a backslash `slash` is npos, and the whole text is taken as the root.
  std::string rootText = text.substr(0, slash);
  for (const Root& root : roots()) {
    if (!sameFolded(rootText, root.shortName) && !sameFolded(rootText, root.longName)) continue;
    // "hklm\Software\" becomes HKEY_LOCAL_MACHINE with sub "Software". Only backslashes at the end
    // are trimmed; an empty name elsewhere stays in `sub`.
    KeyPath path{root.key, root.longName, slash == std::string::npos ? "" : text.substr(slash + 1)};
    while (!path.sub.empty() && path.sub.back() == '\\') path.sub.pop_back();
    return path;
  }
  throw ToolError(text + ": not a key; a key starts with HKLM, HKCR, HKCU or their long names");
}

Key Key::open(const KeyPath& path, REGSAM access) {
  HKEY handle = nullptr;
  LSTATUS status = RegOpenKeyExA(path.root, path.sub.c_str(), 0, access, &handle);
  if (status != ERROR_SUCCESS) fail(path.full(), status);
  return Key(handle);
}

// Opens the key if it already exists and creates missing parents otherwise. The disposition is not
// asked for, so a caller cannot tell which of the two happened.
Key Key::create(const KeyPath& path) {
  HKEY handle = nullptr;
  LSTATUS status = RegCreateKeyExA(path.root, path.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_READ | KEY_WRITE, nullptr, &handle, nullptr);
  if (status != ERROR_SUCCESS) fail(path.full(), status);
  return Key(handle);
}

// The listings size their buffers from RegQueryInfoKeyA and start again when another
// writer made a name longer meanwhile.
std::vector<std::string> subKeyNames(HKEY key, const std::string& where) {
  for (;;) {
    DWORD longest = 0;
    LSTATUS status = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, &longest, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) fail(where, status);
    std::vector<std::string> names;
    // The reported length leaves out the terminator, which the enumeration call needs room for.
    std::string buffer(longest + 1, '\0');
    for (DWORD i = 0;; ++i) {
      // The call overwrites `size` with the length of the name it found, so it is set back to the
      // full buffer for each index.
      DWORD size = static_cast<DWORD>(buffer.size());
      status = RegEnumKeyExA(key, i, buffer.data(), &size, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) return names;
      // Leaves only the inner loop: the names so far are dropped, the length is asked for again
      // and the listing restarts at index 0.
      if (status == ERROR_MORE_DATA) break;
      if (status != ERROR_SUCCESS) fail(where, status);
      names.emplace_back(buffer.data(), size);
    }
  }
}

std::vector<Value> valuesOf(HKEY key, const std::string& where) {
  std::vector<std::string> names;
  for (bool complete = false; !complete;) {
    DWORD longest = 0;
    LSTATUS status = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, &longest, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) fail(where, status);
    names.clear();
    std::string buffer(longest + 1, '\0');
    for (DWORD i = 0;; ++i) {
      DWORD size = static_cast<DWORD>(buffer.size());
      status = RegEnumValueA(key, i, buffer.data(), &size, nullptr, nullptr, nullptr, nullptr);
      // Both endings leave the inner loop, but only this one ends the outer loop; after
      // ERROR_MORE_DATA the names are cleared and collected again.
      if (status == ERROR_NO_MORE_ITEMS) complete = true;
      if (status == ERROR_NO_MORE_ITEMS || status == ERROR_MORE_DATA) break;
      if (status != ERROR_SUCCESS) fail(where, status);
      names.emplace_back(buffer.data(), size);
    }
  }
  std::vector<Value> values;
  // A value deleted since its name was listed comes back empty and is left out, without failing
  // the whole listing.
  for (const std::string& name : names)
    if (std::optional<Value> value = valueOf(key, name, where)) values.push_back(std::move(*value));
  return values;
}

std::optional<Value> valueOf(HKEY key, const std::string& name, const std::string& where) {
  for (;;) {
    Value value{name, REG_NONE, {}};
    DWORD size = 0;
    // A null buffer asks for the size only; the data is read by the second call.
    LSTATUS status = RegQueryValueExA(key, name.c_str(), nullptr, &value.type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (status != ERROR_SUCCESS) fail(where, status);
    value.data.resize(size);
    DWORD got = size;
    // A buffer of the stored size gets the data exactly as stored, never padded.
    status = RegQueryValueExA(key, name.c_str(), nullptr, &value.type,
                              size ? value.data.data() : nullptr, &got);
    // The data grew between the two calls, so the size is asked for again.
    if (status == ERROR_MORE_DATA) continue;
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (status != ERROR_SUCCESS) fail(where, status);
    // The data may also have shrunk, and the bytes past `got` were not filled by the call.
    value.data.resize(got);
    return value;
  }
}
