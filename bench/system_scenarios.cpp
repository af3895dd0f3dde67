// The scenarios of pelorus_bench_system, each measured on the gateway, the bare server
// and (where it has one) the floor in turn, from client processes of their own: one ORB
// per client setting, since an ORB does not survive a fork.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "system_bench.h"

namespace system_bench {
namespace {

using bench::cpuSeconds;
using bench::secondsSince;
using bench::statusBytes;
using Call = std::function<void()>;
using Measure = std::function<std::pair<double, long>()>;  // a figure and its units of work

// ---- measuring ----------------------------------------------------------------------------

// Runs `work` in a child process and gives what it recorded.
Results inChild(const std::function<void(Results&)>& work) {
  bench::Forked child = bench::forkAnswering([&](int answer) {
    Results results;
    try {
      work(results);
    } catch (const CORBA::Exception& e) {
      std::fprintf(stderr, "client failed: %s\n", e._name());
      return 2;
    }
    std::string text = results.text();
    return bench::writeAll(answer, text.data(), text.size()) ? 0 : 1;
  });
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "a client process failed\n");
  return Results::parse(child.answer);
}

// Calls of `call`s (one thread each) in one window: every thread makes one call first,
// untimed (its connection opened), unless `warm` is false.
double callsPerSecond(std::vector<Call> calls, double window, bool warm, long* made = nullptr) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0};
  std::atomic<long> total{0};
  std::vector<std::thread> running;
  for (Call& c : calls)
    running.emplace_back([&, c] {
      if (warm) c();
      ++ready;
      while (!go.load()) std::this_thread::yield();
      long mine = 0;
      while (!stop.load(std::memory_order_relaxed)) c(), ++mine;
      total += mine;
    });
  while (ready.load() < static_cast<int>(calls.size()))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  Clock::time_point start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  stop = true;
  for (auto& t : running) t.join();
  if (made) *made = total;
  return static_cast<double>(total) / secondsSince(start);
}

// One server's figures of one scenario: what `run` measured ("value") and, from the
// kernel, the server's CPU per unit of work and its peak resident size.
void record(Results& r, const std::string& scenario, const std::string& server, pid_t pid,
            const Measure& run, bool peak) {
  if (peak && pid > 0) bench::resetPeak(pid);
  double cpu = pid > 0 ? cpuSeconds(pid) : 0;
  auto [value, units] = run();
  std::string key = scenario + "|" + server + "|";
  r.add(key + "value", value);
  if (pid > 0 && units > 0)
    r.add(key + "cpu_us", (cpuSeconds(pid) - cpu) * 1e6 / static_cast<double>(units));
  if (peak && pid > 0) r.add(key + "peak_MB", statusBytes(pid, "VmHWM") / 1e6);
}

std::size_t wireSize(const KelProv::Variant& v) {
  cdrMemoryStream s;
  v >>= s;
  return s.bufSize();
}

// ---- the client's side ------------------------------------------------------------------------

// A client ORB of the child process; the root POA is active for event sinks.
CORBA::ORB_ptr clientOrb(bool connectionPerThread) {
  std::vector<const char*> options = {"-ORBgiopMaxMsgSize", kMaxMessage};
  if (connectionPerThread) options.insert(options.end(), {"-ORBmaxGIOPConnectionPerServer", "128"});
  CORBA::ORB_ptr orb = bench::initOrb("bench-client", options);
  PortableServer::POAManager_var manager = rootPoa()->the_POAManager();
  manager->activate();
  return orb;
}

