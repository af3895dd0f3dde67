// Measuring from a client process of pelorus_bench_system: one ORB per client setting,
// since an ORB does not survive a fork, and the servers' CPU and peaks from the kernel.
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "system_bench.h"

namespace system_bench {

// Forks a child for the work, so that its ORB is created and used within one process, and takes
// the figures back as text. When a CORBA exception ends the work, the child writes nothing and the
// parent gets empty Results.
Results inChild(const std::function<void(Results&)>& work) {
  bench::Forked child = bench::forkAnswering([&](int answer) {
    if (cores().pinned) sched_setaffinity(0, sizeof(cpu_set_t), &cores().clients);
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

double callsPerSecond(std::vector<Call> calls, double window, bool warm, long* made) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0};
  std::atomic<long> total{0};
  std::vector<std::thread> running;
  for (Call& c : calls)
    running.emplace_back([&, c] {
      // The warm-up call is not counted, and it comes before the thread reports ready, so
      // connection set-up stays outside the window.
      if (warm) c();
      ++ready;
      while (!go.load()) std::this_thread::yield();
      // Counted locally and added once after the loop, so the threads don't contend for a shared
      // counter while they are measured.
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
  // Calls under way at `stop` still finish and count, so the time runs to the end of the joins:
  // with a window of 1 s and one thread's calls taking 0.3 s, 4 calls in 1.2 s give 3.3 per
  // second.
  return static_cast<double>(total) / bench::secondsSince(start);
}

void record(Results& r, const std::string& scenario, const std::string& server, pid_t pid,
            const Measure& run, bool peak) {
  // The peak is reset and the CPU time read before the run, so that both figures cover this run
  // and not earlier ones.
  if (peak && pid > 0) bench::resetPeak(pid);
  double cpu = pid > 0 ? bench::cpuSeconds(pid) : 0;
  auto [value, units] = run();
  std::string key = scenario + "|" + server + "|";
  r.add(key + "value", value);
  // 0.5 s of CPU over 20,000 units gives 25 µs per unit. Without a pid or units nothing is added,
  // and the cell stays blank.
  if (pid > 0 && units > 0)
    r.add(key + "cpu_us", (bench::cpuSeconds(pid) - cpu) * 1e6 / static_cast<double>(units));
  if (peak && pid > 0) r.add(key + "peak_MB", bench::statusBytes(pid, "VmHWM") / 1e6);
}

std::size_t wireSize(const KelProv::Variant& v) {
  cdrMemoryStream s;
  v >>= s;
  return s.bufSize();
}

CORBA::ORB_ptr clientOrb(bool connectionPerThread) {
  std::vector<const char*> options = {"-ORBgiopMaxMsgSize", kMaxMessage};
  if (connectionPerThread) options.insert(options.end(), {"-ORBmaxGIOPConnectionPerServer", "128"});
  CORBA::ORB_ptr orb = bench::initOrb("bench-client", options);
  // A POA manager starts out holding requests; until it is activated, a server's call to the sink
  // would wait.
  PortableServer::POAManager_var manager = rootPoa()->the_POAManager();
  manager->activate();
  return orb;
}

KelProv::Controller_ptr resolve(CORBA::ORB_ptr orb, const std::string& url,
                                std::chrono::milliseconds guard) {
  // A failed or nil attempt is retried after 500 µs, as the server may still be starting. The
  // guard is checked between attempts, so a slow one can outlast it; the caller has to check for
  // nil.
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

KelProv::ControllerEvents_ptr activate(CountingSink* sink) {
  PortableServer::ObjectId_var id = rootPoa()->activate_object(sink);
  CORBA::Object_var ref = rootPoa()->id_to_reference(id);
  return KelProv::ControllerEvents::_narrow(ref);
}

}  // namespace system_bench
