// pelorusctl: lists the controllers a naming service holds and calls them and every
// object below them.
#include <iostream>
#include <optional>

#include "commands.h"
#include "tools/common/tool_cli.h"

namespace {

// Given to CLI11 as the program's name and to each failure report, so help and error lines agree
// on it.
constexpr const char* kName = "pelorusctl";

// Turns whatever a command throws into an exit status, so main can go on to end the ORB. The json
// argument comes from the raw command line and serves the failure reports, because ctx.json is not
// set until the parse has got that far.
int run(Context& ctx, int argc, char** argv, bool json) {
  try {
    CLI::App app{"Lists and calls the KEL controllers published in a CORBA naming service.\n"
                 "ORB options (-ORBInitRef NameService=corbaname::1.2@HOST:PORT) may precede "
                 "the command; the ORBInitRef variable and OMNIORB_CONFIG work too.\n"
                 "Exit status: 0 done, 1 failed, 2 usage error.",
                 kName};
    app.footer(
        "list, doctor and prune name each controller's state by what its ping and its "
        "addresses prove: answers, stale (every address refuses, or the object is gone), "
        "frozen, unreachable, tls-refused, address-dead, giop-1.0 (unchecked with --no-ping). "
        "list and doctor exit 1 when a controller is in any state but answers, or a site is "
        "down; prune removes the stale names alone.\n"
        "Given a plant's naming service they walk every SITE.Site context below it, and every "
        "command takes site1.Site/kel.kel/HOST.Server/NAME.Controller or site1.Site/HOST/NAME.");
    tool::setUp(app);
    app.require_subcommand(1);
    app.add_option("--timeout", ctx.timeoutSeconds,
                   "Seconds each remote call may take (0: no limit; list, doctor and prune have their own)")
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
    addPruneCommand(app, ctx);
    addStatusCommands(app, ctx);
    addOperationCommands(app, ctx);
    tool::addJsonFlag(app, ctx.json);  // after every command
    try {
      app.parse(argc, argv);  // runs the command
    } catch (const CLI::ParseError& e) {
      // CLI11 throws ParseError for --help as well as for a usage error. Without this inner
      // handler both would reach the std::exception one below and be reported as a failed command.
      return tool::parseFailed(app, e, json);
    }
    if (ctx.json && ctx.result()) tool::printResult(*ctx.result());
    // A command that showed nothing, such as the operation goHome, still gives a reader of JSON
    // one value: null.
    if (ctx.json && !ctx.printed()) tool::printResult(nullptr);
    return 0;
  } catch (const Failure& e) {
    return tool::report(kName, json, {e.what(), e.code, e.hint}, tool::kFailureStatus,
                        ctx.result());
  } catch (const CORBA::Exception& e) {
    // Gives the exception the same message, code and hint that a Failure carries. The label is the
    // plain word call, since which operation failed is no longer known here.
    Failure failure = describeFailure("call", e);
    return tool::report(kName, json, {failure.what(), failure.code, failure.hint},
                        tool::kFailureStatus, ctx.result());
  } catch (const std::exception& e) {  // reported, and the ORB still ended
    return tool::report(kName, json, {e.what()}, tool::kFailureStatus, ctx.result());
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool json = tool::jsonRequested(argc, argv);  // for the failures before the parse
  // Optional, so that a failure to build the context can be caught while the object itself
  // outlives the try block.
  std::optional<Context> ctx;
  try {
    ctx.emplace(argc, argv);  // the ORB takes its own -ORB... options first
  } catch (const Failure& e) {
    // No context was built, so there is no end() to run and the report's status is the program's.
    return tool::report(kName, json, {e.what(), e.code, e.hint});
  }
  const int status = run(*ctx, argc, argv, json);
  // Runs after success and failure alike, and both outcomes go into the exit status.
  return statusAfterOrb(ctx->end(), status);
}
