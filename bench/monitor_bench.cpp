// The monitor's cost to the provider's thread: the real pelorus publishing the simulator,
// a session's client connected, and 0, 1, 10 and 100 observers subscribed to the
// monitor, all in this process over loopback IIOP. Each round has the simulator raise a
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
#include "tests/support/naming_service.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

using bench::Clock;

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

std::string hostName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '/' || ch == '.' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
  double raiseRate = 0;    // messages per second on the provider's thread
  double deliverRate = 0;  // messages per second until every observer held them all
  double cpuPerMessageUs = 0;  // the gateway's CPU, all threads
  long gaps = 0;
};

class Bench {
 public:
  Bench(CORBA::ORB_ptr orb, const std::string& prefix, pid_t gateway)
      : orb_(orb), gateway_(gateway) {
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    poa_ = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var manager = poa_->the_POAManager();
    manager->activate();
    obj = orb->string_to_object((prefix + ".Controller").c_str());
    controller_ = KelProv::Controller::_narrow(obj);
    obj = orb->string_to_object((prefix + ".Monitor").c_str());
    monitor_ = PelorusMonitor::Monitor::_narrow(obj);
    client_ = new Client;
    KelProv::ControllerEvents_var events = client_->_this();
    controller_->connect(L"bench", L"", events);
  }

  Figures run(int observers, int rounds, int burst) {
    std::vector<PortableServer::Servant_var<Observer>> servants;
    std::vector<CORBA::ULongLong> ids;
    for (int i = 0; i < observers; ++i) {
      servants.emplace_back(new Observer);
      PelorusMonitor::Observer_var ref = servants.back()->_this();
      ids.push_back(monitor_->subscribe(ref, 0));
    }
    std::vector<double> raise, deliver, cpu;
    long gaps = 0;
    const std::wstring command = L"sim.raise " + std::to_wstring(burst) + L" 1 0";
    for (int round = 0; round < rounds; ++round) {
      const long before = client_->received.load();
      const double cpuBefore = bench::cpuSeconds(gateway_);
      Clock::time_point start = Clock::now();
      KelProv::Variant empty;
      empty.vt = 0;
      KelProv::Variant_var codes = controller_->execute(command.c_str(), empty);
      raise.push_back(burst / bench::secondsSince(start));
      for (const auto& o : servants)
        while (o->received.load() + o->others.load() < (round + 1L) * burst && o->others.load() == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
      while (client_->received.load() < before + burst)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      deliver.push_back(burst / bench::secondsSince(start));
      cpu.push_back((bench::cpuSeconds(gateway_) - cpuBefore) * 1e6 / burst);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      gaps += servants[i]->others.load();
      monitor_->unsubscribe(ids[i]);
      PortableServer::ObjectId_var id = poa_->servant_to_id(servants[i].in());
      poa_->deactivate_object(id);
    }
    return {median(raise), median(deliver), median(cpu), gaps};
  }

  ~Bench() {
    try {
      controller_->disconnect();
    } catch (const CORBA::Exception&) {
    }
  }

 private:
  CORBA::ORB_ptr orb_;
  pid_t gateway_;
  PortableServer::POA_var poa_;
  KelProv::Controller_var controller_;
  PelorusMonitor::Monitor_var monitor_;
  PortableServer::Servant_var<Client> client_;
};

}  // namespace

int main(int argc, char** argv) {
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
  const std::string prefix = naming.url() + "#kel.kel/" + escaped(hostName()) + ".Server/BenchMonitor";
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
    bench.run(0, 1, burst);  // warm: connections opened, the ring's memory touched
    std::printf("%d rounds of %d messages from one provider thread; medians\n\n", rounds, burst);
    std::printf("| observers | raised/s (provider thread) | vs none | delivered/s (all) | "
                "gateway CPU/message | gaps |\n|---|---|---|---|---|---|\n");
    double none = 0;
    for (int observers : {0, 1, 10, 100}) {
      Figures f = bench.run(observers, rounds, burst);
      if (observers == 0) none = f.raiseRate;
      std::printf("| %d | %.0f | %+.1f%% | %.0f | %.1f us | %ld |\n", observers, f.raiseRate,
                  (none / f.raiseRate - 1) * 100, f.deliverRate, f.cpuPerMessageUs, f.gaps);
      std::fflush(stdout);
    }
  }
  orb->destroy();
  gateway.signal(SIGTERM);
  gateway.wait();
  return 0;
}
