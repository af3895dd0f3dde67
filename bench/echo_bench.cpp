// execute echo through the gateway's servant against a bare servant of the same IDL,
// each in a server process of its own on loopback, called alternately by one stock
// client (the generated stubs) in the same run. Per call: `ratio` is gateway time over
// bare time, `cpu_ratio` the gateway server's CPU over the bare server's; the array
// runs also give each server's peak resident memory during the run.
#include <benchmark/benchmark.h>

#include <string>

#include <win/com_object.h>

#include "bench_support.h"
#include "echo_provider.h"

namespace {

using namespace bench;

// The bare side: the same IDL answered by the ORB's own types, a copy of the param.
class BareExtension : public POA_KelProv::Extension {
 public:
  KelProv::Variant* getVariableNames(const CORBA::WChar*) override { return new KelProv::Variant; }
  KelProv::Variable_ptr getVariable(const CORBA::WChar*, const CORBA::WChar*) override {
    return KelProv::Variable::_nil();
  }
  KelProv::Variant* execute(const CORBA::WChar*, const KelProv::Variant& param) override {
    return new KelProv::Variant(param);
  }
  CORBA::WChar* name() override { return CORBA::wstring_dup(L"echo"); }
  CORBA::Long type() override { return 0; }
  CORBA::WChar* help() override { return name(); }
  KelProv::Variant* id() override { return new KelProv::Variant; }
  void id(const KelProv::Variant&) override {}
};


CORBA::ORB_var clientOrb;
ServerProcess gatewayServer, bareServer;
KelProv::Extension_var gatewayObject, bareObject;

// Peak resident memory since the last reset, in MB.
double peakMb(pid_t pid) { return statusBytes(pid, "VmHWM") / (1024 * 1024); }

// Calls both servers alternately with `value`, one iteration each per benchmark
// iteration, and reports the figures.
void compare(benchmark::State& state, const KelProv::Variant& value, bool measureServers) {
  double gatewaySeconds = 0, bareSeconds = 0;
  double gatewayCpu = 0, bareCpu = 0;
  if (measureServers) {
    resetPeak(gatewayServer.pid);
    resetPeak(bareServer.pid);
    gatewayCpu = -cpuSeconds(gatewayServer.pid);
    bareCpu = -cpuSeconds(bareServer.pid);
  }
  for (auto _ : state) {
    auto t0 = Clock::now();
    { KelProv::Variant_var r = gatewayObject->execute(L"", value); }
    auto t1 = Clock::now();
    { KelProv::Variant_var r = bareObject->execute(L"", value); }
    auto t2 = Clock::now();
    gatewaySeconds += std::chrono::duration<double>(t1 - t0).count();
    bareSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  double n = static_cast<double>(state.iterations());
  auto avg = benchmark::Counter::kAvgThreads;
  state.counters["gateway_ms"] = benchmark::Counter(gatewaySeconds / n * 1e3, avg);
  state.counters["bare_ms"] = benchmark::Counter(bareSeconds / n * 1e3, avg);
  state.counters["ratio"] = benchmark::Counter(gatewaySeconds / bareSeconds, avg);
  if (measureServers) {
    gatewayCpu += cpuSeconds(gatewayServer.pid);
    bareCpu += cpuSeconds(bareServer.pid);
    state.counters["gateway_cpu_ms"] = gatewayCpu / n * 1e3;
    state.counters["bare_cpu_ms"] = bareCpu / n * 1e3;
    state.counters["cpu_ratio"] = bareCpu > 0 ? gatewayCpu / bareCpu : 0;
    if (value.array.length() > 0) {
      state.counters["gateway_peak_MB"] = peakMb(gatewayServer.pid);
      state.counters["bare_peak_MB"] = peakMb(bareServer.pid);
    }
  }
}

void BM_echoDoubles(benchmark::State& state) {
  KelProv::Variant value = r8Array(static_cast<CORBA::ULong>(state.range(0)));
  compare(state, value, true);
}
void BM_echoStrings(benchmark::State& state) {
  KelProv::Variant value = bstrArray(static_cast<CORBA::ULong>(state.range(0)));
  compare(state, value, true);
}
void BM_echoScalar(benchmark::State& state) {
  static const KelProv::Variant value = r8(2.5);
  compare(state, value, state.threads() == 1);
}

BENCHMARK(BM_echoDoubles)
    ->Arg(1000)
    ->Arg(80000)
    ->Arg(1000000)
    ->MinTime(2)  // enough calls for the servers' CPU, counted in clock ticks
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_echoStrings)->Arg(10000)->MinTime(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_echoScalar)->ThreadRange(1, 64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gatewayServer = startEchoServer();
  bareServer = startServer([] { return std::vector{activateBare(new BareExtension)}; },
                           {"-ORBgiopMaxMsgSize", kMaxMessage});
  clientOrb = initOrb("bench", {"-ORBgiopMaxMsgSize", kMaxMessage});
  gatewayObject = gatewayServer.object<KelProv::Extension>(clientOrb, 0);
  bareObject = bareServer.object<KelProv::Extension>(clientOrb, 0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gatewayObject = KelProv::Extension::_nil();
  bareObject = KelProv::Extension::_nil();
  clientOrb->destroy();
  gatewayServer.stop();
  bareServer.stop();
  return 0;
}
