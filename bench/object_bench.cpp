// What one handed-out object costs the gateway while it lives, and that reclaiming it
// gives the memory back: N variables handed out into a connection's object table (each a
// servant, its POA entry and its table entry, over a provider object of a few bytes),
// then the table closed as the end of the connection closes it.
#include <benchmark/benchmark.h>

#include <win/com_object.h>

#include "bench_support.h"
#include "heap_meter.h"
#include "objects/variable_servant.h"

namespace {

constexpr int kObjects = 10000;

// A provider variable that answers nothing: only its own few bytes count.
class Provider final : public ComObject<IKelVariable> {
 public:
  STDMETHOD(get_Name)(BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(get_Type)(LONG*) override { return E_NOTIMPL; }
  STDMETHOD(get_DateTime)(VARIANT*) override { return E_NOTIMPL; }
  STDMETHOD(get_Help)(BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(get_Value)(VARIANT*) override { return E_NOTIMPL; }
  STDMETHOD(put_Value)(VARIANT) override { return E_NOTIMPL; }
  STDMETHOD(get_Id)(VARIANT*) override { return E_NOTIMPL; }
  STDMETHOD(put_Id)(VARIANT) override { return E_NOTIMPL; }
  STDMETHOD(get_Microsecond)(LONG*) override { return E_NOTIMPL; }
};

CORBA::ORB_ptr orb() {
  static CORBA::ORB_var made = bench::initOrb("bench", {"-ORBendPoint", "giop:tcp:127.0.0.1:"});
  return made.in();
}

void BM_liveObject(benchmark::State& state) {
  orb();
  long long perObject = 0, left = 0, provider = 0;
  for (auto _ : state) {
    {
      long long before = heap::current();
      std::vector<ComPtr<Provider>> alone;
      for (int i = 0; i < kObjects; ++i) alone.emplace_back(new Provider);
      provider = (heap::current() - before) / kObjects;
    }
    auto table = std::make_shared<ObjectTable>(std::chrono::seconds(0));
    long long before = heap::current();
    for (int i = 0; i < kObjects; ++i) {
      KelProv::Variable_var reference =
          VariableServant::handOut(ComPtr<Provider>(new Provider), table);
    }
    perObject = (heap::current() - before) / kObjects - provider;
    table->close();
    left = heap::current() - before;
  }
  state.counters["gateway_bytes"] = static_cast<double>(perObject);
  state.counters["provider_bytes"] = static_cast<double>(provider);
  state.counters["left_after_close"] = static_cast<double>(left);
}
BENCHMARK(BM_liveObject)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
