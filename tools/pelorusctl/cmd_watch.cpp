// watch CONTROLLER [NAME [OPTION]]: prints each message of the controller's session as it
// arrives, through the gateway's monitor (the session is left alone), or with --connect
// through a session of the tool's own.
#include "commands.h"
#include "watch_common.h"

void addWatchCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("watch", "Print each message of a controller as it arrives");
  cmd->footer(
      "By default the watch observes through the gateway's monitor and leaves the session of\n"
      "whoever is connected alone. Each message prints as\n"
      "[SEQUENCE] TIME #NUMBER SOURCE -> DESTINATION: DESCRIPTION (VALUE); what the watch\n"
      "missed prints as [FIRST..LAST] gap: lost N. A gateway that stops answering within\n"
      "--timeout is said to be gone; the watch waits for it and goes on from the last number\n"
      "it showed, saying what was lost or \"none lost\". With --json, one JSON object per line.\n"
      "--connect connects the controller with an event handler of this tool's own instead\n"
      "(replacing the session; Ctrl+C or --count disconnects it); --reply and --clear need it.\n"
      "The gateway calls this tool back: give -ORBendPoint giop:tcp:ADDRESS: before the\n"
      "command when the default address does not reach it.");
  // The callback shares ownership, so the options outlive this function and stay valid for as long
  // as the watch runs.
  auto o = std::make_shared<WatchOptions>();
  addControllerArgument(cmd, o->path);
  // The pointer is kept because NAME must be declared before OPTION to take the earlier position,
  // while its tie to --connect can be made only once that flag exists.
  auto* name = cmd->add_option("NAME", o->name, "The name the provider connects to (--connect)");
  auto* option = cmd->add_option("OPTION", o->option, "The provider's connection option (--connect)");
  auto* connect = cmd->add_flag("--connect", o->connect,
                                "Connect with events of this tool's own (replaces the session)");
  // needs() makes parsing fail when --reply is given without --connect, so the observing watch is
  // not started with an option meant for a session of its own.
  cmd->add_option("--reply", o->reply, "Reply to each message with this typed value")->needs(connect);
  cmd->add_flag("--clear", o->clear, "Clear each message (after any reply)")->needs(connect);
  name->needs(connect);
  option->needs(connect);
  cmd->add_option("--count", o->count, "Stop after this many messages");
  // Sequence numbers are those the gateway holds for observers, which is why --since and --connect
  // exclude each other. Zero is accepted, negative numbers are not.
  cmd->add_option("--since", o->since,
                  "Begin with this sequence number, as far as the gateway still holds it")
      ->check(CLI::NonNegativeNumber)
      ->excludes(connect);
  // Parsing has already refused the combinations that do not fit, so the flag alone selects the
  // way to watch.
  cmd->callback([&ctx, o] { o->connect ? watchConnected(ctx, *o) : watchObserving(ctx, *o); });
}
