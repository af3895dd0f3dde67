// The four tools as real processes: usage errors exit with 2 (no command prints the
// usage, a mistyped one is an "unknown command"), --help and --version exit with 0, and
// --json, before or after the command, gives every outcome in one shape on standard
// output. Each run has a registry file and an omniNames of the test's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/support/naming_service.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

using pelorus_test::ProcessOptions;
using pelorus_test::ProcessResult;
using pelorus_test::runProcess;

// An empty part is found at position 0, so a row that leaves `out` or `err` empty accepts whatever
// the tool printed there.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// GoogleTest builds a new fixture for each TEST_F, so the two tests share neither registry nor
// naming service. Within one test the rows do share them: what one run writes to the registry is
// there for the next.
class Tools : public testing::Test {
 protected:
  ProcessResult run(const std::string& exe, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, env());
  }
  // Both tests start their processes with these options. In the completion test bash gets them and
  // passes them on to any tool the script starts.
  ProcessOptions env() const {
    return ProcessOptions({"PELORUS_REGISTRY=" + dir_.file("registry.db").string(),
                           "ORBInitRef=" + names_.initRef()});
  }

  pelorus_test::TempDir dir_{"pelorus-tools"};
  pelorus_test::NamingService names_;
};

// `exe` is what gets started and `name` is what the tool calls itself in its messages, its usage
// and its completion.
struct Tool {
  const char* name;
  const char* exe;
};
const Tool kCtl{"pelorusctl", PELORUSCTL_EXE}, kReg{"pelorus-reg", PELORUS_REG_EXE},
    kRegsvr{"pelorus-regsvr", PELORUS_REGSVR_EXE}, kSc{"pelorus-sc", PELORUS_SC_EXE};
// The elements are copies of the constants above, and the test below picks out pelorus-regsvr by
// its index 2, so a change of order here must be made there too.
const Tool kAll[] = {kCtl, kReg, kRegsvr, kSc};

TEST_F(Tools, UsageExitStatusVersionAndOneJsonShape) {
  struct Row {
    Tool tool;
    std::vector<std::string> args;
    int status;
    std::string out;   // a part of standard output (text rows)
    std::string err;   // a part of standard error (text rows)
    std::string json;  // JSON rows: "ok", or the error's code; standard error stays empty
  };
  std::vector<Row> rows;
  const std::string version = PELORUS_VERSION;
  for (const Tool& t : kAll) {
    const std::string name = t.name;
    rows.push_back({t, {}, 2, "", "Usage: " + name, ""});
    // The same mistake as the row above, but under --json even the usage text gives way to an
    // error object.
    rows.push_back({t, {"--json"}, 2, "", "", "USAGE"});
    rows.push_back({t, {"--help"}, 0, "Usage: " + name, "", ""});
    rows.push_back({t, {"--version"}, 0, name + " " + version + "\n", "", ""});
    rows.push_back({t, {"--bogus"}, 2, "", name + ": ", ""});
    // The addresses compare because `t` is a reference into kAll; &kRegsvr would never match,
    // being another object.
    if (&t != &kAll[2]) {  // pelorus-regsvr has no commands: a word is its library
      rows.push_back({t, {"frobnicate"}, 2, "", name + ": unknown command 'frobnicate'", ""});
      rows.push_back({t, {"frobnicate", "--json"}, 2, "", "", "UNKNOWN_COMMAND"});
    }
  }
  // The add row below creates only the parent key, so Missing stays absent for both query rows.
  const std::string missingKey = "HKLM\\Software\\PelorusToolsTest\\Missing";
  // Order counts where rows act on the shared registry: the simulator library is registered before
  // the -u row unregisters it. The rows that name Absent and expect 2 also show that a bad
  // argument is refused before the lookup, which would have ended with 1: "control Absent twelve"
  // is one.
  const std::vector<Row> specific = {
      {kCtl, {"--json", "list"}, 0, "", "", "ok"},
      {kCtl, {"list", "--json"}, 0, "", "", "ok"},
      {kCtl, {"get", "Absent", "name", "--json"}, 1, "", "", "NOT_FOUND"},
      {kCtl, {"get", "Absent", "name"}, 1, "", "pelorusctl: no controller published as", ""},
      {kCtl, {"get"}, 2, "", "PATH is required", ""},
      {kCtl, {"list", "--bogus"}, 2, "", "--bogus", ""},
      {kCtl, {"execute", "Absent", "sim.reset", "--json"}, 1, "", "", "NOT_FOUND"},  // own words
      {kReg, {"--json", "appid"}, 0, "", "", "ok"},
      {kReg, {"query", "HKLM", "--json"}, 0, "", "", "ok"},
      {kReg, {"add", "HKLM\\Software\\PelorusToolsTest", "--json"}, 0, "", "", "ok"},
      {kReg, {"query", missingKey, "--json"}, 1, "", "", "ERROR_FILE_NOT_FOUND"},
      {kReg, {"query", missingKey}, 1, "", "PelorusToolsTest\\Missing: the system was unable", ""},
      {kReg, {"add", "HKLM\\X", "/v", "a", "/ve"}, 2, "", "excludes", ""},
      {kReg, {"add", "HKLM\\X", "/v", "a", "/ve", "--json"}, 2, "", "", "USAGE"},
      {kRegsvr, {"/nonexistent/libnone.so", "--json"}, 1, "", "", "LOAD_FAILED"},
      {kRegsvr, {"--json", PELORUS_SIMULATOR_LIB}, 0, "", "", "ok"},
      {kRegsvr, {"-u", "--json", PELORUS_SIMULATOR_LIB}, 0, "", "", "ok"},
      {kSc, {"query", "Absent", "--json"}, 1, "", "", "ERROR_SERVICE_DOES_NOT_EXIST"},
      {kSc, {"query", "Absent"}, 1, "", "pelorus-sc: Absent: the service does not exist", ""},
      {kSc, {"start", "--json", "Absent", "arg"}, 1, "", "", "ERROR_SERVICE_DOES_NOT_EXIST"},
      {kSc, {"control", "Absent", "twelve"}, 2, "", "not a control code", ""},
      {kSc, {"stop", "Absent", "--timeout", "-1"}, 2, "", "pelorus-sc: ", ""},
      {kSc, {"create", "Absent"}, 2, "", "PROGRAM is required", ""},
  };
  rows.insert(rows.end(), specific.begin(), specific.end());

  for (const Row& row : rows) {
    std::string line = row.tool.name;
    for (const std::string& a : row.args) line += " " + a;
    // Adds the command line to every failure message of this turn of the loop, since all rows fail
    // at the same few source lines.
    SCOPED_TRACE(line);
    ProcessResult r = run(row.tool.exe, row.args);
    EXPECT_EQ(r.exitCode, row.status) << r.out << r.err;
    // An empty `json` marks a text row; the checks after this block are for JSON rows alone.
    if (row.json.empty()) {
      EXPECT_TRUE(contains(r.out, row.out)) << r.out;
      EXPECT_TRUE(contains(r.err, row.err)) << r.err;
      continue;
    }
    EXPECT_EQ(r.err, "");
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // object. The assertion then shows the raw output and ends the test, leaving the later rows
    // unrun.
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    if (row.json == "ok") {
      // The expected object borrows the result from the document itself, so any value passes,
      // while a further member beside "ok" and "result" or an "ok" other than true fails.
      EXPECT_EQ(doc, (nlohmann::json{{"ok", true}, {"result", doc["result"]}})) << r.out;
      continue;
    }
    // The size of the outer object is not checked, because a command that fails halfway may put a
    // "result" beside "error".
    EXPECT_EQ(doc["ok"], false) << r.out;
    const nlohmann::json& error = doc["error"];
    ASSERT_TRUE(error.is_object()) << r.out;
    // Message, hint and code: the hint must be present even when there is none to give, and is
    // then null.
    EXPECT_EQ(error.size(), 3u) << r.out;
    EXPECT_EQ(error["code"], row.json) << r.out;
    EXPECT_TRUE(error["message"].is_string() && !error["message"].empty()) << r.out;
    EXPECT_TRUE(error["hint"].is_null() || error["hint"].is_string()) << r.out;
  }
}

