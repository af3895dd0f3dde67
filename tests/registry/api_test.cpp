// The registry functions in one process: round trips, the error codes of each call,
// buffer rules, case rules, enumeration, and several threads at once.
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "registry_fixture.h"

namespace {

using namespace reg_test;

using Api = RegistryTest;

// One create call makes A, then A\B, then A\B\C. The test then reaches that last key by its full
// path, through a handle on the middle level, and through an empty subkey.
TEST_F(Api, CreateMakesEveryMissingLevelAndOpenFollowsThePath) {
  Key deep;
  DWORD disposition = 0;
  ASSERT_EQ(create(base(), "A\\B\\C", deep, KEY_ALL_ACCESS, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(setText(deep.get(), "Where", "deep"), ERROR_SUCCESS);

  Key again;
  // A trailing backslash is accepted and names the same key, so the disposition changes from
  // created to opened. Compare ErrorCodes, where a leading backslash or an empty level in the
  // middle is a bad path.
  ASSERT_EQ(create(base(), "A\\B\\C\\", again, KEY_ALL_ACCESS, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  Key middle, viaMiddle, self;
  ASSERT_EQ(open(base(), "A\\B", middle), ERROR_SUCCESS);
  ASSERT_EQ(open(middle.get(), "C", viaMiddle), ERROR_SUCCESS);
  // Text is stored with its terminator, so "deep" comes back as 5 bytes. The length is given
  // because a string_view made from the bare literal would stop before the NUL.
  EXPECT_EQ(read(viaMiddle.get(), "Where").data, bytes(std::string_view("deep", 5)));
  // An empty subkey gives a new handle to the same key.
  ASSERT_EQ(open(viaMiddle.get(), "", self), ERROR_SUCCESS);
  EXPECT_EQ(read(self.get(), "Where").status, ERROR_SUCCESS);
  // Enumeration lists direct children, so the levels below A do not show up here.
  EXPECT_EQ(subKeys(base()), std::vector<std::string>{"A"});
}

TEST_F(Api, ValuesOfEveryTypeComeBackAsStored) {
  struct Case {
    const char* name;
    DWORD type;
    Bytes data;
  };
  // Lengths are spelled out so that embedded and final NULs count as data. The entry with the
  // empty name has to stay last: cases.back() is compared further down with what a null name
  // reads.
  const std::vector<Case> cases = {
      {"text", REG_SZ, bytes(std::string_view("hello\0", 6))},
      {"expand", REG_EXPAND_SZ, bytes(std::string_view("%HOME%/x\0", 9))},
      {"list", REG_MULTI_SZ, bytes(std::string_view("a\0bc\0\0", 6))},
      {"number", REG_DWORD, {0x2a, 0, 0, 0x80}},
      {"wide", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"blob", REG_BINARY, {0, 0xff, 0, 0x10}},
      {"nothing", REG_NONE, {}},
      {"odd", 0x1234, {9, 8, 7}},
      {"", REG_SZ, bytes(std::string_view("default\0", 8))},
  };
  // All values are written before the first is read back, so a write that damaged an earlier value
  // would show.
  for (const Case& c : cases)
    ASSERT_EQ(set(base(), c.name, c.type, c.data), ERROR_SUCCESS) << c.name;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD size = 0, type = 0;
    // A null buffer with a size pointer asks for the size and type alone. It succeeds even though
    // size goes in as 0, unlike a real buffer of 0 bytes, which QueryBufferRules expects to give
    // ERROR_MORE_DATA.
    ASSERT_EQ(RegQueryValueExA(base(), c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, c.data.size());
    EXPECT_EQ(type, c.type);
    Read r = read(base(), c.name);
    EXPECT_EQ(r.status, ERROR_SUCCESS);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.data, c.data);
  }
  // A null and an empty name both mean the default value.
  EXPECT_EQ(read(base(), nullptr).data, cases.back().data);

  // Writing again replaces type and data.
  ASSERT_EQ(set(base(), "number", REG_BINARY, {1}), ERROR_SUCCESS);
  // The four bytes of the REG_DWORD are gone, not overwritten in part: one byte was written and
  // one byte comes back, under the new type.
  Read replaced = read(base(), "number");
  EXPECT_EQ(replaced.type, REG_BINARY);
  EXPECT_EQ(replaced.data, Bytes{1});

  ASSERT_EQ(RegDeleteValueA(base(), "number"), ERROR_SUCCESS);
  EXPECT_EQ(read(base(), "number").status, ERROR_FILE_NOT_FOUND);
}

// Text may be stored without its terminators, and a query adds them when the buffer has room for
// all that are missing. These cases fix the edges of that rule and the size reported at each.
TEST_F(Api, QueryBufferRules) {
  // Both texts are stored unterminated on purpose: "bare" is 3 bytes and lacks one NUL, "list" is
  // 3 bytes and lacks two, one to end its last string and one to end the list.
  ASSERT_EQ(set(base(), "bare", REG_SZ, bytes("abc")), ERROR_SUCCESS);
  ASSERT_EQ(set(base(), "list", REG_MULTI_SZ, bytes(std::string_view("a\0b", 3))), ERROR_SUCCESS);
  ASSERT_EQ(set(base(), "bin", REG_BINARY, {1, 2, 3}), ERROR_SUCCESS);

  struct Case {
    const char* name;
    DWORD buffer;
    LSTATUS status;
    DWORD size;         // what the call reports
    std::string given;  // what lands in the buffer (the rest stays 0x7f)
  };
  // The size reported is what was stored plus what was added. "bare" in 8 bytes gives 3 + 1 = 4.
  // "list" in 4 bytes has one spare byte but needs two, so none is added and the size stays 3; in
  // 5 bytes both fit. When the buffer is too small, the stored size of 3 is reported, without the
  // missing terminator.
  const std::vector<Case> cases = {
      {"bare", 2, ERROR_MORE_DATA, 3, ""},
      {"bare", 3, ERROR_SUCCESS, 3, "abc"},  // no room: as stored
      {"bare", 8, ERROR_SUCCESS, 4, std::string("abc\0", 4)},
      {"list", 4, ERROR_SUCCESS, 3, std::string("a\0b", 3)},  // room for one of two
      {"list", 5, ERROR_SUCCESS, 5, std::string("a\0b\0\0", 5)},
      {"bin", 8, ERROR_SUCCESS, 3, "\x01\x02\x03"},  // never padded
      {"bin", 0, ERROR_MORE_DATA, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.buffer) + " bytes");
    // The real buffer is larger than any size passed in, and its filler is not zero. A byte
    // written past the stated size, or an added NUL that should not be there, therefore differs
    // from the expected bytes.
    Bytes buffer(16, 0x7f);
    DWORD size = c.buffer;
    // size goes in as the room in the buffer and comes out as the length of the data, so it has to
    // be set afresh for each case.
    EXPECT_EQ(RegQueryValueExA(base(), c.name, nullptr, nullptr, buffer.data(), &size), c.status);
    EXPECT_EQ(size, c.size);
    Bytes expected(16, 0x7f);
    std::copy(c.given.begin(), c.given.end(), expected.begin());
    EXPECT_EQ(buffer, expected);
  }

  // Neither buffer nor size: only whether the value exists, and its type.
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExA(base(), "bin", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  Bytes buffer(4);
  // A buffer without a size is refused, since the call could not know how much fits.
  EXPECT_EQ(RegQueryValueExA(base(), "bin", nullptr, nullptr, buffer.data(), nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST_F(Api, NamesFoldCaseButKeepTheFirstSpelling) {
  Key first, second, other;
  // This call fixes the spellings "CLSID" and "x"; later calls use other cases and must neither
  // change them nor make second keys.
  ASSERT_EQ(create(base(), "CLSID\\x", first), ERROR_SUCCESS);
  ASSERT_EQ(setText(first.get(), "Name", "one"), ERROR_SUCCESS);

  ASSERT_EQ(open(base(), "clsid\\X", other, KEY_ALL_ACCESS), ERROR_SUCCESS);
  EXPECT_EQ(read(other.get(), "NAME").status, ERROR_SUCCESS);
  // Setting under another spelling replaces the data of the existing value: the first handle reads
  // "two", and the one name listed is still "Name".
  ASSERT_EQ(setText(other.get(), "nAmE", "two"), ERROR_SUCCESS);
  EXPECT_EQ(read(first.get(), "name").data, bytes(std::string_view("two", 4)));
  EXPECT_EQ(valueNames(first.get()), std::vector<std::string>{"Name"});

  DWORD disposition = 0;
  // The first two levels exist under other spellings, so New is the one key made. The disposition
  // speaks of the last level.
  ASSERT_EQ(create(base(), "Clsid\\X\\New", second, KEY_ALL_ACCESS, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_EQ(subKeys(base()), std::vector<std::string>{"CLSID"});
  Key clsid;
  ASSERT_EQ(open(base(), "CLSID", clsid), ERROR_SUCCESS);
  EXPECT_EQ(subKeys(clsid.get()), std::vector<std::string>{"x"});

  // The roots fold the same way; only ASCII letters fold.
  Key viaRoot;
  // The last level of path_ is cut off with rfind and put below upper levels written out here in
  // their own spelling, so the lookup starts at the root instead of at base().
  EXPECT_EQ(
      open(HKEY_LOCAL_MACHINE,
           "SOFTWARE\\pelorustest\\" + path_.substr(path_.rfind('\\') + 1) + "\\clsid\\X", viaRoot),
      ERROR_SUCCESS);
  Key accent, accentUpper;
  ASSERT_EQ(create(base(), "\xC3\xA9t\xC3\xA9", accent), ERROR_SUCCESS);
  // The two names differ in the case of 't', which folds, and in the UTF-8 bytes A9 and 89, which
  // do not. The lookup therefore finds nothing.
  EXPECT_EQ(open(base(), "\xC3\x89T\xC3\x89", accentUpper), ERROR_FILE_NOT_FOUND);
}

TEST_F(Api, EnumerationIsInFoldedOrderWithWindowsNameSizes) {
  // The names are made out of order, so a listing in order of creation would fail. Folding is to
  // lower case: '_' is 0x5F and 'a' is 0x61, while folding to upper case would put '_' after the
  // letters.
  for (const char* name : {"b", "A", "_x", "c"}) {
    Key k;
    ASSERT_EQ(create(base(), name, k), ERROR_SUCCESS);
  }
  for (const char* name : {"Zeta", "", "alpha"})
    ASSERT_EQ(setText(base(), name, std::string(name) + "!"), ERROR_SUCCESS);

  // '_' sorts before the folded letters, though it comes after 'A' unfolded.
  EXPECT_EQ(subKeys(base()), (std::vector<std::string>{"_x", "A", "b", "c"}));
  // The default value has the empty name and so comes first. "alpha" precedes "Zeta" only because
  // of folding, as 'Z' (0x5A) is below 'a' (0x61).
  EXPECT_EQ(valueNames(base()), (std::vector<std::string>{"", "alpha", "Zeta"}));

  char name[8];
  DWORD size = 2;  // "_x" needs its terminator too
  EXPECT_EQ(RegEnumKeyExA(base(), 0, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  // Going in, the size counts the terminator, 2 + 1 = 3; coming out, it is the length without it,
  // 2. A caller that loops has to reset it before each call.
  size = 3;
  FILETIME written{};
  ASSERT_EQ(RegEnumKeyExA(base(), 0, name, &size, nullptr, nullptr, nullptr, &written),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 2u);
  EXPECT_STREQ(name, "_x");
  EXPECT_NE(written.dwHighDateTime, 0u);
  // Four keys have the indexes 0 to 3, so 4 is the first one past the end.
  EXPECT_EQ(RegEnumKeyExA(base(), 4, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);

  BYTE data[4];
  DWORD dataSize = sizeof data, type = 0;
  size = sizeof name;
  // Index 1 is "alpha", after the default value. Its data does not fit in 4 bytes, yet the name is
  // still delivered along with the size the data needs.
  EXPECT_EQ(RegEnumValueA(base(), 1, name, &size, nullptr, &type, data, &dataSize),
            ERROR_MORE_DATA);
  EXPECT_EQ(dataSize, 7u);  // "alpha!" and its terminator
  EXPECT_STREQ(name, "alpha");
  EXPECT_EQ(RegEnumValueA(base(), 3, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);

  DWORD subs = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
  // Longest names are counted without a terminator, "_x" as 2 and "alpha" as 5. Longest data is
  // counted in stored bytes: "alpha!" with its NUL is 7, against 6 for "Zeta!" and 2 for "!".
  ASSERT_EQ(RegQueryInfoKeyA(base(), nullptr, nullptr, nullptr, &subs, &maxSub, nullptr, &values,
                             &maxName, &maxData, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subs, 4u);
  EXPECT_EQ(maxSub, 2u);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(maxName, 5u);
  EXPECT_EQ(maxData, 7u);
}

TEST_F(Api, DeletingKeysAndTrees) {
  Key k;
  ASSERT_EQ(create(base(), "Tree\\Branch\\Leaf", k), ERROR_SUCCESS);
  ASSERT_EQ(setText(k.get(), "v", "x"), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteKeyA(base(), "Tree"), ERROR_ACCESS_DENIED);  // it has subkeys
  // k is still open on Leaf here; an open handle does not hold up the deletion.
  EXPECT_EQ(RegDeleteKeyA(base(), "Tree\\Branch\\Leaf"), ERROR_SUCCESS);
  Key gone;
  EXPECT_EQ(open(base(), "Tree\\Branch\\Leaf", gone), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(base(), "Tree\\Branch\\Leaf"), ERROR_FILE_NOT_FOUND);

  // A key made again under the old name is a new key: the old values went with the old.
  Key again;
  ASSERT_EQ(create(base(), "Tree\\Branch\\Leaf", again), ERROR_SUCCESS);
  EXPECT_EQ(read(again.get(), "v").status, ERROR_FILE_NOT_FOUND);

  // Without a subkey the tree call empties the key and keeps it.
  Key tree;
  ASSERT_EQ(open(base(), "Tree", tree, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(setText(tree.get(), "top", "x"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeA(tree.get(), nullptr), ERROR_SUCCESS);
  // Both the subkeys and the value "top" are gone, and the same handle still works, which shows
  // that the key itself was kept.
  EXPECT_TRUE(subKeys(tree.get()).empty());
  EXPECT_TRUE(valueNames(tree.get()).empty());
  ASSERT_EQ(create(base(), "Tree\\Branch\\Leaf", again), ERROR_SUCCESS);
  // With a subkey named, the key goes together with all below it. The name is folded here as well:
  // "tree" finds "Tree".
  EXPECT_EQ(RegDeleteTreeA(base(), "tree"), ERROR_SUCCESS);
  EXPECT_TRUE(subKeys(base()).empty());
  EXPECT_EQ(RegDeleteTreeA(base(), "tree"), ERROR_FILE_NOT_FOUND);

  // An empty subkey means the key of the handle itself, here a root, which cannot be deleted.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
}

TEST_F(Api, ErrorCodes) {
  Key existing, readOnly, doomed, deleted, closed;
  ASSERT_EQ(create(base(), "Existing\\Child", existing), ERROR_SUCCESS);
  ASSERT_EQ(open(base(), "Existing", readOnly, KEY_READ), ERROR_SUCCESS);
  ASSERT_EQ(create(base(), "Doomed", doomed), ERROR_SUCCESS);
  // This handle is opened before the key is deleted and stays open after it. Calls on it give
  // ERROR_KEY_DELETED, whereas the closed handle below gives ERROR_INVALID_HANDLE.
  ASSERT_EQ(open(base(), "Doomed", deleted, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(base(), "Doomed"), ERROR_SUCCESS);
  HKEY stale = nullptr;
  // A plain HKEY is used because the test closes it by hand and needs its value afterwards.
  ASSERT_EQ(RegOpenKeyExA(base(), "Existing", 0, KEY_READ, &stale), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(stale), ERROR_SUCCESS);
  const HKEY madeUp = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x4242));
  const HKEY users = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003u));
  // One character over the longest key name; substr(1) later cuts it to the 255 that still fit.
  const std::string longName(256, 'n');

  HKEY out = nullptr;
  DWORD size = 0;
  char name[64];
  const BYTE one[] = {1};
  // Creates a key with KEY_READ and closes the handle on success, so the cases that succeed leave
  // none open. The rights that decide are those of the parent handle k: making a new key needs
  // write access there, opening an existing one does not.
  auto sub = [&](HKEY k, const std::string& path) {
    LSTATUS s = RegCreateKeyExA(k, path.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr);
    if (s == ERROR_SUCCESS) RegCloseKey(out);
    return s;
  };
  struct Case {
    const char* what;
    // The calls are stored and run later by the loop, in table order. They share out, size and
    // name by reference as scratch space, so no case may rely on what an earlier one left there.
    std::function<LSTATUS()> call;
    LSTATUS expected;
  };
  const std::vector<Case> cases = {
      {"open a missing key",
       [&] { return RegOpenKeyExA(base(), "Missing\\Deeper", 0, KEY_READ, &out); },
       ERROR_FILE_NOT_FOUND},
      {"query a missing value",
       [&] { return RegQueryValueExA(base(), "missing", nullptr, nullptr, nullptr, &size); },
       ERROR_FILE_NOT_FOUND},
      {"delete a missing value", [&] { return RegDeleteValueA(base(), "missing"); },
       ERROR_FILE_NOT_FOUND},
      {"delete a missing key", [&] { return RegDeleteKeyA(base(), "Missing"); },
       ERROR_FILE_NOT_FOUND},
      {"set through a read-only handle",
       [&] { return RegSetValueExA(readOnly.get(), "v", 0, REG_BINARY, one, 1); },
       ERROR_ACCESS_DENIED},
      {"delete a value through a read-only handle",
       [&] { return RegDeleteValueA(readOnly.get(), "v"); }, ERROR_ACCESS_DENIED},
      {"create through a read-only handle", [&] { return sub(readOnly.get(), "New"); },
       ERROR_ACCESS_DENIED},
      {"open an existing key through create on a read-only handle",
       [&] { return sub(readOnly.get(), "Child"); }, ERROR_SUCCESS},
      {"delete a key through a read-only handle",
       [&] { return RegDeleteKeyA(readOnly.get(), "Child"); }, ERROR_ACCESS_DENIED},
      {"delete a tree through a read-only handle",
       [&] { return RegDeleteTreeA(readOnly.get(), "Child"); }, ERROR_ACCESS_DENIED},
      {"enumerate keys through a handle without the right",
       [&] {
         Key setOnly;
         open(base(), "Existing", setOnly, KEY_SET_VALUE);
         DWORD n = sizeof name;
         return RegEnumKeyExA(setOnly.get(), 0, name, &n, nullptr, nullptr, nullptr, nullptr);
       },
       ERROR_ACCESS_DENIED},
      {"query through a handle without the right",
       [&] {
         // Existing has no default value, so ERROR_ACCESS_DENIED instead of ERROR_FILE_NOT_FOUND
         // shows that the right is checked before the value is looked up.
         Key setOnly;
         open(base(), "Existing", setOnly, KEY_SET_VALUE);
         return RegQueryValueExA(setOnly.get(), "", nullptr, nullptr, nullptr, &size);
       },
       ERROR_ACCESS_DENIED},
      {"query a closed handle",
       [&] { return RegQueryValueExA(stale, "", nullptr, nullptr, nullptr, &size); },
       ERROR_INVALID_HANDLE},
      {"close a closed handle", [&] { return RegCloseKey(stale); }, ERROR_INVALID_HANDLE},
      {"open under a made-up handle", [&] { return RegOpenKeyExA(madeUp, "", 0, KEY_READ, &out); },
       ERROR_INVALID_HANDLE},
      {"set under a null handle",
       [&] { return RegSetValueExA(nullptr, "v", 0, REG_BINARY, one, 1); }, ERROR_INVALID_HANDLE},
      {"open under a root we do not keep",
       [&] { return RegOpenKeyExA(users, "", 0, KEY_READ, &out); }, ERROR_INVALID_HANDLE},
      {"query a deleted key",
       [&] { return RegQueryValueExA(deleted.get(), "", nullptr, nullptr, nullptr, &size); },
       ERROR_KEY_DELETED},
      {"set in a deleted key",
       [&] { return RegSetValueExA(deleted.get(), "v", 0, REG_BINARY, one, 1); },
       ERROR_KEY_DELETED},
      {"create under a deleted key", [&] { return sub(deleted.get(), "New"); }, ERROR_KEY_DELETED},
      {"a path with a leading backslash", [&] { return sub(base(), "\\Lead"); },
       ERROR_BAD_PATHNAME},
      {"a path with an empty level", [&] { return sub(base(), "A\\\\B"); }, ERROR_BAD_PATHNAME},
      {"a key name of 256 characters", [&] { return sub(base(), longName); },
       ERROR_INVALID_PARAMETER},
      {"a key name of 255 characters", [&] { return sub(base(), longName.substr(1)); },
       ERROR_SUCCESS},
      {"query with a reserved pointer",
       [&] { return RegQueryValueExA(base(), "", &size, nullptr, nullptr, &size); },
       ERROR_INVALID_PARAMETER},
      {"set with null data and a size",
       [&] { return RegSetValueExA(base(), "v", 0, REG_BINARY, nullptr, 4); },
       ERROR_INVALID_PARAMETER},
      {"open without a result pointer",
       [&] { return RegOpenKeyExA(base(), "Existing", 0, KEY_READ, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"close a root", [&] { return RegCloseKey(HKEY_LOCAL_MACHINE); }, ERROR_SUCCESS},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;

  // A failed open leaves no handle behind.
  out = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(1));
  // out was set to a non-null value just before, so finding null afterwards proves that the
  // failing call cleared it.
  EXPECT_EQ(RegOpenKeyExA(base(), "Missing", 0, KEY_READ, &out), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(out, nullptr);
  // The roots stay usable after being "closed".
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, path_, closed), ERROR_SUCCESS);
}

TEST_F(Api, GenericAndCombinedRightsMapToKeyRights) {
  Key k;
  ASSERT_EQ(create(base(), "K", k), ERROR_SUCCESS);
  struct Case {
    REGSAM access;
    bool canRead, canWrite;
  };
  const std::vector<Case> cases = {
      {KEY_READ, true, false},
      {KEY_WRITE, false, true},
      {KEY_ALL_ACCESS, true, true},
      {0x80000000u /* GENERIC_READ */, true, false},
      {0x40000000u /* GENERIC_WRITE */, false, true},
      {0x02000000u /* MAXIMUM_ALLOWED */, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access);
    Key h;
    ASSERT_EQ(open(base(), "K", h, c.access), ERROR_SUCCESS);
    // The value "v" does not exist until a handle that may write sets it, so a permitted read can
    // still end in ERROR_FILE_NOT_FOUND. Only ERROR_ACCESS_DENIED counts as not being allowed to
    // read.
    EXPECT_EQ(read(h.get(), "v").status == ERROR_ACCESS_DENIED, !c.canRead);
    EXPECT_EQ(setText(h.get(), "v", "x") == ERROR_SUCCESS, c.canWrite);
  }
}

TEST_F(Api, ThreadsShareHandlesAndTheStore) {
  constexpr int kThreads = 8, kKeys = 40;
  std::vector<std::thread> threads;
  // Each thread counts in its own slot, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        // Thread 3 makes T3\K0 to T3\K39. The subtrees are separate, but all threads go through
        // the one base() handle at the same time.
        std::string name = "T" + std::to_string(t) + "\\K" + std::to_string(i);
        Key k;
        // Each round creates, writes and reads back, with a failing lookup on the shared handle in
        // between. The data is the key's own path, so a value that ended up in another thread's
        // key would be noticed.
        bool ok = create(base(), name, k) == ERROR_SUCCESS &&
                  setText(k.get(), "", name) == ERROR_SUCCESS &&
                  read(base(), "missing").status == ERROR_FILE_NOT_FOUND &&
                  read(k.get(), "").data == bytes(std::string_view(name.c_str(), name.size() + 1));
        if (!ok) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  for (int t = 0; t < kThreads; ++t) {
    Key k;
    ASSERT_EQ(open(base(), "T" + std::to_string(t), k), ERROR_SUCCESS);
    // All 40 keys of each thread must be there, so a key lost to a concurrent create would show as
    // a smaller count.
    EXPECT_EQ(subKeys(k.get()).size(), static_cast<std::size_t>(kKeys));
  }
}

// The transaction pelorus-reg's import runs in: nothing is seen by another process
// before the commit, a discarded one leaves nothing, and a failing call inside it
// leaves the rest standing.
TEST_F(Api, ATransactionIsAllOrNothing) {
  // Ending a transaction when none is open is refused.
  EXPECT_EQ(PelorusRegEndTransaction(TRUE), ERROR_INVALID_FUNCTION);
  // The query runs in a process of its own, because this process sees its own uncommitted writes
  // and could not tell whether others do.
  auto seenByTool = [&](const char* name) {
    return tool({"query", toolPath(), "/v", name}).exitCode == 0;
  };
  // The discarded round comes first, so the second one starts from an empty key. The other way
  // round, the committed Sub and "b" would still be there when the discarded round checks that
  // nothing is left.
  for (BOOL commit : {FALSE, TRUE}) {
    SCOPED_TRACE(commit);
    ASSERT_EQ(PelorusRegBeginTransaction(), ERROR_SUCCESS);
    // Transactions do not nest. The refused second call leaves the first one open, as the writes
    // and the single end below rely on it.
    EXPECT_EQ(PelorusRegBeginTransaction(), ERROR_INVALID_FUNCTION);
    Key sub, tooLong;
    ASSERT_EQ(create(base(), "Sub", sub), ERROR_SUCCESS);
    ASSERT_EQ(setText(sub.get(), "a", "1"), ERROR_SUCCESS);
    // The 256-character level makes this call fail in the middle of the transaction. "a", written
    // before it, and "b", written after it, must both be unaffected.
    EXPECT_EQ(create(base(), "Sub\\" + std::string(256, 'n'), tooLong), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(setText(base(), "b", "2"), ERROR_SUCCESS);
    EXPECT_EQ(valueNames(sub.get()), std::vector<std::string>{"a"});
    EXPECT_FALSE(seenByTool("b"));
    ASSERT_EQ(PelorusRegEndTransaction(commit), ERROR_SUCCESS);

    // The tool and this process must agree on the outcome: after a commit both find "b", after a
    // discard neither does.
    EXPECT_EQ(seenByTool("b"), commit);
    EXPECT_EQ(read(base(), "b").status, commit ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(subKeys(base()).size(), commit ? 1u : 0u);
  }
}

}  // namespace
