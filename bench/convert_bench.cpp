// Value conversion of large arrays against the floor of building the same result
// directly, in the same run. `ratio` is conversion time over floor time; `mem_ratio` is
// the peak heap during a conversion over input + result.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include <win/holders.h>

#include "bridge/variant_convert.h"
#include "heap_meter.h"

namespace {

// Every array here has exactly this length. The floor loops and dataOf take it for granted and
// never ask an array for its bounds, so input and loops must keep using the same constant.
constexpr ULONG kElements = 1'000'000;
using Clock = std::chrono::steady_clock;
using KelProv::Variant;

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The element types measured: how to make a value, and the direct way to move it into
// an any and back out into an array slot.
struct R8 {
  static constexpr VARTYPE vt = VT_R8;
  using Com = DOUBLE;
  static Com make(ULONG i) { return i * 0.5; }
  static void insert(CORBA::Any& to, Com value) { to <<= value; }
  static bool extract(const CORBA::Any& from, Com& to) { return from >>= to; }
};

struct I4 {
  static constexpr VARTYPE vt = VT_I4;
  using Com = LONG;
  static Com make(ULONG i) { return static_cast<LONG>(i); }
  static void insert(CORBA::Any& to, Com value) { to <<= value; }
  static bool extract(const CORBA::Any& from, Com& to) { return from >>= to; }
};

struct Str {
  static constexpr VARTYPE vt = VT_BSTR;
  using Com = BSTR;
  static constexpr UINT length = 10;
  // Fills the digits from the right, padding with zeros, then overwrites the leftmost with 's':
  // 1234567 gives "0001234567" and then "s001234567". Lost is only the billions digit, which is 0
  // for every index below kElements, so the strings stay distinct. The caller owns the returned
  // BSTR.
  static Com make(ULONG i) {
    OLECHAR text[length];
    for (UINT d = length; d-- > 0; i /= 10) text[d] = static_cast<OLECHAR>(u'0' + i % 10);
    text[0] = u's';
    return SysAllocStringLen(text, length);
  }
  // Copies character by character because OLECHAR and CORBA::WChar are different types, possibly
  // of different width. wstring_alloc(n) leaves room for the terminator written at wide[n].
  static void insert(CORBA::Any& to, Com value) {
    UINT n = SysStringLen(value);
    CORBA::WChar* wide = CORBA::wstring_alloc(n);
    for (UINT k = 0; k < n; ++k) wide[k] = value[k];
    wide[n] = 0;
    // Bound 0 means an unbounded wstring, and the final 1 is the nocopy flag: the any takes over
    // the buffer, so it must not be freed here and no second copy distorts the floor.
    to <<= CORBA::Any::from_wstring(wide, 0, 1);
  }
  static bool extract(const CORBA::Any& from, Com& to) {
    // The extracted pointer still belongs to the any, so it is only read; the BSTR made from it is
    // a separate allocation that goes to the array slot.
    const CORBA::WChar* wide = nullptr;
    if (!(from >>= wide)) return false;
    UINT n = 0;
    while (wide[n] != 0) ++n;
    to = SysAllocStringLen(nullptr, n);
    for (UINT k = 0; k < n; ++k) to[k] = static_cast<OLECHAR>(wide[k]);
    return to != nullptr;
  }
};

// Reads pvData without locking and without checking the type, so T must match the array's element
// type.
template <class T>
typename T::Com* dataOf(SAFEARRAY* array) {
  return static_cast<typename T::Com*>(array->pvData);
}

// The floor towards the client: the same sequence of the same anys, in a plain loop.
template <class T>
void directToCorba(const VARIANT& from, Variant& to) {
  const typename T::Com* data = dataOf<T>(from.parray);
  to.vt = static_cast<CORBA::Short>(VT_ARRAY | T::vt);
  // The length is set before get_buffer because growing the sequence may allocate a new buffer.
  // Writing through the raw pointer then keeps the sequence's index operator out of the floor
  // loop.
  to.array.length(kElements);
  Variant* out = to.array.get_buffer();
  for (ULONG i = 0; i < kElements; ++i) {
    out[i].vt = T::vt;
    T::insert(out[i].value, data[i]);
  }
}

// The floor towards the provider: the same SAFEARRAY, filled through SafeArrayAccessData.
template <class T>
void directToCom(const Variant& from, VARIANT& to) {
  SAFEARRAY* array = SafeArrayCreateVector(T::vt, 0, kElements);
  void* raw = nullptr;
  SafeArrayAccessData(array, &raw);
  auto* data = static_cast<typename T::Com*>(raw);
  const Variant* in = from.array.get_buffer();
  // For strings each slot receives a new BSTR, which the SAFEARRAY owns from then on and frees
  // when it is destroyed.
  for (ULONG i = 0; i < kElements; ++i) T::extract(in[i].value, data[i]);
  SafeArrayUnaccessData(array);
  // The VARIANT takes ownership of the array. The type combines both flags: for R8 it is 0x2000 |
  // 5 = 0x2005.
  to.vt = VT_ARRAY | T::vt;
  to.parray = array;
}

template <class T>
VariantVar providerArray() {
  VariantVar value;
  value->vt = VT_ARRAY | T::vt;
  value->parray = SafeArrayCreateVector(T::vt, 0, kElements);
  typename T::Com* data = dataOf<T>(value->parray);
  for (ULONG i = 0; i < kElements; ++i) data[i] = T::make(i);
  return value;
}

// Goes through a provider array so that both directions measure the same values. That temporary is
// released on return, so it is not part of the input size convertArray reads afterwards.
template <class T>
std::unique_ptr<Variant> clientArray() {
  VariantVar com = providerArray<T>();
  auto value = std::make_unique<Variant>();
  directToCorba<T>(*com.get(), *value);
  return value;
}

// The two directions: building the input, the floor and the conversion, over owned results.
template <class T>
struct TowardsClient {
  using Input = VariantVar;
  using Result = std::unique_ptr<Variant>;
  static Input input() { return providerArray<T>(); }
  static const VARIANT& in(const Input& i) { return *i.get(); }
  // The result object is allocated inside floor just as in convert, so both timings carry that
  // cost.
  static Result floor(const Input& i) {
    auto r = std::make_unique<Variant>();
    directToCorba<T>(in(i), *r);
    return r;
  }
  static Result convert(const Input& i, HRESULT& hr) {
    auto r = std::make_unique<Variant>();
    hr = toCorbaVariant(in(i), *r);
    return r;
  }
};

template <class T>
struct TowardsProvider {
  using Input = std::unique_ptr<Variant>;
  using Result = VariantVar;
  static Input input() { return clientArray<T>(); }
  static Result floor(const Input& i) {
    VariantVar r;
    directToCom<T>(*i, *r.get());
    return r;
  }
  static Result convert(const Input& i, HRESULT& hr) {
    VariantVar r;
    hr = toComVariant(*i, *r.get());
    return r;
  }
};

// Builds the input once, then in each iteration times the floor and the conversion one after the
// other, so both meet similar machine load. Both results are released outside the clock readings.
// Only the conversion's heap use is metered.
template <class Direction>
void convertArray(benchmark::State& state) {
  long long base = heap::current();
  auto input = Direction::input();
  long long inputBytes = heap::current() - base;
  double floorTotal = 0, conversionTotal = 0, memRatio = 0;
  long long peakBytes = 0, resultBytes = 0;

  for (auto _ : state) {
    auto t0 = Clock::now();
    auto direct = Direction::floor(input);
    auto t1 = Clock::now();
    // Has to come before the peak is reset, or the floor's result would count as part of the
    // conversion's starting heap.
    direct = {};  // freed outside the timed parts

    heap::resetPeak();
    long long before = heap::current();
    HRESULT hr = E_FAIL;
    auto t2 = Clock::now();
    auto converted = Direction::convert(input, hr);
    auto t3 = Clock::now();
    // Leaves before the totals are touched, so a failed conversion adds no time.
    if (FAILED(hr)) {
      state.SkipWithError("conversion failed");
      break;
    }
    // Must be read while `converted` is alive; after its release the difference would no longer
    // show the result.
    resultBytes = heap::current() - before;
    // The input was already allocated at `before`, so it is added back. With 30 MB input, 10 MB
    // result and 5 MB of temporaries the peak is 45 MB and the ratio 45 / 40 = 1.125; 1.0 means no
    // extra memory.
    peakBytes = inputBytes + (heap::peak() - before);
    // A meter that reports zeros would otherwise lead to 0 / 0. The largest ratio of the run is
    // kept, while the MB counters show the last iteration.
    if (inputBytes + resultBytes > 0)
      memRatio = std::max(
          memRatio, static_cast<double>(peakBytes) / static_cast<double>(inputBytes + resultBytes));
    converted = {};

    floorTotal += seconds(t0, t1);
    conversionTotal += seconds(t2, t3);
    state.SetIterationTime(seconds(t2, t3));
  }

  double iterations = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floorTotal / iterations * 1e3;
  // A ratio of sums, so slow iterations weigh more than in a mean of per-iteration ratios.
  state.counters["ratio"] = conversionTotal / floorTotal;
  state.SetItemsProcessed(state.iterations() * kElements);
  state.counters["input_MB"] = static_cast<double>(inputBytes) / 1e6;
  state.counters["result_MB"] = static_cast<double>(resultBytes) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peakBytes) / 1e6;
  state.counters["mem_ratio"] = memRatio;
}

// Manual time makes the library count only what SetIterationTime reports. The two seconds are
// therefore conversion time, and a run lasts longer by the floor and the releases.
void configure(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

BENCHMARK(convertArray<TowardsClient<R8>>)->Name("toCorba/R8")->Apply(configure);
BENCHMARK(convertArray<TowardsClient<I4>>)->Name("toCorba/I4")->Apply(configure);
BENCHMARK(convertArray<TowardsClient<Str>>)->Name("toCorba/BSTR")->Apply(configure);
BENCHMARK(convertArray<TowardsProvider<R8>>)->Name("toCom/R8")->Apply(configure);
BENCHMARK(convertArray<TowardsProvider<I4>>)->Name("toCom/I4")->Apply(configure);
BENCHMARK(convertArray<TowardsProvider<Str>>)->Name("toCom/BSTR")->Apply(configure);

}  // namespace

int main(int argc, char** argv) {
  // wstrings inside anys use the ORB's code sets; the ORB opens no endpoint here.
  int orbArgc = 1;
  // With a count of 1 the ORB sees just the program name and leaves the benchmark flags for
  // Initialize.
  CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  orb->destroy();
  return 0;
}
