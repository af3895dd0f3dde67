// The registry functions over the SQLite store: the table of open handles, access
// checks, subkey paths and the buffer rules of each call.
#include <win/registry.h>
#include <win/trace.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry_store.h"

namespace {

using platform::reg::Failure;
using platform::reg::KeyId;
using platform::reg::Store;
using platform::reg::ValueRecord;

// Serves the registry calls from a Store, turning each handle into a key id and the rights it was
// opened with. Calls that read or change a key go through withKey, which locks the single
// Registry, looks up the handle, checks its rights and runs the call's lambda in a transaction,
// while guarded turns exceptions into error codes. Open and create then register the key through
// addHandle, which must wait until withKey has released the mutex, and RegCloseKey drops the
// entry. A batch transaction can stay in the Registry between its begin and end calls.
constexpr REGSAM kDelete = 0x00010000;
constexpr REGSAM kGenericRead = 0x80000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericExecute = 0x20000000;
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kMaximumAllowed = 0x02000000;
constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;

// A handle's rights with the generic ones mapped as keys map them.
REGSAM effectiveAccess(REGSAM wanted) {
  // The generic bits are cleared first, so the stored rights hold only specific ones: kGenericRead
  // alone becomes KEY_READ. Other bits, such as kDelete, pass through unchanged.
  REGSAM access =
      wanted & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll | kMaximumAllowed);
  if (wanted & (kGenericRead | kGenericExecute)) access |= KEY_READ;
  if (wanted & kGenericWrite) access |= KEY_WRITE;
  if (wanted & (kGenericAll | kMaximumAllowed)) access |= KEY_ALL_ACCESS;
  return access;
}

// What a handle stands for. The rights are fixed when the handle is added, and withKey tests later
// calls against them.
struct OpenKey {
  KeyId id;
  REGSAM access;
};

// A predefined handle not listed here is looked up in the handle table like any other number.
std::optional<KeyId> rootOf(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return platform::reg::kClassesRoot;
  if (key == HKEY_CURRENT_USER) return platform::reg::kCurrentUser;
  if (key == HKEY_LOCAL_MACHINE) return platform::reg::kLocalMachine;
  return std::nullopt;
}

// Holds only while the root ids are the lowest ones, with kLocalMachine the highest of them.
bool isRoot(KeyId id) { return id <= platform::reg::kLocalMachine; }

// Handles are numbers from a counter that never repeats, so a closed or made-up handle
// is simply not in the table.
class Registry {
 public:
  // Guards the store, the batch and the handle table. It is not recursive, so code running under
  // withKey must not call anything that locks it again, such as addHandle or changeEpoch.
  std::mutex mutex;
  Store store;
  std::unique_ptr<Store::Transaction> batch;  // between the transaction calls

  // Roots are answered without a table entry and carry full access, so they need no opening. The
  // result is a copy, independent of later changes to the table. Call with the mutex held.
  std::optional<OpenKey> find(HKEY key) const {
    if (auto root = rootOf(key)) return OpenKey{*root, KEY_ALL_ACCESS};
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(key));
    if (it == handles_.end()) return std::nullopt;
    return it->second;
  }
  HKEY add(OpenKey key) {
    // Jumps over the 0x100 numbers starting at HKEY_CLASSES_ROOT, since rootOf runs before the
    // table lookup and would take such a number for a predefined key.
    if (++next_ == reinterpret_cast<std::uintptr_t>(HKEY_CLASSES_ROOT)) next_ += 0x100;
    handles_.emplace(next_, key);
    return reinterpret_cast<HKEY>(next_);
  }
  bool remove(HKEY key) { return handles_.erase(reinterpret_cast<std::uintptr_t>(key)) > 0; }

 private:
  std::unordered_map<std::uintptr_t, OpenKey> handles_;
  std::uintptr_t next_ = 0x1000;
};

// Never destroyed: keys may be closed from static destructors.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

