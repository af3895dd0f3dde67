// The whole gateway against a bare servant and a raw TCP floor, in one run: the real
// pelorus publishing the simulator (a private omniNames, a registry file of its own), a
// bare Controller of the same IDL answering from memory (this program run with --bare,
// a process of its own published the same way), and a TCP server moving requests and
// replies of the same sizes. Each round measures every scenario on the gateway and the
// bare server back to back, which first in turns, then on the floor; the table leads
// with the median of the rounds' gateway/bare ratios and their spread (min..max), and a
// second table reads the goals from it. Servers and clients run on separate cores when
// there are enough.
//
//   pelorus_bench_system [--quick] [--only GROUP,...] [ROUNDS]
//     GROUP: scalars, defaults (scalars with the ORB's default client settings), arrays
//     (each on servers started for it), robots, events, lifecycle (start, hand-outs,
//     SIGTERM with them live, connect cycles, SIGTERM connected)
//   pelorus_bench_system --bare NAME [ORB options]     (the bare server, run by the above)
//
// This file places the processes on cores and starts and stops the servers;
// system_bench.h names the other parts.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "host/app_id.h"
#include "system_bench.h"
#include "tests/support/naming_service.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace system_bench {

// ---- cores ------------------------------------------------------------------------------------

namespace {

// "cores 2-5,9" or "core 2" of `set`.
std::string listed(const cpu_set_t& set) {
  std::string text = CPU_COUNT(&set) == 1 ? "core " : "cores ";
  std::size_t first = text.size();
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    text += (text.size() == first ? "" : ",") + std::to_string(cpu) +
            (last > cpu ? "-" + std::to_string(last) : "");
    cpu = last;
  }
  return text;
}

// The first core of the allowed set for the rest, half of the others for the servers,
// the remainder for the clients.
Cores plan() {
  Cores c;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return c;
  int count = CPU_COUNT(&allowed);
  if (count < 3) {
    c.text = "no pinning (" + std::to_string(count) + " cores allowed)";
    return c;
  }
  CPU_ZERO(&c.others);
  CPU_ZERO(&c.servers);
  CPU_ZERO(&c.clients);
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, seen == 0 ? &c.others : seen <= (count - 1) / 2 ? &c.servers : &c.clients);
    ++seen;
  }
  c.pinned = true;
  c.text = "servers on " + listed(c.servers) + ", clients on " + listed(c.clients) +
           ", the rest on " + listed(c.others);
  return c;
}

}  // namespace

const Cores& cores() {
  static const Cores planned = plan();
  return planned;
}

OnCores::OnCores(const cpu_set_t& set) {
  if (!cores().pinned || sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
  changed_ = sched_setaffinity(0, sizeof set, &set) == 0;
}

OnCores::~OnCores() {
  if (changed_) sched_setaffinity(0, sizeof saved_, &saved_);
}

std::vector<std::size_t> Turns::order(std::size_t n) {
  std::vector<std::size_t> indexes;
  for (std::size_t i = 0; i < n; ++i) indexes.push_back(i);
  if (next_++ % 2 != 0) std::reverse(indexes.begin(), indexes.end());
  return indexes;
}

// ---- the servers --------------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log) {
  OnCores onServers(cores().servers);  // the child inherits the spawning thread's cores
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

namespace {

std::string selfPath() {
  char path[4096] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "";
}

std::vector<std::string> serverOrbOptions() {
  return {"-ORBendPoint", "giop:tcp:127.0.0.1:", "-ORBgiopMaxMsgSize", kMaxMessage};
}

constexpr char kUsage[] =
    "usage: pelorus_bench_system [--quick] [--only GROUP,...] [ROUNDS]\n"
    "  GROUP: scalars, defaults, arrays, robots, events, lifecycle; ROUNDS: 1 or more (5)\n";

// The run's settings, or nothing (with the reason on standard error) for arguments it
// does not take: a mistyped option must not start a run of minutes.
std::optional<Settings> parseSettings(int argc, char** argv) {
  static const std::set<std::string> groups = {"scalars", "defaults", "arrays",
                                               "robots",  "events",   "lifecycle"};
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      settings.rounds = 1;
      settings.window = 0.1;
      settings.quick = true;
    } else if (arg == "--only" && i + 1 < argc) {
      settings.only = argv[++i];
      std::stringstream list(settings.only);
      for (std::string group; std::getline(list, group, ',');)
        if (!groups.count(group)) {
          std::fprintf(stderr, "pelorus_bench_system: no group '%s'\n%s", group.c_str(), kUsage);
          return std::nullopt;
        }
    } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos &&
               arg.size() < 6 && std::stoi(arg) > 0) {
      settings.rounds = std::stoi(arg);
    } else {
      std::fprintf(stderr, "pelorus_bench_system: '%s' is not an argument it takes\n%s",
                   arg.c_str(), kUsage);
      return std::nullopt;
    }
  }
  return settings;
}

