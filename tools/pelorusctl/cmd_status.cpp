// status CONTROLLER: the gateway's status as its monitor gives it; whoami CONTROLLER: who
// the gateway takes this caller for, and the role the access rules give it.
#include "commands.h"
#include "monitor_client.h"
#include "wide.h"

namespace {

void status(Context& ctx, const std::string& path) {
  PelorusMonitor::Monitor_var monitor = ctx.monitor(path);
  PelorusMonitor::GatewayStatus_var s = remote("status", [&] { return monitor->status(); });
  ctx.print(statusText(s.in()), statusJson(s.in()));
}

void whoami(Context& ctx, const std::string& path) {
  PelorusMonitor::Monitor_var monitor = ctx.monitor(path);
  PelorusMonitor::Caller_var c = remote("whoami", [&] { return monitor->whoami(); });
  const std::string identity = fromWide(c->identity.in());
  ctx.print((identity.empty() ? std::string("-") : identity) + "  " + c->role.in(),
            {{"identity", identity}, {"role", c->role.in()}});
}

}  // namespace

void addStatusCommands(CLI::App& app, Context& ctx) {
  auto path = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand("status", "Show the gateway's status through its monitor");
  addControllerArgument(cmd, *path);
  cmd->callback([&ctx, path] { status(ctx, *path); });
  auto who = std::make_shared<std::string>();
  auto* me = app.add_subcommand("whoami", "Show the identity and role the gateway sees for this caller");
  addControllerArgument(me, *who);
  me->callback([&ctx, who] { whoami(ctx, *who); });
}
