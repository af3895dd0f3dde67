// What the real pelorus process says when it ends without a run: --help and --version
// on standard output, and on standard error why a run could not start (not registered,
// a registry that cannot be used), never through the log. And the warning a run logs
// for a ProgID nobody registered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host/app_id.h"
#include "tests/support/naming_service.h"
#include "tests/support/process_runner.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/temp_dir.h"

namespace {

using pelorus_test::ProcessOptions;
using pelorus_test::ProcessResult;
using pelorus_test::runProcess;

class Explain : public testing::Test {
 protected:
  // A registry of the test's own, boxes recorded rather than shown, nothing explained
  // unless a case asks.
  std::vector<std::string> env(const std::string& registry,
                               const std::vector<std::string>& more = {}) const {
    std::vector<std::string> all{"PELORUS_REGISTRY=" + registry,
                                 "PELORUS_MESSAGEBOX=" BOX_RECORDER,
                                 "BOX_RECORD=" + dir.file("boxes").string(),
                                 "PELORUS_EXPLAIN",
                                 "PELORUS_EVENTLOG",
                                 "PELORUS_TRACE"};
    // A case's own entries come last because they have to win: PELORUS_EXPLAIN=1 from a case must
    // override the bare PELORUS_EXPLAIN in the list above.
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  // Only a path. The fixture does not create the file, so a test starts with no registry at all
  // until a process it runs makes one.
  std::string registry() const { return dir.file("registry.db").string(); }
  // The file BOX_RECORD points to; an empty string means that no box was shown.
  std::string boxes() const { return dir.read("boxes"); }

  pelorus_test::TempDir dir;
};

// Counts line ends, so text without a final newline gives 0, and a result of 1 asks for a finished
// line.
std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(Explain, HelpAndVersionPrintToStandardOutputWithoutABoxOrARegistry) {
  struct Case {
    const char* token;
    const char* starts;
  } cases[] = {
      {"--help", "Usage: pelorus [ORB options] [/Force] [/L:n] NAME PROGID\n"},
      {"-h", "Usage: pelorus [ORB options] [/Force] [/L:n] NAME PROGID\n"},
      {"--version", "pelorus " PELORUS_VERSION "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    ProcessResult r = runProcess({PELORUS_EXE, c.token}, env(registry()));
    EXPECT_EQ(r.exitCode, 0);
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // text after it free.
    EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(boxes(), "");
  // Neither request may leave a registry file behind, so both work before anything is registered.
  EXPECT_FALSE(std::filesystem::exists(registry()));
}

TEST_F(Explain, HelpTokensAmongOthersAreTheCommandLinesOwn) {
  // Two tokens are a name and a ProgID: the run's rules apply (here: not registered).
  for (std::vector<std::string> args : {std::vector<std::string>{PELORUS_EXE, "--help", "X"},
                                        std::vector<std::string>{PELORUS_EXE, "/L:0", "--version"},
                                        std::vector<std::string>{PELORUS_EXE}}) {
    ProcessResult r = runProcess(args, env(registry()));
    // The registry file does not exist, and the same status is expected from all three lines, even
    // from the bare program with neither name nor ProgID. Standard error stays empty because there
    // is no terminal and nobody asked.
    EXPECT_EQ(r.exitCode, 2) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Explain, NotRegisteredIsToldOnATerminalOrWhenAsked) {
  const std::string key = std::string("HKEY_CLASSES_ROOT\\AppID\\") + kAppIdKey;
  // A PELORUS_EXPLAIN value decides when there is one, 1 to tell and 0 to keep quiet, even against
  // a terminal. Without a value the terminal decides.
  struct Case {
    const char* what;
    std::vector<std::string> more;
    bool terminal;
    bool told;
  } cases[] = {
      {"neither", {}, false, false},
      {"asked", {"PELORUS_EXPLAIN=1"}, false, true},
      {"a terminal", {}, true, true},
      {"a terminal, told not to", {"PELORUS_EXPLAIN=0"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own terminal, so the screen holds nothing from the case before.
    pelorus_test::PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    ProcessOptions options(env(registry(), c.more));
    if (c.terminal) options.onTerminal(terminal.device());
    ProcessResult r = runProcess({PELORUS_EXE, "/L:0", "cell1", "Pelorus.Simulator"}, options);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    // On a terminal the message reaches the screen and not the captured r.err, so the place to
    // look depends on the case.
    const std::string said = c.terminal ? terminal.screen() : r.err;
    if (!c.told) {
      EXPECT_EQ(said, "");
      continue;
    }
    // One line: what is missing, where, and the command that mends it.
    EXPECT_EQ(lines(said), 1u) << said;
    for (const std::string& part :
         {std::string("pelorus: not registered"), registry(), key, std::string("does not exist"),
          std::string("pelorus /RegServer")})
      EXPECT_NE(said.find(part), std::string::npos) << part << " in " << said;
  }
  EXPECT_EQ(boxes(), "");
}

TEST_F(Explain, ARegistryThatCannotBeUsedIsAlwaysNamedWithItsError) {
  // A folder in the place of the database file cannot be opened as one by any user, root included,
  // so this case needs no skip.
  std::filesystem::create_directory(dir.file("a-directory"));
  const std::string folder = dir.file("a-directory").string();
  for (const char* action : {"cell1", "/RegServer"}) {
    SCOPED_TRACE(action);
    std::vector<std::string> args{PELORUS_EXE, "/L:0", action};
    // A run takes a name and a ProgID, while /RegServer stands alone, so only the run's line gets
    // one more token.
    if (args.back() == "cell1") args.push_back("Pelorus.Simulator");
    // No entry asks for an explanation and there is no terminal, yet the message is expected: this
    // error does not depend on PELORUS_EXPLAIN.
    ProcessResult r = runProcess(args, env(folder));
    // A process status keeps only the low eight bits: 1011 & 0xff is 243.
    EXPECT_EQ(r.exitCode, 1011 & 0xff);  // ERROR_CANTOPEN
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    for (const std::string& part :
         {folder, std::string("ERROR_CANTOPEN"), std::string("is a directory")})
      EXPECT_NE(r.err.find(part), std::string::npos) << part << " in " << r.err;
  }
  EXPECT_EQ(boxes(), "");
}

TEST_F(Explain, ARegistryNoRegistrationCanMakeIsSaidSo) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write every folder";
  std::filesystem::create_directory(dir.file("locked"));
  // Read and execute without write: paths below the folder can be looked up, but nothing can be
  // created in it.
  std::filesystem::permissions(
      dir.file("locked"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // The state folder does not exist either. A registration would have to create it inside locked,
  // which the missing write permission forbids.
  const std::string file = dir.file("locked/state/registry.db").string();
  for (const char* action : {"cell1", "/RegServer"}) {
    SCOPED_TRACE(action);
    std::vector<std::string> args{PELORUS_EXE, "/L:0", action};
    if (args.back() == "cell1") args.push_back("Pelorus.Simulator");
    ProcessResult r = runProcess(args, env(file, {"PELORUS_EXPLAIN=1"}));
    // The status only has to be a failure; what this test pins down is the text, with the file's
    // path and the reason.
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is not writable"), std::string::npos) << r.err;
  }
  std::filesystem::permissions(dir.file("locked"), std::filesystem::perms::owner_all);
}

TEST_F(Explain, AnUnregisteredProgIdIsLoggedAsAWarningAndTheRunGoesOn) {
  // Adding the empty AppID key is enough to get past the not-registered check. The ProgID stays
  // unknown, which is what leads to the warning.
  ProcessResult reg = runProcess(
      {PELORUS_REG_EXE, "add", std::string("HKCR\\AppID\\") + kAppIdKey, "/f"}, env(registry()));
  ASSERT_EQ(reg.exitCode, 0) << reg.err;
  // A naming service nobody listens at: the run goes on to publish, and fails there.
  const std::string nowhere = "NameService=corbaname::1.2@127.0.0.1:" +
                              std::to_string(pelorus_test::NamingService::freePort());
  // /L:0 does two jobs: it sends the log to standard output, where the test reads it, and it marks
  // the end of the options, so that the two ORB tokens before it are not taken for the name and
  // the ProgID.
  ProcessResult r = runProcess(
      {PELORUS_EXE, "-ORBInitRef", nowhere, "/L:0", "cell1", "No.Such.ProgId"}, env(registry()));
  EXPECT_EQ(r.exitCode, 1);
  // Again a prefix. The order is the point: the warning comes after the start and before the
  // failure to publish, so the unknown ProgID did not end the run.
  EXPECT_EQ(r.out.rfind("Service starting...\n"
                        "Warning: ProgID not registered : No.Such.ProgId\n"
                        "Caught exception.",
                        0),
            0u)
      << r.out;
}

}  // namespace
