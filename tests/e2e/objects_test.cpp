// pelorusctl reaching the objects below a controller: paths, attributes, operations,
// name lists, the tree and watching messages, through the real gateway.
#include <fstream>

#include "client.h"

namespace e2e {
namespace {

// Runs the command-line tool as a separate process against a real gateway and compares exit codes,
// printed text and the provider's call log. Most tests walk a table of argument lists through
// ctl(), one tool process per row. State lives in the gateway and its simulated controller, not in
// the tool, so a row may read back what an earlier row changed. writeFile() has to run before any
// command that looks at the controller's files. The watch tests keep one tool process running
// while further ctl() runs cause the messages it prints.
class PelorusctlObjects : public Client {
 protected:
  // A file of the simulator's own directory (which then holds no sample files).
  void writeFile(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(files);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next tool process starts. An existing file of that name is replaced.
    std::ofstream(files / name) << text;
  }
};

// A command line that does not fit fails before anything reaches the provider.
TEST_F(PelorusctlObjects, CommandLinesThatDoNotFitCallNothing) {
  // Starts from a known log, so that the check after the loop speaks for the rows of this table
  // and not for earlier calls.
  ASSERT_EQ(ctl({"execute", "Sim", "sim.reset"}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    // Holds the message without the "pelorusctl: " prefix and the final newline; the loop adds
    // both.
    std::string err;
  } cases[] = {
      {{"get", "Sim/robots/R1"},
       "not an object path: Sim/robots/R1 (robots is not a kind: extension, file, robot, task, "
       "variable or command)"},
      {{"get", "Sim/robot/"}, "not an object path: Sim/robot/ (empty name)"},
      {{"get", "Sim/robot/R1/variable"},
       "not an object path: Sim/robot/R1/variable (R1 is not a kind: extension, file, robot, "
       "task, variable or command)"},
      {{"get", "kel.kel/h.Server/Sim.Controller/robot"},
       "not an object path: kel.kel/h.Server/Sim.Controller/robot (write "
       "CONTROLLER/KIND/NAME...)"},
      {{"get", "Sim/robot/R1", "size"},
       "size: not an attribute of a robot (name, type, help or id)"},
      {{"names", "Sim/robot/R1", "files"}, "Sim/robot/R1: a robot holds no files"},
      {{"names", "Sim/variable/v", "variables"}, "Sim/variable/v: a variable holds no variables"},
      {{"set", "Sim/variable/v", "name", "bstr:a"},
       "name: not a writable attribute of a variable (value or id)"},
      {{"set", "Sim/variable/v", "value", "i4:x"}, "not a valid i4 value: x"},
      {{"set", "Sim/command/home", "timeout", "1.5"}, "timeout: not a number: 1.5"},
      {{"speed", "Sim/task/T_MAIN", "1", "2"}, "speed: not an operation of a task (only of robot)"},
      {{"delete", "Sim/robot/R1"}, "delete: not an operation of a robot (only of task, file)"},
      {{"move", "Sim/robot/R1", "1"}, "move robot takes NUMBER DATA [OPTION]"},
      {{"goHome", "Sim/robot/R1", "now"}, "goHome robot takes no arguments"},
      {{"speed", "Sim/robot/R1", "x", "1"}, "NUMBER: not a number: x"},
      {{"speed", "Sim/robot/R1", "1", "1.5.2"}, "VALUE: not a number: 1.5.2"},
      {{"rotate", "Sim/robot/R1", "r8:1", "2", "i4"}, "missing value: i4 (write TYPE:VALUE)"},
      {{"execute", "Sim/command/home", "x"}, "MODE: not a number: x"},
      {{"execute", "Sim/robot/R1"}, "execute robot takes COMMAND [VALUE]"},
      {{"copy", "Sim/file/main.prg"}, "copy file takes NAME [OPTION]"},
      {{"watch", "Sim", "--connect", "--reply", "int:1"}, "unknown type: int"},
  };
  // Each row needs at least a command and a path, because the failure text reads args[1].
  for (const Case& c : cases) {
    ProcessResult r = ctl(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[0] << " " << c.args[1];
    // The whole error output is compared, so a usage text or a hint printed after the message
    // would fail the row. A mistake in the command line gets one line and nothing else.
    EXPECT_EQ(r.err, "pelorusctl: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // The log prints as a list with nothing after its type: no row got as far as the provider, and
  // neither the reset nor this query enters the log itself.
  EXPECT_EQ(ctl({"execute", "Sim", "sim.calls"}).out, "[bstr:]\n");
}

// A command added to the tool has to be added to this list by hand; nothing here asks the tool
// which commands it has.
TEST_F(PelorusctlObjects, EveryCommandHasHelp) {
  for (const char* command :
       {"list", "connect", "disconnect", "watch", "tree",    "names",  "get",
        "set",  "move",    "rotate",     "drive", "goHome",  "speed",  "accelerate",
        "hold", "unhold",  "halt",       "chuck", "unchuck", "change", "start",
        "stop", "delete",  "copy",       "run",   "execute", "cancel"}) {
    ProcessResult r = ctl({command, "--help"});
    EXPECT_EQ(r.exitCode, 0) << command;
    // Help that was asked for is a result: it comes on the standard output with exit code 0,
    // unlike the errors above, which leave that output empty.
    EXPECT_NE(r.out.find(std::string("Usage: pelorusctl ") + command), std::string::npos) << r.out;
  }
}

// For output with parts that differ from run to run, such as the host name in front of "/Sim" in a
// tree.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The entry has to match in full, arguments included, but may stand anywhere in the log; neither
// order nor number of calls is checked.
bool logged(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Every path form and every kind reaches its object; a name the controller does not
// have fails as the controller's refusal.
TEST_F(PelorusctlObjects, PathsReachEveryKind) {
  const std::string host = computerName();
  struct Case {
    std::vector<std::string> args;
    // Only the start of the output. A row that ends in "\n" fixes its whole first line, while
    // "dateTime: date:" leaves the time open because it changes with each run.
    std::string out;
  } cases[] = {
      {{"get", "Sim/robot/R1", "name"}, "R1\n"},
      {{"get", host + "/Sim/robot/R2", "name"}, "R2\n"},
      {{"get", leafPath("Sim") + "/robot/R1/variable/position", "value"}, "[r8:0,0,0,0,0,0]\n"},
      {{"get", "Sim/variable/speed", "value"}, "r8:100\n"},
      {{"get", "Sim/task/T_MAIN", "fileName"}, "main.prg\n"},
      {{"get", "Sim/task/T_SUB/variable/state", "value"}, "bstr:stopped\n"},
      {{"get", "Sim/extension/Vision/variable/exposure", "value"}, "r8:10\n"},
      {{"get", "Sim/command/home", "state"}, "0\n"},
      {{"get", "Sim/file/main.prg", "size"}, "6\n"},
      {{"get", "Sim/file/main.prg/variable/lines", "value"}, "i4:1\n"},
      {{"names", "Sim/robot/R1", "variables"},
       "[bstr:position,speed,acceleration,state,chuck,tool]\n"},
      {{"names", "Sim/task/T_MAIN", "variables"}, "[bstr:state,mode]\n"},
      {{"names", "Sim", "files"}, "[bstr:main.prg]\n"},
      {{"get", "Sim/variable/counter"},
       "name: counter\ntype: 3\nhelp: A number the client may set\nvalue: i4:0\ndateTime: date:"},
      {{"--json", "get", "Sim/robot/R1/variable/speed", "value"},
       "{\n  \"ok\": true,\n  \"result\": {\n    \"value\": {\n      \"text\": \"r4:10\","},
  };
  // Needed before the rows run: these six bytes in one line are what the size 6 and the lines
  // value i4:1 refer to, and main.prg is the only name the files list may show.
  writeFile("main.prg", "hello\n");
  for (const Case& c : cases) {
    ProcessResult r = ctl(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.args[1] << ": " << r.err;
    // Cuts the real output to the expected length before comparing. Output shorter than expected
    // still fails, since substr() then returns just what there is.
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.args[1];
  }
  // The path goes on to a variable, but the lookup stops at the robot, so the message names
  // getRobot R9. The hint writes the controller with its host although the command line left the
  // host out.
  ProcessResult r = ctl({"get", "Sim/robot/R9/variable/position", "value"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "pelorusctl: getRobot R9: ERROR_NOT_FOUND (0x80070490)\nhint: `pelorusctl "
                   "names " + computerName() + "/Sim robots` lists them.\n");
}

TEST_F(PelorusctlObjects, SetWritesEveryWritableAttribute) {
  struct Case {
    // The value is typed as the tool reads it, after C++ has taken its own backslashes: the nested
    // row arrives as [variant:[i4:1\,2\],bstr:x]. The escaped comma and bracket belong to the
    // inner list, so the outer one has two elements, an i4 array and a string.
    std::string path, attribute, value, read;
  } cases[] = {
      {"Sim/variable/scratch", "value", "[variant:i4:1,bstr:x]", "[variant:i4:1,bstr:x]"},
      {"Sim/variable/scratch", "value", "[variant:[i4:1\\,2\\],bstr:x]",
       "[variant:[i4:1\\,2\\],bstr:x]"},
      {"Sim/variable/scratch", "value", "date:2024-05-01T12:30:00", "date:2024-05-01T12:30:00"},
      {"Sim/variable/counter", "value", "i4:-7", "i4:-7"},
      {"Sim/extension/Conveyor/variable/speed", "value", "r8:0.25", "r8:0.25"},
      {"Sim/command/home", "timeout", "250", "250"},
      {"Sim/command/home", "parameters", "[bstr:a,b]", "[bstr:a,b]"},
      {"Sim/robot/R1", "id", "bstr:left arm", "bstr:left arm"},
      {"Sim/task/T_SUB/variable/mode", "id", "i2:3", "i2:3"},
  };
  for (const Case& c : cases) {
    ProcessResult w = ctl({"set", c.path, c.attribute, c.value});
    EXPECT_EQ(w.exitCode, 0) << c.path << ": " << w.err;
    // A second process does the reading, so the value must have reached the gateway. The scratch
    // variable takes a list and then a date, which shows that a write may change its type.
    EXPECT_EQ(ctl({"get", c.path, c.attribute}).out, c.read + "\n") << c.path;
  }
  // Here the provider refuses, not the tool: value is a writable attribute of variables in
  // general, so the command line fits and the call is made. Compare the local refusal "not a
  // writable attribute" for a variable's name.
  ProcessResult r = ctl({"set", "Sim/robot/R1/variable/position", "value", "[r8:1]"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "pelorusctl: value: E_ACCESSDENIED (0x80070005)\n");
}

// Each operation reaches its provider method with its arguments as written; what it
// changed reads back.
TEST_F(PelorusctlObjects, OperationsOfEveryInterface) {
  writeFile("main.prg", "hello\n");
  struct Case {
    std::vector<std::string> args;
    // An empty call marks a row that only reads back state. In the log vt is the VARIANT type
    // number: 3 is i4, 5 is r8, 8 is bstr, and 8197 is 0x2000 (array) plus 5, an array of r8.
    // Arguments left out show their defaults, "" for an option and 0 for the mode of Task.Stop.
    std::string out, call;
  } cases[] = {
      {{"move", "Sim/robot/R1", "1", "[r8:10,20,30]", "fast"},
       "",
       "Robot.Move(1, vt=8197:[10, 20, 30], \"fast\")"},
      {{"get", "Sim/robot/R1/variable/position", "value"}, "[r8:10,20,30,0,0,0]\n", ""},
      {{"rotate", "Sim/robot/R1", "i4:2", "-5", "bstr:x", "o"},
       "",
       "Robot.Rotate(vt=3:2, float:-5, vt=8:\"x\", \"o\")"},
      {{"drive", "Sim/robot/R1", "3", "1.5"}, "", "Robot.Drive(3, float:1.5, \"\")"},
      {{"speed", "Sim/robot/R1", "1", "0.1"}, "", "Robot.Speed(1, float:0.1)"},
      {{"accelerate", "Sim/robot/R1", "1", "2", "3"}, "", "Robot.Accelerate(1, float:2, float:3)"},
      {{"get", "Sim/robot/R1/variable/acceleration", "value"}, "[r4:2,3]\n", ""},
      {{"chuck", "Sim/robot/R1"}, "", "Robot.Chuck(\"\")"},
      {{"unchuck", "Sim/robot/R1", "soft"}, "", "Robot.Unchuck(\"soft\")"},
      {{"change", "Sim/robot/R1", "gripper2"}, "", "Robot.Change(\"gripper2\")"},
      {{"get", "Sim/robot/R1/variable/tool", "value"}, "bstr:gripper2\n", ""},
      {{"hold", "Sim/robot/R1"}, "", "Robot.Hold(\"\")"},
      {{"unhold", "Sim/robot/R1"}, "", "Robot.Unhold(\"\")"},
      {{"halt", "Sim/robot/R2", "now"}, "", "Robot.Halt(\"now\")"},
      {{"get", "Sim/robot/R2/variable/state", "value"}, "bstr:halted\n", ""},
      {{"goHome", "Sim/robot/R1"}, "", "Robot.GoHome()"},
      {{"execute", "Sim/robot/R1", "probe", "i4:4"}, "i4:4\n", "Robot.Execute(\"probe\", vt=3:4)"},
      {{"start", "Sim/task/T_MAIN", "1", "o"}, "", "Task.Start(1, \"o\")"},
      {{"get", "Sim/task/T_MAIN/variable/state", "value"}, "bstr:running\n", ""},
      {{"stop", "Sim/task/T_MAIN"}, "", "Task.Stop(0, \"\")"},
      {{"delete", "Sim/task/T_SUB"}, "", "Task.Delete(\"\")"},
      {{"execute", "Sim/command/home"}, "bstr:home done\n", "Command.Execute(0)"},
      {{"execute", "Sim/command/calibrate", "1"}, "bstr:calibrate started\n", "Command.Execute(1)"},
      {{"cancel", "Sim/command/calibrate"}, "", "Command.Cancel()"},
      {{"get", "Sim/command/calibrate", "state"}, "3\n", ""},
      {{"execute", "Sim/extension/Vision", "snap", "r8:2"},
       "r8:2\n",
       "Extension.Execute(\"snap\", vt=5:2)"},
      {{"get", "Sim/extension/Vision/variable/lastCommand", "value"}, "bstr:snap\n", ""},
      {{"copy", "Sim/file/main.prg", "backup.prg"}, "", "File.Copy(\"backup.prg\", \"\")"},
      {{"get", "Sim/file/backup.prg", "size"}, "6\n", ""},
      {{"move", "Sim/file/backup.prg", "old.prg"}, "", "File.Move(\"old.prg\", \"\")"},
      {{"delete", "Sim/file/old.prg"}, "", "File.Delete(\"\")"},
      {{"names", "Sim", "files"}, "[bstr:main.prg]\n", ""},
  };
  // The rows must keep their order, as they share one gateway. The copy makes backup.prg, the move
  // renames it to old.prg and the delete removes that, which is why the last row finds main.prg
  // alone.
  for (const Case& c : cases) {
    ProcessResult r = ctl(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.args[0] << " " << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
    if (!c.call.empty()) {
      // The search covers everything logged so far, so a new row needs a call text that no earlier
      // row has produced.
      EXPECT_TRUE(logged(calls(), c.call)) << c.call;
    }
  }
  ProcessResult r = ctl({"move", "Sim/robot/R2", "1", "[r8:1]"});  // halted above
  EXPECT_EQ(r.exitCode, 1);
  // The low word of the code, 0xAA, is the Win32 error 170, ERROR_BUSY, carried inside an HRESULT.
  EXPECT_EQ(r.err, "pelorusctl: move: ERROR_BUSY (0x800700AA)\n");
}

TEST_F(PelorusctlObjects, TreeShowsEveryObjectWithItsVariablesValues) {
  writeFile("main.prg", "hello\n");
  // Gives R2 a position other than the default, so the tree must show live values: one axis is
  // written as 45 and the other five stay 0.
  ASSERT_EQ(ctl({"move", "Sim/robot/R2", "1", "[r8:45]"}).exitCode, 0);
  ProcessResult r = ctl({"tree", "Sim"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Several parts span a parent and its first child, which also checks the indent of two spaces
  // per level. The parts are searched one by one, so the order of the kinds is left open.
  for (const char* part :
       {"/Sim\n  extension Vision\n    variable exposure = r8:10\n",
        "  file main.prg\n    variable size = i4:6\n",
        "  robot R2\n    variable position = [r8:45,0,0,0,0,0]\n",
        "  task T_SUB\n    variable state = bstr:stopped\n", "  variable counter = i4:0\n",
        "  variable scratch = empty\n", "  command calibrate"})
    EXPECT_TRUE(contains(r.out, part)) << part << "\nin:\n" << r.out;

  // Below any object, and a part that fails shows in place while the rest goes on.
  EXPECT_EQ(ctl({"tree", "Sim/task/T_MAIN"}).out,
            "T_MAIN\n  variable state = bstr:stopped\n  variable mode = i4:0\n");
  // Makes a single read fail: the tree below shows the error for state, the first variable, and
  // then reads mode as usual.
  ASSERT_EQ(ctl({"execute", "Sim", "sim.fail Variable.get_Value 0x80004005"}).exitCode, 0);
  r = ctl({"tree", "Sim/task/T_MAIN"});
  // An incomplete tree still prints everything it could read, so the exit code and the count on
  // the error output are what tell a script about the gap.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "T_MAIN\n  variable state = (value: E_FAIL (0x80004005))\n"
            "  variable mode = i4:0\n");
  EXPECT_EQ(r.err, "pelorusctl: tree: 1 part could not be read\n");
}

// watch --connect, with the gateway calling back the tool's own ControllerEvents.
class PelorusctlWatch : public PelorusctlObjects {
 protected:
  // Returns once the tool has reported that it is watching, so a message raised afterwards is not
  // missed. The caller owns the process and has to wait() for it to get its output.
  std::unique_ptr<Process> watch(std::vector<std::string> args) const {
    // The program and its ORB options go in front of the caller's arguments. The end point names
    // the loopback address with no port, leaving the choice to the ORB, so that several runs don't
    // collide.
    args.insert(args.begin(), {PELORUSCTL_EXE, "-ORBendPoint", "giop:tcp:127.0.0.1:"});
    auto p = std::make_unique<Process>(args, env());
    // An ASSERT macro returns without a value and so can't be used in this function, which returns
    // the process.
    EXPECT_TRUE(p->waitForError("watching ")) << p->err();
    return p;
  }
  void raise(const std::string& option, const std::string& value) const {
    // The option is part of the command text, the value a separate argument. raise("7", "i4:42")
    // sends "sim.raise 1 1 7" with i4:42, and both come back in the message the watch prints.
    ProcessResult r = ctl({"execute", "Sim", "sim.raise 1 1 " + option, value});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
};

TEST_F(PelorusctlWatch, PrintsRepliesClearsAndStopsAfterN) {
  auto w = watch({"watch", "Sim", "--connect", "--count", "2", "--reply", "bstr:seen", "--clear"});
  ASSERT_EQ(ctl({"move", "Sim/robot/R1", "1", "[r8:5,6]"}).exitCode, 0);
  ASSERT_TRUE(w->waitForOutput("\n"));  // the motion's message first, then the test's
  raise("7", "i4:42");
  ProcessResult r = w->wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, " R1 -> -: R1 motion ended ([r8:5,6,0,0,0,0])\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " - -> -: test message (i4:42)\n")) << r.out;
  // Two messages give exactly two lines, because the "watching" notice goes to the error output.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);

  // It disconnected as it ended; each message was replied to, then cleared.
  EXPECT_EQ(ctl({"names", "Sim", "robots"}).exitCode, 1);
  // The watch took the connection down when it ended, as the failing names command shows. The log
  // is read through the controller, so it needs a connection again; the entries made before are
  // still there.
  connect();
  std::vector<std::string> log = calls();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Message.Reply(vt=8:\"seen\")"), 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), "Message.Clear()"), 2);
}

// Waiting for messages is no call: a watch outlasts its call timeout, and its calls
// (the message's reads, the disconnect) still work within it. The timeout leaves a
// loaded machine's calls room; the wait is more than twice as long.
TEST_F(PelorusctlWatch, WaitsLongerThanItsCallTimeout) {
  // The timeout is one second and stands before the command. The sleep of 2200 ms passes it twice
  // before a message exists.
  auto w = watch({"--timeout", "1", "watch", "Sim", "--connect", "--count", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  raise("7", "i4:5");
  ProcessResult r = w->wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, " - -> -: test message (i4:5)\n")) << r.out;
}

TEST_F(PelorusctlWatch, CtrlCDisconnectsCleanly) {
  auto w = watch({"--json", "watch", "Sim", "--connect"});
  raise("7", "bstr:hi");
  // The signal must not come before the record is printed, or there would be nothing to parse
  // below. Without --count, only the signal ends this watch.
  ASSERT_TRUE(w->waitForOutput("\n"));
  EXPECT_TRUE(w->signal(SIGINT));
  ProcessResult r = w->wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // parse() throws on anything after the first document, so this also shows that the interrupt
  // added no text to the output.
  nlohmann::json record = nlohmann::json::parse(r.out);
  EXPECT_EQ(record["ok"], true);
  const nlohmann::json& doc = record["result"];
  EXPECT_EQ(doc["description"], "test message");
  // A message without a source has an empty string here, where the plain form prints "-".
  EXPECT_EQ(doc["source"], "");
  EXPECT_EQ(doc["option"], 7);
  EXPECT_EQ(doc["value"]["text"], "bstr:hi");
  EXPECT_EQ(doc["dateTime"]["type"], "date");
  EXPECT_EQ(ctl({"names", "Sim", "robots"}).exitCode, 1);  // disconnected
}

}  // namespace
}  // namespace e2e
