// The registration actions of the real pelorus on a registry of the test's own: what
// "/RegServer", "/Service" and "/UnregServer" write and remove, a registration that
// fails or is killed partway, and a program path that does not fit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/app_id.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

using pelorus_test::ProcessResult;
using pelorus_test::runProcess;

// Written out here while kAppIdKey comes from outside this file, so a changed class, library or
// interface id in what the program registers fails the tests until it is changed here as well.
constexpr char kClsid[] = "{EDC25A55-9380-412E-AA14-1BFE5C410F0F}";
constexpr char kLibId[] = "{5D4C733A-41E5-4643-B179-32075D5FCDA0}";
constexpr char kIid[] = "{471A82BE-522F-4810-A17A-C695541745C0}";

// Each test has a fixture of its own and so a new directory, whose registry.db is named in the
// environment of every program the helpers start. The program under test writes there, and the
// registry tool reads the result back through value(), subKeys() and exported(), so no test sees
// keys that another one left.
class Registration : public testing::Test {
 protected:
  std::vector<std::string> env() const {
    return {"PELORUS_REGISTRY=" + dir.file("registry.db").string(), "PELORUS_MESSAGEBOX=ok",
            "PELORUS_EVENTLOG"};
  }
  // A test may name another copy of the program, since what gets registered depends on the path
  // and file name it is run from. The exit code is left for the caller to check.
  ProcessResult pelorus(const std::string& action, const std::string& program = PELORUS_EXE) const {
    return runProcess({program, action}, env());
  }
  ProcessResult reg(std::vector<std::string> args) const {
    args.insert(args.begin(), PELORUS_REG_EXE);
    return runProcess(std::move(args), env());
  }
  // A nonzero exit of the tool counts as absent, whatever the reason for it.
  bool exists(const std::string& key) const { return reg({"query", key}).exitCode == 0; }
  // The text of one value ("" for the default), or "<missing>".
  std::string value(const std::string& key, const std::string& name = "") const {
    ProcessResult r = name.empty() ? reg({"query", key, "/ve"}) : reg({"query", key, "/v", name});
    if (r.exitCode != 0) return "<missing>";
    // The tool prints a type, four spaces and then the text. "REG_SZ" is not contained in
    // "REG_EXPAND_SZ", so the second type needs a search of its own.
    auto at = r.out.find("REG_SZ    ");
    if (at == std::string::npos) at = r.out.find("REG_EXPAND_SZ    ");
    if (at == std::string::npos) return "<not text>";
    // The next four spaces after the type's start end the type, and 4 more characters skip them:
    // with "REG_SZ" at 20 they are found at 26 and the text starts at 30. An empty text gives ""
    // because the line end comes at once.
    std::string rest = r.out.substr(r.out.find("    ", at) + 4);
    return rest.substr(0, rest.find_first_of("\r\n"));
  }
  // The subkeys that `query` lists under key.
  std::vector<std::string> subKeys(const std::string& key) const {
    ProcessResult r = reg({"query", key});
    std::vector<std::string> names;
    // The search is literal, so key must be spelled as the tool prints it; callers here give
    // HKEY_CLASSES_ROOT in full and not HKCR. Output without such a line gives an empty list.
    std::string prefix = key + "\\";
    for (std::size_t at = 0; (at = r.out.find(prefix, at)) != std::string::npos;) {
      std::size_t end = r.out.find_first_of("\r\n", at);
      names.push_back(r.out.substr(at + prefix.size(), end - at - prefix.size()));
      // Going on from the line end gives one name per line. "HKEY_CLASSES_ROOT\AppID" with its
      // prefix of 18 characters yields "AppID". A last line without a line end sets at to npos,
      // which ends the loop.
      at = end;
    }
    return names;
  }
  std::string exported(const std::string& key) const {
    std::string file = dir.file("export.reg").string();
    // Every export of a test goes to the same file, so a later one replaces the earlier; the text
    // is read into a string before that can happen.
    reg({"export", key, file, "/y"});
    return dir.read("export.reg");
  }
  // Expects the registration of a program whose file name is pelorus, because the second row names
  // that key; a renamed copy needs checks of its own. The program path appears as the server, as
  // the type library and, cut to its directory, as the help directory: "/a/b/pelorus" gives
  // "/a/b/".
  void expectFullRegistration(const std::string& program) const {
    const std::string appId = std::string("HKCR\\AppID\\") + kAppIdKey;
    const std::string clsid = std::string("HKCR\\CLSID\\") + kClsid;
    const std::string version = std::string("HKCR\\TypeLib\\") + kLibId + "\\1.0";
    struct Expected {
      std::string key, name, text;
    };
    for (const Expected& e : std::vector<Expected>{
             {appId, "", "Pelorus"},
             {"HKCR\\AppID\\pelorus", "AppID", kAppIdKey},
             {"HKCR\\Pelorus.EventSink.1", "", "EventSink Class"},
             {"HKCR\\Pelorus.EventSink.1\\CLSID", "", kClsid},
             {"HKCR\\Pelorus.EventSink", "", "EventSink Class"},
             {"HKCR\\Pelorus.EventSink\\CLSID", "", kClsid},
             {"HKCR\\Pelorus.EventSink\\CurVer", "", "Pelorus.EventSink.1"},
             {clsid, "", "EventSink Class"},
             {clsid, "AppID", kAppIdKey},
             {clsid + "\\ProgID", "", "Pelorus.EventSink.1"},
             {clsid + "\\VersionIndependentProgID", "", "Pelorus.EventSink"},
             {clsid + "\\LocalServer32", "", program},
             {clsid + "\\TypeLib", "", kLibId},
             {version, "", "Pelorus 1.0 Type Library"},
             {version + "\\409\\win64", "", program},
             {version + "\\FLAGS", "", "0"},
             {version + "\\HELPDIR", "", std::filesystem::path(program).parent_path().string() + "/"},
             {std::string("HKCR\\Interface\\") + kIid, "", "IEventSink"},
             {std::string("HKCR\\Interface\\") + kIid + "\\TypeLib", "", kLibId},
             {std::string("HKCR\\Interface\\") + kIid + "\\TypeLib", "Version", "1.0"},
         })
      EXPECT_EQ(value(e.key, e.name), e.text) << e.key << " " << e.name;
    // Checked for presence alone, as no value is expected in it.
    EXPECT_TRUE(exists(clsid + "\\Programmable"));
  }
  // Only the two roots the scripts keep are left under HKEY_CLASSES_ROOT, and empty.
  void expectOnlyRootsLeft() const {
    EXPECT_EQ(subKeys("HKEY_CLASSES_ROOT"), (std::vector<std::string>{"AppID", "CLSID"}));
    EXPECT_TRUE(subKeys("HKEY_CLASSES_ROOT\\AppID").empty());
    EXPECT_TRUE(subKeys("HKEY_CLASSES_ROOT\\CLSID").empty());
  }

