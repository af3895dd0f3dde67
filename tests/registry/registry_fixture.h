// What the registry tests share: a registry file of the process's own, a key of each
// test's own under HKLM\Software\PelorusTest, and small read/write helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <win/reg_key.h>
#include <win/registry.h>

#include <string>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace reg_test {

using Bytes = std::vector<BYTE>;

// Set before the first registry call of the process; the tests of one process share it.
inline const pelorus_test::TempDir& privateRegistry() {
  static pelorus_test::TempDir dir("pelorus-reg");
  static bool set = setenv("PELORUS_REGISTRY", dir.file("registry.db").c_str(), 1) == 0;
  (void)set;
  return dir;
}

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

using Key = RegKey;  // a handle that closes itself

inline LSTATUS create(HKEY parent, const std::string& path, Key& key,
                      REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
  return RegCreateKeyExA(parent, path.c_str(), 0, nullptr, 0, access, nullptr, key.out(),
                         disposition);
}
inline LSTATUS open(HKEY parent, const std::string& path, Key& key, REGSAM access = KEY_READ) {
  return RegOpenKeyExA(parent, path.c_str(), 0, access, key.out());
}
inline LSTATUS set(HKEY key, const char* name, DWORD type, const Bytes& data) {
  return RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}
inline LSTATUS setText(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

struct Read {
  LSTATUS status = ERROR_SUCCESS;
  DWORD type = REG_NONE;
  Bytes data;
};
// The value exactly as stored: the buffer has its stored size.
inline Read read(HKEY key, const char* name) {
  Read r;
  DWORD size = 0;
  r.status = RegQueryValueExA(key, name, nullptr, &r.type, nullptr, &size);
  if (r.status != ERROR_SUCCESS) return r;
  r.data.resize(size);
  r.status = RegQueryValueExA(key, name, nullptr, &r.type, r.data.data(), &size);
  r.data.resize(size);
  return r;
}

inline std::vector<std::string> subKeys(HKEY key) {
  std::vector<std::string> names;
  char name[256];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      return names;
    names.emplace_back(name, size);
  }
}

inline std::vector<std::string> valueNames(HKEY key) {
  std::vector<std::string> names;
  char name[16384];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name;
    if (RegEnumValueA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      return names;
    names.emplace_back(name, size);
  }
}

// Each test works below a key of its own, removed afterwards.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    privateRegistry();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::string("Software\\PelorusTest\\") + info->test_suite_name() + "." + info->name();
    for (char& c : path_)
      if (c == '/') c = '_';
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, path_, base_), ERROR_SUCCESS);
  }
  void TearDown() override { RegDeleteTreeA(HKEY_LOCAL_MACHINE, path_.c_str()); }

  HKEY base() const { return base_.get(); }
  // The test's key as the tool names it.
  std::string toolPath(const std::string& sub = "") const {
    return "HKLM\\" + path_ + (sub.empty() ? "" : "\\" + sub);
  }

  std::string path_;
  Key base_;
};

// The pelorus-reg tool as a real process on the test's registry file (or on the one
// `env` names).
inline pelorus_test::ProcessResult tool(std::vector<std::string> args,
                                        std::vector<std::string> env = {}) {
  privateRegistry();
  args.insert(args.begin(), PELORUS_REG_EXE);
  return pelorus_test::runProcess(std::move(args), {.env = std::move(env)});
}

}  // namespace reg_test
