// Calls through the gateway against a bare servant of the same IDL, on the same ORB in
// the same run, over real IIOP: a child process serves both objects, this process calls
// them. The gateway's servant converts and calls a provider object; the bare one builds
// the same answer itself. `ratio` is gateway time over bare time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <win/com_object.h>

#include "objects/variable_servant.h"
#include "server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr ULONG kArrayLength = 1000;

// What the variable answers: a double, or an array of doubles.
HRESULT answer(VARIANT* out, bool array) {
  VariantInit(out);
  if (!array) {
    out->vt = VT_R8;
    out->dblVal = 1.5;
    return S_OK;
  }
  SAFEARRAY* values = SafeArrayCreateVector(VT_R8, 0, kArrayLength);
  double* data = nullptr;
  SafeArrayAccessData(values, reinterpret_cast<void**>(&data));
  for (ULONG i = 0; i < kArrayLength; ++i) data[i] = i * 0.5;
  SafeArrayUnaccessData(values);
  out->vt = VT_ARRAY | VT_R8;
  out->parray = values;
  return S_OK;
}

KelProv::Variant* bareValue(bool array) {
  KelProv::Variant_var v = new KelProv::Variant;
  if (!array) {
    v->vt = VT_R8;
    v->value <<= 1.5;
    return v._retn();
  }
  v->vt = VT_ARRAY | VT_R8;
  v->array.length(kArrayLength);
  for (ULONG i = 0; i < kArrayLength; ++i) {
    v->array[i].vt = VT_R8;
    v->array[i].value <<= i * 0.5;
  }
  return v._retn();
}

// A provider variable that answers at once; `array` picks what value() gives.
class Provider final : public ComObject<IKelVariable> {
 public:
  explicit Provider(bool array) : array_(array) {}
  STDMETHOD(get_Name)(BSTR* out) override {
    *out = SysAllocString(u"Axis position");
    return S_OK;
  }
  STDMETHOD(get_Type)(LONG* out) override {
    *out = 5;
    return S_OK;
  }
  STDMETHOD(get_DateTime)(VARIANT* out) override { return answer(out, false); }
  STDMETHOD(get_Help)(BSTR* out) override { return get_Name(out); }
  STDMETHOD(get_Value)(VARIANT* out) override { return answer(out, array_); }
  STDMETHOD(put_Value)(VARIANT) override { return S_OK; }
  STDMETHOD(get_Id)(VARIANT* out) override { return answer(out, false); }
  STDMETHOD(put_Id)(VARIANT) override { return S_OK; }
  STDMETHOD(get_Microsecond)(LONG* out) override {
    *out = 0;
    return S_OK;
  }

 private:
  bool array_;
};

// The same IDL answered directly, without a provider.
class BareVariable : public POA_KelProv::Variable {
 public:
  explicit BareVariable(bool array) : array_(array) {}
  CORBA::WChar* name() override { return CORBA::wstring_dup(L"Axis position"); }
  CORBA::Long type() override { return 5; }
  CORBA::WChar* help() override { return name(); }
  KelProv::Variant* dateTime() override { return bareValue(false); }
  CORBA::Long microsecond() override { return 0; }
  KelProv::Variant* value() override { return bareValue(array_); }
  void value(const KelProv::Variant&) override {}
  KelProv::Variant* id() override { return bareValue(false); }
  void id(const KelProv::Variant&) override {}

 private:
  bool array_;
};

// References to the four objects the server child publishes, in this order: gateway
// scalar, bare scalar, gateway array, bare array.
struct Objects {
  KelProv::Variable_var object[4];
};

CORBA::ORB_var clientOrb;
Objects objects;
ServerProcess server;

void startServers() {
  server = startServer([] {
    std::vector<CORBA::Object_ptr> refs;
    for (bool array : {false, true}) {
      refs.push_back(VariableServant::handOut(ComPtr<Provider>(new Provider(array)), nullptr));
      refs.push_back(activateBare(new BareVariable(array)));
    }
    return refs;
  });
  int argc = 1;
  const char* argv[] = {"bench", nullptr};
  clientOrb = CORBA::ORB_init(argc, const_cast<char**>(argv));
  for (std::size_t i = 0; i < 4; ++i) objects.object[i] = server.object<KelProv::Variable>(clientOrb, i);
}

void stopServers() {
  for (auto& object : objects.object) object = KelProv::Variable::_nil();
  clientOrb->destroy();
  server.stop();
}

// Times `call` on the gateway object and on the bare one, alternately, per iteration.
template <class Call>
void compare(benchmark::State& state, int gateway, Call call) {
  KelProv::Variable_ptr through = objects.object[gateway];
  KelProv::Variable_ptr bare = objects.object[gateway + 1];
  double gatewaySeconds = 0, bareSeconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    call(through);
    auto t1 = Clock::now();
    call(bare);
    auto t2 = Clock::now();
    gatewaySeconds += std::chrono::duration<double>(t1 - t0).count();
    bareSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["gateway_us"] = gatewaySeconds / n * 1e6;
  state.counters["bare_us"] = bareSeconds / n * 1e6;
  state.counters["ratio"] = gatewaySeconds / bareSeconds;
}

void BM_name(benchmark::State& state) {
  compare(state, 0, [](KelProv::Variable_ptr v) { CORBA::WString_var s = v->name(); });
}
void BM_valueRead(benchmark::State& state) {
  compare(state, 0, [](KelProv::Variable_ptr v) { KelProv::Variant_var r = v->value(); });
}
void BM_valueWrite(benchmark::State& state) {
  KelProv::Variant value;
  value.vt = VT_R8;
  value.value <<= 2.5;
  compare(state, 0, [&](KelProv::Variable_ptr v) { v->value(value); });
}
void BM_arrayRead(benchmark::State& state) {
  compare(state, 2, [](KelProv::Variable_ptr v) { KelProv::Variant_var r = v->value(); });
}

BENCHMARK(BM_name);
BENCHMARK(BM_valueRead);
BENCHMARK(BM_valueWrite);
BENCHMARK(BM_arrayRead);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  startServers();
  benchmark::RunSpecifiedBenchmarks();
  stopServers();
  benchmark::Shutdown();
  return 0;
}
