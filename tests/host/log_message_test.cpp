// ServiceModule::logMessage in a real process: each log mode's sink, the message box
// sink and its Cancel, the cut at 255 bytes; and the stop request's other codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/temp_dir.h"

namespace {

using pelorus_test::Process;
using pelorus_test::ProcessResult;
using pelorus_test::runProcess;
using pelorus_test::TempDir;

// The box text ends with this hint. The other sinks get the message without it.
const std::string kHint = "\r\n\r\nClick [Cancel] to output a message into 'Debug Viewer' after this.";

// Messages go through "%s", so a "%s" inside one is printed as it stands.
ProcessResult logInProbe(const std::string& mode, const std::string& service,
                         std::vector<std::string> env) {
  // With no value there is no program to show a box, so mode 1 has to fall back on a terminal or
  // on standard error.
  env.push_back("PELORUS_MESSAGEBOX");
  return runProcess({HOST_PROBE, "log", mode, service, "first", "second %s"}, env);
}

TEST(LogMessage, ModePicksTheSink) {
  struct Case {
    const char* mode;
    const char* service;
    const char* out;
    const char* err;
    bool eventRecords;
  };
  // Modes 0, 5 and 9 print to standard output with a newline, so an unknown mode acts like 0. Mode
  // 3 is the debugger output, which lands on standard error with nothing between the messages.
  // Mode 4 drops them, and mode 2 writes event records only when running as a service.
  const Case cases[] = {
      {"0", "0", "first\nsecond %s\n", "", false},
      {"5", "0", "first\nsecond %s\n", "", false},
      {"9", "1", "first\nsecond %s\n", "", false},
      {"3", "0", "", "firstsecond %s", false},
      {"4", "0", "", "", false},
      {"4", "1", "", "", false},
      {"2", "0", "", "", false},
      {"2", "1", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("mode ") + c.mode + " service " + c.service);
    // A new folder for each case, so records from one row cannot spoil the empty check of another.
    TempDir dir;
    const std::string events = dir.file("events.log").string();
    ProcessResult r = logInProbe(c.mode, c.service, {"PELORUS_EVENTLOG=" + events});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    std::string records = pelorus_test::readFile(events);
    if (!c.eventRecords) {
      EXPECT_EQ(records, "");
      continue;
    }
    // One information record per message, with the service name as source.
    auto newline = records.find('\n');
    // The test has to stop here if there is no newline: npos + 1 wraps to 0, and second would then
    // be the whole text.
    ASSERT_NE(newline, std::string::npos);
    std::string first = records.substr(0, newline);
    std::string second = records.substr(newline + 1);
    EXPECT_NE(first.find(" Pelorus["), std::string::npos) << first;
    EXPECT_NE(first.find("] information 0 0: first"), std::string::npos) << first;
    EXPECT_NE(second.find(": second %s\n"), std::string::npos) << second;
    // The first newline of the second part is also its last byte, so the file holds exactly two
    // records.
    EXPECT_EQ(second.find('\n'), second.size() - 1);
  }
}

TEST(LogMessage, LongMessagesAreCutAt255Bytes) {
  const std::string longText(300, 'x');
  ProcessResult r = runProcess({HOST_PROBE, "log", "0", "0", longText});
  // The newline is added after the cut, so the output has 256 bytes for a message of 300.
  EXPECT_EQ(r.out, std::string(255, 'x') + "\n");

  TempDir dir;
  const std::string record = dir.file("boxes").string();
  r = runProcess({HOST_PROBE, "log", "1", "0", longText},
                 {"PELORUS_MESSAGEBOX=" BOX_RECORDER, "BOX_RECORD=" + record});
  // The lengths of 8 keep the NUL after each 7-byte field; without them the string would end
  // before it. The hint follows the 255 bytes whole, so the cut applies to the message and not to
  // the finished box text.
  EXPECT_EQ(pelorus_test::readFile(record),
            std::string("Pelorus\0", 8) + std::string("0x42001\0", 8) + std::string(255, 'x') +
                kHint + std::string(1, '\0'));
}

// Each box the recorder saw: caption, style, text.
std::vector<std::vector<std::string>> boxes(const std::string& record) {
  // The fields are split at NUL and not at line ends, because the hint in the text contains line
  // breaks. A tail without its NUL is left out.
  std::string data = pelorus_test::readFile(record);
  std::vector<std::string> fields;
  for (std::size_t begin = 0, end; (end = data.find('\0', begin)) != std::string::npos;
       begin = end + 1)
    fields.push_back(data.substr(begin, end - begin));
  std::vector<std::vector<std::string>> result;
  // Written as i + 2 < size() so that an empty list is harmless, where size() - 3 would wrap
  // around. An incomplete group at the end is skipped.
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3)
    result.push_back({fields[i], fields[i + 1], fields[i + 2]});
  return result;
}

