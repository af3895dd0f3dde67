/*
 * Counts requests per interface and operation and writes those counts, with every other registered
 * figure, as a Prometheus text page. Each Family links itself into a list when constructed, and
 * exposition() walks that list, letting each one write its own samples. CallSite::record() touches
 * atomics alone, while InterfaceSites puts its sites in a shared list under sitesMutex, which the
 * two CallFamily objects read during a scrape. Scrapes run beside recording, so the figures on one
 * page may come from slightly different moments.
 */
#include "metrics/metrics.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <win/trace.h>

namespace metrics {
namespace {

std::atomic<bool> timing{false};
// Constant initialisation matters: families in other source files may be constructed before this
// file's dynamic initialisation, and they already append through these pointers. familiesEnd
// points at the null link that the next family fills.
constinit Family* families = nullptr;  // made at static initialisation, never removed
constinit Family** familiesEnd = &families;

constinit std::mutex sitesMutex;  // taken when an interface is first served and by scrapes
std::vector<const InterfaceSites*>& allSites() {
  static std::vector<const InterfaceSites*> sites;
  return sites;
}

std::uint32_t fnv(const char* s) {
  std::uint32_t h = 2166136261u;
  for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
  return h;
}

void number(std::string& out, double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", v);
  out += text;
}

void sample(std::string& out, const char* name, const std::string& labels, std::uint64_t v) {
  out += name;
  if (!labels.empty()) out += "{" + labels + "}";
  out += " " + std::to_string(v) + "\n";
}

}  // namespace

// The lines of every request site, as a counter by result or as a histogram.
class CallFamily : public Family {
 public:
  CallFamily(const char* name, const char* help, const char* type, bool histogram)
      : Family(name, help, type), histogram_(histogram) {}
  void samples(std::string& out) const override {
    std::lock_guard lock(sitesMutex);
    for (const InterfaceSites* sites : allSites())
      for (std::size_t i = 0; i < sites->size(); ++i)
        histogram_ ? latency(out, sites->at(i)) : results(out, sites->at(i));
  }

 private:
  static std::string siteLabels(const CallSite& s) {
    return "interface=\"" + escapeLabel(s.interfaceName) + "\",operation=\"" +
           escapeLabel(s.operation) + "\"";
  }
  void results(std::string& out, const CallSite& s) const {
    std::string labels = siteLabels(s);
    auto line = [&](const std::string& result, std::uint64_t v) {
      if (v) sample(out, name(), labels + ",result=\"" + escapeLabel(result) + "\"", v);
    };
    line("S_OK", s.ok_.load(std::memory_order_relaxed));
    for (const CallSite::Slot& slot : s.slots_) {
      std::uint64_t key = slot.key.load(std::memory_order_acquire);
      // The upper half of the key tells the kind: 1 for an HRESULT, held in the lower half, 2 for
      // a named exception. A slot that is free, or claimed but not yet named, has a null name and
      // writes no line in this scrape.
      if (key >> 32 == 1) {
        // The name alone: "E_ACCESSDENIED", not the log's "E_ACCESSDENIED (0x80070005)".
        std::string hr = platform::hresultName(static_cast<HRESULT>(key & 0xffffffffu));
        line(hr.substr(0, hr.find(" (")), slot.count.load(std::memory_order_relaxed));
      } else if (const char* n = slot.name.load(std::memory_order_acquire)) {
        line(n, slot.count.load(std::memory_order_relaxed));
      }
    }
    line("other", s.other_.load(std::memory_order_relaxed));
  }
  void latency(std::string& out, const CallSite& s) const {
    std::uint64_t count = s.count_.load(std::memory_order_relaxed);
    if (!count) return;
    std::string labels = siteLabels(s);
    std::string bucket = std::string(name()) + "_bucket";
    std::uint64_t below = 0;
    for (int b = 0; b <= CallSite::kBuckets; ++b) {
      // Buckets are stored separately but written cumulatively: 3 requests in the first and 2 in
      // the second give 3, then 5. The last pass has no bound and becomes +Inf.
      below += s.buckets_[b].load(std::memory_order_relaxed);
      std::string le = "+Inf";
      if (b < CallSite::kBuckets) {
        le.clear();
        number(le, CallSite::kBounds[b]);
      }
      sample(out, bucket.c_str(), labels + ",le=\"" + le + "\"", below);
    }
    out += std::string(name()) + "_sum{" + labels + "} ";
    number(out, static_cast<double>(s.sumNanos_.load(std::memory_order_relaxed)) / 1e9);
    out += "\n";
    // The buckets were read one by one while requests went on: the count is their total,
    // so that +Inf and _count always agree.
    sample(out, (std::string(name()) + "_count").c_str(), labels, below);
  }
  bool histogram_;
};

namespace {

CallFamily calls("pelorus_calls_total",
                 "Requests served, by interface, operation and result (S_OK, the HRESULT of a "
                 "failure, or the system exception raised).",
                 "counter", false);
CallFamily callSeconds("pelorus_call_duration_seconds",
                       "Time from a request's dispatch to its reply, by interface and operation.",
                       "histogram", true);

}  // namespace

bool enabled() { return timing.load(std::memory_order_relaxed); }
void enable(bool on) { timing.store(on, std::memory_order_relaxed); }

Family::Family(const char* name, const char* help, const char* type)
    : name_(name), help_(help), type_(type) {
  *familiesEnd = this;
  familiesEnd = &next_;
}
Family::~Family() = default;

void CounterMetric::samples(std::string& out) const { sample(out, name(), "", value()); }
// Does not go through sample(), whose unsigned value would turn -1 into 18446744073709551615.
void GaugeMetric::samples(std::string& out) const {
  out += std::string(name()) + " " + std::to_string(value()) + "\n";
}
void ReadGauge::samples(std::string& out) const {
  out += std::string(name()) + " ";
  number(out, read_());
  out += "\n";
}

Result Result::hresult(std::int32_t hr) {
  // The 1 above the low 32 bits keeps the key from being 0, which means S_OK or a free slot. The
  // unsigned cast prevents sign extension: 0x80004005 becomes 0x180004005.
  return {(1ull << 32) | static_cast<std::uint32_t>(hr), nullptr};
}
// Only the pointer is kept, and scrapes read it later, so the name must live as long as the
// process.
Result Result::named(const char* staticName) { return {(2ull << 32) | fnv(staticName), staticName}; }

const double CallSite::kBounds[kBuckets] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                            0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                            1,      2.5,     5,      10};