// The servers' environment changes: a registry and simulator files of the run's own, the
// naming service, no boxes, no event log; the simulator registered there.
std::vector<std::string> prepare(const pelorus_test::TempDir& dir,
                                 const pelorus_test::NamingService& naming) {
  std::vector<std::string> changes = {"PELORUS_REGISTRY=" + dir.file("registry.db").string(),
                                      "PELORUS_SIMULATOR_FILES=" + dir.file("files").string(),
                                      "PELORUS_SIMULATOR_ROBOTS=" + std::to_string(kRobots),
                                      "ORBInitRef=" + naming.initRef(),
                                      "PELORUS_MESSAGEBOX",
                                      "PELORUS_EVENTLOG",
                                      "OMNIORB_CONFIG"};
  if (pelorus_test::runProcess({PELORUS_REGSVR_EXE, PELORUS_SIMULATOR_LIB}, changes).exitCode !=
          0 ||
      pelorus_test::runProcess(
          {PELORUS_REG_EXE, "add", std::string("HKCR\\AppID\\") + kAppIdKey, "/f"}, changes)
              .exitCode != 0)
    return {};
  return changes;
}

std::string loadAverage() {
  char load[128] = {};
  std::ifstream("/proc/loadavg").getline(load, sizeof load);
  return load;
}

void printHeading(const Settings& settings, Clock::time_point began, const std::string& load) {
  std::printf(
      "%d rounds, %.1f s windows, %.0f s in all; load average %s at the start, %s at the end; "
      "%s; median (min..max)\n\n",
      settings.rounds, settings.window, bench::secondsSince(began), load.c_str(),
      loadAverage().c_str(), cores().text.c_str());
}

}  // namespace

std::vector<Launch> launches() {
  return {{"gateway",
           [](const std::string& name) {
             std::vector<std::string> argv = {PELORUS_EXE};
             for (const std::string& o : serverOrbOptions()) argv.push_back(o);
             argv.insert(argv.end(), {"/L:4", name, "Pelorus.Simulator"});
             return argv;
           }},
          {"bare", [](const std::string& name) {
             std::vector<std::string> argv = {selfPath(), "--bare", name};
             for (const std::string& o : serverOrbOptions()) argv.push_back(o);
             return argv;
           }}};
}

}  // namespace system_bench

int main(int argc, char** argv) {
  using namespace system_bench;
  if (argc > 2 && std::strcmp(argv[1], "--bare") == 0) return runBare(argc, argv);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::optional<Settings> parsed = parseSettings(argc, argv);
  if (!parsed) return 2;
  const Settings settings = *parsed;
  std::string load = loadAverage();
  if (cores().pinned) sched_setaffinity(0, sizeof(cpu_set_t), &cores().others);
  Floor floor;
  {
    OnCores onServers(cores().servers);
    floor = startFloor();
  }

  pelorus_test::TempDir dir{"pelorus-bench"};
  pelorus_test::NamingService naming;
  std::vector<std::string> changes = prepare(dir, naming);
  if (changes.empty()) {
    std::fprintf(stderr, "registering the simulator failed\n");
    return 1;
  }
  std::string prefix = naming.url() + "#kel.kel/" + escaped(computerName()) + ".Server/";
  std::vector<Target> targets;
  std::vector<std::unique_ptr<pelorus_test::Process>> servers;
  for (const Launch& launch : launches()) {
    std::string name = "Bench" + launch.label;
    OnCores onServers(cores().servers);
    servers.push_back(std::make_unique<pelorus_test::Process>(launch.argv(name), changes));
    targets.push_back({launch.label, prefix + name + ".Controller", servers.back()->pid()});
  }
  changes.push_back("PELORUS_SIMULATOR_ROBOTS");  // the usual two robots for fresh servers
  FreshSite site{pelorus_test::environmentWith(changes), naming.url(),
                 dir.file("servers.log").string()};

  Clock::time_point began = Clock::now();
  Results all;
  for (int round = 0; round < settings.rounds; ++round) {
    std::fprintf(stderr, "round %d of %d\n", round + 1, settings.rounds);
    Results one = clientRound(settings, round, targets, floor);
    one.merge(freshRound(settings, round, site));
    one.addPairs();
    all.merge(one);
  }
  printHeading(settings, began, load);
  printTable(all);
  std::printf("\n");
  printGoals(all);

  for (auto& server : servers) {
    server->signal(SIGTERM);
    server->wait();
  }
  kill(floor.pid, SIGTERM);
  waitpid(floor.pid, nullptr, 0);
  return 0;
}
