// The registry-script parser's bound on nesting: a script nested deeper than it is refused
// as outside the notation, however deep, rather than recursing off the stack.
#include <gtest/gtest.h>

#include <string>

#include "host/registry_script.h"

namespace {

// HKCR's block with `levels` blocks nested inside it.
std::string nested(int levels) {
  std::string script = "HKCR {";
  for (int i = 0; i < levels; ++i) script += " a {";
  for (int i = 0; i < levels; ++i) script += " }";
  return script + " }";
}

TEST(RegistryScript, BlocksNestAtMost512LevelsDeep) {
  struct {
    int levels;
    bool parses;
  } cases[] = {{511, true}, {512, false}, {200000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    auto keys = registry_script::parse(nested(c.levels), "/m");
    EXPECT_EQ(keys.has_value(), c.parses);
  }
}

}  // namespace
