// The pieces of pelorus_bench_system, one file each: the bare server (system_bare.cpp),
// the floor (system_floor.cpp), the scenarios (system_scenarios.cpp), the table
// (system_table.cpp), and starting the servers with main (system_bench.cpp).
#pragma once

#include <sys/types.h>

#include <KelProv.hh>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"

namespace system_bench {

using bench::Clock;
using bench::escaped;
using bench::hostName;

constexpr const char* kMaxMessage = "104857600";  // a 1,000,000-element echo is 24 MB
constexpr int kRobots = 16;

// ---- figures (system_table.cpp) ---------------------------------------------------------

// Figures by "scenario|server|metric", in the order they were first added; a client
// process sends its own back to the parent over a pipe.
struct Results {
  std::map<std::string, std::vector<double>> values;
  std::vector<std::string> order;
  void add(const std::string& key, double value);
  void merge(const Results& other);
  std::string text() const;
  static Results parse(const std::string& text);
};

// The table of every scenario: each server's median (min..max), the ratios, CPU, peaks.
void printTable(const Results& r);

// ---- what a run does ------------------------------------------------------------------------

struct Settings {
  int rounds = 5;
  double window = 0.3;  // seconds of each throughput measurement
  bool quick = false;
  std::string only;  // the groups to run, by name; empty: all
  bool runs(const std::string& group) const {
    return only.empty() || ("," + only + ",").find("," + group + ",") != std::string::npos;
  }
};

// ---- the bare server (system_bare.cpp) --------------------------------------------------------

// The root POA of this process's ORB (made on first use).
PortableServer::POA_ptr rootPoa();
// pelorus_bench_system --bare NAME [ORB options]: publishes a bare controller at
// kel.kel/HOST.Server/NAME.Controller and serves until SIGTERM.
int runBare(int argc, char** argv);

// ---- the floor (system_floor.cpp) ---------------------------------------------------------------

// A TCP server in a process of its own, a thread per connection; each request is an
// 8-byte header (request and reply lengths) and the request's bytes, answered by the
// reply's bytes.
struct Floor {
  pid_t pid = -1;
  int port = 0;
};
Floor startFloor();

// One connection to the floor, opened on the first call, moving requests and replies of
// the given sizes.
class FloorCaller {
 public:
  FloorCaller(int port, std::size_t request, std::size_t reply);
  ~FloorCaller();
  FloorCaller(const FloorCaller&) = delete;
  FloorCaller& operator=(const FloorCaller&) = delete;
  void operator()();

 private:
  int port_;
  int socket_ = -1;
  std::vector<char> request_, reply_;
};

// ---- the servers (system_bench.cpp) -------------------------------------------------------------

// The servers a client measures, by label, each with its process.
struct Target {
  std::string label;
  std::string url;  // corbaname of the controller
  pid_t pid;
};

// How a server of each kind is started under a name of its own: the gateway, the bare.
struct Launch {
  std::string label;
  std::function<std::vector<std::string>(const std::string& name)> argv;
};
std::vector<Launch> launches();

// A process started with posix_spawn (safe in a process with threads), its output to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log);

// ---- the scenarios (system_scenarios.cpp) -----------------------------------------------------

// One round of the long-running servers' scenarios, each client setting in a child
// process of its own: the groups of `settings` but lifecycle.
Results clientRound(const Settings& settings, const std::vector<Target>& targets,
                    const Floor& floor);
// Every round of the lifecycle group, each server started anew with `env` (the
// simulator's usual robots), its output to `log`.
Results lifecycleRounds(const Settings& settings, const std::vector<std::string>& env,
                        const std::string& namingUrl, const std::string& log);

}  // namespace system_bench
