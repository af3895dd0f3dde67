// pelorus-reg as a real process: what add writes and query shows, the delete forms,
// export and import, and the errors of each.
#include <win/codepage.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "registry_fixture.h"

namespace {

using namespace reg_test;
using pelorus_test::ProcessResult;
using pelorus_test::TempDir;

using Tool = RegistryTest;

// Compared with the whole of standard output, so a successful add, delete or import has to print
// exactly this line and nothing else.
const std::string kDone = "The operation completed successfully.\n";

// An empty `part` is found in any text, so a table row with an empty message would check nothing.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each row makes a round trip over two tool processes: one writes the value, this process reads
// the raw bytes through the API, and a second one prints it. A mistake in storing and a mistake in
// showing thus fail at different lines.
TEST_F(Tool, AddWritesEachTypeAndQueryShowsItAsReg) {
  struct Case {
    std::string type;  // empty: no /t
    std::string data;
    std::string shownType, shown;
    // The data as the registry holds it, terminators included: "hello world" is 11 characters and
    // is stored as 12 bytes.
    Bytes stored;
  };
  // The explicit string_view lengths carry the nulls that a plain literal would lose: "a\0bc\0\0"
  // with length 6 is a, null, b, c, null, null. On the command line the separator is a backslash
  // and a zero typed as text. Numbers are stored low byte first, so 42 becomes 2a 00 00 00 and
  // 0x100000000 sets only the fifth byte.
  const std::vector<Case> cases = {
      {"", "hello world", "REG_SZ", "hello world", bytes(std::string_view("hello world", 12))},
      {"REG_EXPAND_SZ", "%HOME%\\bin", "REG_EXPAND_SZ", "%HOME%\\bin",
       bytes(std::string_view("%HOME%\\bin", 11))},
      {"REG_MULTI_SZ", "a\\0bc", "REG_MULTI_SZ", "a\\0bc", bytes(std::string_view("a\0bc\0\0", 6))},
      {"REG_DWORD", "42", "REG_DWORD", "0x2a", {0x2a, 0, 0, 0}},
      {"reg_dword", "0xFFFFFFFF", "REG_DWORD", "0xffffffff", {0xff, 0xff, 0xff, 0xff}},
      {"REG_QWORD", "0x100000000", "REG_QWORD", "0x100000000", {0, 0, 0, 0, 1, 0, 0, 0}},
      {"REG_BINARY", "00ff10", "REG_BINARY", "00FF10", {0, 0xff, 0x10}},
      {"REG_NONE", "", "REG_NONE", "", {}},
  };
  const std::string key = "HKEY_LOCAL_MACHINE\\" + path_;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = "V" + std::to_string(i);
    SCOPED_TRACE(name + " " + c.shownType + " " + c.data);
    std::vector<std::string> args = {"add", toolPath(), "/v", name, "/d", c.data, "/f"};
    // Without /t the tool has to choose REG_SZ by itself, which the first row checks.
    if (!c.type.empty()) args.insert(args.end(), {"/t", c.type});
    ProcessResult r = tool(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kDone);

    Read stored = read(base(), name.c_str());
    EXPECT_EQ(stored.data, c.stored);
    // The switch and the value name are given in the other case on purpose: both have to match
    // regardless of case, while the output still shows the name as it was written, V0 and not v0.
    r = tool({"query", toolPath(), "/V", "v" + std::to_string(i)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "\n" + key + "\n    " + name + "    " + c.shownType + "    " + c.shown + "\n");
  }

  // The default value has the empty name in the API, /ve on the command line and (Default) in the
  // output; these lines tie the three together.
  ProcessResult r = tool({"add", toolPath(), "/ve", "/d", "standard"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(read(base(), "").data, bytes(std::string_view("standard", 9)));
  r = tool({"query", toolPath(), "/ve"});
  EXPECT_EQ(r.out, "\n" + key + "\n    (Default)    REG_SZ    standard\n");
}

TEST_F(Tool, DeleteRemovesAValueTheDefaultAllValuesOrTheWholeTree) {
  Key k, deep;
  ASSERT_EQ(create(base(), "K", k), ERROR_SUCCESS);
  // Creating the path also makes S1 on the way, which is why S1 alone is listed as a direct subkey
  // of K further down.
  ASSERT_EQ(create(base(), "K\\S1\\S2", deep), ERROR_SUCCESS);
  for (const char* name : {"a", "b", ""}) ASSERT_EQ(setText(k.get(), name, "x"), ERROR_SUCCESS);

  // The value was written as "a", so this also checks that delete ignores case. The names left
  // come back sorted, with the empty name of the default first, although it was written last.
  ProcessResult r = tool({"delete", toolPath("K"), "/v", "A"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(valueNames(k.get()), (std::vector<std::string>{"", "b"}));
  r = tool({"delete", toolPath("K"), "/ve"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(valueNames(k.get()), std::vector<std::string>{"b"});
  // Puts a second value beside "b", so that /va has more than one to remove.
  ASSERT_EQ(setText(k.get(), "c", "x"), ERROR_SUCCESS);
  r = tool({"delete", toolPath("K"), "/va", "/f"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(valueNames(k.get()).empty());
  // /va empties the key of values only; its subkeys have to survive.
  EXPECT_EQ(subKeys(k.get()), std::vector<std::string>{"S1"});

  // Names the key in lower case and without /f, and has to take S1 and S1\S2 with it. Repeating
  // the delete then has to fail, since nothing is left to find.
  r = tool({"delete", toolPath("k")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kDone);
  EXPECT_TRUE(subKeys(base()).empty());
  r = tool({"delete", toolPath("K")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "unable to find")) << r.err;
}

TEST_F(Tool, BadCommandsFailWithAMessageAndWriteNothing) {
  // This value has two uses: the row that combines /v a with /va must not delete it, and the final
  // check expects it to be the only value left.
  ASSERT_EQ(setText(base(), "a", "x"), ERROR_SUCCESS);
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // Rows that give no status expect 1, for a command that was understood but could not be
    // carried out.
    int status = 1;  // 2 for a command line that does not parse
  };
  // The add rows with bad data or options aim at the key New, which does not exist, so a tool that
  // created the key before checking the rest would leave it behind. 4294967296 is one more than a
  // DWORD holds, "abc" has half a byte too many, and an empty string inside a multi-string would
  // end the list early. The export of a missing key names an unwritable file too, which fixes the
  // order of the checks: the key is looked for first.
  const std::vector<Case> cases = {
      {{"query", toolPath("Missing")},
       "unable to find the specified registry key or value (error 2)"},
      {{"query", toolPath(), "/v", "missing"}, "unable to find"},
      {{"query", toolPath(), "/s", "/v", "missing"}, "unable to find"},
      {{"add", toolPath("New"), "/v", "n", "/t", "REG_DWORD", "/d", "4294967296"}, "not a number"},
      {{"add", toolPath("New"), "/v", "n", "/t", "REG_DWORD", "/d", "-1"}, "not a number"},
      {{"add", toolPath("New"), "/v", "n", "/t", "REG_QWORD", "/d", "12x"}, "not a number"},
      {{"add", toolPath("New"), "/v", "n", "/t", "REG_FOO"}, "not a type"},
      {{"add", toolPath("New"), "/v", "n", "/t", "REG_BINARY", "/d", "abc"}, "hex digit pairs"},
      {{"add", toolPath("New"), "/v", "n", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"}, "empty string"},
      {{"add", toolPath("New"), "/v", "n", "/ve"}, "excludes", 2},
      {{"add", toolPath("New"), "/d", "x"}, "/t and /d need /v NAME or /ve"},
      {{"add", "HKXX\\Software"}, "not a key"},
      {{"add", "\\\\server\\HKLM\\Software"}, "other computers"},
      {{"delete", "HKLM"}, "a root key cannot be deleted"},
      {{"delete", toolPath(), "/v", "a", "/va"}, "excludes", 2},
      {{"delete", toolPath(), "/v", "missing"}, "unable to find"},
      {{"export", toolPath("Missing"), "/nonexistent-dir/x.reg"}, "unable to find"},
      {{"export", toolPath(), "/nonexistent-dir/x.reg"}, "cannot be written"},
      {{"import", "/nonexistent-dir/x.reg"}, "cannot be read"},
      {{"frobnicate"}, "unknown command 'frobnicate'", 2},
      {{}, "Usage: pelorus-reg", 2},  // the usage only
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    ProcessResult r = tool(c.args);
    EXPECT_EQ(r.exitCode, c.status);
    // With no arguments the usage text comes without the program's prefix, so only the other rows
    // are held to it.
    if (!c.args.empty()) {
      EXPECT_EQ(r.err.rfind("pelorus-reg: ", 0), 0u) << r.err;
    }
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
  // Checked once after all rows: no row may have left a subkey or touched the value set at the
  // start.
  EXPECT_EQ(subKeys(base()), std::vector<std::string>{});
  EXPECT_EQ(valueNames(base()), std::vector<std::string>{"a"});
}

// Every key below `key` with its values, by path.
using Snapshot = std::map<std::string, std::vector<std::tuple<std::string, DWORD, Bytes>>>;
// Walks the tree depth first. `path` is only a label for the map, so two snapshots compare equal
// only if both start from the same label. It returns void because ASSERT_EQ needs that; a failed
// open ends this call alone, and the callers above it go on with a map that lacks that branch.
void snapshot(HKEY key, const std::string& path, Snapshot& out) {
  // Makes the entry even when the key has no values, so an empty key that gets lost shows up as a
  // difference.
  auto& values = out[path];
  for (const std::string& name : valueNames(key)) {
    Read r = read(key, name.c_str());
    values.emplace_back(name, r.type, r.data);
  }
  for (const std::string& name : subKeys(key)) {
    Key sub;
    ASSERT_EQ(open(key, name, sub), ERROR_SUCCESS);
    snapshot(sub.get(), path + "\\" + name, out);
  }
}

TEST_F(Tool, ExportAndImportKeepEveryKeyAndByte) {
  Key tree, deeper, empty;
  ASSERT_EQ(create(base(), "Tree", tree), ERROR_SUCCESS);
  // Sub comes into being without values of its own, so the import has to bring back a key that
  // only leads to another.
  ASSERT_EQ(create(tree.get(), "Sub\\Deeper", deeper), ERROR_SUCCESS);
  ASSERT_EQ(create(tree.get(), "Empty", empty), ERROR_SUCCESS);
  ASSERT_EQ(setText(deeper.get(), "x", "y"), ERROR_SUCCESS);
  // 200 bytes take 599 characters as hex pairs with commas, enough to force the export to wrap the
  // line.
  Bytes blob;
  for (int i = 0; i < 200; ++i) blob.push_back(static_cast<BYTE>(i));
  struct Case {
    const char* name;
    DWORD type;
    Bytes data;
  };
  // Several rows do not fit the plain notation of their type and must still come back byte for
  // byte: "bare" has no terminating null, which a quoted string would add, "empty" has no bytes at
  // all, "short" is a DWORD of three bytes, and "odd" has a type number without a name.
  const std::vector<Case> values = {
      {"", REG_SZ, bytes(std::string_view("top", 4))},
      {"q\"uote\\name", REG_SZ, bytes(std::string_view("say \"hi\" \\ bye", 15))},
      {"bare", REG_SZ, bytes("abc")},
      {"lines", REG_SZ, bytes(std::string_view("one\r\ntwo", 9))},
      {"empty", REG_SZ, {}},
      {"unicode", REG_EXPAND_SZ, bytes(std::string_view("\xC3\xA9\xF0\x9F\x98\x80%X%", 10))},
      {"list", REG_MULTI_SZ, bytes(std::string_view("a\0b\0\0", 5))},
      {"num", REG_DWORD, {1, 2, 3, 4}},
      {"short", REG_DWORD, {1, 2, 3}},
      {"big", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"blob", REG_BINARY, blob},
      {"nothing", REG_BINARY, {}},
      {"odd", 0x1234, {9, 8, 7}},
  };
  for (const Case& v : values) ASSERT_EQ(set(tree.get(), v.name, v.type, v.data), ERROR_SUCCESS);
  Snapshot before;
  snapshot(tree.get(), "Tree", before);

  TempDir dir("pelorus-reg-export");
  const std::string file = dir.file("tree.reg").string();
  ProcessResult r = tool({"export", toolPath("Tree"), file, "/y"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string text = dir.read("tree.reg");
  const std::string key = "HKEY_LOCAL_MACHINE\\" + path_ + "\\Tree";
  // rfind from position 0 can match only at the start, so this is a prefix test: the header, then
  // the exported key itself, then its default value written as @.
  EXPECT_EQ(
      text.rfind("Windows Registry Editor Version 5.00\r\n\r\n[" + key + "]\r\n@=\"top\"\r\n", 0),
      0u)
      << text;
  EXPECT_TRUE(contains(text, "\r\n\"q\\\"uote\\\\name\"=\"say \\\"hi\\\" \\\\ bye\"\r\n")) << text;
  // The stored bytes 1, 2, 3, 4 are read low byte first, which gives the number 04030201.
  EXPECT_TRUE(contains(text, "\r\n\"num\"=dword:04030201\r\n")) << text;
  // The file holds strings in hex as UTF-16, so each of the five stored bytes of "a\0b\0\0"
  // becomes two.
  EXPECT_TRUE(contains(text, "\r\n\"list\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n")) << text;
  EXPECT_TRUE(contains(text, "\r\n[" + key + "\\Sub\\Deeper]\r\n\"x\"=\"y\"\r\n")) << text;
  // Long hex lists wrap; key lines are as long as the path.
  EXPECT_TRUE(contains(text, ",\\\r\n  ")) << text;
  // Steps over the text line by line; `end - start` leaves out the line break itself.
  for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
       start = end + 2)
    if (text[start] != '[') {
      EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
    }

  // The tree has to be gone before the import, or the comparison would pass on what was there
  // already. The handles opened above belong to the deleted keys, so the new tree is opened
  // afresh.
  ASSERT_EQ(tool({"delete", toolPath("Tree"), "/f"}).exitCode, 0);
  r = tool({"import", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kDone);
  Key back;
  ASSERT_EQ(open(base(), "Tree", back), ERROR_SUCCESS);
  Snapshot after;
  snapshot(back.get(), "Tree", after);
  EXPECT_EQ(after, before);

  // A second export has to give the same text, which also fixes the order of keys and values in
  // the file.
  ASSERT_EQ(tool({"export", toolPath("Tree"), dir.file("again.reg").string()}).exitCode, 0);
  EXPECT_EQ(dir.read("again.reg"), text);
}

// Turns UTF-8 into the bytes of a UTF-16 file, low byte first, behind a byte order mark.
std::string utf16File(const std::string& utf8) {
  // One unit for each input byte is enough, as UTF-16 never needs more units than UTF-8 has bytes:
  // two bytes of \xC3\xA9 become one unit, a four-byte character becomes two. `n` is the number
  // really written, and only that many are copied out.
  std::u16string units(utf8.size(), u'\0');
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), units.data(),
                              static_cast<int>(units.size()));
  std::string out = "\xFF\xFE";
  for (int i = 0; i < n; ++i) {
    out += static_cast<char>(units[static_cast<std::size_t>(i)] & 0xFF);
    out += static_cast<char>(units[static_cast<std::size_t>(i)] >> 8);
  }
  return out;
}

TEST_F(Tool, ImportReadsUtf16FilesWithDeletionsAndWrappedLines) {
  Key old, keep;
  ASSERT_EQ(create(base(), "Old\\Sub", old), ERROR_SUCCESS);
  ASSERT_EQ(create(base(), "Keep", keep), ERROR_SUCCESS);
  for (const char* name : {"gone", "stay", ""})
    ASSERT_EQ(setText(keep.get(), name, "x"), ERROR_SUCCESS);

  const std::string key = "HKEY_LOCAL_MACHINE\\" + path_;
  // One file with every form at once: a comment, a key deleted with its subkeys, a value and a
  // default deleted by =-, hex data continued after a backslash, UTF-16 data in hex(2), the short
  // root name, and spaces around the equals sign. The lines end in a bare \n, unlike the exported
  // ones.
  const std::string text = "Windows Registry Editor Version 5.00\n\n; a comment\n[-" + key +
                           "\\Old]\n\n[" + key +
                           "\\Keep]\n\"gone\"=-\n@=-\n\"new\"=\"caf\xC3\xA9\"\n"
                           "\"hex\"=hex:01,\\\n  02,03\n\"exp\"=hex(2):25,00,41,00,25,00,00,00\n"
                           "[HKLM\\" +
                           path_ + "\\Short]\n\"n\" = dword:0000000A\n";
  TempDir dir("pelorus-reg-import");
  ProcessResult r = tool({"import", dir.write("in.reg", utf16File(text)).string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  EXPECT_EQ(subKeys(base()), (std::vector<std::string>{"Keep", "Short"}));
  // "stay" is not mentioned in the file: importing into an existing key adds to it and does not
  // replace it.
  EXPECT_EQ(valueNames(keep.get()), (std::vector<std::string>{"exp", "hex", "new", "stay"}));
  EXPECT_EQ(read(keep.get(), "new").data, bytes(std::string_view("caf\xC3\xA9", 6)));
  EXPECT_EQ(read(keep.get(), "hex").data, (Bytes{1, 2, 3}));
  Read exp = read(keep.get(), "exp");
  EXPECT_EQ(exp.type, REG_EXPAND_SZ);
  // The eight bytes in the file are four UTF-16 units, stored as the four bytes of "%A%" and its
  // null.
  EXPECT_EQ(exp.data, bytes(std::string_view("%A%", 4)));
  Key shortKey;
  ASSERT_EQ(open(base(), "Short", shortKey), ERROR_SUCCESS);
  EXPECT_EQ(read(shortKey.get(), "n").data, (Bytes{10, 0, 0, 0}));
}

TEST_F(Tool, AFileWithAnErrorChangesNothing) {
  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
  const std::string section = "[HKEY_LOCAL_MACHINE\\" + path_ + "\\Made]\r\n\"ok\"=\"fine\"\r\n";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"REGEDIT4\r\n\r\n" + section, "line 1: not a registry file"},
      {"", "the file is empty"},
      {header + section + "\"a\"=\"unterminated\r\n",
       "line 5: a quoted string has no closing quote"},
      {header + section + "\"a\"=dword:123456789\r\n", "line 5: dword: takes up to 8 hex digits"},
      {header + section + "\"a\"=hex:1,zz\r\n", "line 5: \"zz\" is not a hex byte"},
      {header + section + "\"a\"=\"x\\qy\"\r\n", "line 5: a backslash in quotes"},
      {header + section + "\"a\"=hex(7):61\r\n", "line 5: UTF-16 text with an odd number"},
      {header + section + "\"a\" \"b\"\r\n", "line 5: = is missing"},
      {header + section + "\"a\"=text\r\n", "line 5: a value is"},
      {header + "\"a\"=\"x\"\r\n", "line 3: a value line outside of a key section"},
      {header + section + "[HKXX\\A]\r\n", "line 5: HKXX\\A: not a key"},
      {header + section + "[-HKLM]\r\n", "line 5: a root key cannot be deleted"},
      {header + section + "[HKLM\\A\r\n", "line 5: a key line ends with ]"},
      // A null would cut the name the registry gets: another key or value than the file's.
      {header + section + "[HKEY_LOCAL_MACHINE\\" + path_ + "\\Made" + std::string(1, '\0') +
           "X]\r\n",
       "line 5: a key name cannot hold a null character"},
      {header + section + "\"a" + std::string(1, '\0') + "b\"=\"x\"\r\n",
       "line 5: a value name cannot hold a null character"},
  };
  TempDir dir("pelorus-reg-bad-import");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProcessResult r = tool({"import", dir.write("bad.reg", c.text).string()});
    EXPECT_EQ(r.exitCode, 1);
    // The message has to start with the tool's name, the file's path and the line, in that order;
    // what follows the expected text is left open.
    EXPECT_EQ(r.err.rfind("pelorus-reg: " + dir.file("bad.reg").string() + ": " + c.message, 0), 0u)
        << r.err;
    Key made;
    EXPECT_EQ(open(base(), "Made", made), ERROR_FILE_NOT_FOUND);
  }
}

// A line the registry refuses after others were applied: the whole file is undone.
TEST_F(Tool, AChangeRefusedHalfwayUndoesTheWholeFile) {
  Key keep, gone;
  ASSERT_EQ(create(base(), "Keep", keep), ERROR_SUCCESS);
  ASSERT_EQ(setText(keep.get(), "v", "old"), ERROR_SUCCESS);
  // Together with the value above, this gives the file something to overwrite and something to
  // delete, so the undo is tested for more than newly made keys.
  ASSERT_EQ(create(keep.get(), "Gone", gone), ERROR_SUCCESS);
  Snapshot before;
  snapshot(base(), "base", before);

  const std::string at = "HKEY_LOCAL_MACHINE\\" + path_ + "\\";
  const std::string text = "Windows Registry Editor Version 5.00\r\n\r\n"  // lines 1-2
                           "[" + at + "Made]\r\n\"ok\"=\"fine\"\r\n"        // 3-4
                           "[" + at + "Keep]\r\n\"v\"=\"new\"\r\n"          // 5-6
                           "[" + at + "Keep\\New]\r\n"                      // 7
                           "[-" + at + "Keep\\Gone]\r\n"                    // 8
                           "[" + at + "Made\\" + std::string(256, 'n') + "]\r\n";  // 9
  TempDir dir("pelorus-reg-halfway");
  ProcessResult r = tool({"import", dir.write("halfway.reg", text).string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "halfway.reg: line 9: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "a name is too long (error 87)")) << r.err;
  // Taken from the test's own key, so it would show Made or Keep\New left over, Keep\Gone missing,
  // or "v" still holding "new".
  Snapshot after;
  snapshot(base(), "base", after);
  EXPECT_EQ(after, before);
}

}  // namespace
