// The figures of pelorus_bench_system, gathered across client processes, and the tables
// of them: first the median of the rounds' paired gateway/bare ratios with their
// min..max, then each server's median with its min..max, gateway/floor, the servers' CPU
// per unit of work and their peak resident size; and the goals read from them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "system_bench.h"

namespace system_bench {

// `order` keeps the keys as first seen, which later sets the order of the table's rows. A key
// enters `values` together with its first figure, so no list is empty; back() in addPairs and
// stats() rely on that.
void Results::add(const std::string& key, double value) {
  auto [at, added] = values.try_emplace(key);
  if (added) order.push_back(key);
  at->second.push_back(value);
}

// Figures of a known key are appended to its list, so merging round after round builds the spread
// that the tables show.
void Results::merge(const Results& other) {
  for (const std::string& key : other.order)
    for (double v : other.values.at(key)) add(key, v);
}

// Pairs the latest gateway figure with the latest bare and floor ones, so it belongs after each
// round's figures are in; called once at the end, it would give a single ratio. With 9000 under
// "name|gateway|value" and 10000 under "name|bare|value" it adds 0.9 under
// "name|gateway/bare|value".
void Results::addPairs() {
  const std::string gateway = "|gateway|";
  // Loops over a copy because add() appends to `order`. The ratio keys contain "|gateway/" and not
  // "|gateway|", so a later call doesn't pair them again.
  for (const std::string& key : std::vector<std::string>(order)) {
    std::size_t at = key.find(gateway);
    if (at == std::string::npos) continue;
    for (const std::string other : {"bare", "floor"}) {
      auto found = values.find(key.substr(0, at) + "|" + other + "|" +
                               key.substr(at + gateway.size()));
      // A scenario may lack a counterpart, as the array ones have no floor, and CPU time over a
      // short run can come out as 0, which can't be divided by.
      if (found == values.end() || found->second.back() <= 0) continue;
      add(key.substr(0, at) + "|gateway/" + other + "|" + key.substr(at + gateway.size()),
          values.at(key).back() / found->second.back());
    }
  }
}

// One line per key: the key, a tab, then its figures with a space before each, to six decimals. A
// key must therefore hold no tab or newline; spaces are fine.
std::string Results::text() const {
  std::string out;
  for (const std::string& key : order) {
    out += key + "\t";
    for (double v : values.at(key)) out += " " + std::to_string(v);
    out += "\n";
  }
  return out;
}

// The inverse of text(): keys come back in the same order with their figures in sequence. Empty
// text, as from a client that failed, gives empty Results.
Results Results::parse(const std::string& text) {
  Results r;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::size_t tab = line.find('\t');
    std::istringstream words(line.substr(tab + 1));
    for (double v; words >> v;) r.add(line.substr(0, tab), v);
  }
  return r;
}

namespace {

struct Stats {
  double median, low, high;
};
// Needs at least one figure. The two middle indexes are averaged: for 1, 2, 4, 9 they are 1 and 2,
// giving 3; for an odd count they coincide and give the middle figure itself.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {(v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2, v.front(), v.back()};
}

struct Row {
  std::string scenario, unit;
};

// Goes by the start of the scenario's name, so a renamed or new scenario has to be matched here
// too; what matches nothing counts as calls/s, as "execute VT_I4" does while "execute echo" is
// timed per call.
std::string unitOf(const std::string& scenario) {
  auto starts = [&](const char* prefix) { return scenario.rfind(prefix, 0) == 0; };
  if (starts("Variable::") || starts("execute echo")) return "ms/call";
  if (starts("messages")) return "messages/s";
  if (starts("getVariable")) return "hand-outs/s";
  if (starts("resident")) return "bytes";
  if (starts("connect cycle")) return "µs/cycle";
  if (starts("start") || starts("SIGTERM")) return "ms";
  return "calls/s";
}

// One row per scenario, in the order first seen. The server and metric parts of a key are cut off
// at the first '|', so a scenario's name must not contain one.
std::vector<Row> rowsOf(const Results& r) {
  std::vector<Row> rows;
  for (const std::string& key : r.order) {
    std::string scenario = key.substr(0, key.find('|'));
    if (std::none_of(rows.begin(), rows.end(),
                     [&](const Row& row) { return row.scenario == scenario; }))
      rows.push_back({scenario, unitOf(scenario)});
  }
  return rows;
}

// A figure with three significant digits or so.
std::string number(double v) {
  char text[32];
  // Fewer decimals as the figure grows: 1234.5 loses its decimals, 12.34 becomes "12.3" and 0.5
  // becomes "0.500".
  std::snprintf(text, sizeof text,
                v >= 100  ? "%.0f"
                : v >= 10 ? "%.1f"
                : v >= 1  ? "%.2f"
                          : "%.3f",
                v);
  return text;
}

// "median (min..max)" of a figure; empty when it was not measured.
std::string cell(const Results& r, const std::string& key) {
  if (r.values.count(key) == 0) return "";
  Stats s = stats(r.values.at(key));
  return number(s.median) + " (" + number(s.low) + ".." + number(s.high) + ")";
}

// The same of a ratio, with two decimals.
std::string ratioCell(const Results& r, const std::string& key) {
  if (r.values.count(key) == 0) return "";
  Stats s = stats(r.values.at(key));
  char text[64];
  std::snprintf(text, sizeof text, "%.2f (%.2f..%.2f)", s.median, s.low, s.high);
  return text;
}

// A ratio's median alone.
std::string ratioMedian(const Results& r, const std::string& key) {
  if (r.values.count(key) == 0) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", stats(r.values.at(key)).median);
  return text;
}

}  // namespace