  pelorus_test::TempDir dir{"pelorus-regsrv"};
};

TEST_F(Registration, RegServerOnACleanRegistryWritesBothScriptsAndTheTypeLibrary) {
  ASSERT_EQ(pelorus("/RegServer").exitCode, 0);
  expectFullRegistration(PELORUS_EXE);
  // This value is what tells the two kinds of registration apart: "/Service" writes it,
  // "/RegServer" must not.
  EXPECT_EQ(value(std::string("HKCR\\AppID\\") + kAppIdKey, "LocalService"), "<missing>");
}

TEST_F(Registration, ServiceThenUnregServerLeavesOnlyAppIdAndClsid) {
  ASSERT_EQ(pelorus("/Service").exitCode, 0);
  const std::string appId = std::string("HKCR\\AppID\\") + kAppIdKey;
  EXPECT_EQ(value(appId, "LocalService"), "Pelorus");
  EXPECT_EQ(value(appId, "ServiceParameters"), "-Service");
  const std::string record = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Pelorus";
  // The service record holds the bare program path; the "-Service" argument is stored under the
  // AppID key instead.
  EXPECT_EQ(value(record, "ImagePath"), PELORUS_EXE);
  EXPECT_EQ(value(record, "DisplayName"), "Pelorus");

  ASSERT_EQ(pelorus("/UnregServer").exitCode, 0);
  expectOnlyRootsLeft();
  // expectOnlyRootsLeft() looks under HKEY_CLASSES_ROOT alone, so the service record needs this
  // check.
  EXPECT_FALSE(exists(record));
}

TEST_F(Registration, RegisteringTwiceLeavesOneSetAndNoStaleSubkey) {
  ASSERT_EQ(pelorus("/RegServer").exitCode, 0);
  std::string once = exported("HKEY_CLASSES_ROOT");
  // Plants a subkey that registration does not write. The exports can be equal only if the second
  // run removes it and writes everything else exactly as before.
  ASSERT_EQ(reg({"add", std::string("HKCR\\CLSID\\") + kClsid + "\\Stale"}).exitCode, 0);
  ASSERT_EQ(pelorus("/RegServer").exitCode, 0);
  EXPECT_EQ(exported("HKEY_CLASSES_ROOT"), once);
}