template <class Fn>
LSTATUS guarded(Fn&& fn) noexcept {
  // The callers are C entry points, so no exception may leave here. Failure carries the code to
  // return; the other two cases are mapped to fixed codes.
  try {
    return fn();
  } catch (const Failure& failure) {
    TRACE_DETAIL("registry call failed with error %d", static_cast<int>(failure.code));
    return failure.code;
  } catch (const std::bad_alloc&) {
    TRACE_ERROR("registry call ran out of memory");
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    TRACE_ERROR("registry call failed with an unexpected exception");
    return ERROR_REGISTRY_IO_FAILED;
  }
}

// Runs one call on the key behind `handle`: the handle must be open and, unless `needs`
// is 0, carry one of those rights; the call runs in a transaction that is committed when
// it succeeds.
template <class Fn>
LSTATUS withKey(HKEY handle, REGSAM needs, bool write, Fn&& fn) noexcept {
  Registry& r = registry();
  return guarded([&]() -> LSTATUS {
    std::lock_guard lock(r.mutex);
    std::optional<OpenKey> key = r.find(handle);
    if (!key) return ERROR_INVALID_HANDLE;
    // One matching bit is enough: RegDeleteKeyA passes two rights and accepts a handle with
    // either.
    if (needs != 0 && (key->access & needs) == 0) return ERROR_ACCESS_DENIED;
    r.store.open(write);
    // A read first answers from the cache; should the registry change under it, it runs
    // again in one snapshot.
    for (bool cached : {!write, false}) {
      try {
        Store::Transaction transaction(r.store, write, cached);
        // A handle outlives its key: deleting a key leaves the table entry in place, so each call
        // checks inside its transaction that the key is still there.
        if (!r.store.exists(key->id)) return ERROR_KEY_DELETED;
        LSTATUS status = fn(r.store, *key);
        // Any other status leaves the transaction uncommitted, so a write that returns an error
        // halfway does not commit its earlier steps.
        if (status == ERROR_SUCCESS) transaction.commit();
        return status;
      } catch (const Store::Outdated&) {
      }
    }
    return ERROR_REGISTRY_IO_FAILED;  // not reached: an uncached read is never outdated
  });
}

// Takes the mutex itself, so it is called after withKey has returned. If the key is deleted in
// between, the new handle is still given out and its next use reports ERROR_KEY_DELETED.
LSTATUS addHandle(OpenKey key, PHKEY result) noexcept {
  Registry& r = registry();
  return guarded([&]() -> LSTATUS {
    std::lock_guard lock(r.mutex);
    *result = r.add(key);
    return ERROR_SUCCESS;
  });
}

// Calls `fn` with each backslash-separated level of `rest` until it returns false.
template <class Fn>
void splitLevels(std::string_view rest, Fn&& fn) {
  for (std::size_t start = 0;;) {
    std::size_t end = rest.find('\\', start);
    if (!fn(rest.substr(start, end - start)) || end == std::string_view::npos) return;
    start = end + 1;
  }
}

// Calls `fn` with each level of a subkey path until it returns false; null or empty is the
// key itself. One trailing backslash is tolerated, a leading one or an empty level is not:
// the whole path is checked before the first call.
template <class Fn>
void forEachLevel(LPCSTR path, Fn&& fn) {
  if (!path || !*path) return;
  std::string_view rest(path);
  // `Software\App\` gives the levels `Software` and `App`. A lone backslash becomes an empty
  // string here, which splitLevels still passes on as one empty level, so it fails with
  // ERROR_BAD_PATHNAME.
  if (rest.back() == '\\') rest.remove_suffix(1);
  splitLevels(rest, [](std::string_view level) {
    if (level.empty()) throw Failure{ERROR_BAD_PATHNAME};
    if (level.size() > kMaxKeyName) throw Failure{ERROR_INVALID_PARAMETER};
    return true;
  });
  splitLevels(rest, fn);
}

// The views point into `path`, which must outlive the result. Null or empty gives no levels.
std::vector<std::string_view> levels(LPCSTR path) {
  std::vector<std::string_view> result;
  forEachLevel(path, [&](std::string_view level) {
    result.push_back(level);
    return true;
  });
  return result;
}

// Stops at the first missing level and returns nothing, so `*at` is never read while empty. A null
// or empty path yields `from` itself.
std::optional<KeyId> walk(Store& store, KeyId from, LPCSTR path) {
  std::optional<KeyId> at = from;
  forEachLevel(path, [&](std::string_view level) {
    at = store.child(*at, level);
    return at.has_value();
  });
  return at;
}

