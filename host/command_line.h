// The command line: its tokens and the options the program knows.
#pragma once

#include <optional>

#include <win/types.h>

#include "objects/name_field.h"

// The line is copied into kLineBufferSize bytes and split into a table of
// kArgTableSize entries, the last used one the null end mark.
constexpr int kLineBufferSize = 512;
constexpr int kArgTableSize = 20;
// The controller name and the ProgID each fit kNameFieldSize with the terminator.

struct TokenTable {
  int count = 0;
  // Set when the line or its tokens did not all fit. The table then holds the whole
  // tokens that fit (a token cut by the buffer's end is dropped), and a run refuses to
  // start rather than publish a cut name; options among the tokens that fit still
  // count.
  bool overflow = false;
};

// Splits at spaces: runs of spaces are one separator, leading spaces are skipped,
// quotes have no meaning and tabs are not separators. tokens[count] is null.
TokenTable tokenize(const char* line, char (&buffer)[kLineBufferSize],
                    char* (&tokens)[kArgTableSize]);

enum class Action { none, unregServer, regServer, service, unregName };

// "--help" or "-h", or "--version", as the one token after the program path: asked
// before the options are looked at. Alone it can never be a run (that takes two).
enum class InfoRequest { none, help, version };
InfoRequest infoRequest(char* const* tokens, int count);

struct OptionScan {
  Action action = Action::none;
  int actionIndex = 0;  // the action's position in the table
  int lastOptionIndex = 0;
  int forceFlag = 0;
  std::optional<DWORD> logMode;  // the last "/L:" before the action
};

// Visits tokens 1..count-1 in order; the first action ends the scan.
OptionScan scanOptions(char* const* tokens, int count);

// A run needs exactly the controller name and the ProgID after the last option, each
// short enough for its 256-byte field (a longer one is refused, never cut).
bool argumentsValid(char* const* args, int argCount, int lastOptionIndex, bool overflow);

// A run's argument table: the tokens of the command line (program path first), or a
// service's start arguments (service name first). The ORB's initialisation takes its own
// options out of it and may rearrange it.
struct ArgTable {
  int count = 0;
  char* entries[kArgTableSize] = {};
  // It could not hold the whole command line (or all start arguments): a run refuses to
  // start.
  bool overflow = false;
};

// The command line, parsed once at the entry: what is asked of the process, the options,
// and the tokens, which are a process-mode run's argument table. The text the table
// points into lives as long as this value: the ORB thread may still read the table after
// a failed stop.
struct CommandLine {
  InfoRequest info = InfoRequest::none;
  OptionScan options;
  ArgTable args;
  char text[kLineBufferSize] = {};

  void parse(const char* line);
  // The token after the action ("/UnregName"'s name), null if there is none.
  const char* actionArgument() const { return args.entries[options.actionIndex + 1]; }
  // The argument rule of a run, over the run's table.
  bool runValid() const {
    return argumentsValid(args.entries, args.count, options.lastOptionIndex, args.overflow);
  }
  // The controller name and the ProgID of a valid run.
  const char* controllerName() const { return args.entries[args.count - 2]; }
  const char* progId() const { return args.entries[args.count - 1]; }
};
