// The counters library on its own: results and operations beyond a site's room fall into
// "other" (so no client can grow the page), threads that claim result slots at once each
// count exactly once, and the page's lines are what the text format asks for.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"

namespace {

using namespace std::chrono_literals;

// The lines of the page that begin with `prefix`.
std::vector<std::string> linesOf(const std::string& prefix) {
  std::vector<std::string> out;
  std::string page = metrics::exposition();
  std::size_t at = 0;
  while (at < page.size()) {
    std::size_t end = page.find('\n', at);
    std::string line = page.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    at = end + 1;
  }
  return out;
}

TEST(Metrics, ResultsAndOperationsBeyondTheRoomAreCountedAsOther) {
  static metrics::InterfaceSites sites("Test::Room", {"op"});
  metrics::CallSite& op = sites.find("op");
  EXPECT_EQ(&sites.find("op"), &op);
  EXPECT_EQ(std::string(sites.find("made_up_by_a_client").operation), "other");
  op.record(metrics::Result::ok(), 1ms);
  for (int i = 0; i < metrics::CallSite::kResults + 3; ++i)
    op.record(metrics::Result::hresult(static_cast<std::int32_t>(0x80040200u + i)), 1ms);
  op.record(metrics::Result::named("NO_PERMISSION"), 1ms);
  std::vector<std::string> lines = linesOf("pelorus_calls_total{interface=\"Test::Room\"");
  // S_OK, eight failures by code, and "other" for the three beyond them and NO_PERMISSION.
  ASSERT_EQ(lines.size(), 1u + metrics::CallSite::kResults + 1) << testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), "pelorus_calls_total{interface=\"Test::Room\",operation=\"op\",result=\"S_OK\"} 1");
  EXPECT_EQ(lines.back(), "pelorus_calls_total{interface=\"Test::Room\",operation=\"op\",result=\"other\"} 4");
}

TEST(Metrics, ThreadsThatClaimSlotsAtOnceCountEachRequestOnce) {
  static metrics::InterfaceSites sites("Test::Race", {"op"});
  metrics::CallSite& op = sites.find("op");
  constexpr int kThreads = 4, kEach = 2000;
  const char* names[kThreads] = {"A", "B", "C", "D"};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) op.record(metrics::Result::named(names[t]), 10us);
    });
  // The page is read while the slots are claimed.
  for (int i = 0; i < 20; ++i) metrics::exposition();
  for (std::thread& t : threads) t.join();
  for (const char* name : names)
    EXPECT_EQ(linesOf("pelorus_calls_total{interface=\"Test::Race\",operation=\"op\",result=\"" +
                      std::string(name) + "\"}"),
              std::vector<std::string>{"pelorus_calls_total{interface=\"Test::Race\",operation=\"op\",result=\"" +
                                       std::string(name) + "\"} " + std::to_string(kEach)});
  EXPECT_EQ(linesOf("pelorus_call_duration_seconds_count{interface=\"Test::Race\""),
            std::vector<std::string>{"pelorus_call_duration_seconds_count{interface=\"Test::Race\",operation=\"op\"} " +
                                     std::to_string(kThreads * kEach)});
}

TEST(Metrics, BucketsRiseToTheCountAndLabelsAreEscaped) {
  static metrics::InterfaceSites sites("Test::\"Quoted\"\\", {"op"});
  metrics::CallSite& op = sites.find("op");
  for (std::chrono::microseconds took : {50us, 300us, 300us, 20000000us}) op.record(metrics::Result::ok(), took);
  const std::string labels = "{interface=\"Test::\\\"Quoted\\\"\\\\\",operation=\"op\"";
  std::vector<std::string> buckets = linesOf("pelorus_call_duration_seconds_bucket" + labels);
  ASSERT_EQ(buckets.size(), metrics::CallSite::kBuckets + 1u);
  EXPECT_EQ(buckets[0], "pelorus_call_duration_seconds_bucket" + labels + ",le=\"0.0001\"} 1");
  EXPECT_EQ(buckets[2], "pelorus_call_duration_seconds_bucket" + labels + ",le=\"0.0005\"} 3");
  EXPECT_EQ(buckets[15], "pelorus_call_duration_seconds_bucket" + labels + ",le=\"10\"} 3");
  EXPECT_EQ(buckets[16], "pelorus_call_duration_seconds_bucket" + labels + ",le=\"+Inf\"} 4");
  EXPECT_EQ(linesOf("pelorus_call_duration_seconds_sum" + labels),
            std::vector<std::string>{"pelorus_call_duration_seconds_sum" + labels + "} 20.00065"});
  // Each family is declared once, before its samples.
  EXPECT_EQ(linesOf("# TYPE pelorus_call_duration_seconds ").size(), 1u);
  EXPECT_EQ(linesOf("# TYPE pelorus_call_duration_seconds ")[0],
            "# TYPE pelorus_call_duration_seconds histogram");
}

}  // namespace
