// The settings read from the environment at the entry: each one's default, a value in
// range, and what is not taken (out of range, not a plain number, empty).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "host/settings.h"
#include "tests/support/scoped_env.h"

namespace {

using pelorus_test::ScopedEnv;

using Read = std::function<unsigned long long(const Settings&)>;

struct Setting {
  const char* variable;
  Read read;
  unsigned long long fallback;
  unsigned long long max;
};

const Setting kSettings[] = {
    {"PELORUS_REBIND_SECONDS", [](const Settings& s) { return s.publication.rebindInterval.count(); },
     30, 365ull * 24 * 3600},
    {"PELORUS_NAMING_TIMEOUT_MS",
     [](const Settings& s) { return s.publication.namingTimeout.count(); }, 5000, 24ull * 3600 * 1000},
    {"PELORUS_STOP_TIMEOUT_MS", [](const Settings& s) { return s.publication.stopTimeout.count(); },
     5000, 24ull * 3600 * 1000},
    {"PELORUS_EVENT_CALL_TIMEOUT_MS",
     [](const Settings& s) { return s.publication.controller.callbacks.callMs; }, 5000,
     24ull * 3600 * 1000},
    {"PELORUS_EVENT_CONNECT_TIMEOUT_MS",
     [](const Settings& s) { return s.publication.controller.callbacks.connectMs; }, 5000,
     24ull * 3600 * 1000},
    {"PELORUS_OBJECT_IDLE_SECONDS",
     [](const Settings& s) { return s.publication.controller.idle.count(); }, 3600,
     365ull * 24 * 3600},
    {"PELORUS_MAX_OBJECTS", [](const Settings& s) { return s.publication.controller.maxObjects; },
     100000, 100000000},
    {"PELORUS_MONITOR_RING_MESSAGES",
     [](const Settings& s) { return s.publication.monitor.ringMessages; }, 10000, 10000000},
    {"PELORUS_MONITOR_MAX_OBSERVERS",
     [](const Settings& s) { return s.publication.monitor.maxObservers; }, 256, 4096},
    {"PELORUS_MONITOR_DROP_MS", [](const Settings& s) { return s.publication.monitor.dropAfter.count(); },
     30000, 24ull * 3600 * 1000},
    {"PELORUS_DECODE_BUDGET_BYTES", [](const Settings& s) { return s.decodeBudget; },
     kDefaultDecodeBudget, 1ull << 40},
};

TEST(Settings, EachTakesAPlainNumberInItsRangeAndKeepsItsDefaultOtherwise) {
  for (const Setting& setting : kSettings) {
    SCOPED_TRACE(setting.variable);
    const std::string max = std::to_string(setting.max), over = std::to_string(setting.max + 1);
    // The decode budget takes nothing under its least; the others take 0 (none or never).
    const bool budget = std::string(setting.variable) == "PELORUS_DECODE_BUDGET_BYTES";
    const std::string least = budget ? std::to_string(kLeastDecodeBudget) : "0";
    struct Case {
      const char* text;  // null: unset
      unsigned long long expected;
    } cases[] = {
        {nullptr, setting.fallback},
        {"", setting.fallback},
        {least.c_str(), budget ? kLeastDecodeBudget : 0},
        {max.c_str(), setting.max},
        {over.c_str(), setting.fallback},
        {"12x", setting.fallback},
        {"-1", setting.fallback},
        {" 12", setting.fallback},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text ? c.text : "(unset)");
      ScopedEnv variable(setting.variable, c.text ? std::optional<std::string>(c.text) : std::nullopt);
      EXPECT_EQ(setting.read(Settings::fromEnvironment()), c.expected);
    }
  }
  // A budget under the least one is taken for the default.
  ScopedEnv small("PELORUS_DECODE_BUDGET_BYTES", std::to_string(kLeastDecodeBudget - 1));
  EXPECT_EQ(Settings::fromEnvironment().decodeBudget, kDefaultDecodeBudget);

  // The monitor's deliveries take the clients' call timeout, and never go without one.
  for (const auto& [text, expected] : {std::pair{"250", 250}, std::pair{"0", 5000}}) {
    ScopedEnv call("PELORUS_EVENT_CALL_TIMEOUT_MS", text);
    EXPECT_EQ(Settings::fromEnvironment().publication.monitor.callTimeout.count(), expected);
  }
}

}  // namespace
