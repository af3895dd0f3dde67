// The scenarios of pelorus_bench_system on the long-running servers (scalars, robots,
// messages), from client processes of their own. The gateway and the bare server of a
// scenario are measured back to back, in turns (Turns), then the floor.
#include <cstdio>
#include <memory>
#include <utility>

#include "system_bench.h"

namespace system_bench {
namespace {

using bench::secondsSince;

// The events reference is handed over in connect, so changing it takes a disconnect first. A nil
// reference connects without a sink.
void reconnect(KelProv::Controller_ptr c, KelProv::ControllerEvents_ptr events) {
  c->disconnect();
  c->connect(L"Bench", L"", events);
}

// ---- the scenarios, each measured on every target in turns -----------------------------

struct Client {
  Settings settings;
  std::vector<Target> targets;
  Floor floor;
  std::string clientLabel;
  // Declared before the references below, so that it is released after them.
  CORBA::ORB_var orb;
  // controllers[i] is the reference to targets[i]; the scenarios use one index for both.
  std::vector<KelProv::Controller_var> controllers;
  // The servant itself, kept to read its count; the servers are given sinkRef, the CORBA reference
  // to it.
  CountingSink* sink = new CountingSink;
  KelProv::ControllerEvents_var sinkRef;

  Turns turns;

  // Has to run in the child process that measures, since it creates the ORB. A target that can't
  // be resolved throws TRANSIENT, which inChild catches, so the whole client fails rather than
  // leaving a gap in `controllers`.
  Client(Settings s, int round, std::vector<Target> t, Floor f, bool connectionPerThread)
      : settings(s),
        targets(std::move(t)),
        floor(f),
        clientLabel(connectionPerThread ? "connection per thread" : "ORB defaults"),
        orb(clientOrb(connectionPerThread)),
        turns(round) {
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
      // Shared, so that copies of the call, such as the one each measuring thread takes, keep
      // using one caller and its one connection.
      auto caller = std::make_shared<FloorCaller>(floor.port, request, reply);
      calls.push_back([caller] { (*caller)(); });
    }
    return calls;
  }

  // `threads` callers made by `make` for each target, in turns, then the floor's with
  // the sizes.
  void throughput(Results& r, const std::string& scenario, int threads,
                  const std::function<Call(KelProv::Controller_ptr, int)>& make,
                  std::size_t floorRequest, std::size_t floorReply) {
    auto run = [&](std::vector<Call> calls) {
      // `calls` is captured by value because the parameter is gone by the time record runs the
      // returned function.
      return [&, calls] {
        long made = 0;
        double rate = callsPerSecond(calls, settings.window, true, &made);
        return std::pair{rate, made};
      };
    };
    for (std::size_t i : turns.order(targets.size())) {
      std::vector<Call> calls;
      for (int t = 0; t < threads; ++t) calls.push_back(make(controllers[i], t));
      record(r, scenario, targets[i].label, targets[i].pid, run(calls), false);
    }
    // A floor request size of 0 means that the scenario is measured without the floor.
    if (floorRequest == 0) return;
    record(r, scenario, "floor", floor.pid, run(floorCalls(threads, floorRequest, floorReply)),
           false);
  }

  void scalars(Results& r, bool withFloor) {
    // The calls below capture this by reference. That holds because throughput joins its threads
    // before it returns.
    KelProv::Variant four = bench::i4(4);
    std::size_t arg = wireSize(four);
    reconnectAll(KelProv::ControllerEvents::_nil());
    for (int threads : {1, 4, 16, 64}) {
      std::string t = " " + std::to_string(threads) + " threads, " + clientLabel;
      throughput(
          r, "name" + t, threads,
          [](KelProv::Controller_ptr c, int) { return [c] { CORBA::WString_var n = c->name(); }; },
          withFloor ? 96 : 0, 64);
      // The argument travels both ways in an echo, so its marshalled size is added to the floor's
      // request and to its reply.
      throughput(
          r, "execute VT_I4" + t, threads,
          [&four](KelProv::Controller_ptr c, int) {
            return [c, &four] { KelProv::Variant_var v = c->execute(L"echo", four); };
          },
          withFloor ? 96 + arg : 0, 64 + arg);
    }
  }

