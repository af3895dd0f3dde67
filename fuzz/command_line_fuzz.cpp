// The gateway's command line: the input, up to its first null, is the line. The
// tokeniser is held against a plain model of its rules (spaces separate, the buffer keeps
// whole tokens only, the table keeps the first ones that fit, and either cut is flagged);
// the option scan and the argument check then run on what it made.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/command_line.h"

namespace {

struct Model {
  std::vector<std::string> tokens;
  bool overflow = false;
};

Model modelOf(const std::string& line) {
  Model model;
  // The buffer holds kLineBufferSize - 1 characters; a token that ends past them is cut.
  std::size_t room = kLineBufferSize - 1;
  model.overflow = line.size() > room;
  for (std::size_t at = 0; at < line.size();) {
    if (line[at] == ' ') {
      ++at;
      continue;
    }
    std::size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > room) break;
    if (model.tokens.size() == kArgTableSize - 1) {
      model.overflow = true;
      break;
    }
    model.tokens.push_back(line.substr(at, end - at));
    at = end;
  }
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LiveCounts live;
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\0'));

  char buffer[kLineBufferSize];
  char* tokens[kArgTableSize];
  TokenTable table = tokenize(line.c_str(), buffer, tokens);
  Model model = modelOf(line);
  FUZZ_CHECK(table.count == static_cast<int>(model.tokens.size()),
             "token count " + std::to_string(table.count) + ", expected " +
                 std::to_string(model.tokens.size()));
  FUZZ_CHECK(table.overflow == model.overflow, "the overflow flag is wrong");
  FUZZ_CHECK(tokens[table.count] == nullptr, "the table has no end mark");
  for (int i = 0; i < table.count; ++i) {
    FUZZ_CHECK(tokens[i] >= buffer && tokens[i] < buffer + kLineBufferSize,
               "a token outside the buffer");
    FUZZ_CHECK(model.tokens[i] == tokens[i], "token " + std::to_string(i) + " differs");
  }

  OptionScan scan = scanOptions(tokens, table.count);
  FUZZ_CHECK(scan.lastOptionIndex < (table.count > 0 ? table.count : 1),
             "the last option lies past the tokens");
  if (scan.action != Action::none)
    FUZZ_CHECK(scan.actionIndex > 0 && scan.actionIndex < table.count,
               "the action lies outside the tokens");
  if (argumentsValid(tokens, table.count, scan.lastOptionIndex, table.overflow)) {
    FUZZ_CHECK(!table.overflow && table.count == scan.lastOptionIndex + 3,
               "arguments accepted that are not the name and the ProgID");
    FUZZ_CHECK(std::strlen(tokens[table.count - 2]) < kNameFieldSize &&
                   std::strlen(tokens[table.count - 1]) < kNameFieldSize,
               "an argument accepted that does not fit its field");
  }
  live.check();
  return 0;
}