// The completion asks the tool for its commands and options: it offers what the tool
// takes, and nothing for a word that starts none.
TEST_F(Tools, BashCompletionOffersTheToolsOwnCommandsAndOptions) {
  struct Row {
    Tool tool;
    std::vector<std::string> words;  // after the tool; the last is completed
    std::string offered;             // COMPREPLY, one line each
  };
  // The rows cover a command, a command after a global option, an option of a command, several
  // matches in their order, a tool without commands, and no match.
  const Row rows[] = {
      {kCtl, {"li"}, "list\n"},
      {kCtl, {"--json", "disc"}, "disconnect\n"},
      {kCtl, {"get", "--j"}, "--json\n"},
      {kSc, {"st"}, "start\nstop\n"},
      {kSc, {"stop", "NAME", "--t"}, "--timeout\n"},
      {kReg, {"ex"}, "export\n"},
      {kRegsvr, {"--unr"}, "--unregister\n"},
      {kCtl, {"zz"}, ""},
  };
  const std::string script = std::string(PELORUS_SOURCE_DIR) + "/tools/completion/pelorus.bash";
  for (const Row& row : rows) {
    // Bash takes the first argument after the -c text as $0, here the script, so "$@" is the tool
    // and the words. For {"get", "--j"} that makes three, and COMP_CWORD is 2, the index of --j.
    // The && chain turns a failure to source the script, or a tool it registers no completion for,
    // into a nonzero exit status.
    std::vector<std::string> argv = {"bash", "-c",
                                     "source \"$0\" && complete -p " + std::string(row.tool.name) +
                                         " >/dev/null && COMP_WORDS=(\"$@\") && "
                                         "COMP_CWORD=$(($# - 1)) && _pelorus_complete && "
                                         "printf '%s\\n' \"${COMPREPLY[@]}\"",
                                     script, row.tool.exe};
    argv.insert(argv.end(), row.words.begin(), row.words.end());
    SCOPED_TRACE(std::string(row.tool.name) + " " + row.words.back());
    ProcessResult r = runProcess(argv, env());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // With an empty COMPREPLY printf still runs its format once, with an empty string, so no offer
    // shows as a single newline.
    EXPECT_EQ(r.out, row.offered.empty() ? "\n" : row.offered);
  }
}

}  // namespace
