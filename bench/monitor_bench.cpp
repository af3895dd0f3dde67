// The monitor's cost to the provider's thread: the real pelorus publishing the simulator,
// a session's client connected, and 0, 1, 10 and 100 observers subscribed to the
// monitor from a process of their own, all over loopback IIOP. Each round has the simulator raise a
// burst of messages from one thread of the provider and times that call (the provider's
// thread: it returns when the last message was handed to the client and the monitor),
// then waits for every observer to hold the whole burst (the delivery rate).
//
//   pelorus_bench_monitor [ROUNDS [BURST]]      (defaults 5 and 2000)
#include <PelorusMonitor.hh>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "bench_support.h"
#include "host/app_id.h"
#include "tests/support/host_name.h"
#include "tests/support/naming_service.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

using bench::Clock;
using pelorus_test::computerName;
using pelorus_test::escaped;

class Client : public POA_KelProv::ControllerEvents {
 public:
  void onMessage(KelProv::Message_ptr, CORBA::Long) override { ++received; }
  std::atomic<long> received{0};
};

class Observer : public POA_PelorusMonitor::Observer {
 public:
  void deliver(const PelorusMonitor::RecordList& batch) override {
    for (CORBA::ULong i = 0; i < batch.length(); ++i)
      if (batch[i].kind == PelorusMonitor::messageRecord) ++received;
      else ++others;
  }
  std::atomic<long> received{0};
  std::atomic<long> others{0};
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string selfPath() {
  char path[4096] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "";
}

struct Figures {
  double raiseRate = 0;        // messages per second on the provider's thread
  double deliverRate = 0;      // messages per second until every observer held them all
  double cpuPerMessageUs = 0;  // the gateway's CPU, all threads
};

// One burst with `observers` observers, who live in a process of their own as they would:
// this process's ORB serves only the session's client.
class Bench {
 public:
  Bench(CORBA::ORB_ptr orb, const std::string& prefix, pid_t gateway)
      : gateway_(gateway), monitorName_(prefix + ".Monitor") {
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
    obj = orb->string_to_object((prefix + ".Controller").c_str());
    controller_ = KelProv::Controller::_narrow(obj);
    client_ = new Client;
    KelProv::ControllerEvents_var events = client_->_this();
    controller_->connect(L"bench", L"", events);
  }
  ~Bench() {
    try {
      controller_->disconnect();
    } catch (const CORBA::Exception&) {
    }
  }

  Figures run(int observers, int burst) {
    std::unique_ptr<pelorus_test::Process> watchers;
    if (observers > 0) {
      watchers = std::make_unique<pelorus_test::Process>(std::vector<std::string>{
          selfPath(), "--observe", std::to_string(observers), monitorName_});
      if (!watchers->waitForOutput("start\n")) return {};
    }
    const std::wstring command = L"sim.raise " + std::to_wstring(burst) + L" 1 0";
    const long before = client_->received.load();
    const double cpuBefore = bench::cpuSeconds(gateway_);
    KelProv::Variant empty;
    empty.vt = 0;
    Clock::time_point start = Clock::now();
    KelProv::Variant_var codes = controller_->execute(command.c_str(), empty);
    Figures f;
    f.raiseRate = burst / bench::secondsSince(start);
    if (watchers) watchers->waitForOutput("\nheld " + std::to_string(burst) + "\n");
    while (client_->received.load() < before + burst)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    f.deliverRate = burst / bench::secondsSince(start);
    f.cpuPerMessageUs = (bench::cpuSeconds(gateway_) - cpuBefore) * 1e6 / burst;
    if (watchers) {
      watchers->signal(SIGTERM);
      watchers->wait();
    }
    return f;
  }

