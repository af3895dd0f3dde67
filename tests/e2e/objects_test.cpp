// pelorusctl reaching the objects below a controller: paths, attributes, operations,
// name lists, the tree and watching messages, through the real gateway.
#include "client.h"

namespace e2e {
namespace {

using Objects = Client;

// A command line that does not fit fails before anything reaches the provider.
TEST_F(Objects, CommandLinesThatDoNotFitCallNothing) {
  ASSERT_EQ(ctl({"execute", "Sim", "sim.reset"}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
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
      {{"watch", "Sim", "--reply", "int:1"}, "unknown type: int"},
  };
  for (const Case& c : cases) {
    ProcessResult r = ctl(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, "pelorusctl: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ctl({"execute", "Sim", "sim.calls"}).out, "[bstr:]\n");
}

TEST_F(Objects, EveryCommandHasHelp) {
  for (const char* command :
       {"list", "connect", "disconnect", "watch", "tree", "names", "get", "set", "move", "rotate",
        "drive", "goHome", "speed", "accelerate", "hold", "unhold", "halt", "chuck", "unchuck",
        "change", "start", "stop", "delete", "copy", "run", "execute", "cancel"}) {
    ProcessResult r = ctl({command, "--help"});
    EXPECT_EQ(r.exitCode, 0) << command;
    EXPECT_NE(r.out.find(std::string("Usage: pelorusctl ") + command), std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace e2e
