// pelorusctl: lists the controllers a naming service holds and calls them and every
// object below them.
#include <iostream>

#include "commands.h"

int main(int argc, char** argv) {
  try {
    Context ctx(argc, argv);  // the ORB takes its own -ORB... options first
    CLI::App app{"Lists and calls the KEL controllers published in a CORBA naming service.\n"
                 "ORB options (-ORBInitRef NameService=corbaname::HOST:PORT) may precede "
                 "the command; the ORBInitRef variable and OMNIORB_CONFIG work too.",
                 "pelorusctl"};
    app.require_subcommand(1);
    app.add_flag("--json", ctx.json, "Print results as JSON");
    addListCommand(app, ctx);
    addConnectCommand(app, ctx);
    addDisconnectCommand(app, ctx);
    addNamesCommand(app, ctx);
    addGetCommand(app, ctx);
    addSetCommand(app, ctx);
    addTreeCommand(app, ctx);
    addWatchCommand(app, ctx);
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
    std::cerr << "pelorusctl: " << e.what() << '\n';
  } catch (const CORBA::Exception& e) {
    std::cerr << "pelorusctl: " << describeFailure("call", e) << '\n';
  }
  return 1;
}
