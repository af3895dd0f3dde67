// The executable's resources: tables it registers at start, looked up by id or name.
#include <win/resource.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <win/process.h>

namespace {

// The mutex guards both vectors. They hold pointers into the arrays that registerResources was
// given, so those arrays must stay in place for as long as lookups can happen.
struct Table {
  std::mutex mutex;
  std::vector<const platform::StringResource*> strings;
  std::vector<const platform::DataResource*> data;
};

// Never destroyed: the executable registers from its static initialisers, and lookups
// may come from static destructors.
Table& table() {
  // Built on the first call, so registration works whichever static initialiser runs first.
  static auto* t = new Table;
  return *t;
}

// An id is either a number (MAKEINTRESOURCEA or "#n") or a name, compared without case.
struct ResourceId {
  // Zero marks a name. parseId refuses a numeric zero, so a number and a name never compare equal.
  WORD number = 0;
  std::string name;
};

// Gives nullopt for an id that can match nothing: a null pointer, which reads as number 0, or a
// "#" form that is not a decimal from 1 to 65535.
std::optional<ResourceId> parseId(LPCSTR id) {
  if (IS_INTRESOURCE(id)) {
    auto number = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(id));
    if (number == 0) return std::nullopt;
    return ResourceId{number, {}};
  }
  if (id[0] == '#') {
    unsigned long value = 0;
    const char* p = id + 1;
    if (!*p) return std::nullopt;
    for (; *p; ++p) {
      if (!std::isdigit(static_cast<unsigned char>(*p))) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(*p - '0');
      // Checked at each digit, so value is at most 65535 before the next multiplication and cannot
      // wrap. "#65536" reaches 6553, then 65536, and is refused.
      if (value > 0xFFFF) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return ResourceId{static_cast<WORD>(value), {}};
  }
  ResourceId result;
  for (const char* p = id; *p; ++p)
    result.name += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return result;
}

// Two unparsable ids are not equal either, so a bad request cannot match a bad table entry.
bool sameId(const std::optional<ResourceId>& a, const std::optional<ResourceId>& b) {
  return a && b && a->number == b->number && a->name == b->name;
}

// The resource behind a handle, or null when the handle is not one of ours.
const platform::DataResource* entryOf(HMODULE module, HRSRC resource) {
  if (!resource || !platform::isExecutableModule(module)) return nullptr;
  auto* entry = reinterpret_cast<const platform::DataResource*>(resource);
  Table& t = table();
  std::lock_guard lock(t.mutex);
  // The handle is an entry's address, compared but not dereferenced until it is found in the
  // table. Entries are never removed, so the result stays usable after the lock is released.
  return std::find(t.data.begin(), t.data.end(), entry) != t.data.end() ? entry : nullptr;
}

// Cuts UTF-8 text to at most max bytes without splitting a character.
std::size_t cutLength(const char* text, std::size_t max) {
  std::size_t length = std::strlen(text);
  // Past this point text[max] is inside the string. If it is a continuation byte, the cut moves
  // back to the character's first byte: for 61 C3 A9 with max 2, it steps from A9 to C3 and
  // returns 1.
  if (length <= max) return length;
  while (max > 0 && (static_cast<unsigned char>(text[max]) & 0xC0) == 0x80) --max;
  return max;
}

}  // namespace

// Stores addresses only and does not look for duplicates; lookups take the entry registered first.
// The constant result lets a static variable's initialiser make the call.
bool platform::registerResources(const StringResource* strings, std::size_t stringCount,
                                 const DataResource* data, std::size_t dataCount) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (std::size_t i = 0; i < stringCount; ++i) t.strings.push_back(&strings[i]);
  for (std::size_t i = 0; i < dataCount; ++i) t.data.push_back(&data[i]);
  return true;
}

extern "C" int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax) {
  if (!buffer || bufferMax <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Failures from here on leave the caller an empty string.
  buffer[0] = '\0';
  if (!platform::isExecutableModule(instance)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  const char* text = nullptr;
  {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    for (const auto* entry : t.strings) {
      if (entry->id == id) {
        text = entry->text;
        break;
      }
    }
  }
  if (!text) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // One byte is kept for the terminator. Truncation is not an error: the result is the number of
  // bytes copied, which is 0 when bufferMax is 1.
  std::size_t length = cutLength(text, static_cast<std::size_t>(bufferMax) - 1);
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

extern "C" HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  if (!platform::isExecutableModule(module)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  // A null type or name becomes nullopt and matches no entry.
  auto wantedType = type ? parseId(type) : std::nullopt;
  auto wantedName = name ? parseId(name) : std::nullopt;
  bool typeFound = false;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (const auto* entry : t.data) {
    // Both sides go through parseId, so "#10" finds an entry registered with MAKEINTRESOURCEA(10).
    if (!sameId(parseId(entry->type), wantedType)) continue;
    typeFound = true;
    if (sameId(parseId(entry->name), wantedName))
      return reinterpret_cast<HRSRC>(const_cast<platform::DataResource*>(entry));
  }
  SetLastError(typeFound ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

extern "C" HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  const platform::DataResource* entry = entryOf(module, resource);
  if (!entry) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The registered data itself, not a copy, so the caller has nothing to free.
  return const_cast<void*>(entry->data);
}

extern "C" DWORD SizeofResource(HMODULE module, HRSRC resource) {
  const platform::DataResource* entry = entryOf(module, resource);
  if (!entry) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // An empty resource also gives 0; only the failure above sets the last error.
  return entry->size;
}

// Resources are never unloaded, so the data handle is the data itself.
extern "C" LPVOID LockResource(HGLOBAL data) { return data; }
