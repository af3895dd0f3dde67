// execute echo through the gateway's servant, in a server process of its own on
// loopback, called alternately by the stock client (the generated stubs, one any per
// element) and by the client kit (<kel/client/variant_call.h>, the gateway's codec) in
// the same run. Per call: `ratio` is the kit's time over the stock client's, and each
// side's own CPU (this process, in the timed part only) is shown beside its time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include <kel/client/values.h>
#include <kel/client/variant_call.h>
#include <win/com_object.h>

#include "bench_support.h"
#include "echo_provider.h"

namespace {

using namespace bench;


CORBA::ORB_var clientOrb;
ServerProcess server;
KelProv::Extension_var extension;

// CPU seconds of this process's threads so far (the ORB's included), to the microsecond.
double ownCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Side {
  double seconds = 0, cpu = 0;
  template <class Call>
  void time(Call call) {
    double cpu0 = ownCpu();
    auto t0 = Clock::now();
    call();
    seconds += secondsSince(t0);
    cpu += ownCpu() - cpu0;
  }
};

void BM_echoDoubles(benchmark::State& state) {
  auto n = static_cast<CORBA::ULong>(state.range(0));
  const KelProv::Variant stockValue = r8Array(n);
  std::vector<double> doubles(n);
  for (CORBA::ULong i = 0; i < n; ++i) doubles[i] = i * 0.5;
  const VariantVar kitValue = kel::client::toVariant(std::span<const double>(doubles));

  Side stock, kit;
  for (auto _ : state) {
    stock.time([&] { KelProv::Variant_var r = extension->execute(L"", stockValue); });
    kit.time([&] {
      VariantVar r;
      kel::client::execute(extension.in(), L"", *kitValue.get(), *r.get());
    });
  }
  double calls = static_cast<double>(state.iterations());
  state.counters["stock_ms"] = stock.seconds / calls * 1e3;
  state.counters["kit_ms"] = kit.seconds / calls * 1e3;
  state.counters["ratio"] = kit.seconds / stock.seconds;
  state.counters["stock_cpu_ms"] = stock.cpu / calls * 1e3;
  state.counters["kit_cpu_ms"] = kit.cpu / calls * 1e3;
}

BENCHMARK(BM_echoDoubles)
    ->Arg(1000)
    ->Arg(80000)
    ->Arg(1000000)
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  server = startEchoServer();
  clientOrb = initOrb("bench", {"-ORBgiopMaxMsgSize", kMaxMessage});
  extension = server.object<KelProv::Extension>(clientOrb, 0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  extension = KelProv::Extension::_nil();
  clientOrb->destroy();
  server.stop();
  return 0;
}
