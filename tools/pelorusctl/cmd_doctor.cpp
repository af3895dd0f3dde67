// doctor: what a person runs when a client cannot reach a gateway. It checks the naming
// service, every controller bound there, the addresses their references publish and
// whether this computer reaches them, and says what to change for each problem.
#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "listing.h"
#include "reference.h"

namespace {

struct Checked {
  Listed listed;
  ReferenceInfo info;
  std::optional<std::string> unreachable;  // why a TCP connection failed, when it did
};

bool isLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "::1" || host == "localhost";
}

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", s);
  return text;
}

// The problem with one controller in one sentence with what mends it, or "" for none.
std::string problemOf(const Checked& c, double timeout) {
  const std::string who = c.listed.path.brief();
  const std::string name = c.listed.path.name;
  const std::string& state = c.listed.state;
  if (state == "answers") return "";
  if (c.info.endpoints.empty())
    return who + ": its reference publishes no TCP address this tool can use: publish one with "
                 "-ORBendPoint giop:tcp:HOST:PORT (see etc/omniORB.cfg).";
  const std::string address = c.info.endpoints.front().text();
  if (c.unreachable) {
    const bool refused = c.unreachable->find("refused") != std::string::npos;
    if (refused && isLoopback(c.info.endpoints.front().host) &&
        c.listed.path.host != thisComputer())
      return who + ": its reference publishes the loopback address " + address +
             ", which only its own computer reaches: set endPointPublish to an address of "
             "that computer (see etc/omniORB.cfg).";
    if (refused)
      return who + ": nothing listens at " + address + " any more (" + *c.unreachable +
             "), so the name is stale: start the gateway again with /Force, or remove the "
             "name with `pelorus /UnregName " + name + "`.";
    return who + ": the reference publishes " + address + ", which cannot be reached from "
           "here (" + *c.unreachable + "): set endPointPublish (see etc/omniORB.cfg) to an "
           "address clients reach, or open the firewall for it.";
  }
  if (state == "frozen")
    return who + ": the gateway at " + address + " accepts connections but did not answer "
           "within " + seconds(timeout) + ": its process is stopped or hung; continue it "
           "(kill -CONT) or restart it with /Force.";
  return who + ": the gateway at " + address + " answers but no longer has this controller "
         "(OBJECT_NOT_EXIST): start the gateway again with /Force, or remove the name with "
         "`pelorus /UnregName " + name + "`.";
}

std::string codeSetsText(const std::optional<CodeSets>& sets) {
  return sets ? "char " + sets->narrow + ", wchar " + sets->wide : std::string("none");
}

nlohmann::json codeSetsJson(const std::optional<CodeSets>& sets) {
  if (!sets) return nullptr;
  return {{"char", sets->narrow}, {"wchar", sets->wide}};
}

void doctor(Context& ctx, double timeout) {
  nlohmann::json doc;
  std::string text;
  std::vector<std::string> problems;
  const CodeSets local = localCodeSets();
  doc["code_sets"] = codeSetsJson(local);

  std::vector<Checked> checked;
  try {
    CosNaming::NamingContext_ptr root = ctx.root();
    std::vector<Listed> listed =
        remote("list", [&] { return publishedControllers(root, ListFilter{}); });
    pingAll(listed, timeout);
    checked.resize(listed.size());
    const auto limit = std::chrono::milliseconds(std::max<CORBA::ULong>(timeoutMs(timeout), 1));
    inParallel(listed.size(), [&](size_t i) {
      Checked& c = checked[i];
      c.listed = std::move(listed[i]);
      c.info = describeReference(c.listed.reference);
      // Reachable when any address it publishes is: a client tries each in turn.
      if (c.listed.state == "answers") return;
      for (const Endpoint& e : c.info.endpoints) {
        std::optional<std::string> why = tcpUnreachable(e, limit);
        if (!why) {
          c.unreachable.reset();
          break;
        }
        if (!c.unreachable) c.unreachable = why;
      }
    });
    doc["naming_service"] = {{"address", ctx.namingAddress()}, {"answers", true}};
    text = "naming service: " + ctx.namingAddress() + ", answers\n";
  } catch (const Failure& e) {
    doc["naming_service"] = {{"address", ctx.namingAddress()}, {"answers", false}};
    text = "naming service: " + (ctx.namingAddress().empty() ? "-" : ctx.namingAddress()) +
           ", does not answer\n";
    problems.push_back(std::string(e.what()) + (e.hint.empty() ? "" : ": " + e.hint));
  }
  text += "this tool's code sets: " + codeSetsText(local) + "\n";

  nlohmann::json controllers = nlohmann::json::array();
  std::vector<std::vector<std::string>> rows;
  for (const Checked& c : checked) {
    const std::string address = c.info.endpoints.empty() ? "" : c.info.endpoints.front().text();
    std::string reachable = c.listed.state == "answers" ? "yes"
                            : c.unreachable             ? "no: " + *c.unreachable
                                                        : "yes";
    nlohmann::json addresses = nlohmann::json::array();
    for (const Endpoint& e : c.info.endpoints) addresses.push_back(e.text());
    controllers.push_back({{"host", c.listed.path.host},
                           {"name", c.listed.path.name},
                           {"path", c.listed.path.full()},
                           {"state", c.listed.state},
                           {"address", address},
                           {"addresses", addresses},
                           {"reachable", c.listed.state == "answers" || !c.unreachable},
                           {"tls", c.info.tls},
                           {"code_sets", codeSetsJson(c.info.codeSets)}});
    rows.push_back({c.listed.path.brief(), c.listed.state, address.empty() ? "-" : address,
                    reachable, c.info.tls ? "yes" : "no", codeSetsText(c.info.codeSets)});
    if (std::string p = problemOf(c, timeout); !p.empty()) problems.push_back(p);
  }
  doc["controllers"] = controllers;
  doc["problems"] = problems;
  if (!checked.empty())
    text += "\n" +
            alignedColumns({"CONTROLLER", "STATE", "ADDRESS", "REACHABLE", "TLS", "CODE SETS"},
                           rows) +
            "\n";
  else if (problems.empty())
    text += "no controllers are bound\n";
  text += problems.empty() ? "\nno problems found" : "\nproblems:";
  for (const std::string& p : problems) text += "\n- " + p;
  ctx.print(text, doc);
  if (!problems.empty())
    throw Failure("doctor: " + std::to_string(problems.size()) +
                      (problems.size() == 1 ? " problem" : " problems") + " found",
                  "", "PROBLEMS");
}

}  // namespace

void addDoctorCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand(
      "doctor", "Check the naming service, each bound controller and the addresses they publish");
  cmd->footer(
      "Exit status 0 when no problem was found, 1 when one was; each problem is one sentence "
      "with the setting that mends it.");
  auto timeout = std::make_shared<double>(1);
  cmd->add_option("--timeout", *timeout,
                  "Seconds each ping and each connection attempt may take")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 86400.0));
  cmd->callback([&ctx, timeout] { doctor(ctx, *timeout); });
}
