// The trace channel in a real process (its level is read once, from the environment),
// and the readable names of status codes and variant types.
#include <gtest/gtest.h>

#include <string>

#include <win/trace.h>

#include "tests/support/process_runner.h"

namespace {

using pelorus_test::ProcessResult;
using pelorus_test::runProcess;

TEST(Trace, LevelFromTheEnvironmentPicksTheLines) {
  const std::string head = "host_probe[";
  // Each level adds its lines to those of the levels below it, and a number past the last level,
  // such as 99, acts as 4.
  struct Case {
    const char* setting;  // nullptr: unset
    std::string levels;   // the levels whose lines appear, in order
  } cases[] = {
      {nullptr, ""}, {"", ""}, {"0", ""}, {"1", "E"}, {"2", "EW"}, {"3", "EWI"},
      {"4", "EWID"}, {"99", "EWID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "unset");
    // The name without "=" stands for an unset variable, and with nothing after "=" for an empty
    // one; both must trace nothing.
    std::string var = c.setting ? std::string("PELORUS_TRACE=") + c.setting : "PELORUS_TRACE";
    // The percent signs must come out as they went in, which fails if the text is ever used as a
    // format string.
    ProcessResult r = runProcess({HOST_PROBE, "trace", "a %s 100%"}, {var});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::string expected;
    // For "2" the levels are "EW", so the expected text is an error line followed by a warning
    // line, each from its "]" onwards.
    for (char level : c.levels) {
      const char* name = level == 'E' ? "error" : level == 'W' ? "warning" : level == 'I' ? "info" : "detail";
      expected += std::string("] ") + name + ": a %s 100%\n";
    }
    // Strip "host_probe[PID" from each line, after checking that it is there.
    std::string seen;
    for (std::size_t at = 0; at < r.err.size();) {
      std::size_t end = r.err.find('\n', at);
      // This has to stop the test: with no newline found, `end + 1` would wrap to 0 and the loop
      // would start over for ever.
      ASSERT_NE(end, std::string::npos) << r.err;
      std::string line = r.err.substr(at, end + 1 - at);
      ASSERT_EQ(line.rfind(head, 0), 0u) << line;
      // The process id differs from run to run, so only the text from "]" on is compared.
      seen += line.substr(line.find(']'));
      at = end + 1;
    }
    EXPECT_EQ(seen, expected);
  }
}

TEST(Trace, AnUnreadableLevelIsSaidOnceAndTracesNothing) {
  ProcessResult r = runProcess({HOST_PROBE, "trace", "text"}, {"PELORUS_TRACE=verbose"});
  ASSERT_EQ(r.exitCode, 0);
  // Comparing the whole output shows both that the notice appears once and that no trace line
  // follows it.
  EXPECT_EQ(r.err, "host_probe: PELORUS_TRACE=verbose is not a trace level (0 to 4); tracing is off\n");
}

TEST(Trace, ALongTextIsCutToOneLine) {
  ProcessResult r = runProcess({HOST_PROBE, "trace", std::string(5000, 'x')}, {"PELORUS_TRACE=1"});
  ASSERT_EQ(r.exitCode, 0);
  // The limit covers the whole line, prefix and newline included, and the cut text must still end
  // in its only newline.
  EXPECT_EQ(r.err.size(), 1023u);
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
}

TEST(Trace, StatusCodesByName) {
  // A code without a known name gives its number alone, even when built from a named Win32 error
  // as in the last case.
  struct {
    HRESULT hr;
    const char* name;
  } cases[] = {
      {S_OK, "S_OK (0x00000000)"},
      {E_INVALIDARG, "E_INVALIDARG (0x80070057)"},
      {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH (0x80020005)"},
      {CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND (0x800401F8)"},
      {SELFREG_E_CLASS, "CONNECT_E_ADVISELIMIT (0x80040201)"},  // one value, two names
      {mkhr(0x80041234), "0x80041234"},
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "0x80070002"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::hresultName(c.hr), c.name);
}

TEST(Trace, VariantTypesByName) {
  // Flags come out in a fixed order, VT_ARRAY before VT_BYREF, then the base type, or four hex
  // digits if it has no name. VT_ILLEGAL has every bit set, so it must be recognised whole before
  // any flags are split off.
  struct {
    VARTYPE vt;
    const char* name;
  } cases[] = {
      {VT_EMPTY, "VT_EMPTY"},
      {VT_BSTR, "VT_BSTR"},
      {VT_ARRAY | VT_BSTR, "VT_ARRAY|VT_BSTR"},
      {VT_BYREF | VT_ARRAY | VT_VARIANT, "VT_ARRAY|VT_BYREF|VT_VARIANT"},
      {VT_BYREF | VT_I4, "VT_BYREF|VT_I4"},
      {VT_ARRAY | 0x42, "VT_ARRAY|0x0042"},
      {0x0FFF, "0x0FFF"},
      {VT_ILLEGAL, "VT_ILLEGAL"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::vartypeName(c.vt), c.name);
}

}  // namespace