TEST_F(Registration, AForeignSubkeyKeepsItsProgIdKeyAndTheRestGoes) {
  ASSERT_EQ(pelorus("/RegServer").exitCode, 0);
  ASSERT_EQ(reg({"add", "HKCR\\Pelorus.EventSink\\Foreign"}).exitCode, 0);
  ASSERT_EQ(pelorus("/UnregServer").exitCode, 0);
  // The key stays because it still holds a subkey that is not the program's, while the program's
  // own subkeys CLSID and CurVer are gone from it.
  EXPECT_EQ(subKeys("HKEY_CLASSES_ROOT"),
            (std::vector<std::string>{"AppID", "CLSID", "Pelorus.EventSink"}));
  EXPECT_EQ(subKeys("HKEY_CLASSES_ROOT\\Pelorus.EventSink"), (std::vector<std::string>{"Foreign"}));
  EXPECT_TRUE(subKeys("HKEY_CLASSES_ROOT\\CLSID").empty());
}

TEST_F(Registration, AFailurePartwayLeavesNothingOfItsScriptAndAKillIsRepaired) {
  // The probe fails (or is killed) right after writing the given number of keys.
  for (int keys : {1, 4, 9}) {
    SCOPED_TRACE(keys);
    ProcessResult r = runProcess({HOST_PROBE, "register", "fail", std::to_string(keys), "/RegServer"}, env());
    EXPECT_NE(r.exitCode, 0);
    EXPECT_FALSE(exists("HKCR\\Pelorus.EventSink.1"));
    EXPECT_FALSE(exists("HKCR\\Pelorus.EventSink"));
    EXPECT_FALSE(exists(std::string("HKCR\\CLSID\\") + kClsid));

    // SIGKILL leaves the process no chance to undo its keys, so the registration that follows has
    // to succeed on top of whatever was written.
    r = runProcess({HOST_PROBE, "register", "kill", std::to_string(keys), "/RegServer"}, env());
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(reg({"query", "HKCR"}).exitCode, 0) << "the registry opens";
    ASSERT_EQ(pelorus("/RegServer").exitCode, 0);
    expectFullRegistration(PELORUS_EXE);

    // This kill comes on top of a full registration, so here it is unregistering that meets the
    // half-written state.
    runProcess({HOST_PROBE, "register", "kill", std::to_string(keys), "/RegServer"}, env());
    // The probe registered its own file name under AppID, and removes it itself.
    ASSERT_EQ(runProcess({HOST_PROBE, "register", "fail", "0", "/UnregServer"}, env()).exitCode, 0);
    ASSERT_EQ(pelorus("/UnregServer").exitCode, 0);
    expectOnlyRootsLeft();
  }
}

TEST_F(Registration, AProgramPathThatDoesNotFitIsRefusedAndChangesNothing) {
  // Gives the export some content, so the comparison at the end would also notice a lost key.
  ASSERT_EQ(reg({"add", "HKCR\\Marker"}).exitCode, 0);
  std::string before = exported("HKEY_CLASSES_ROOT");
  // Each step adds a separator and 60 characters until the path has at least 300: from 40 it goes
  // 101, 162, 223, 284, 345. Short components keep each single name valid for the file system, so
  // only the whole path is too long.
  std::filesystem::path deep = dir.path();
  while (deep.string().size() < 300) deep /= std::string(60, 'd');
  std::filesystem::create_directories(deep);
  std::filesystem::path copy = deep / "pelorus";
  // The program has to run from the long path, because it is its own path that must not fit.
  std::filesystem::copy_file(PELORUS_EXE, copy);
  for (const char* action : {"/RegServer", "/Service", "/UnregServer"}) {
    ProcessResult r = pelorus(action, copy.string());
    EXPECT_EQ(r.exitCode, 0xCE) << action;  // ERROR_FILENAME_EXCED_RANGE
  }
  EXPECT_EQ(exported("HKEY_CLASSES_ROOT"), before);
}

// An installed or renamed program registers its own file name under AppID (a quote in
// it doubled for the script and single again in the key), and removes that name again.
TEST_F(Registration, ARenamedProgramRegistersItsOwnFileName) {
  std::filesystem::path copy = dir.path() / "cell's gateway";
  std::filesystem::copy_file(PELORUS_EXE, copy);
  ASSERT_EQ(pelorus("/RegServer", copy.string()).exitCode, 0);
  EXPECT_EQ(value("HKCR\\AppID\\cell's gateway", "AppID"), kAppIdKey);
  EXPECT_FALSE(exists("HKCR\\AppID\\pelorus"));
  EXPECT_EQ(value(std::string("HKCR\\CLSID\\") + kClsid + "\\LocalServer32"), copy.string());
  // Has to be run from the same copy, since the AppID key to remove is named after the running
  // program's file.
  ASSERT_EQ(pelorus("/UnregServer", copy.string()).exitCode, 0);
  expectOnlyRootsLeft();
}

}  // namespace