 private:
  pid_t gateway_;
  std::string monitorName_;
  KelProv::Controller_var controller_;
  PortableServer::Servant_var<Client> client_;
};

std::atomic<bool> stopAsked{false};
extern "C" void onTerm(int) { stopAsked = true; }

// pelorus_bench_monitor --observe N MONITOR: N observers, each subscribed for new
// messages; prints "held K" whenever the fewest any of them holds changes, and
// unsubscribes them on SIGTERM.
int observe(int count, const char* monitorName) {
  signal(SIGTERM, onTerm);
  const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {nullptr, nullptr}};
  int orbArgc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, nullptr, "omniORB4", options);
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
  PortableServer::POAManager_var manager = poa->the_POAManager();
  manager->activate();
  obj = orb->string_to_object(monitorName);
  PelorusMonitor::Monitor_var monitor = PelorusMonitor::Monitor::_narrow(obj);
  std::vector<PortableServer::Servant_var<Observer>> servants;
  std::vector<CORBA::ULongLong> ids;
  for (int i = 0; i < count; ++i) {
    servants.emplace_back(new Observer);
    PelorusMonitor::Observer_var ref = servants.back()->_this();
    ids.push_back(monitor->subscribe(ref, 0));
  }
  std::printf("start\n");
  std::fflush(stdout);
  long shown = 0;
  while (!stopAsked) {
    long fewest = servants.front()->received.load();
    for (const auto& o : servants) fewest = std::min(fewest, o->received.load() + o->others.load());
    if (fewest != shown) {
      std::printf("held %ld\n", fewest);
      std::fflush(stdout);
      shown = fewest;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  for (CORBA::ULongLong id : ids) monitor->unsubscribe(id);
  orb->destroy();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--observe") == 0) return observe(std::atoi(argv[2]), argv[3]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int burst = argc > 2 ? std::max(100, std::atoi(argv[2])) : 2000;
  pelorus_test::TempDir dir{"pelorus-bench-monitor"};
  pelorus_test::NamingService naming;
  const std::vector<std::string> env = {"PELORUS_REGISTRY=" + dir.file("registry.db").string(),
                                        "PELORUS_SIMULATOR_FILES=" + dir.file("files").string(),
                                        "ORBInitRef=" + naming.initRef(), "PELORUS_MESSAGEBOX",
                                        "PELORUS_EVENTLOG", "OMNIORB_CONFIG"};
  if (pelorus_test::runProcess({PELORUS_REGSVR_EXE, PELORUS_SIMULATOR_LIB}, env).exitCode != 0 ||
      pelorus_test::runProcess({PELORUS_REG_EXE, "add", std::string("HKCR\\AppID\\") + kAppIdKey, "/f"},
                               env)
              .exitCode != 0) {
    std::fprintf(stderr, "registering the simulator failed\n");
    return 1;
  }
  pelorus_test::Process gateway({PELORUS_EXE, "-ORBendPoint", "giop:tcp:127.0.0.1:", "/L:0",
                                 "BenchMonitor", "Pelorus.Simulator"},
                                env);
  if (!gateway.waitForOutput("Service starting...")) return 1;
  const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {nullptr, nullptr}};
  int orbArgc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, nullptr, "omniORB4", options);
  const std::string prefix =
      naming.url() + "#kel.kel/" + escaped(computerName()) + ".Server/BenchMonitor";
  // The name is bound a moment after the start is logged.
  for (int i = 0; i < 200; ++i) {
    try {
      CORBA::Object_var obj = orb->string_to_object((prefix + ".Monitor").c_str());
      if (!obj->_non_existent()) break;
    } catch (const CORBA::Exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    Bench bench(orb, prefix, gateway.pid());
    bench.run(0, burst);  // warm: connections opened, the ring's memory touched
    std::printf("%d rounds of %d messages from one provider thread; medians\n\n", rounds, burst);
    std::printf("| observers | raised/s (provider thread) | vs none | delivered/s (all) | "
                "gateway CPU/message |\n|---|---|---|---|---|\n");
    // Rounds outside, scenarios inside: a load that comes and goes touches each alike.
    const std::vector<int> scenarios = {0, 1, 10, 100};
    std::vector<std::vector<double>> raised(scenarios.size()), delivered(scenarios.size()),
        cpu(scenarios.size());
    for (int round = 0; round < rounds; ++round)
      for (std::size_t i = 0; i < scenarios.size(); ++i) {
        Figures f = bench.run(scenarios[i], burst);
        raised[i].push_back(f.raiseRate);
        delivered[i].push_back(f.deliverRate);
        cpu[i].push_back(f.cpuPerMessageUs);
      }
    const double none = median(raised[0]);
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
      const double rate = median(raised[i]);
      std::printf("| %d | %.0f | %+.1f%% | %.0f | %.1f us |\n", scenarios[i], rate,
                  (none / rate - 1) * 100, median(delivered[i]), median(cpu[i]));
    }
  }
  orb->destroy();
  gateway.signal(SIGTERM);
  gateway.wait();
  return 0;
}
