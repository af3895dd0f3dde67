// Command line, module path, short path, computer name and resources.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include <win/process.h>
#include <win/resource.h>

#include "host/resources.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

using pelorus_test::runProcess;

// Quotes the probe's path by the rule under test, so the expected text still matches when the
// build directory has a space in its name.
std::string quoted(const std::string& arg) {
  return arg.find(' ') == std::string::npos ? arg : '"' + arg + '"';
}

TEST(CommandLine, ArgumentsJoinedWithSpacesQuotedWhenTheyHoldOne) {
  // A space is the only thing here that brings quotes: the tab passes bare, and the empty argument
  // adds nothing between its two separators, which leaves the double space in the expected text.
  auto result = runProcess({HOST_PROBE, "cmdline", "plain", "two words", "", "tab\tkept",
                            " lead", "/L:0"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out,
            quoted(HOST_PROBE) + " cmdline plain \"two words\"  tab\tkept \" lead\" /L:0");
}

TEST(CommandLine, SameTextEveryCall) {
  // Comparing two LPSTR values compares addresses, so the second call must return the same buffer,
  // not just equal text.
  LPSTR first = GetCommandLineA();
  EXPECT_EQ(GetCommandLineA(), first);
  EXPECT_NE(std::strlen(first), 0u);
}

// The kernel keeps this link to the running binary, so the expected path doesn't depend on how the
// test was started.
std::string executable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(ModuleFileName, ExecutableWithWindowsTruncation) {
  const std::string exe = executable();
  char path[PATH_MAX];
  EXPECT_EQ(GetModuleFileNameA(nullptr, path, sizeof path), exe.size());
  EXPECT_EQ(path, exe);

  // dlopen with a null name gives a handle for the main program, which must name the same file as
  // a null module.
  void* self = dlopen(nullptr, RTLD_LAZY);
  EXPECT_EQ(GetModuleFileNameA(static_cast<HMODULE>(self), path, sizeof path), exe.size());
  dlclose(self);

  // Exactly the length: no room for the terminator.
  std::string small(exe.size(), '#');
  SetLastError(0);
  // A buffer of n bytes for a path of n characters gets n - 1 characters and a terminator, and the
  // call returns n. For a 20-character path that is 19 characters and a result of 20, the same
  // number as on success, so only the last error shows the cut.
  EXPECT_EQ(GetModuleFileNameA(nullptr, small.data(), static_cast<DWORD>(exe.size())),
            exe.size());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(small.c_str()), exe.substr(0, exe.size() - 1));

  EXPECT_EQ(GetModuleFileNameA(nullptr, path, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(ModuleFileName, LibraryHandlesAndUnknownHandles) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so the test looks up
  // a loaded module and never brings one in itself.
  void* platformLib = dlopen("libpelorus_platform.so", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(platformLib, nullptr);
  char path[PATH_MAX];
  // The lookup comes before dlclose, while the handle is still held; the checks afterwards use
  // only the copied path.
  DWORD n = GetModuleFileNameA(static_cast<HMODULE>(platformLib), path, sizeof path);
  dlclose(platformLib);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::filesystem::path(path).filename(), "libpelorus_platform.so");

  // The address of a local is a non-null handle that belongs to no loaded module.
  int notAModule = 0;
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&notAModule), path, sizeof path), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(ShortPathName, TheSamePathWhenItExists) {
  pelorus_test::TempDir dir;
  // The space means this name could not be its own 8.3 short name on Windows; here the long path
  // must come back unchanged.
  const std::string file = dir.write("some file.txt", "x").string();
  char out[PATH_MAX];
  EXPECT_EQ(GetShortPathNameA(file.c_str(), out, sizeof out), file.size());
  EXPECT_EQ(out, file);
  // Too small: the size needed, terminator included.
  EXPECT_EQ(GetShortPathNameA(file.c_str(), out, static_cast<DWORD>(file.size())),
            file.size() + 1);
  // A null buffer of size zero is a pure size query and gives the same answer as a buffer that is
  // too small.
  EXPECT_EQ(GetShortPathNameA(file.c_str(), nullptr, 0), file.size() + 1);
  // In place.
  std::strcpy(out, file.c_str());
  EXPECT_EQ(GetShortPathNameA(out, out, sizeof out), file.size());
  EXPECT_EQ(out, file);

  EXPECT_EQ(GetShortPathNameA(dir.file("missing").c_str(), out, sizeof out), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetShortPathNameA(nullptr, out, sizeof out), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(ComputerName, HostNameWithOverflowRule) {
  char host[HOST_NAME_MAX + 1] = {};
  // gethostname need not terminate a name it cuts, so the zeroed last byte is kept out of the size
  // passed and ends the string in any case.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const DWORD length = static_cast<DWORD>(std::strlen(host));

  char name[MAX_COMPUTERNAME_LENGTH + 1];
  // The size goes in as the buffer's capacity. It comes back as the length without the terminator
  // on success, and as the capacity needed, terminator included, on overflow: a 5-character name
  // offered 5 bytes fails and reports 6.
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  EXPECT_EQ(size, length);
  EXPECT_STREQ(name, host);

  size = length;  // no room for the terminator
  SetLastError(0);
  EXPECT_FALSE(GetComputerNameA(name, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(size, length + 1);
  EXPECT_FALSE(GetComputerNameA(name, nullptr));
}

TEST(ProcessId, IsThePid) { EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid())); }

TEST(LoadString, ProgramStringTable) {
  char text[256];
  EXPECT_EQ(LoadStringA(nullptr, IDS_SERVICENAME, text, sizeof text), 7);
  EXPECT_STREQ(text, "Pelorus");

  char small[4];
  // Four bytes hold three characters and the terminator, and the result counts only the characters
  // copied.
  EXPECT_EQ(LoadStringA(nullptr, IDS_SERVICENAME, small, sizeof small), 3);
  EXPECT_STREQ(small, "Pel");

  SetLastError(0);
  // The buffer still holds "Pelorus" from the first call, so the empty string checked below shows
  // that a failed load clears it.
  EXPECT_EQ(LoadStringA(nullptr, 9999, text, sizeof text), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_STREQ(text, "");
  EXPECT_EQ(LoadStringA(nullptr, IDS_SERVICENAME, text, 0), 0);
}

// A table of the test's own, registered as the executable registers its resources.
const char kScript[] = "HKCR { Test }";
// The zero in the middle would end a string early, so the five bytes are found only if the
// registered size is used.
const unsigned char kBlob[] = {1, 2, 3, 0, 5};
const platform::StringResource kStrings[] = {{7001, "gr\xC3\xBC\xC3\x9F"}};  // "grüß"
// The script's size leaves out its terminator, and "Named" covers only the first two bytes of the
// blob, so each size checked later must come from its own entry.
const platform::DataResource kData[] = {
    {"REGISTRY", MAKEINTRESOURCEA(7100), kScript, sizeof kScript - 1},
    {"TYPELIB", MAKEINTRESOURCEA(1), kBlob, sizeof kBlob},
    {RT_RCDATA, "Named", kBlob, 2},
};
// The variable exists for the call in its initialiser, which registers the tables during start-up,
// before the tests look anything up.
[[maybe_unused]] const bool registered =
    platform::registerResources(kStrings, std::size(kStrings), kData, std::size(kData));

TEST(LoadString, CutsAtACharacterBoundary) {
  char text[4];  // room for "gr" and the first byte of "ü" only
  // Three bytes fit beside the terminator, but the third would be 0xC3, half of a two-byte
  // character, so the copy stops after two.
  EXPECT_EQ(LoadStringA(nullptr, 7001, text, sizeof text), 2);
  EXPECT_STREQ(text, "gr");
}

TEST(Resources, FoundByNumberOrCaseInsensitiveName) {
  struct Case {
    LPCSTR name;
    LPCSTR type;
    const void* data;
    DWORD size;
  };
  // "#7100" is the text form of the number 7100, and "#10" that of RT_RCDATA; names and types both
  // match in any letter case.
  const Case cases[] = {
      {MAKEINTRESOURCEA(7100), "REGISTRY", kScript, sizeof kScript - 1},
      {"#7100", "registry", kScript, sizeof kScript - 1},
      {MAKEINTRESOURCEA(1), "TypeLib", kBlob, sizeof kBlob},
      {"named", RT_RCDATA, kBlob, 2},
      {"NAMED", "#10", kBlob, 2},
  };
  for (const auto& c : cases) {
    HRSRC found = FindResourceA(nullptr, c.name, c.type);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(SizeofResource(nullptr, found), c.size);
    HGLOBAL loaded = LoadResource(nullptr, found);
    ASSERT_NE(loaded, nullptr);
    // The pointers must be equal: the caller gets the registered array itself, not a copy.
    EXPECT_EQ(LockResource(loaded), c.data);
  }
}

TEST(Resources, MissingTypeNameOrHandle) {
  SetLastError(0);
  // 7100 exists under "REGISTRY", so the error here is about the type. With a known type and an
  // unknown number, the next lookup blames the name.
  EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCEA(7100), "NOSUCHTYPE"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCEA(7199), "REGISTRY"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  // What follows "#" must be a number.
  EXPECT_EQ(FindResourceA(nullptr, "#x1", "REGISTRY"), nullptr);
  EXPECT_EQ(FindResourceA(nullptr, nullptr, "REGISTRY"), nullptr);

  int bogus = 0;
  // A non-null handle that no FindResourceA call returned must be refused, not read through.
  auto notOurs = reinterpret_cast<HRSRC>(&bogus);
  EXPECT_EQ(LoadResource(nullptr, notOurs), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(SizeofResource(nullptr, notOurs), 0u);
  EXPECT_EQ(LoadResource(nullptr, nullptr), nullptr);

  void* platformLib = dlopen("libpelorus_platform.so", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(platformLib, nullptr);
  // The same number and type are registered above for the program, so the failure comes from
  // asking another module.
  EXPECT_EQ(FindResourceA(static_cast<HMODULE>(platformLib), MAKEINTRESOURCEA(1), "TYPELIB"),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
  dlclose(platformLib);
}

}  // namespace
