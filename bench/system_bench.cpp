// The whole gateway against a bare servant and a raw TCP floor, in one run: the real
// pelorus publishing the simulator (a private omniNames, a registry file of its own), a
// bare Controller of the same IDL answering from memory in a process of its own, and a
// TCP echo server moving a request and a reply of the same sizes. Each round measures
// every scenario on all three, one after the other; the table shows medians over the
// rounds and their spread (min..max).
//
//   pelorus_bench_system [ROUNDS]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <omniORB4/CORBA.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "KelProv.hh"
#include "bench/server_process.h"
#include "host/app_id.h"
#include "tests/support/naming_service.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using pelorus_test::Process;

constexpr double kWindowSeconds = 0.4;  // each measurement's length

// The bare controller: name and execute from memory, connect and disconnect doing
// nothing; what the scenarios do not call is not implemented.
class BareController : public POA_KelProv::Controller {
 public:
#define NOPE(...) \
  { throw CORBA::NO_IMPLEMENT(); }
  KelProv::Variant* getExtensionNames(const CORBA::WChar*) override NOPE();
  KelProv::Variant* getFileNames(const CORBA::WChar*) override NOPE();
  KelProv::Variant* getRobotNames(const CORBA::WChar*) override NOPE();
  KelProv::Variant* getTaskNames(const CORBA::WChar*) override NOPE();
  KelProv::Variant* getVariableNames(const CORBA::WChar*) override NOPE();
  KelProv::Variant* getCommandNames(const CORBA::WChar*) override NOPE();
  KelProv::Extension_ptr getExtension(const CORBA::WChar*, const CORBA::WChar*) override NOPE();
  KelProv::File_ptr getFile(const CORBA::WChar*, const CORBA::WChar*) override NOPE();
  KelProv::Robot_ptr getRobot(const CORBA::WChar*, const CORBA::WChar*) override NOPE();
  KelProv::Task_ptr getTask(const CORBA::WChar*, const CORBA::WChar*) override NOPE();
  KelProv::Variable_ptr getVariable(const CORBA::WChar*, const CORBA::WChar*) override NOPE();
  KelProv::Command_ptr getCommand(const CORBA::WChar*, const CORBA::WChar*) override NOPE();
  CORBA::Long type() override NOPE();
  CORBA::WChar* help() override NOPE();
  KelProv::Variant* id() override NOPE();
  void id(const KelProv::Variant&) override NOPE();
#undef NOPE
  void connect(const CORBA::WChar*, const CORBA::WChar*, KelProv::ControllerEvents_ptr) override {}
  void disconnect() override {}
  KelProv::Variant* execute(const CORBA::WChar*, const KelProv::Variant& param) override {
    return new KelProv::Variant(param);
  }
  CORBA::WChar* name() override { return CORBA::wstring_dup(L"Bench"); }
};

// The floor: a thread per connection that reads `request` bytes and writes `reply` bytes.
struct Floor {
  pid_t pid = -1;
  int port = 0;
};
Floor startFloor(std::size_t request, std::size_t reply) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  listen(listener, 128);
  Floor floor{fork(), ntohs(address.sin_port)};
  if (floor.pid == 0) {
    for (;;) {
      int peer = accept(listener, nullptr, nullptr);
      if (peer < 0) continue;
      std::thread([peer, request, reply] {
        int one = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> in(request), out(reply);
        for (;;) {
          for (std::size_t got = 0; got < request;) {
            ssize_t n = read(peer, in.data() + got, request - got);
            if (n <= 0) return close(peer), void();
            got += n;
          }
          if (write(peer, out.data(), reply) != static_cast<ssize_t>(reply)) return close(peer), void();
        }
      }).detach();
    }
  }
  close(listener);
  return floor;
}

