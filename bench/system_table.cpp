// The figures of pelorus_bench_system, gathered across client processes, and the table
// of them: each server's median over the rounds with its min..max, gateway/bare and
// gateway/floor, the servers' CPU per unit of work and their peak resident size.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "system_bench.h"

namespace system_bench {

void Results::add(const std::string& key, double value) {
  auto [at, added] = values.try_emplace(key);
  if (added) order.push_back(key);
  at->second.push_back(value);
}

void Results::merge(const Results& other) {
  for (const std::string& key : other.order)
    for (double v : other.values.at(key)) add(key, v);
}

std::string Results::text() const {
  std::string out;
  for (const std::string& key : order) {
    out += key + "\t";
    for (double v : values.at(key)) out += " " + std::to_string(v);
    out += "\n";
  }
  return out;
}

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
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

struct Row {
  std::string scenario, unit;
};

std::vector<Row> rowsOf(const Results& r) {
  std::vector<Row> rows;
  for (const std::string& key : r.order) {
    std::string scenario = key.substr(0, key.find('|'));
    if (std::any_of(rows.begin(), rows.end(),
                    [&](const Row& row) { return row.scenario == scenario; }))
      continue;
    std::string unit = "calls/s";
    if (scenario.rfind("Variable::", 0) == 0 || scenario.rfind("execute echo", 0) == 0)
      unit = "ms/call";
    if (scenario.rfind("messages", 0) == 0) unit = "messages/s";
    if (scenario.rfind("getVariable", 0) == 0) unit = "hand-outs/s";
    if (scenario.rfind("resident", 0) == 0) unit = "bytes";
    if (scenario.rfind("connect cycle", 0) == 0) unit = "µs/cycle";
    if (scenario.rfind("start", 0) == 0 || scenario.rfind("SIGTERM", 0) == 0) unit = "ms";
    rows.push_back({scenario, unit});
  }
  return rows;
}

// A figure with three significant digits or so.
std::string number(double v) {
  char text[32];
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

// The ratio of two figures' medians; empty unless both were measured.
std::string ratio(const Results& r, const std::string& a, const std::string& b) {
  if (r.values.count(a) == 0 || r.values.count(b) == 0) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f",
                stats(r.values.at(a)).median / stats(r.values.at(b)).median);
  return text;
}

}  // namespace

void printTable(const Results& r) {
  std::printf(
      "| scenario | unit | gateway | bare | floor | gateway/bare | gateway/floor "
      "| gateway CPU µs/unit | bare CPU µs/unit | gateway peak MB | bare peak MB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Row& row : rowsOf(r)) {
    std::string g = row.scenario + "|gateway|", b = row.scenario + "|bare|",
                f = row.scenario + "|floor|";
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", row.scenario.c_str(),
                row.unit.c_str(), cell(r, g + "value").c_str(), cell(r, b + "value").c_str(),
                cell(r, f + "value").c_str(), ratio(r, g + "value", b + "value").c_str(),
                ratio(r, g + "value", f + "value").c_str(), cell(r, g + "cpu_us").c_str(),
                cell(r, b + "cpu_us").c_str(), cell(r, g + "peak_MB").c_str(),
                cell(r, b + "peak_MB").c_str());
  }
}

}  // namespace system_bench
