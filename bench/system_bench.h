// The pieces of pelorus_bench_system, one file each: the bare server (system_bare.cpp),
// the floor (system_floor.cpp), measuring from a client process (system_measure.cpp),
// the scenarios on the long-running servers (system_scenarios.cpp), those on servers
// started for them (system_fresh.cpp), the tables (system_table.cpp), and the cores and
// the servers with main (system_bench.cpp).
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <KelProv.hh>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "tests/support/host_name.h"

namespace system_bench {

using bench::Clock;
using pelorus_test::computerName;
using pelorus_test::escaped;

constexpr const char* kMaxMessage = "104857600";  // a 1,000,000-element echo is 24 MB
constexpr int kRobots = 16;
constexpr int kLiveObjects = 20000;  // handed out before the SIGTERM that ends them

// ---- figures (system_table.cpp) ---------------------------------------------------------

// Figures by "scenario|series|metric", in the order they were first added; a client
// process sends its own back to the parent over a pipe. A series is a server (gateway,
// bare, floor) or a pair of them ("gateway/bare"): the ratio of their figures in one
// repetition.
struct Results {
  std::map<std::string, std::vector<double>> values;
  std::vector<std::string> order;
  void add(const std::string& key, double value);
  void merge(const Results& other);
  // For a single repetition: adds gateway/bare and gateway/floor of every figure both
  // servers of the pair have.
  void addPairs();
  std::string text() const;
  static Results parse(const std::string& text);
};

// The table of every scenario: the paired ratios, each server's median (min..max), CPU,
// peaks.
void printTable(const Results& r);
// Every goal with its figure and whether it was met.
void printGoals(const Results& r);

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

// Which of a pair is measured first: the order turns with every pair and every round,
// so that each scenario has the gateway first in half of the rounds.
class Turns {
 public:
  explicit Turns(int round) : next_(round) {}
  // The indexes 0 .. n-1, reversed every other call.
  std::vector<std::size_t> order(std::size_t n);

 private:
  int next_;
};

// ---- cores (system_bench.cpp) ------------------------------------------------------------------

// Where the processes run. With at least three cores in this process's allowed set, the
// servers on one part of it, the clients on another and the rest (this process, the
// naming service) on the first core; with fewer, wherever the kernel puts them.
struct Cores {
  bool pinned = false;
  cpu_set_t others, servers, clients;
  std::string text;  // for the table's heading
};
// The plan, made on first use from the allowed set as it is then.
const Cores& cores();

// The calling thread on `set` while this lives (what it starts inherits it); nothing
// without pinning.
class OnCores {
 public:
  explicit OnCores(const cpu_set_t& set);
  ~OnCores();
  OnCores(const OnCores&) = delete;
  OnCores& operator=(const OnCores&) = delete;

 private:
  bool changed_ = false;
  cpu_set_t saved_;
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

// A server started with posix_spawn (safe in a process with threads) on the servers'
// cores, its output to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log);

// ---- measuring from a client process (system_measure.cpp) ---------------------------------------

using Call = std::function<void()>;
using Measure = std::function<std::pair<double, long>()>;  // a figure and its units of work

// Runs `work` in a child process on the clients' cores and gives what it recorded.
Results inChild(const std::function<void(Results&)>& work);
// Calls of `calls` (one thread each) per second in one window: every thread makes one
// call first, untimed (its connection opened), unless `warm` is false.
double callsPerSecond(std::vector<Call> calls, double window, bool warm, long* made = nullptr);
// One server's figures of one scenario: what `run` measured ("value") and, from the
// kernel, the server's CPU per unit of work and, with `peak`, its peak resident size
// from the start of the scenario.
void record(Results& r, const std::string& scenario, const std::string& server, pid_t pid,
            const Measure& run, bool peak);
std::size_t wireSize(const KelProv::Variant& v);

// A client ORB of the child process; the root POA is active for event sinks.
CORBA::ORB_ptr clientOrb(bool connectionPerThread);
// The controller at `url`, waited for (a server just started may not be bound yet), or
// nil when the guard runs out.
KelProv::Controller_ptr resolve(CORBA::ORB_ptr orb, const std::string& url,
                                std::chrono::milliseconds guard = std::chrono::seconds(30));

// Counts the messages it gets.
class CountingSink : public POA_KelProv::ControllerEvents {
 public:
  void onMessage(KelProv::Message_ptr, CORBA::Long) override { ++received; }
  std::atomic<long> received{0};
};
// The sink activated on the root POA, which keeps it to the end of the process.
KelProv::ControllerEvents_ptr activate(CountingSink* sink);

// ---- the scenarios ------------------------------------------------------------------------------

// One round of the long-running servers' scenarios (scalars, defaults, robots, events),
// each client setting in a child process of its own (system_scenarios.cpp).
Results clientRound(const Settings& settings, int round, const std::vector<Target>& targets,
                    const Floor& floor);

// Where servers of a round's own are started: the environment (the simulator's usual
// robots), the naming service and the servers' log.
struct FreshSite {
  std::vector<std::string> env;
  std::string namingUrl, log;
};
// One round of the scenarios that start their servers anew (arrays, each measured on a
// pair of servers of its own, and lifecycle), in a child process (system_fresh.cpp).
Results freshRound(const Settings& settings, int round, const FreshSite& site);

}  // namespace system_bench
