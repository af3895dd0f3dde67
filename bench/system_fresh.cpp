// The scenarios of pelorus_bench_system that start their servers anew, from a client
// process of their own: every array scenario on a gateway and a bare server started
// for it (so that its peak is its own, not what the allocator kept from earlier ones),
// and the lifecycle (start, hand-outs and what each live object keeps resident, SIGTERM
// with them live, connect cycles, SIGTERM connected). The two of a pair are started
// together and measured back to back, in turns.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>
#include <utility>

#include "system_bench.h"

namespace system_bench {
namespace {

using bench::secondsSince;

// A server of one kind started for some scenarios, its client connected; killed if it
// is still running when this goes (a scenario that failed).
struct Fresh {
  explicit Fresh(std::string l) : label(std::move(l)) {}
  Fresh(Fresh&& o) noexcept
      : label(std::move(o.label)),
        pid(std::exchange(o.pid, -1)),
        controller(o.controller._retn()),
        startMs(o.startMs) {}
  Fresh& operator=(Fresh&&) = delete;
  ~Fresh() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  std::string label;
  pid_t pid = -1;
  KelProv::Controller_var controller;
  double startMs = 0;  // from starting the process to the first answered connect
};

struct Round {
  const Settings& settings;
  const FreshSite& site;
  CORBA::ORB_ptr orb;
  KelProv::ControllerEvents_ptr sink;
  int round;
  Turns turns{round};
  int started = 0;  // names the servers

  Fresh start(const Launch& launch) {
    std::string name = "Fresh" + std::to_string(round) + "x" + std::to_string(started++) +
                       launch.label;
    std::string url =
        site.namingUrl + "#kel.kel/" + escaped(computerName()) + ".Server/" + name + ".Controller";
    Fresh f{launch.label};
    Clock::time_point start = Clock::now();
    f.pid = spawn(launch.argv(name), site.env, site.log);
    for (Clock::time_point guard = start + std::chrono::seconds(30); Clock::now() < guard;) {
      f.controller = resolve(orb, url, std::chrono::seconds(30));
      if (CORBA::is_nil(f.controller)) break;
      try {
        f.controller->connect(L"Bench", L"", KelProv::ControllerEvents::_nil());
        f.startMs = secondsSince(start) * 1000;
        return f;
      } catch (const CORBA::Exception&) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    std::fprintf(stderr, "%s did not answer a connect\n", name.c_str());
    throw CORBA::TRANSIENT();
  }

  // From SIGTERM to the end of the process, in ms.
  static double stop(Fresh& f) {
    Clock::time_point stopping = Clock::now();
    kill(f.pid, SIGTERM);
    int status = 0;
    waitpid(f.pid, &status, 0);
    double ms = secondsSince(stopping) * 1000;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::fprintf(stderr, "%s ended with status %d\n", f.label.c_str(), status);
    f.pid = -1;
    return ms;
  }

  // ---- arrays ---------------------------------------------------------------------------

  // One array scenario: `prepare` on both servers, then `call` on each in turn for a
  // window, the time per call in ms.
  void arrayPair(Results& r, const std::string& scenario,
                 const std::function<Call(Fresh&, KelProv::Variable_ptr)>& prepare) {
    std::vector<Fresh> pair;
    std::vector<KelProv::Variable_var> variables;
    std::vector<Call> calls;
    for (const Launch& launch : launches()) pair.push_back(start(launch));
    for (Fresh& f : pair) {
      variables.emplace_back(f.controller->getVariable(L"scratch", L""));
      calls.push_back(prepare(f, variables.back()));
    }
    for (std::size_t i : turns.order(pair.size()))
      record(
          r, scenario, pair[i].label, pair[i].pid,
          [&] {
            long made = 0;
            double rate = callsPerSecond({calls[i]}, settings.window, false, &made);
            return std::pair{1000 / rate, made};
          },
          true);
    for (Fresh& f : pair) stop(f);
  }

  void arrays(Results& r) {
    std::vector<std::pair<std::string, KelProv::Variant>> cases;
    for (CORBA::ULong n : {1000u, 10000u, 80000u, 1000000u})
      cases.emplace_back("VT_R8 x " + std::to_string(n), bench::r8Array(n));
    cases.emplace_back("VT_BSTR x 10000", bench::bstrArray(10000));
    for (const auto& [name, value] : cases) {
      const KelProv::Variant* v = &value;
      arrayPair(r, "Variable::value read " + name, [v](Fresh&, KelProv::Variable_ptr var) {
        var->value(*v);  // what the reads give
        return [var] { KelProv::Variant_var got = var->value(); };
      });
      arrayPair(r, "Variable::value write " + name, [v](Fresh&, KelProv::Variable_ptr var) {
        return [var, v] { var->value(*v); };
      });
      arrayPair(r, "execute echo " + name, [v](Fresh& f, KelProv::Variable_ptr) {
        KelProv::Controller_ptr c = f.controller;
        return [c, v] { KelProv::Variant_var got = c->execute(L"echo", *v); };
      });
    }
  }

  // ---- lifecycle ------------------------------------------------------------------------

  // Hand-outs of a variable, and what each live one keeps resident.
  static void handOuts(Results& r, Fresh& f) {
    double rss = bench::statusBytes(f.pid, "VmRSS");
    Clock::time_point handing = Clock::now();
    for (int i = 0; i < kLiveObjects; ++i)
      KelProv::Variable_var v = f.controller->getVariable(L"counter", L"");
    double seconds = secondsSince(handing);
    r.add("getVariable hand-outs|" + f.label + "|value", kLiveObjects / seconds);
    r.add("resident bytes per live handed-out object|" + f.label + "|value",
          (bench::statusBytes(f.pid, "VmRSS") - rss) / kLiveObjects);
  }

  void connectCycles(Results& r, Fresh& f) {
    KelProv::Controller_ptr c = f.controller;
    KelProv::ControllerEvents_ptr events = sink;
    c->disconnect();
    record(
        r, "connect cycle (connect with a sink, disconnect)", f.label, f.pid,
        [&] {
          long made = 0;
          double rate = callsPerSecond({[c, events] {
                                         c->connect(L"Bench", L"", events);
                                         c->disconnect();
                                       }},
                                       settings.window, true, &made);
          return std::pair{1e6 / rate, made};
        },
        false);
    c->connect(L"Bench", L"", KelProv::ControllerEvents::_nil());
  }

  void lifecycle(Results& r) {
    std::vector<Launch> kinds = launches();
    const std::string live =
        "SIGTERM to exit, " + std::to_string(kLiveObjects) + " live handed-out objects|";
    for (std::size_t i : turns.order(kinds.size())) {
      Fresh f = start(kinds[i]);
      r.add("start to first answered connect|" + f.label + "|value", f.startMs);
      handOuts(r, f);
      r.add(live + f.label + "|value", stop(f));
    }
    for (std::size_t i : turns.order(kinds.size())) {
      Fresh f = start(kinds[i]);
      connectCycles(r, f);
      r.add("SIGTERM to exit, connected|" + f.label + "|value", stop(f));
    }
  }
};

}  // namespace

Results freshRound(const Settings& settings, int round, const FreshSite& site) {
  if (!settings.runs("arrays") && !settings.runs("lifecycle")) return {};
  return inChild([&](Results& r) {
    CORBA::ORB_var orb = clientOrb(true);
    KelProv::ControllerEvents_var sink = activate(new CountingSink);
    Round fresh{settings, site, orb, sink, round};
    if (settings.runs("arrays")) fresh.arrays(r);
    if (settings.runs("lifecycle")) fresh.lifecycle(r);
  });
}

}  // namespace system_bench
