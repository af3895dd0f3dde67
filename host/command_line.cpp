/*
 * Splits a command line in place and reads the options from it. Tokens are pointers into one
 * copied buffer, and later steps work on their positions: the scan records where the last option
 * stood, and the run check counts from there.
 */
#include "command_line.h"

#include <strings.h>

#include <cctype>
#include <cstring>

TokenTable tokenize(const char* line, char (&buffer)[kLineBufferSize],
                    char* (&tokens)[kArgTableSize]) {
  TokenTable table;
  std::size_t length = line ? std::strlen(line) : 0;
  if (length >= sizeof buffer) {
    // Cut; a token that runs past the cut is not whole, so it goes too.
    length = sizeof buffer - 1;
    // Backs up to a token boundary: 600 characters without a space shrink to length 0, leaving no
    // tokens and the overflow flag set.
    table.overflow = true;
    while (length > 0 && line[length] != ' ' && line[length - 1] != ' ') --length;
  }
  std::memcpy(buffer, line ? line : "", length);
  buffer[length] = '\0';

  char* p = buffer;
  for (;;) {
    while (*p == ' ') ++p;
    if (!*p) break;
    // The last entry is kept for the null end mark, so 19 tokens fit and a twentieth sets
    // overflow.
    if (table.count == kArgTableSize - 1) {
      table.overflow = true;
      break;
    }
    tokens[table.count++] = p;
    while (*p && *p != ' ') ++p;
    if (*p) *p++ = '\0';
  }
  tokens[table.count] = nullptr;
  return table;
}

namespace {

// "/L:" (case-sensitive) and at least one decimal digit; what follows the number is
// ignored. Numbers beyond 32 bits stay at the largest value, which logs to stdout.
std::optional<DWORD> logModeOption(const char* token) {
  if (std::strncmp(token, "/L:", 3) != 0) return std::nullopt;
  const char* p = token + 3;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return std::nullopt;
  unsigned long long value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + static_cast<unsigned>(*p - '0');
    // Clamped after each digit, so the 64-bit value cannot wrap however many digits follow:
    // 4294967296 becomes 4294967295.
    if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
  }
  return static_cast<DWORD>(value);
}

struct ActionOption {
  const char* name;
  Action action;
};
constexpr ActionOption kActions[] = {
    {"/UnregServer", Action::unregServer},
    {"/RegServer", Action::regServer},
    {"/Service", Action::service},
    {"/UnregName", Action::unregName},
};

}  // namespace

InfoRequest infoRequest(char* const* tokens, int count) {
  if (count != 2) return InfoRequest::none;
  if (std::strcmp(tokens[1], "--help") == 0 || std::strcmp(tokens[1], "-h") == 0)
    return InfoRequest::help;
  if (std::strcmp(tokens[1], "--version") == 0) return InfoRequest::version;
  return InfoRequest::none;
}

OptionScan scanOptions(char* const* tokens, int count) {
  OptionScan scan;
  for (int i = 1; i < count; ++i) {
    const char* token = tokens[i];
    for (const auto& option : kActions) {
      if (strcasecmp(token, option.name) == 0) {
        scan.action = option.action;
        scan.actionIndex = i;
        // lastOptionIndex is not moved to the action, and options after it are not seen.
        return scan;
      }
    }
    if (strcasecmp(token, "/Force") == 0) {
      scan.forceFlag = 1;
      scan.lastOptionIndex = i;
    } else if (auto mode = logModeOption(token)) {
      scan.logMode = mode;
      scan.lastOptionIndex = i;
    }
  }
  return scan;
}

bool argumentsValid(char* const* args, int argCount, int lastOptionIndex, bool overflow) {
  // For "prog /L:1 /Force name id" the last option is at 2 and the count is 5, which passes;
  // without options the count must be 3. This also guarantees that both indexes below exist.
  if (overflow || argCount != lastOptionIndex + 3) return false;
  return std::strlen(args[argCount - 2]) < kNameFieldSize &&
         std::strlen(args[argCount - 1]) < kNameFieldSize;
}

void CommandLine::parse(const char* line) {
  // The entries point into this object's own text, so a copy's table would still refer to the
  // original's buffer.
  TokenTable table = tokenize(line, text, args.entries);
  args.count = table.count;
  args.overflow = table.overflow;
  info = infoRequest(args.entries, args.count);
  options = scanOptions(args.entries, args.count);
}