TEST(LogMessage, BoxShowsTextCaptionAndStyleAndOkKeepsBoxes) {
  TempDir dir;
  const std::string record = dir.file("boxes").string();
  ProcessResult r = runProcess({HOST_PROBE, "log", "1", "0", "first", "second"},
                               {"PELORUS_MESSAGEBOX=" BOX_RECORDER, "BOX_RECORD=" + record,
                                "BOX_EXIT=0"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  using Box = std::vector<std::string>;
  // 0x42001 is MB_OKCANCEL (0x1), MB_TASKMODAL (0x2000) and MB_TOPMOST (0x40000). BOX_EXIT=0
  // answers OK, so the second message gets a box as well.
  EXPECT_EQ(boxes(record), (std::vector<Box>{{"Pelorus", "0x42001", "first" + kHint},
                                             {"Pelorus", "0x42001", "second" + kHint}}));
}

TEST(LogMessage, CancelSendsLaterMessagesToTheDebuggerOutput) {
  TempDir dir;
  const std::string record = dir.file("boxes").string();
  ProcessResult r = runProcess({HOST_PROBE, "log", "1", "0", "first", "second", "third"},
                               {"PELORUS_MESSAGEBOX=" BOX_RECORDER, "BOX_RECORD=" + record,
                                "BOX_EXIT=1"});
  // Exit status 1 means Cancel. The process remembers it, so only the first message has a box and
  // the next two go to standard error as debugger output, run together without newlines.
  EXPECT_EQ(boxes(record).size(), 1u);
  EXPECT_EQ(r.err, "secondthird");
  EXPECT_EQ(r.out, "");

  // The word cancel answers the box directly, with no program started, and has the same effect on
  // the next message.
  r = runProcess({HOST_PROBE, "log", "1", "0", "first", "second"}, {"PELORUS_MESSAGEBOX=cancel"});
  EXPECT_EQ(r.err, "second");
  EXPECT_EQ(r.out, "");
}

TEST(LogMessage, WithoutBoxProgramOrTerminalTheTextGoesToStderr) {
  ProcessResult r = logInProbe("1", "0", {});
  // Both messages carry the caption and the hint, so the fallback counts as OK and does not switch
  // the later ones to the debugger output.
  EXPECT_EQ(r.err, "Pelorus: first" + kHint + "\nPelorus: second %s" + kHint + "\n");
  EXPECT_EQ(r.out, "");
}

using pelorus_test::PseudoTerminal;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search goes on one byte after each match, so overlapping matches would count too. The
  // prompt searched for below cannot overlap itself.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(LogMessage, OnATerminalTheUserAnswers) {
  struct Case {
    const char* keys;
    std::size_t prompts;
    bool cancelled;  // then the second message goes to the debugger output
  };
  // The last row needs three prompts: "maybe" is no answer and the question is put again, "ok"
  // closes the first box, and the empty line takes OK for the second.
  const Case cases[] = {
      {"c\n", 1, true},
      {"\x04", 1, true},  // end of input closes the box
      {"maybe\nok\n\n", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    // The keys are typed before the process starts; the terminal holds them until they are read.
    terminal.type(c.keys);
    ProcessResult r = runProcess({HOST_PROBE, "log", "1", "0", "first", "second"},
                                 pelorus_test::ProcessOptions{"PELORUS_MESSAGEBOX"}.onTerminal(
                                     terminal.device()));
    EXPECT_EQ(r.exitCode, 0);
    std::string screen = terminal.screen();
    EXPECT_NE(screen.find("Pelorus"), std::string::npos) << screen;
    EXPECT_NE(screen.find("first"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Click [Cancel]"), std::string::npos) << screen;
    EXPECT_EQ(count(screen, "[O]K or [C]ancel? "), c.prompts) << screen;
    // The debugger output has no newline, so after a Cancel the screen ends with the bare word
    // "second". The size is tested first because size() - 6 would wrap on a shorter screen.
    EXPECT_EQ(screen.size() >= 6 && screen.substr(screen.size() - 6) == "second", c.cancelled)
        << screen;
  }
}

TEST(ControlHandler, OnlyUnknownCodesAreLogged) {
  // The codes 2 to 5 are the standard pause, continue, interrogate and shutdown requests and log
  // nothing. 0, 6 and 200 give one line each, visible here because the probe uses log mode 0.
  ProcessResult r = runProcess({HOST_PROBE, "control", "2", "3", "4", "5", "0", "6", "200"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Bad service request.\nBad service request.\nBad service request.\n");
}

}  // namespace
