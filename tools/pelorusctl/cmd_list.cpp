// list [HOST] [--host HOST] [--name PATTERN] [--no-ping] [--timeout SECONDS]: the
// controllers published on every computer, or on one, each pinged in parallel.
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands.h"
#include "listing.h"

namespace {

std::string latencyText(const Listed& e) {
  if (!e.latencyMs) return "-";
  std::ostringstream out;
  out << std::fixed << std::setprecision(e.latencyMs < 10.0 ? 1 : 0) << *e.latencyMs << " ms";
  return out.str();
}

}  // namespace

void addListCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand(
      "list", "List the published controllers, each pinged: answers, stale or frozen");
  struct Args {
    std::string host, hostOption;
    ListFilter filter;
    bool noPing = false;
    double timeout = 1;
  };
  auto args = std::make_shared<Args>();
  cmd->add_option("HOST", args->host, "Only the controllers of this computer");
  cmd->add_option("--host", args->hostOption, "Only the controllers of this computer");
  cmd->add_option("--name", args->filter.namePattern,
                  "Only the controllers whose name matches this pattern (*, ?, [...])");
  cmd->add_flag("--no-ping", args->noPing, "List the bindings without asking the gateways");
  cmd->add_option("--timeout", args->timeout, "Seconds each ping may take (0: no limit)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 86400.0));
  cmd->footer(
      "States: answers (the gateway answered), stale (its process is gone or the object is "
      "not there any more: refused), frozen (it accepted the connection but did not answer "
      "in time), unchecked (--no-ping).");
  cmd->callback([&ctx, args] {
    if (!args->host.empty() && !args->hostOption.empty() && args->host != args->hostOption)
      throw Failure("list: two different hosts given (" + args->host + ", " + args->hostOption +
                        ")",
                    "Give the host once, as HOST or with --host.", "USAGE");
    args->filter.host = args->host.empty() ? args->hostOption : args->host;
    CosNaming::NamingContext_ptr root = ctx.root();
    std::vector<Listed> entries = remote("list", [&] { return publishedControllers(root, args->filter); });
    if (!args->noPing) pingAll(entries, args->timeout);

    nlohmann::json doc = nlohmann::json::array();
    std::vector<std::vector<std::string>> rows;
    for (const Listed& e : entries) {
      doc.push_back({{"host", e.path.host},
                     {"name", e.path.name},
                     {"path", e.path.full()},
                     {"state", e.state},
                     {"address", e.address},
                     {"latency_ms", e.latencyMs ? nlohmann::json(*e.latencyMs) : nullptr}});
      rows.push_back({e.path.brief(), e.state, e.address.empty() ? "-" : e.address, latencyText(e)});
    }
    if (ctx.json || !entries.empty()) ctx.print(alignedColumns({"CONTROLLER", "STATE", "ADDRESS", "LATENCY"}, rows), doc);
  });
}
