// pelorusctl: lists the controllers a naming service holds and calls them and every
// object below them.
#include <iostream>

#include "commands.h"

namespace {

void showFailure(const Failure& e) {
  std::cerr << "pelorusctl: " << e.what() << '\n';
  if (!e.hint.empty()) std::cerr << "hint: " << e.hint << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Context ctx(argc, argv);  // the ORB takes its own -ORB... options first
    CLI::App app{"Lists and calls the KEL controllers published in a CORBA naming service.\n"
                 "ORB options (-ORBInitRef NameService=corbaname::HOST:PORT) may precede "
                 "the command; the ORBInitRef variable and OMNIORB_CONFIG work too.",
                 "pelorusctl"};
    app.require_subcommand(1);
    app.add_flag("--json", ctx.json, "Print results as JSON");
    app.add_option("--timeout", ctx.timeoutSeconds,
                   "Seconds each remote call may take (0: no limit; list has its own)")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 86400.0));
    addListCommand(app, ctx);
    addConnectCommand(app, ctx);
    addDisconnectCommand(app, ctx);
    addNamesCommand(app, ctx);
    addGetCommand(app, ctx);
    addSetCommand(app, ctx);
    addTreeCommand(app, ctx);
    addWatchCommand(app, ctx);
    addDoctorCommand(app, ctx);
    addOperationCommands(app, ctx);
    try {
      app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      if (e.get_exit_code() == 0) return app.exit(e);
      std::cerr << "pelorusctl: " << e.what() << '\n';
      return e.get_exit_code();
    }
    return 0;
  } catch (const Failure& e) {
    showFailure(e);
  } catch (const CORBA::Exception& e) {
    showFailure(describeFailure("call", e));
  }
  return 1;
}