// The controller at `url`, waited for (a server just started may not be bound yet), or
// nil when the guard runs out.
KelProv::Controller_ptr resolve(CORBA::ORB_ptr orb, const std::string& url,
                                std::chrono::milliseconds guard = std::chrono::seconds(30)) {
  for (Clock::time_point end = Clock::now() + guard; Clock::now() < end;) {
    try {
      CORBA::Object_var o = orb->string_to_object(url.c_str());
      KelProv::Controller_var c = KelProv::Controller::_narrow(o);
      if (!CORBA::is_nil(c)) return c._retn();
    } catch (const CORBA::Exception&) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return KelProv::Controller::_nil();
}

// Counts the messages it gets.
class CountingSink : public POA_KelProv::ControllerEvents {
 public:
  void onMessage(KelProv::Message_ptr, CORBA::Long) override { ++received; }
  std::atomic<long> received{0};
};

// The sink activated on the root POA, which keeps it to the end of the process.
KelProv::ControllerEvents_ptr activate(CountingSink* sink) {
  PortableServer::ObjectId_var id = rootPoa()->activate_object(sink);
  CORBA::Object_var ref = rootPoa()->id_to_reference(id);
  return KelProv::ControllerEvents::_narrow(ref);
}

void reconnect(KelProv::Controller_ptr c, KelProv::ControllerEvents_ptr events) {
  c->disconnect();
  c->connect(L"Bench", L"", events);
}

// ---- the scenarios, each measured on every target in turn ------------------------------

struct Client {
  Settings settings;
  std::vector<Target> targets;
  Floor floor;
  std::string clientLabel;
  CORBA::ORB_var orb;
  std::vector<KelProv::Controller_var> controllers;
  CountingSink* sink = new CountingSink;
  KelProv::ControllerEvents_var sinkRef;

  Client(Settings s, std::vector<Target> t, Floor f, bool connectionPerThread)
      : settings(s),
        targets(std::move(t)),
        floor(f),
        clientLabel(connectionPerThread ? "connection per thread" : "ORB defaults"),
        orb(clientOrb(connectionPerThread)) {
    for (const Target& target : targets) {
      controllers.emplace_back(resolve(orb, target.url));
      if (CORBA::is_nil(controllers.back())) throw CORBA::TRANSIENT();
    }
    sinkRef = activate(sink);
  }

  void reconnectAll(KelProv::ControllerEvents_ptr events) {
    for (KelProv::Controller_var& c : controllers) reconnect(c, events);
  }
  // `threads` callers of the floor, a connection each.
  std::vector<Call> floorCalls(int threads, std::size_t request, std::size_t reply) const {
    std::vector<Call> calls;
    for (int t = 0; t < threads; ++t) {
      auto caller = std::make_shared<FloorCaller>(floor.port, request, reply);
      calls.push_back([caller] { (*caller)(); });
    }
    return calls;
  }

  // `threads` callers made by `make` for each target, then the floor's with the sizes.
  void throughput(Results& r, const std::string& scenario, int threads,
                  const std::function<Call(KelProv::Controller_ptr, int)>& make,
                  std::size_t floorRequest, std::size_t floorReply, bool peak = false,
                  double timeScale = 0) {
    auto run = [&](std::vector<Call> calls) {
      return [&, calls] {
        long made = 0;
        double rate = callsPerSecond(calls, settings.window, timeScale == 0, &made);
        return std::pair{timeScale == 0 ? rate : timeScale / rate, made};
      };
    };
    for (std::size_t i = 0; i < targets.size(); ++i) {
      std::vector<Call> calls;
      for (int t = 0; t < threads; ++t) calls.push_back(make(controllers[i], t));
      record(r, scenario, targets[i].label, targets[i].pid, run(calls), peak);
    }
    if (floorRequest == 0) return;
    record(r, scenario, "floor", floor.pid, run(floorCalls(threads, floorRequest, floorReply)),
           peak);
  }

  void scalars(Results& r, bool withFloor) {
    KelProv::Variant four = bench::i4(4);
    std::size_t arg = wireSize(four);
    reconnectAll(KelProv::ControllerEvents::_nil());
    for (int threads : {1, 4, 16, 64}) {
      std::string t = " " + std::to_string(threads) + " threads, " + clientLabel;
      throughput(
          r, "name" + t, threads,
          [](KelProv::Controller_ptr c, int) { return [c] { CORBA::WString_var n = c->name(); }; },
          withFloor ? 96 : 0, 64);
      throughput(
          r, "execute VT_I4" + t, threads,
          [&four](KelProv::Controller_ptr c, int) {
            return [c, &four] { KelProv::Variant_var v = c->execute(L"echo", four); };
          },
          withFloor ? 96 + arg : 0, 64 + arg);
    }
  }

  // Reads and writes of a variable holding `value`, and its echo, on every target.
  void array(Results& r, const std::string& name, const KelProv::Variant* value,
             const std::vector<KelProv::Variable_var>& variables) {
    std::size_t size = wireSize(*value);
    auto variableOf = [&](KelProv::Controller_ptr c) {
      for (std::size_t i = 0; i < controllers.size(); ++i)
        if (controllers[i].in() == c) return variables[i].in();
      return KelProv::Variable::_nil();
    };
    for (const KelProv::Variable_var& v : variables) v->value(*value);  // what the reads give
    throughput(
        r, "Variable::value read " + name, 1,
        [&](KelProv::Controller_ptr c, int) {
          KelProv::Variable_ptr v = variableOf(c);
          return [v] { KelProv::Variant_var got = v->value(); };
        },
        96, 64 + size, true, 1000);
    throughput(
        r, "Variable::value write " + name, 1,
        [&](KelProv::Controller_ptr c, int) {
          KelProv::Variable_ptr v = variableOf(c);
          return [v, value] { v->value(*value); };
        },
        96 + size, 64, true, 1000);
    throughput(
        r, "execute echo " + name, 1,
        [&](KelProv::Controller_ptr c, int) {
          return [c, value] { KelProv::Variant_var got = c->execute(L"echo", *value); };
        },
        96 + size, 64 + size, true, 1000);
  }

  void arrays(Results& r) {
    struct Case {
      std::string name;
      KelProv::Variant value;
    };
    std::vector<Case> cases;
    for (CORBA::ULong n : {1000u, 80000u, 1000000u})
      cases.push_back({"VT_R8 x " + std::to_string(n), bench::r8Array(n)});
    cases.push_back({"VT_BSTR x 10000", bench::bstrArray(10000)});
    reconnectAll(KelProv::ControllerEvents::_nil());
    std::vector<KelProv::Variable_var> variables;
    for (KelProv::Controller_var& c : controllers)
      variables.emplace_back(c->getVariable(L"scratch", L""));
    for (const Case& k : cases) array(r, k.name, &k.value, variables);
    for (KelProv::Variable_var& v : variables) v->value(bench::i4(0));
  }

  void robots(Results& r) {
    KelProv::Variant axes = bench::r8Array(6, 10.0);  // the simulated robots refuse a seventh
    reconnectAll(KelProv::ControllerEvents::_nil());
    std::vector<std::vector<KelProv::Robot_var>> robots(controllers.size());
    for (std::size_t i = 0; i < controllers.size(); ++i)
      for (int n = 1; n <= kRobots; ++n)
        robots[i].emplace_back(
            controllers[i]->getRobot(std::to_wstring(n).insert(0, L"R").c_str(), L""));
    std::size_t size = wireSize(axes);
    throughput(
        r, "Robot::move 6 axes, 16 clients on 16 robots", kRobots,
        [&](KelProv::Controller_ptr c, int t) {
          std::size_t i = 0;
          while (controllers[i].in() != c) ++i;
          KelProv::Robot_ptr robot = robots[i][t].in();
          return [robot, &axes] { robot->move(1, axes, L""); };
        },
        96 + size, 64);
  }

  // Messages per second: one call raises them all and returns once the client has had
  // every one (the client's onMessage is called inside the provider's raise).
  void events(Results& r) {
    reconnectAll(sinkRef);
    KelProv::Variant value = bench::i4(7);
    for (int threads : {1, 8}) {
      int count = (settings.quick ? 400 : 4000) / threads;
      std::string scenario = "messages from " + std::to_string(threads) + " provider threads";
      for (std::size_t i = 0; i < targets.size(); ++i) {
        std::wstring command = (targets[i].label == "gateway" ? L"sim.raise " : L"raise ") +
                               std::to_wstring(count) + L" " + std::to_wstring(threads) + L" 0";
        KelProv::Controller_ptr c = controllers[i];
        long expected = static_cast<long>(count) * threads;
        record(
            r, scenario, targets[i].label, targets[i].pid,
            [&] {
              long before = sink->received;
              Clock::time_point start = Clock::now();
              KelProv::Variant_var results = c->execute(command.c_str(), value);
              double seconds = secondsSince(start);
              if (sink->received - before != expected)
                std::fprintf(stderr, "%s: %ld of %ld messages arrived\n", targets[i].label.c_str(),
                             sink->received - before, expected);
              return std::pair{static_cast<double>(expected) / seconds, expected};
            },
            false);
      }
      std::vector<Call> calls = floorCalls(threads, 400, 64);
      record(
          r, scenario, "floor", floor.pid,
          [&] {
            long made = 0;
            double rate = callsPerSecond(calls, settings.window, true, &made);
            return std::pair{rate, made};
          },
          false);
    }
    reconnectAll(KelProv::ControllerEvents::_nil());
  }
};

// ---- the lifecycle: each server started anew ---------------------------------------------------

// One server's lifecycle for one round; the simulator has its usual two robots here.
struct Life {
  Life(const Settings& s, CORBA::ORB_ptr o, KelProv::ControllerEvents_ptr events,
       const std::string& l)
      : settings(s), orb(o), sink(events), label(l) {}

  const Settings& settings;
  CORBA::ORB_ptr orb;
  KelProv::ControllerEvents_ptr sink;
  const std::string& label;
  pid_t pid = -1;
  KelProv::Controller_var controller;

  // From starting the process to the first connect that succeeds.
  void start(Results& r, const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& url, const std::string& log) {
    Clock::time_point start = Clock::now();
    pid = spawn(argv, env, log);
    for (Clock::time_point guard = start + std::chrono::seconds(30); Clock::now() < guard;) {
      controller = resolve(orb, url, std::chrono::seconds(30));
      try {
        controller->connect(L"Bench", L"", KelProv::ControllerEvents::_nil());
        break;
      } catch (const CORBA::Exception&) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    r.add("start to first answered connect|" + label + "|value", secondsSince(start) * 1000);
  }

  // Hand-outs of a variable, and what each live one keeps resident.
  void handOuts(Results& r) {
    const int handOuts = settings.quick ? 2000 : 20000;
    double rss = statusBytes(pid, "VmRSS");
    Clock::time_point handing = Clock::now();
    for (int i = 0; i < handOuts; ++i)
      KelProv::Variable_var v = controller->getVariable(L"counter", L"");
    double seconds = secondsSince(handing);
    r.add("getVariable hand-outs|" + label + "|value", handOuts / seconds);
    r.add("resident bytes per live handed-out object|" + label + "|value",
          (statusBytes(pid, "VmRSS") - rss) / handOuts);
  }

  void connectCycles(Results& r) {
    KelProv::ControllerEvents_ptr events = sink;
    record(
        r, "connect cycle (connect with a sink, disconnect)", label, pid,
        [&] {
          controller->disconnect();
          long made = 0;
          KelProv::Controller_ptr raw = controller;
          double rate = callsPerSecond({[raw, events] {
                                         raw->connect(L"Bench", L"", events);
                                         raw->disconnect();
                                       }},
                                       settings.window, true, &made);
          return std::pair{1e6 / rate, made};
        },
        false);
  }

  // From SIGTERM to the end of the process, a client connected.
  void terminate(Results& r) {
    controller->connect(L"Bench", L"", KelProv::ControllerEvents::_nil());
    Clock::time_point stopping = Clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    r.add("SIGTERM to exit, connected|" + label + "|value", secondsSince(stopping) * 1000);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::fprintf(stderr, "%s ended with status %d\n", label.c_str(), status);
  }
};

// Per round, each kind started anew: start to first answered connect, hand-outs of a
// variable and what each live one keeps resident, connect cycles, SIGTERM to exit.
void lifecycle(Results& r, const Settings& settings, const std::vector<std::string>& env,
               const std::string& namingUrl, const std::string& log) {
  CORBA::ORB_var orb = clientOrb(true);
  KelProv::ControllerEvents_var sinkRef = activate(new CountingSink);
  for (int round = 0; round < settings.rounds; ++round) {
    for (const Launch& launch : launches()) {
      std::string name = "Start" + std::to_string(round) + launch.label;
      std::string url =
          namingUrl + "#kel.kel/" + escaped(hostName()) + ".Server/" + name + ".Controller";
      Life life(settings, orb, sinkRef, launch.label);
      life.start(r, launch.argv(name), env, url, log);
      life.handOuts(r);
      life.connectCycles(r);
      life.terminate(r);
    }
  }
}

}  // namespace

Results clientRound(const Settings& settings, const std::vector<Target>& targets,
                    const Floor& floor) {
  Results round;
  if (settings.runs("scalars") || settings.runs("arrays") || settings.runs("robots") ||
      settings.runs("events"))
    round.merge(inChild([&](Results& r) {
      Client client(settings, targets, floor, true);
      if (settings.runs("scalars")) client.scalars(r, true);
      if (settings.runs("arrays")) client.arrays(r);
      if (settings.runs("robots")) client.robots(r);
      if (settings.runs("events")) client.events(r);
    }));
  if (settings.runs("defaults"))
    round.merge(inChild([&](Results& r) {
      Client client(settings, targets, floor, false);
      client.scalars(r, false);
    }));
  return round;
}

Results lifecycleRounds(const Settings& settings, const std::vector<std::string>& env,
                        const std::string& namingUrl, const std::string& log) {
  return inChild([&](Results& r) { lifecycle(r, settings, env, namingUrl, log); });
}

}  // namespace system_bench