// A null name and an empty one address the same value.
std::string_view valueName(LPCSTR name) { return name ? name : ""; }

// Writes one byte more than the text, so callers first refuse a capacity that is not greater than
// the text's length.
void copyText(const std::string& text, LPSTR out) {
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
}

void putTime(std::uint64_t ticks, FILETIME* out) {
  if (!out) return;
  out->dwLowDateTime = static_cast<DWORD>(ticks);
  out->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// The terminators a string value lacks: one for a string, two for a string list.
DWORD missingTerminators(const ValueRecord& value) {
  const auto& d = value.data;
  // False when the data is shorter than `back`, so empty data counts as unterminated: it lacks 1
  // byte as REG_SZ and 2 as REG_MULTI_SZ.
  auto zeroAt = [&](std::size_t back) { return d.size() >= back && d[d.size() - back] == 0; };
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return zeroAt(1) ? 0 : 1;
    case REG_MULTI_SZ:
      return zeroAt(1) ? (zeroAt(2) ? 0 : 1) : 2;
    default:
      return 0;
  }
}

// Hands a value's type and data to the caller: the size alone without a buffer,
// ERROR_MORE_DATA with the size when the buffer is short, and string data terminated
// when it was stored without its terminator and the buffer has room for it.
LSTATUS handOut(const ValueRecord& value, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (type) *type = value.type;
  if (!size) return ERROR_SUCCESS;
  DWORD stored = static_cast<DWORD>(value.data.size());
  if (!data) {
    *size = stored;
    return ERROR_SUCCESS;
  }
  if (*size < stored) {
    *size = stored;
    return ERROR_MORE_DATA;
  }
  if (stored) std::memcpy(data, value.data.data(), stored);
  DWORD pad = missingTerminators(value);
  // All or nothing: a string list lacking 2 zeros with 1 byte to spare gets none. For 3 bytes of
  // REG_SZ without a zero, a buffer of 4 gives a terminated string and size 4, a buffer of 3 gives
  // the bare data and size 3.
  if (pad > *size - stored) pad = 0;
  std::memset(data + stored, 0, pad);
  *size = stored + pad;
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access,
                                 PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (options & ~REG_OPTION_OPEN_LINK) return ERROR_INVALID_PARAMETER;
  KeyId opened = 0;
  // No right is asked of the starting handle, and the rights requested for the new one are granted
  // as asked, after mapping.
  LSTATUS status = withKey(key, 0, false, [&](Store& store, const OpenKey& from) {
    std::optional<KeyId> id = walk(store, from.id, subKey);
    if (!id) return ERROR_FILE_NOT_FOUND;
    opened = *id;
    return ERROR_SUCCESS;
  });
  return status == ERROR_SUCCESS ? addHandle({opened, effectiveAccess(access)}, result) : status;
}

extern "C" LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass,
                                   DWORD options, REGSAM access, SECURITY_ATTRIBUTES*, PHKEY result,
                                   LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (!subKey || reserved != 0 || options != REG_OPTION_NON_VOLATILE)
    return ERROR_INVALID_PARAMETER;
  KeyId opened = 0;
  bool created = false;
  // No right is demanded up front because a path that already exists is merely opened. The loop
  // asks for KEY_CREATE_SUB_KEY at the first missing level, before anything has been added.
  LSTATUS status = withKey(key, 0, true, [&](Store& store, const OpenKey& from) {
    std::vector<std::string_view> path = levels(subKey);
    KeyId at = from.id;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (std::optional<KeyId> next = store.child(at, path[i])) {
        at = *next;
        continue;
      }
      if ((from.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
      bool last = i + 1 == path.size();
      // Only the last level receives the class; missing levels above it are created with an empty
      // one.
      at = store.addChild(at, path[i], last && keyClass ? keyClass : "");
      created = true;
    }
    opened = at;
    return ERROR_SUCCESS;
  });
  if (status != ERROR_SUCCESS) return status;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return addHandle({opened, effectiveAccess(access)}, result);
}