int connectFloor(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// Calls per second of `call` from `threads` threads at once for one window.
double throughput(int threads, const std::function<std::function<void()>()>& makeCaller) {
  std::vector<std::function<void()>> callers;
  for (int i = 0; i < threads; ++i) callers.push_back(makeCaller());
  for (auto& c : callers) c();  // each thread's connection opened before the clock runs
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> running;
  Clock::time_point start = Clock::now();
  for (auto& c : callers)
    running.emplace_back([&, c] {
      long mine = 0;
      while (!stop.load(std::memory_order_relaxed)) c(), ++mine;
      calls += mine;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
  stop = true;
  for (auto& t : running) t.join();
  return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Stats {
  double median, low, high;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Figures of one client process, by scenario and server, sent back over a pipe.
using Results = std::map<std::string, std::vector<double>>;

std::string serialise(const Results& r) {
  std::string out;
  for (auto& [key, values] : r) {
    out += key;
    for (double v : values) out += " " + std::to_string(v);
    out += "\n";
  }
  return out;
}
Results parse(const std::string& text) {
  Results r;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    std::string line = text.substr(from, end - from);
    std::size_t space = line.find(' ');
    std::string key = line.substr(0, space);
    std::vector<double>& values = r[key];
    for (std::size_t at = space; at != std::string::npos;) {
      std::size_t next = line.find(' ', at + 1);
      values.push_back(std::stod(line.substr(at + 1, next - at - 1)));
      at = next;
    }
  }
  return r;
}

// One client ORB in a child process (an ORB does not survive a fork, and the two client
// settings need an ORB each), running every round of the scalar scenarios.
Results runClients(const std::string& gatewayIor, const std::string& bareIor, int floorPort,
                   bool connectionPerThread, int rounds) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::vector<const char*> argv = {"bench-client"};
    if (connectionPerThread) argv.insert(argv.end(), {"-ORBmaxGIOPConnectionPerServer", "128"});
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    CORBA::ORB_var orb = CORBA::ORB_init(argc, const_cast<char**>(argv.data()));
    auto controller = [&](const std::string& ior) {
      CORBA::Object_var o = orb->string_to_object(ior.c_str());
      return KelProv::Controller::_narrow(o);
    };
    KelProv::Controller_var gateway, bare = controller(bareIor);
    for (Clock::time_point guard = Clock::now() + std::chrono::seconds(30);
         CORBA::is_nil(gateway) && Clock::now() < guard;) {
      try {
        gateway = controller(gatewayIor);
      } catch (const CORBA::Exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (CORBA::is_nil(gateway)) _exit(2);
    gateway->connect(L"Bench", L"", KelProv::ControllerEvents::_nil());
    KelProv::Variant four;
    four.vt = 3;
    four.value <<= CORBA::Long(4);
    Results results;
    for (int round = 0; round < rounds; ++round) {
      for (int threads : {1, 4, 16, 64}) {
        std::string t = std::to_string(threads);
        for (auto& [label, target] : {std::pair{"gateway", gateway.in()}, {"bare", bare.in()}}) {
          KelProv::Controller_ptr c = target;
          results["name/" + t + "/" + label].push_back(throughput(threads, [&] {
            return [c] { CORBA::WString_var n = c->name(); };
          }));
          results["execute/" + t + "/" + label].push_back(throughput(threads, [&] {
            return [c, &four] { KelProv::Variant_var r = c->execute(L"echo", four); };
          }));
        }
        if (!connectionPerThread) continue;
        results["name/" + t + "/floor"].push_back(throughput(threads, [&] {
          auto s = std::make_shared<int>(-1);
          return [s, floorPort] {
            if (*s < 0) return void(*s = connectFloor(floorPort));
            char buffer[256] = {};
            if (write(*s, buffer, 96) != 96) std::abort();
            for (ssize_t got = 0; got < 64;) got += read(*s, buffer, 64 - got);
          };
        }));
      }
    }
    gateway->disconnect();
    std::string text = serialise(results);
    if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, n);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return parse(all);
}

std::string serverPath() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string escaped;
  for (char ch : std::string(host)) {
    if (ch == '/' || ch == '.' || ch == '\\') escaped += '\\';
    escaped += ch;
  }
  return "kel.kel/" + escaped + ".Server/Bench.Controller";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  ServerProcess bare = startServer([] { return std::vector{activateBare(new BareController)}; });
  Floor floor = startFloor(96, 64);

  pelorus_test::TempDir dir{"pelorus-bench"};
  pelorus_test::NamingService naming;
  std::vector<std::string> env = {"PELORUS_REGISTRY=" + dir.file("registry.db").string(),
                                  "PELORUS_SIMULATOR_FILES=" + dir.file("files").string(),
                                  "ORBInitRef=" + naming.initRef(), "PELORUS_MESSAGEBOX",
                                  "PELORUS_EVENTLOG", "OMNIORB_CONFIG"};
  if (pelorus_test::runProcess({PELORUS_REGSVR_EXE, PELORUS_SIMULATOR_LIB}, env).exitCode != 0 ||
      pelorus_test::runProcess({PELORUS_REG_EXE, "add", std::string("HKCR\\AppID\\") + kAppIdKey, "/f"},
                               env).exitCode != 0) {
    std::fprintf(stderr, "registering the simulator failed\n");
    return 1;
  }
  auto pelorus = std::make_unique<Process>(
      std::vector<std::string>{PELORUS_EXE, "/L:4", "Bench", "Pelorus.Simulator"}, env);
  // Resolved by the clients themselves, which wait for the name to be bound.
  std::string gatewayIor =
      "corbaname::127.0.0.1:" + std::to_string(naming.port()) + "#" + serverPath();

  Results perThread = runClients(gatewayIor, bare.iors.at(0), floor.port, true, rounds);
  Results defaults = runClients(gatewayIor, bare.iors.at(0), floor.port, false, rounds);

  std::printf("%d rounds of %.1f s windows; calls per second, median (min..max)\n\n", rounds,
              kWindowSeconds);
  std::printf("| scenario | client | gateway | bare | floor | gateway/bare | gateway/floor |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  auto cell = [](const Stats& s) {
    char text[96];
    std::snprintf(text, sizeof text, "%.0f (%.0f..%.0f)", s.median, s.low, s.high);
    return std::string(text);
  };
  for (auto* set : {&perThread, &defaults}) {
    for (const char* op : {"name", "execute"}) {
      for (int threads : {1, 4, 16, 64}) {
        std::string key = std::string(op) + "/" + std::to_string(threads);
        Stats g = stats((*set)[key + "/gateway"]), b = stats((*set)[key + "/bare"]);
        std::string floorCell = "", floorRatio = "";
        auto f = perThread.find("name/" + std::to_string(threads) + "/floor");
        if (set == &perThread && f != perThread.end()) {
          Stats fs = stats(f->second);
          floorCell = cell(fs);
          char r[32];
          std::snprintf(r, sizeof r, "%.2f", g.median / fs.median);
          floorRatio = r;
        }
        std::printf("| %s %d threads | %s | %s | %s | %s | %.2f | %s |\n", op, threads,
                    set == &perThread ? "connection per thread" : "ORB defaults", cell(g).c_str(),
                    cell(b).c_str(), floorCell.c_str(), g.median / b.median, floorRatio.c_str());
      }
    }
  }

  Clock::time_point stopAt = Clock::now();
  pelorus->signal(SIGTERM);
  int exitCode = pelorus->wait().exitCode;
  std::printf("\nSIGTERM to exit: %.1f ms (exit status %d)\n",
              std::chrono::duration<double, std::milli>(Clock::now() - stopAt).count(), exitCode);
  bare.stop();
  kill(floor.pid, SIGTERM);
  waitpid(floor.pid, nullptr, 0);
  return 0;
}
