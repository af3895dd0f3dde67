// list [HOST] [--host HOST] [--name PATTERN] [--no-ping] [--timeout SECONDS]: the
// controllers published on every computer, or on one, in the naming service and in every
// site below it, each examined in parallel.
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands.h"
#include "listing.h"

namespace {

// Gives "-" when the ping measured no latency, so the column is filled in any case.
std::string latencyText(const Listed& e) {
  const std::optional<double>& ms = e.evidence.ping.latencyMs;
  if (!ms) return "-";
  std::ostringstream out;
  // Below 10 ms one decimal is shown, from there on none: 3.27 gives "3.3 ms" and 12.6 gives "13
  // ms". The test uses the unrounded number, so 9.96 still takes the first form and prints "10.0
  // ms".
  out << std::fixed << std::setprecision(*ms < 10.0 ? 1 : 0) << *ms << " ms";
  return out.str();
}

// "2 of 5 controllers need attention (1 frozen, 1 stale); site site2 is down", or "".
std::string trouble(const Federation& fed) {
  // A sorted map, so the states come out in alphabetical order whatever order the entries have.
  std::map<std::string, int> states;
  int failing = 0;
  for (const Listed& e : fed.entries)
    if (e.diagnosis.failing()) ++failing, ++states[e.diagnosis.state];
  std::string text;
  if (failing) {
    text = std::to_string(failing) + " of " + std::to_string(fed.entries.size()) +
           (fed.entries.size() == 1 ? " controller needs" : " controllers need") + " attention (";
    bool first = true;
    for (const auto& [state, count] : states)
      text += (first ? "" : ", ") + std::to_string(count) + " " + state, first = false;
    text += ")";
  }
  // The separator depends on what is there already: with no failing controller the text begins
  // "site site2 is down", otherwise it goes on with "; site site2 is down".
  for (const Site& site : fed.sites)
    if (!site.answers) text += (text.empty() ? "site " : "; site ") + site.name() + " is down";
  return text;
}

// Walks the naming tree, examines what it found, prints the table and throws last, so a failing
// exit status still comes with the full listing.
void list(Context& ctx, const ListFilter& filter, bool noPing, double timeout) {
  ctx.timeoutSeconds = timeout;  // the naming calls too: a hung service costs one timeout
  // root() hands ctx.timeoutSeconds to the ORB the first time it runs, so the assignment above has
  // to come before it.
  CosNaming::NamingContext_ptr root = ctx.root();
  Federation fed = remote("list", [&] { return walkFederation(root, filter); });
  examineAll(fed.entries, timeout, noPing);

  // Both flags are settled before the loop because the rows and the header must gain the same
  // optional columns; a cell added on one side alone would shift the table.
  const bool withSites = !fed.sites.empty();
  const bool withMonitor = anyMonitor(fed.entries);
  nlohmann::json doc = nlohmann::json::array();
  std::vector<std::vector<std::string>> rows;
  for (const Listed& e : fed.entries) {
    const std::optional<double>& ms = e.evidence.ping.latencyMs;
    nlohmann::json entry = entryJson(e);
    entry["address"] = e.address;
    // Without a measured latency the key is still written, as null, so readers of the JSON find it
    // in each entry.
    entry["latency_ms"] = ms ? nlohmann::json(*ms) : nullptr;
    doc.push_back(std::move(entry));
    std::vector<std::string> row = {e.path.host + "/" + e.path.name, e.diagnosis.state,
                                    e.address.empty() ? "-" : e.address, latencyText(e)};
    if (withMonitor) row.push_back(vouchingName(e.vouching));
    // SITE goes in front and MONITOR at the end, in the rows as in the header below. An entry with
    // no site of its own gets "-".
    if (withSites) row.insert(row.begin(), e.path.sites.empty() ? "-" : e.path.site());
    rows.push_back(std::move(row));
  }
  std::vector<std::string> header = {"CONTROLLER", "STATE", "ADDRESS", "LATENCY"};
  if (withMonitor) header.push_back("MONITOR");
  if (withSites) header.insert(header.begin(), "SITE");
  std::string text = alignedColumns(header, rows);
  // With no entries the header is still printed, followed by the place that was searched; the
  // address is known here because root() has filled it in.
  if (fed.entries.empty())
    text += "\nno controllers bound at " +
            (ctx.namingAddress().empty() ? std::string("the naming service") : ctx.namingAddress());
  for (const Site& site : fed.sites)
    if (!site.answers) text += "\n" + siteDownText(site);
  // Printed before the check for trouble, since the throw below leaves the function.
  ctx.print(text, doc);
  // An empty text means that no controller is failing and no site is down, and the command then
  // succeeds.
  if (std::string t = trouble(fed); !t.empty())
    throw Failure("list: " + t, "`pelorusctl doctor` says why and what mends each.",
                  "NOT_ANSWERING");
}

}  // namespace

void addListCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand(
      "list", "List the published controllers, in the naming service and every site below it, "
              "each pinged");
  struct Args {
    std::string host, hostOption;
    ListFilter filter;
    bool noPing = false;
    double timeout = 1;
  };
  // Shared with the callback, which runs during parsing, after this function has returned; the
  // options hold references to these fields.
  auto args = std::make_shared<Args>();
  cmd->add_option("HOST", args->host, "Only the controllers of this computer");
  cmd->add_option("--host", args->hostOption, "Only the controllers of this computer");
  cmd->add_option("--name", args->filter.namePattern,
                  "Only the controllers whose name matches this pattern (*, ?, [...])");
  cmd->add_flag("--no-ping", args->noPing, "List the bindings without asking the gateways");
  cmd->add_option("--timeout", args->timeout,
                  "Seconds each naming call, ping and connection attempt may take (0: no limit)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 86400.0));
  cmd->footer(
      "States: answers, stale (proven gone: every address refuses, or the object is not there "
      "any more), frozen (it accepts connections but does not answer), unreachable (no "
      "address can be reached, or none this tool can use), tls-refused (TLS only, and this "
      "client has no TLS settings or its handshake failed), address-dead (a published address "
      "does not answer while another does), giop-1.0 (no code sets: calls will fail), "
      "unchecked (--no-ping).\n"
      "Exit status 1 when a controller is in any state but answers or unchecked, or a site's "
      "naming service is down.");
  cmd->callback([&ctx, args] {
    // The same host given in both forms is accepted. The comparison is of the plain text, so two
    // spellings of one computer count as different.
    if (!args->host.empty() && !args->hostOption.empty() && args->host != args->hostOption)
      throw Failure("list: two different hosts given (" + args->host + ", " + args->hostOption +
                        ")",
                    "Give the host once, as HOST or with --host.", "USAGE");
    // When neither form was given this leaves the filter's host empty.
    args->filter.host = args->host.empty() ? args->hostOption : args->host;
    list(ctx, args->filter, args->noPing, args->timeout);
  });
}
