// The registry file reader of pelorus-reg on any bytes: a file it cannot read is refused
// with a ToolError, nothing else. Of a file it reads, no key or value name holds a null
// (the registry would take it cut short), every key names its path again when
// written out, and every value that export can write (valueLine) reads back as the same
// name, type and data. The registry itself is never touched.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/pelorus-reg/key.h"
#include "tools/pelorus-reg/regfile.h"

namespace {

std::vector<RegEntry> parsed(const std::string& content) {
  try {
    return parseRegFile(content);
  } catch (const ToolError&) {
    return {};
  }
}

void checkKey(const KeyPath& key) {
  // The registry takes names up to a null: one inside would write another key.
  FUZZ_CHECK(key.sub.find('\0') == std::string::npos, "a key name with a null was read");
  KeyPath again = parseKeyPath(key.full());
  FUZZ_CHECK(again.root == key.root && again.sub == key.sub,
             "the key " + key.full() + " names another key when written out");
}

void checkValue(const RegEntry& entry) {
  FUZZ_CHECK(entry.value.name.find('\0') == std::string::npos, "a value name with a null was read");
  std::string line;
  try {
    line = valueLine(entry.value);
  } catch (const ToolError&) {
    return;  // a value the format cannot carry
  }
  std::string file =
      std::string(kRegFileHeader) + "\r\n\r\n[" + entry.key.full() + "]\r\n" + line + "\r\n";
  std::vector<RegEntry> again;
  try {
    again = parseRegFile(file);
  } catch (const ToolError& e) {
    fuzzFail("a value line export writes is refused: " + std::string(e.what()) + "\n" + file);
  }
  FUZZ_CHECK(again.size() == 2 && again[1].kind == RegEntry::Kind::value,
             "a value line export writes reads as other entries");
  const Value& back = again[1].value;
  FUZZ_CHECK(back.name == entry.value.name, "the value's name changed: " + line);
  FUZZ_CHECK(back.type == entry.value.type, "the value's type changed: " + line);
  FUZZ_CHECK(back.data == entry.value.data, "the value's data changed: " + line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LiveCounts live;
  {
    std::vector<RegEntry> entries = parsed(std::string(reinterpret_cast<const char*>(data), size));
    for (const RegEntry& entry : entries) {
      checkKey(entry.key);
      if (entry.kind == RegEntry::Kind::value) checkValue(entry);
    }
  }
  live.check();
  return 0;
}
