// The registry-script interpreter on any text, against a registry database of the run's
// own (PELORUS_REGISTRY in a fresh temporary folder, removed at exit), never the user's.
// The input up to its first null is the script.
// Each input starts from an empty HKEY_CLASSES_ROOT: a script that does not parse is
// refused and writes nothing; one that does registers, and a registration that fails
// leaves nothing behind; unregistering then removes every key but the NoRemove ones.
#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <win/registry.h>

#include "fuzz/fuzz_support.h"
#include "host/registry_script.h"

namespace {

// The program's path as %MODULE% gives it, with a quote the substitution must double.
const std::string kModulePath = "/opt/pel'orus/bin/pelorus";

std::string runFolder;

void removeRunFolder() {
  if (runFolder.empty()) return;
  nftw(
      runFolder.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 8,
      FTW_DEPTH | FTW_PHYS);
}

bool keepsAny(const std::vector<registry_script::Key>& keys) {
  for (const auto& key : keys)
    if (key.noRemove || keepsAny(key.subKeys)) return true;
  return false;
}

bool rootIsEmpty() {
  DWORD subKeys = 0, values = 0;
  LSTATUS rc = RegQueryInfoKeyA(HKEY_CLASSES_ROOT, nullptr, nullptr, nullptr, &subKeys, nullptr,
                                nullptr, &values, nullptr, nullptr, nullptr, nullptr);
  FUZZ_CHECK(rc == ERROR_SUCCESS, "the fuzz registry cannot be read: " + std::to_string(rc));
  return subKeys == 0 && values == 0;
}

void emptyRoot() {
  char name[512];
  for (;;) {
    DWORD size = sizeof name;
    if (RegEnumKeyExA(HKEY_CLASSES_ROOT, 0, name, &size, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    FUZZ_CHECK(RegDeleteTreeA(HKEY_CLASSES_ROOT, name) == ERROR_SUCCESS,
               std::string("the fuzz registry cannot be emptied: ") + name);
  }
  FUZZ_CHECK(rootIsEmpty(), "the fuzz registry cannot be emptied");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed where the system has it: every key written is a transaction.
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/pelorus-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fuzzFail("no temporary folder for the registry");
  runFolder = pattern;
  std::atexit(removeRunFolder);
  setenv("PELORUS_REGISTRY", (runFolder + "/registry.db").c_str(), 1);
  // Reading never creates the database; a first write does.
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, "fuzz", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    fuzzFail("the fuzz registry cannot be created in " + runFolder);
  RegCloseKey(key);
  RegDeleteKeyA(HKEY_CLASSES_ROOT, "fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LiveCounts live;
  // The program's scripts are string literals: the text ends at its first null.
  std::string_view script(reinterpret_cast<const char*>(data), size);
  script = script.substr(0, script.find('\0'));
  auto keys = registry_script::parse(script, kModulePath);
  HRESULT hr = registry_script::apply(script, kModulePath, true);
  if (!keys) {
    FUZZ_CHECK(hr == registry_script::kSyntaxError, "a script that does not parse was applied");
    FUZZ_CHECK(rootIsEmpty(), "a script that does not parse wrote keys");
  } else {
    bool keeps = keepsAny(*keys);
    if (FAILED(hr)) FUZZ_CHECK(keeps || rootIsEmpty(), "a failed registration left keys");
    FUZZ_CHECK(registry_script::apply(script, kModulePath, false) == S_OK,
               "unregistering a script that parses failed");
    FUZZ_CHECK(keeps || rootIsEmpty(), "unregistering left keys behind");
    if (keeps) emptyRoot();
  }
  live.check();
  return 0;
}
