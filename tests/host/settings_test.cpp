// The settings read from the environment at the entry: each one's default, a value in
// range, and what is not taken (out of range, not a plain number, empty).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "host/settings.h"

namespace {

// Sets one variable for the scope of a case, the environment as it was afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
      ScopedVariable variable(setting.variable, c.text);
      EXPECT_EQ(setting.read(Settings::fromEnvironment()), c.expected);
    }
  }
  // A budget under the least one is taken for the default.
  ScopedVariable small("PELORUS_DECODE_BUDGET_BYTES", std::to_string(kLeastDecodeBudget - 1).c_str());
  EXPECT_EQ(Settings::fromEnvironment().decodeBudget, kDefaultDecodeBudget);
}

}  // namespace
