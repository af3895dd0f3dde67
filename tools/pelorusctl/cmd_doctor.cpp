// doctor: what a person runs when a client cannot reach a gateway. It checks the naming
// service and every site below it, every controller bound there, the addresses their
// references publish and whether this computer reaches them, and says what to change for
// each problem.
#include <nlohmann/json.hpp>

#include "commands.h"
#include "listing.h"
#include "reference.h"

namespace {

// Collects the state of the naming service, its sites and its controllers, then gives it out
// twice, as text and as JSON. doctor() walks the federation and examines the entries; the helpers
// before it turn an entry into a table row or a JSON object. Sentences gather in `problems` from a
// failed naming call, from silent sites and from the entries' diagnoses, and that list decides the
// closing text and whether the command fails. A naming failure is caught, so the report is still
// printed.
std::string codeSetsText(const std::optional<CodeSets>& sets) {
  return sets ? "char " + sets->narrow + ", wchar " + sets->wide : std::string("none");
}

nlohmann::json codeSetsJson(const std::optional<CodeSets>& sets) {
  if (!sets) return nullptr;
  return {{"char", sets->narrow}, {"wchar", sets->wide}};
}

// Whether a client reaches the gateway from here: yes, no with why, or which address fails.
std::string reachableText(const Listed& e) {
  const std::vector<Reach>& tried = e.evidence.reach;
  // Without connection attempts the ping is the only evidence: an answer means yes, anything else
  // is unknown and not "no".
  if (tried.empty()) return e.evidence.ping.outcome == Ping::kAnswered ? "yes" : "-";
  std::string dead;
  size_t open = 0;
  // Counts the open addresses and keeps the first failure only. With three addresses of which one
  // fails, the result is "partly (" with that address and its reason; with none open, the first
  // reason stands for all.
  for (const Reach& r : tried) {
    if (r.opens)
      ++open;
    else if (dead.empty())
      dead = r.endpoint.text() + ": " + r.why;
  }
  if (open == tried.size()) return "yes";
  if (open == 0) return "no: " + tried.front().why;
  return "partly (" + dead + ")";
}

// One open address is enough, so an entry the table calls "partly" is true here. If none opened,
// an answered ping still counts.
bool reachable(const Listed& e) {
  for (const Reach& r : e.evidence.reach)
    if (r.opens) return true;
  return e.evidence.ping.outcome == Ping::kAnswered;
}

nlohmann::json controllerJson(const Listed& e) {
  const ReferenceInfo& info = e.evidence.info;
  nlohmann::json addresses = nlohmann::json::array();
  for (const Endpoint& a : info.endpoints) addresses.push_back(a.text());
  nlohmann::json doc = entryJson(e);
  // "address" repeats the first of "addresses", the one the table shows, and is empty if the
  // reference publishes none.
  doc["address"] = info.endpoints.empty() ? "" : info.endpoints.front().text();
  doc["addresses"] = addresses;
  doc["reachable"] = reachable(e);
  doc["tls"] = info.tls;
  doc["code_sets"] = codeSetsJson(info.codeSets);
  return doc;
}

std::string controllersTable(const Federation& fed) {
  // The SITE and MONITOR columns appear only when there is something to show in them. The same two
  // flags steer the rows and the header, and both must add the columns in the same places or they
  // would no longer line up.
  const bool withSites = !fed.sites.empty();
  const bool withMonitor = anyMonitor(fed.entries);
  std::vector<std::vector<std::string>> rows;
  for (const Listed& e : fed.entries) {
    const ReferenceInfo& info = e.evidence.info;
    std::vector<std::string> row = {
        e.path.host + "/" + e.path.name, e.diagnosis.state,
        info.endpoints.empty() ? "-" : info.endpoints.front().text(), reachableText(e),
        info.tls ? "yes" : "no", codeSetsText(info.codeSets)};
    if (withMonitor) row.push_back(vouchingName(e.vouching));
    if (withSites) row.insert(row.begin(), e.path.sites.empty() ? "-" : e.path.site());
    rows.push_back(std::move(row));
  }
  std::vector<std::string> header = {"CONTROLLER", "STATE", "ADDRESS", "REACHABLE", "TLS",
                                     "CODE SETS"};
  if (withMonitor) header.push_back("MONITOR");
  if (withSites) header.insert(header.begin(), "SITE");
  return alignedColumns(header, rows);
}

void doctor(Context& ctx, double timeout) {
  nlohmann::json doc;
  std::string text;
  std::vector<std::string> problems;
  const CodeSets local = localCodeSets();
  doc["code_sets"] = codeSetsJson(local);

  Federation fed;
  // Must be set before ctx.root(), the first use of the naming service here.
  ctx.timeoutSeconds = timeout;  // the naming calls too
  try {
    CosNaming::NamingContext_ptr root = ctx.root();
    fed = remote("list", [&] { return walkFederation(root, ListFilter{}); });
    examineAll(fed.entries, timeout);
    doc["naming_service"] = {{"address", ctx.namingAddress()}, {"answers", true}};
    text = "naming service: " + ctx.namingAddress() + ", answers\n";
  } catch (const Failure& e) {
    doc["naming_service"] = {{"address", ctx.namingAddress()}, {"answers", false}};
    text = "naming service: " + (ctx.namingAddress().empty() ? "-" : ctx.namingAddress()) +
           ", does not answer\n";
    problems.push_back(std::string(e.what()) + (e.hint.empty() ? "" : ": " + e.hint));
  }
  nlohmann::json sites = nlohmann::json::array();
  for (const Site& site : fed.sites) {
    // "why" is null for a site that answers, so the key is present either way.
    sites.push_back({{"site", site.name()},
                     {"answers", site.answers},
                     {"why", site.answers ? nlohmann::json(nullptr) : nlohmann::json(site.why)}});
    text += "site " + site.name() + ": " +
            (site.answers ? "answers" : "does not answer (" + site.why + ")") + "\n";
    if (!site.answers) problems.push_back(siteDownText(site));
  }
  doc["sites"] = sites;
  text += "this tool's code sets: " + codeSetsText(local) + "\n";

  nlohmann::json controllers = nlohmann::json::array();
  for (const Listed& e : fed.entries) {
    controllers.push_back(controllerJson(e));
    // An empty problem text means that the entry needs no action.
    if (!e.diagnosis.problem.empty()) problems.push_back(e.diagnosis.problem);
  }
  doc["controllers"] = controllers;
  doc["problems"] = problems;
  // An empty list is only called "no controllers are bound" when nothing went wrong; after a
  // naming failure or with a site down it would prove nothing.
  if (!fed.entries.empty())
    text += "\n" + controllersTable(fed) + "\n";
  else if (problems.empty())
    text += "no controllers are bound\n";
  text += problems.empty() ? "\nno problems found" : "\nproblems:";
  for (const std::string& p : problems) text += "\n- " + p;
  ctx.print(text, doc);
  // Thrown after the print, so the full report is out before the command fails. One problem gives
  // "doctor: 1 problem found".
  if (!problems.empty())
    throw Failure("doctor: " + std::to_string(problems.size()) +
                      (problems.size() == 1 ? " problem" : " problems") + " found",
                  "", "PROBLEMS");
}

}  // namespace

void addDoctorCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand(
      "doctor", "Check the naming service and its sites, each bound controller and the "
                "addresses they publish");
  cmd->footer(
      "Exit status 0 when no problem was found, 1 when one was (a controller in any state but "
      "answers, or a site down); each problem is one sentence with the setting that mends "
      "it.");
  // The option writes to this double during parsing and the callback reads it later, both after
  // this function has returned, so it lives on the heap and the callback shares it. ctx is held by
  // reference and must outlive the parse.
  auto timeout = std::make_shared<double>(1);
  cmd->add_option("--timeout", *timeout,
                  "Seconds each naming call, ping and connection attempt may take")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 86400.0));
  cmd->callback([&ctx, timeout] { doctor(ctx, *timeout); });
}
