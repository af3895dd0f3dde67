// The whole gateway against a bare servant and a raw TCP floor, in one run: the real
// pelorus publishing the simulator (a private omniNames, a registry file of its own), a
// bare Controller of the same IDL answering from memory (this program run with --bare,
// a process of its own published the same way), and a TCP server moving requests and
// replies of the same sizes. Each round measures every scenario on all three, one after
// the other; the table shows medians over the rounds and their spread (min..max).
//
//   pelorus_bench_system [--quick] [--only GROUP,...] [ROUNDS]
//     GROUP: scalars, defaults (scalars with the ORB's default client settings), arrays,
//     robots, events, lifecycle (start, hand-outs, connect cycles, SIGTERM)
//   pelorus_bench_system --bare NAME [ORB options]     (the bare server, run by the above)
//
// This file starts and stops the servers; system_bench.h names the other parts.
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

#include "host/app_id.h"
#include "system_bench.h"
#include "tests/support/naming_service.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace system_bench {

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log) {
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

Settings parseSettings(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      settings.rounds = 1;
      settings.window = 0.1;
      settings.quick = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      settings.only = argv[++i];
    } else
      settings.rounds = std::max(1, std::atoi(argv[i]));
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

void printHeading(const Settings& settings, Clock::time_point began) {
  char load[128] = {};
  std::ifstream("/proc/loadavg").getline(load, sizeof load);
  std::printf("%d rounds, %.1f s windows, %.0f s in all; load average %s; median (min..max)\n\n",
              settings.rounds, settings.window, bench::secondsSince(began), load);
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
  Settings settings = parseSettings(argc, argv);
  Floor floor = startFloor();

  pelorus_test::TempDir dir{"pelorus-bench"};
  pelorus_test::NamingService naming;
  std::vector<std::string> changes = prepare(dir, naming);
  if (changes.empty()) {
    std::fprintf(stderr, "registering the simulator failed\n");
    return 1;
  }
  std::string prefix = naming.url() + "#kel.kel/" + escaped(hostName()) + ".Server/";
  std::vector<Target> targets;
  std::vector<std::unique_ptr<pelorus_test::Process>> servers;
  for (const Launch& launch : launches()) {
    std::string name = "Bench" + launch.label;
    servers.push_back(std::make_unique<pelorus_test::Process>(launch.argv(name), changes));
    targets.push_back({launch.label, prefix + name + ".Controller", servers.back()->pid()});
  }

  Clock::time_point began = Clock::now();
  Results all;
  for (int round = 0; round < settings.rounds; ++round) {
    std::fprintf(stderr, "round %d of %d\n", round + 1, settings.rounds);
    all.merge(clientRound(settings, targets, floor));
  }
  if (settings.runs("lifecycle")) {
    changes.push_back("PELORUS_SIMULATOR_ROBOTS");  // the usual two robots
    all.merge(lifecycleRounds(settings, pelorus_test::environmentWith(changes), naming.url(),
                              dir.file("servers.log").string()));
  }
  printHeading(settings, began);
  printTable(all);

  for (auto& server : servers) {
    server->signal(SIGTERM);
    server->wait();
  }
  kill(floor.pid, SIGTERM);
  waitpid(floor.pid, nullptr, 0);
  return 0;
}