extern "C" LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type,
                                    LPBYTE data, LPDWORD size) {
  // A buffer without a size is refused, since handOut could not know its capacity.
  if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
  return withKey(key, KEY_QUERY_VALUE, false, [&](Store& store, const OpenKey& at) {
    std::optional<ValueRecord> value = store.value(at.id, valueName(name));
    return value ? handOut(*value, type, data, size) : ERROR_FILE_NOT_FOUND;
  });
}

extern "C" LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type,
                                  const BYTE* data, DWORD size) {
  if (reserved != 0 || (!data && size != 0) || valueName(name).size() > kMaxValueName)
    return ERROR_INVALID_PARAMETER;
  return withKey(key, KEY_SET_VALUE, true, [&](Store& store, const OpenKey& at) {
    store.setValue(at.id, valueName(name), type, data, size);
    return ERROR_SUCCESS;
  });
}

extern "C" LSTATUS RegDeleteValueA(HKEY key, LPCSTR name) {
  return withKey(key, KEY_SET_VALUE, true, [&](Store& store, const OpenKey& at) {
    return store.removeValue(at.id, valueName(name)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

// Without access lists, the right to change a key's subkeys is what the handle carries:
// DELETE or KEY_CREATE_SUB_KEY.
extern "C" LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  return withKey(key, kDelete | KEY_CREATE_SUB_KEY, true, [&](Store& store, const OpenKey& at) {
    std::optional<KeyId> id = walk(store, at.id, subKey);
    if (!id) return ERROR_FILE_NOT_FOUND;
    // Only a key without subkeys can go this way; RegDeleteTreeA takes whole branches. An empty
    // path names the handle's own key, which is why a root has to be ruled out here.
    if (isRoot(*id) || store.hasChildren(*id)) return ERROR_ACCESS_DENIED;
    store.removeTree(*id, true);
    return ERROR_SUCCESS;
  });
}

extern "C" LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey) {
  return withKey(key, kDelete | KEY_CREATE_SUB_KEY, true, [&](Store& store, const OpenKey& at) {
    // A null or empty path empties the handle's own key instead of removing it. Any other path
    // names a key that goes together with everything below it.
    if (levels(subKey).empty()) {
      // The key stays; its values go too, which needs the right to change them.
      if ((at.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
      store.removeTree(at.id, false);
      return ERROR_SUCCESS;
    }
    std::optional<KeyId> id = walk(store, at.id, subKey);
    if (!id) return ERROR_FILE_NOT_FOUND;
    store.removeTree(*id, true);
    return ERROR_SUCCESS;
  });
}

extern "C" LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize,
                                 LPDWORD reserved, LPSTR keyClass, LPDWORD classSize,
                                 FILETIME* lastWriteTime) {
  if (reserved || !name || !nameSize || (keyClass && !classSize)) return ERROR_INVALID_PARAMETER;
  return withKey(key, KEY_ENUMERATE_SUB_KEYS, false, [&](Store& store, const OpenKey& at) {
    std::optional<platform::reg::KeyRecord> sub = store.subKeyAt(at.id, index);
    if (!sub) return ERROR_NO_MORE_ITEMS;
    // Sizes come in as capacity with the terminator and go out as length without it: "App" needs 4
    // and reports 3. Both checks precede the first write, so ERROR_MORE_DATA leaves the caller's
    // buffers and sizes untouched.
    if (sub->name.size() >= *nameSize) return ERROR_MORE_DATA;
    if (keyClass && sub->keyClass.size() >= *classSize) return ERROR_MORE_DATA;
    copyText(sub->name, name);
    *nameSize = static_cast<DWORD>(sub->name.size());
    if (keyClass) copyText(sub->keyClass, keyClass);
    if (classSize) *classSize = static_cast<DWORD>(sub->keyClass.size());
    putTime(sub->written, lastWriteTime);
    return ERROR_SUCCESS;
  });
}

extern "C" LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize,
                                 LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (reserved || !name || !nameSize || (data && !size)) return ERROR_INVALID_PARAMETER;
  return withKey(key, KEY_QUERY_VALUE, false, [&](Store& store, const OpenKey& at) {
    std::optional<ValueRecord> value = store.valueAt(at.id, index);
    if (!value) return ERROR_NO_MORE_ITEMS;
    if (value->name.size() >= *nameSize) return ERROR_MORE_DATA;
    copyText(value->name, name);
    *nameSize = static_cast<DWORD>(value->name.size());
    // The name and its length are already written if the data turns out not to fit. As `*nameSize`
    // now holds a length, a caller must set it back to the capacity before the next call.
    return handOut(*value, type, data, size);
  });
}

extern "C" LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classSize, LPDWORD reserved,
                                    LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen,
                                    LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                                    LPDWORD securityDescriptorSize, FILETIME* lastWriteTime) {
  if (reserved || (keyClass && !classSize)) return ERROR_INVALID_PARAMETER;
  return withKey(key, KEY_QUERY_VALUE, false, [&](Store& store, const OpenKey& at) {
    platform::reg::KeyInfo info = store.info(at.id);
    DWORD classLength = static_cast<DWORD>(info.keyClass.size());
    // The size reported is the class length without the terminator, so a retry needs room for one
    // more. No other output has been written by then.
    if (keyClass && classLength >= *classSize) {
      *classSize = classLength;
      return ERROR_MORE_DATA;
    }
    if (keyClass) copyText(info.keyClass, keyClass);
    auto put = [](LPDWORD out, DWORD v) {
      if (out) *out = v;
    };
    put(classSize, classLength);
    put(subKeys, info.subKeys);
    put(maxSubKeyLen, info.maxSubKeyLen);
    put(maxClassLen, info.maxClassLen);
    put(values, info.values);
    put(maxValueNameLen, info.maxValueNameLen);
    put(maxValueLen, info.maxValueLen);
    put(securityDescriptorSize, 0);
    putTime(info.written, lastWriteTime);
    return ERROR_SUCCESS;
  });
}

extern "C" LSTATUS RegCloseKey(HKEY key) {
  // Roots have no table entry, so closing one succeeds and changes nothing; the handle stays
  // usable.
  if (rootOf(key)) return ERROR_SUCCESS;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

extern "C" LSTATUS PelorusRegBeginTransaction(void) {
  Registry& r = registry();
  return guarded([&]() -> LSTATUS {
    std::lock_guard lock(r.mutex);
    // There is one batch for the whole process, and it does not nest. The mutex is released on
    // return, so calls from other threads can run while the batch is open.
    if (r.batch) return ERROR_INVALID_FUNCTION;
    r.store.open(true);
    r.batch = std::make_unique<Store::Transaction>(r.store, true);
    return ERROR_SUCCESS;
  });
}

extern "C" LSTATUS PelorusRegEndTransaction(BOOL commit) {
  Registry& r = registry();
  return guarded([&]() -> LSTATUS {
    std::lock_guard lock(r.mutex);
    if (!r.batch) return ERROR_INVALID_FUNCTION;
    // Moved out first, so `r.batch` is empty again even if the commit throws. Declared after the
    // lock, the transaction is also destroyed before the mutex is released.
    std::unique_ptr<Store::Transaction> batch = std::move(r.batch);
    if (commit) batch->commit();
    return ERROR_SUCCESS;
  });
}

// Read groups go straight to static functions of Store, without taking the registry mutex.
extern "C" void PelorusRegBeginReadGroup(void) { Store::beginReadGroup(); }
extern "C" void PelorusRegEndReadGroup(void) { Store::endReadGroup(); }
extern "C" ULONGLONG PelorusRegChangeCount(void) { return platform::reg::changeEpoch(); }

namespace platform::reg {
std::uint64_t changeEpoch() {
  Registry& r = registry();
  try {
    std::lock_guard lock(r.mutex);
    r.store.open(false);
    return r.store.epoch();
  } catch (...) {
    // Zero also stands for a count that could not be read, as the signature has no room for an
    // error.
    return 0;
  }
}
}  // namespace platform::reg

extern "C" LSTATUS PelorusRegDatabasePath(LPSTR path, DWORD size) {
  return guarded([&]() -> LSTATUS {
    std::string file = platform::reg::databasePath();
    // `size` must leave room for the terminator. A null path gets the same error as a short
    // buffer, and the size needed is not reported.
    if (!path || file.size() >= size) return ERROR_MORE_DATA;
    std::memcpy(path, file.c_str(), file.size() + 1);
    return ERROR_SUCCESS;
  });
}
