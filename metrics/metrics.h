// Counters a running gateway keeps for /metrics. Counting is a relaxed atomic add, with
// no lock and no allocation; a scrape reads the values as they are at that moment.
//
//   metrics::CounterMetric connects{"pelorus_session_connects_total", "Sessions begun."};
//   connects.add();
//   std::string page = metrics::exposition();   // the text format, every family
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace metrics {

// Whether requests are timed and counted by operation; set by the host before it serves.
bool enabled();
void enable(bool on);

// A family of lines on the page, registered for the life of the process.
class Family {
 public:
  Family(const char* name, const char* help, const char* type);
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;
  virtual ~Family();
  // Writes the family's sample lines (the HELP and TYPE lines are written for it).
  virtual void samples(std::string& out) const = 0;
  const char* name() const { return name_; }

 private:
  friend std::string exposition();
  const char* name_;
  const char* help_;
  const char* type_;
  Family* next_ = nullptr;
};

class CounterMetric : public Family {
 public:
  CounterMetric(const char* name, const char* help) : Family(name, help, "counter") {}
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }
  void samples(std::string& out) const override;

 private:
  std::atomic<std::uint64_t> value_{0};
};

class GaugeMetric : public Family {
 public:
  GaugeMetric(const char* name, const char* help) : Family(name, help, "gauge") {}
  void add(std::int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  void sub(std::int64_t n = 1) { value_.fetch_sub(n, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }
  void samples(std::string& out) const override;

 private:
  std::atomic<std::int64_t> value_{0};
};

// One unit of a gauge for as long as it is held: released once, by release() or at the end.
class GaugeHold {
 public:
  explicit GaugeHold(GaugeMetric& gauge) : gauge_(gauge) { gauge_.add(); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;
  ~GaugeHold() { release(); }
  void release() {
    if (!released_.exchange(true, std::memory_order_relaxed)) gauge_.sub();
  }

 private:
  GaugeMetric& gauge_;
  std::atomic<bool> released_{false};
};

// A gauge read when the page is made (threads, memory): `read` runs on the scrape.
class ReadGauge : public Family {
 public:
  ReadGauge(const char* name, const char* help, double (*read)())
      : Family(name, help, "gauge"), read_(read) {}
  void samples(std::string& out) const override;

 private:
  double (*read_)();
};

// How a request ended: S_OK, a failing HRESULT or the name of a system exception.
struct Result {
  std::uint64_t key = 0;     // 0: S_OK
  const char* name = nullptr;  // a static name, for exceptions
  static Result ok() { return {}; }
  static Result hresult(std::int32_t hr);
  static Result named(const char* staticName);
};

// One operation of one interface: its requests by result and their latency. A site has a
// few result slots, claimed once each; results beyond them count as "other".
class CallSite {
 public:
  static constexpr int kBuckets = 16;
  static constexpr int kResults = 8;
  static const double kBounds[kBuckets];  // seconds, upper bounds

  void record(Result result, std::chrono::steady_clock::duration took);
  const char* interfaceName = "";
  const char* operation = "";

 private:
  friend class CallFamily;
  struct Slot {
    std::atomic<std::uint64_t> key{0};
    std::atomic<const char*> name{nullptr};
    std::atomic<std::uint64_t> count{0};
  };
  std::atomic<std::uint64_t> ok_{0};
  Slot slots_[kResults];
  std::atomic<std::uint64_t> other_{0};
  std::atomic<std::uint64_t> buckets_[kBuckets + 1] = {};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sumNanos_{0};
};

// The sites of one interface, made on its first request: one per operation, and one
// ("other") for operations outside the list, so no client can add lines.
class InterfaceSites {
 public:
  InterfaceSites(const char* interfaceName, std::vector<const char*> operations);
  InterfaceSites(const InterfaceSites&) = delete;
  InterfaceSites& operator=(const InterfaceSites&) = delete;
  CallSite& find(const char* operation);
  std::size_t size() const { return count_; }
  const CallSite& at(std::size_t i) const { return sites_[i]; }
  CallSite& site(std::size_t i) { return sites_[i]; }  // the i-th operation's

 private:
  std::size_t count_;
  std::unique_ptr<CallSite[]> sites_;  // the last is "other"
};

// The page: every family, in the order they were made, in the Prometheus text format.
std::string exposition();
// A label value with backslash, quote and newline escaped.
std::string escapeLabel(const std::string& value);

}  // namespace metrics