  void robots(Results& r) {
    KelProv::Variant axes = bench::r8Array(6, 10.0);  // the simulated robots refuse a seventh
    reconnectAll(KelProv::ControllerEvents::_nil());
    // Holds the robot references for the whole scenario; the calls below use plain pointers into
    // it and own nothing.
    std::vector<std::vector<KelProv::Robot_var>> robots(controllers.size());
    for (std::size_t i = 0; i < controllers.size(); ++i)
      for (int n = 1; n <= kRobots; ++n)
        robots[i].emplace_back(
            controllers[i]->getRobot(std::to_wstring(n).insert(0, L"R").c_str(), L""));
    std::size_t size = wireSize(axes);
    throughput(
        r, "Robot::move 6 axes, 16 clients on 16 robots", kRobots,
        [&](KelProv::Controller_ptr c, int t) {
          // `make` is given the controller but not its index, so the index is found by comparing
          // pointers. This ends because throughput passes the very pointers held in `controllers`;
          // a duplicated reference might not match.
          std::size_t i = 0;
          while (controllers[i].in() != c) ++i;
          // Thread t moves robot t alone, so the clients don't queue for one robot. The thread
          // count must not exceed kRobots, the number of robots fetched for each controller.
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
      // Messages per provider thread: with 8 threads 4000 / 8 = 500, or 50 in a quick run, so the
      // total is the same for 1 and 8 threads.
      int count = (settings.quick ? 400 : 4000) / threads;
      std::string scenario = "messages from " + std::to_string(threads) + " provider threads";
      for (std::size_t i : turns.order(targets.size())) {
        // Messages per thread, then threads: 8 threads in a full run give "raise 500 8 0", with
        // the "sim." prefix for the gateway.
        std::wstring command = (targets[i].label == "gateway" ? L"sim.raise " : L"raise ") +
                               std::to_wstring(count) + L" " + std::to_wstring(threads) + L" 0";
        KelProv::Controller_ptr c = controllers[i];
        // Multiplied back from `count`, so it stays what the command asks for even if the division
        // above should leave a remainder.
        long expected = static_cast<long>(count) * threads;
        record(
            r, scenario, targets[i].label, targets[i].pid,
            [&] {
              // One sink serves all targets and its count keeps growing, so arrivals are taken as
              // a difference.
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
      // Here one round trip stands for one message, with a connection per provider thread, so that
      // the floor's rate compares with messages per second.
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
    // The sink lives in this client process, so the servers are reconnected without it before the
    // process ends.
    reconnectAll(KelProv::ControllerEvents::_nil());
  }
};

}  // namespace

Results clientRound(const Settings& settings, int round, const std::vector<Target>& targets,
                    const Floor& floor) {
  Results results;
  // These scenarios share one client. Each of them first reconnects with the events reference it
  // needs, so any selection of them works.
  if (settings.runs("scalars") || settings.runs("robots") || settings.runs("events"))
    results.merge(inChild([&](Results& r) {
      Client client(settings, round, targets, floor, true);
      if (settings.runs("scalars")) client.scalars(r, true);
      if (settings.runs("robots")) client.robots(r);
      if (settings.runs("events")) client.events(r);
    }));
  // Connection options are fixed when an ORB is initialised, so the default ones need a client
  // process of their own. The floor is left out: it uses no ORB and would not differ.
  if (settings.runs("defaults"))
    results.merge(inChild([&](Results& r) {
      Client client(settings, round, targets, floor, false);
      client.scalars(r, false);
    }));
  return results;
}

}  // namespace system_bench
