// prune [--dry-run] [--timeout SECONDS]: removes every binding proven stale, in the naming
// service and in every site below it. A controller that only fails to answer (frozen,
// unreachable from here, TLS refused) keeps its name: it may well be running.
#include <nlohmann/json.hpp>

#include "bridge/exception_text.h"
#include "commands.h"
#include "listing.h"

namespace {

// Unbinds the entry's name while it is still bound to the reference examined: a gateway
// that took the name meanwhile keeps it. "" when removed, else why not.
std::string removeName(CosNaming::NamingContext_ptr root, const Listed& e) {
  // Resolve and unbind must use the same name, so it is built once.
  const CosNaming::Name name = e.path.toName();
  try {
    CORBA::Object_var bound = root->resolve(name);
    // _is_equivalent compares the two references locally and does not call the gateway, which
    // matters here because the object is believed gone.
    if (!bound->_is_equivalent(e.reference)) return "bound to another object meanwhile";
    root->unbind(name);
    return "";
  } catch (const CosNaming::NamingContext::NotFound&) {
    return "";  // gone meanwhile: what prune wanted
  } catch (const CORBA::Exception& e) {
    // Handed back as text instead of thrown, so that one name that cannot be removed does not stop
    // the loop in prune() from trying the rest.
    return exceptionText(e);
  }
}

// Sorts the entries into removed, kept and failed, prints all three and throws last if the work is
// incomplete. Names already unbound stay unbound then.
void prune(Context& ctx, bool dryRun, double timeout) {
  ctx.timeoutSeconds = timeout;  // the naming calls too
  CosNaming::NamingContext_ptr root = ctx.root();
  // The default filter sets no host and no name pattern, so unlike list this command cannot be
  // narrowed.
  Federation fed = remote("prune", [&] { return walkFederation(root, ListFilter{}); });
  // Has to run before the loop, which acts on the diagnosis of each entry.
  examineAll(fed.entries, timeout);

  nlohmann::json removed = nlohmann::json::array(), kept = nlohmann::json::array(),
                 failed = nlohmann::json::array();
  std::string text;
  auto line = [&](const std::string& l) { text += (text.empty() ? "" : "\n") + l; };
  for (const Listed& e : fed.entries) {
    // An entry that is failing but not stale is reported as kept; one that is neither is left out
    // of the output.
    if (!e.diagnosis.stale()) {
      if (e.diagnosis.failing()) kept.push_back(entryJson(e));
      continue;
    }
    // A dry run yields "" just as a successful removal does, so both fill the same list; the
    // wording of the line and "dry_run" in the JSON tell them apart.
    const std::string why = dryRun ? "" : removeName(root, e);
    if (why.empty()) {
      removed.push_back(entryJson(e));
      line((dryRun ? "would remove " : "removed ") + e.path.full() + " (" + e.diagnosis.problem +
           ")");
    } else {
      failed.push_back(entryJson(e));
      // The reason is added to the entry just pushed, so these two lines must stay together.
      failed.back()["error"] = why;
      line("could not remove " + e.path.full() + ": " + why);
    }
  }
  // Kept names do not count here: with three frozen controllers and nothing stale, the output is
  // "no stale names" followed by the line about the three kept.
  if (removed.empty() && failed.empty()) line("no stale names");
  if (!kept.empty())
    line("kept " + std::to_string(kept.size()) + " that do" + (kept.size() == 1 ? "es" : "") +
         " not answer but " + (kept.size() == 1 ? "is" : "are") +
         " not proven stale: `pelorusctl doctor` says why");
  // Names below a site that is down were not examined, so such a site makes the result incomplete
  // even when no removal failed.
  nlohmann::json sites = nlohmann::json::array();
  for (const Site& site : fed.sites)
    if (!site.answers) {
      sites.push_back({{"site", site.name()}, {"why", site.why}});
      line(siteDownText(site));
    }
  // The report must go out before the throw below, as it tells which names are already gone.
  ctx.print(text, {{"dry_run", dryRun},
                   {"removed", removed},
                   {"kept", kept},
                   {"failed", failed},
                   {"sites_down", sites}});
  // Kept names alone do not fail the command. With 2 failed removals and 3 silent sites the
  // message reads "prune: 2 names not removed; 3 sites not reached".
  if (!failed.empty() || !sites.empty())
    throw Failure("prune: " +
                      (failed.empty() ? std::string()
                                      : std::to_string(failed.size()) + " names not removed") +
                      (!failed.empty() && !sites.empty() ? "; " : "") +
                      (sites.empty() ? std::string()
                                     : std::to_string(sites.size()) + " sites not reached"),
                  "Run it again once the sites answer; `pelorusctl doctor` tells more.",
                  "INCOMPLETE");
}

}  // namespace

void addPruneCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand(
      "prune", "Remove every name proven stale, in the naming service and every site below it");
  struct Args {
    bool dryRun = false;
    double timeout = 1;
  };
  // Owned by the callback too, which reads these fields once parsing has filled them.
  auto args = std::make_shared<Args>();
  cmd->add_flag("--dry-run", args->dryRun, "Print what would be removed, remove nothing");
  cmd->add_option("--timeout", args->timeout,
                  "Seconds each naming call, ping and connection attempt may take")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 86400.0));
  cmd->footer(
      "A name is stale when every address its reference publishes refuses connections, or "
      "its gateway answers that the object does not exist. Frozen, unreachable, tls-refused "
      "and other controllers keep their names. Exit status 1 when a name could not be removed "
      "or a site did not answer.");
  cmd->callback([&ctx, args] { prune(ctx, args->dryRun, args->timeout); });
}