void CallSite::record(Result result, std::chrono::steady_clock::duration took) {
  auto nanos = static_cast<std::uint64_t>(std::chrono::nanoseconds(took).count());
  double seconds = static_cast<double>(nanos) / 1e9;
  // A time equal to a bound stays in that bound's bucket, as le requires. 3 ms passes 0.0025 but
  // not 0.005, so b ends at 5; above 10 s it ends at kBuckets, the +Inf bucket.
  int b = 0;
  while (b < kBuckets && seconds > kBounds[b]) ++b;
  buckets_[b].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(nanos, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  if (result.key == 0) {
    ok_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Slots fill from the front and are never freed, so a result meets its own slot before any free
  // one. If another thread wins the claim, the failed exchange loads the winner's key, and the
  // test below still counts here when both had the same result. With all eight taken by other
  // results, the request falls through to other_.
  for (Slot& slot : slots_) {
    std::uint64_t key = slot.key.load(std::memory_order_acquire);
    if (key == 0) {
      // The first request with this result claims the slot, and names it before it counts.
      if (slot.key.compare_exchange_strong(key, result.key, std::memory_order_acq_rel)) {
        if (result.name) slot.name.store(result.name, std::memory_order_release);
        key = result.key;
      }
    }
    if (key == result.key) {
      slot.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  other_.fetch_add(1, std::memory_order_relaxed);
}

InterfaceSites::InterfaceSites(const char* interfaceName, std::vector<const char*> operations)
    : count_(operations.size() + 1), sites_(new CallSite[count_]) {
  for (std::size_t i = 0; i < count_; ++i) {
    sites_[i].interfaceName = interfaceName;
    sites_[i].operation = i < operations.size() ? operations[i] : "other";
  }
  // Listed last, once every site has its labels, so a scrape never meets a half-built one. Nothing
  // takes the pointer out again, so the object must outlive all scrapes.
  std::lock_guard lock(sitesMutex);
  allSites().push_back(this);
}

CallSite& InterfaceSites::find(const char* operation) {
  for (std::size_t i = 0; i + 1 < count_; ++i)
    if (std::strcmp(sites_[i].operation, operation) == 0) return sites_[i];
  return sites_[count_ - 1];
}

std::string escapeLabel(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

std::string exposition() {
  std::string out;
  // The list is walked without a lock, so families have to be constructed before the first scrape.
  for (const Family* f = families; f; f = f->next_) {
    out += std::string("# HELP ") + f->name_ + " " + f->help_ + "\n";
    out += std::string("# TYPE ") + f->name_ + " " + f->type_ + "\n";
    f->samples(out);
  }
  return out;
}

}  // namespace metrics