// The ratio columns are filled from the keys that addPairs() made, so it has to have run before. A
// figure that was not measured leaves its cell empty.
void printTable(const Results& r) {
  std::printf(
      "| scenario | unit | gateway/bare | gateway | bare | floor | gateway/floor "
      "| server CPU gateway/bare | gateway CPU µs/unit | bare CPU µs/unit "
      "| gateway peak MB | bare peak MB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Row& row : rowsOf(r)) {
    std::string g = row.scenario + "|gateway|", b = row.scenario + "|bare|",
                f = row.scenario + "|floor|", gb = row.scenario + "|gateway/bare|";
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                row.scenario.c_str(), row.unit.c_str(), ratioCell(r, gb + "value").c_str(),
                cell(r, g + "value").c_str(), cell(r, b + "value").c_str(),
                cell(r, f + "value").c_str(),
                ratioMedian(r, row.scenario + "|gateway/floor|value").c_str(),
                ratioCell(r, gb + "cpu_us").c_str(), cell(r, g + "cpu_us").c_str(),
                cell(r, b + "cpu_us").c_str(), cell(r, g + "peak_MB").c_str(),
                cell(r, b + "peak_MB").c_str());
  }
}

namespace {

// A goal: the figure of `series` (a paired ratio or the gateway's own) and `metric` of a
// scenario, against a limit.
struct Goal {
  // `scenario` has to match the name used in measuring character for character, since it is part
  // of the key looked up; otherwise the goal is listed as "not measured".
  std::string goal, scenario, series, metric;
  enum { AtLeast, AtMost, Below } test;
  double limit;
  bool holds(double v) const {
    return test == AtLeast ? v >= limit : test == AtMost ? v <= limit : v < limit;
  }
};

// Rates are better when higher, so their ratios are tested with AtLeast; times and CPU per unit
// are better when lower and use AtMost or Below.
std::vector<Goal> goals() {
  std::vector<Goal> all;
  for (const char* client : {"connection per thread", "ORB defaults"})
    for (int threads : {1, 4, 16, 64})
      for (const char* call : {"name", "execute VT_I4"})
        all.push_back({"scalar calls/s ≥ 0.97× bare",
                       std::string(call) + " " + std::to_string(threads) + " threads, " + client,
                       "gateway/bare", "value", Goal::AtLeast, 0.97});
  all.push_back({"connect cycle ≤ 1.3× bare", "connect cycle (connect with a sink, disconnect)",
                 "gateway/bare", "value", Goal::AtMost, 1.3});
  all.push_back({"start ≤ 1.2× bare", "start to first answered connect", "gateway/bare", "value",
                 Goal::AtMost, 1.2});
  for (int threads : {1, 8})
    all.push_back({"messages/s ≥ 0.95× bare",
                   "messages from " + std::to_string(threads) + " provider threads",
                   "gateway/bare", "value", Goal::AtLeast, 0.95});
  // An absolute limit in ms on the gateway's own figure, not a ratio to the bare server. The name
  // is built from kLiveObjects just as the lifecycle scenario builds it.
  all.push_back({"SIGTERM to exit < 10 ms",
                 "SIGTERM to exit, " + std::to_string(kLiveObjects) + " live handed-out objects",
                 "gateway", "value", Goal::Below, 10});
  all.push_back({"echo time ≤ 0.7× bare", "execute echo VT_BSTR x 10000", "gateway/bare", "value",
                 Goal::AtMost, 0.7});
  for (const char* n : {"1000", "10000", "80000", "1000000"})
    all.push_back({"echo server CPU ≤ 0.15× bare", std::string("execute echo VT_R8 x ") + n,
                   "gateway/bare", "cpu_us", Goal::AtMost, 0.15});
  return all;
}

// Met when the whole spread meets the goal, not met when none of it does; a ratio is
// judged as it is shown, to two decimals.
std::string verdict(const Goal& goal, const Stats& s) {
  // Without the rounding, a ratio of 0.966 would be printed as 0.97 and yet fail a goal of ≥ 0.97.
  // The gateway's own figures are compared unrounded.
  auto shown = [&](double v) { return goal.series == "gateway" ? v : std::round(v * 100) / 100; };
  // Each goal is a one-sided limit, so the two ends of the spread decide for all figures between
  // them: 0.95..0.99 against ≥ 0.97 fails at the low end and holds at the high one, so it gets
  // neither verdict.
  bool low = goal.holds(shown(s.low)), high = goal.holds(shown(s.high));
  if (low && high) return "met";
  if (!low && !high) return "not met";
  return "not shown (the spread straddles the goal)";
}

}  // namespace

// Goals whose scenarios were not run are still listed, with an empty figure, so a partial run
// shows what it left open.
void printGoals(const Results& r) {
  std::printf("| goal | scenario | figure | verdict |\n|---|---|---|---|\n");
  for (const Goal& goal : goals()) {
    std::string key = goal.scenario + "|" + goal.series + "|" + goal.metric;
    std::string figure = "", judged = "not measured";
    if (r.values.count(key) != 0) {
      Stats s = stats(r.values.at(key));
      judged = verdict(goal, s);
      // The gateway's own figure is given with the scenario's unit; a ratio has none and is
      // followed by what it compares.
      figure = goal.series == "gateway" ? cell(r, key) + " " + unitOf(goal.scenario)
                                        : ratioCell(r, key) + (goal.metric == "cpu_us"
                                                                   ? " server CPU gateway/bare"
                                                                   : " gateway/bare");
    }
    std::printf("| %s | %s | %s | %s |\n", goal.goal.c_str(), goal.scenario.c_str(),
                figure.c_str(), judged.c_str());
  }
}

}  // namespace system_bench
