// export KEY FILE: the key and its subtree as a registry file.
#include <cerrno>
#include <cstring>
#include <fstream>

#include "commands.h"
#include "key.h"
#include "regfile.h"

namespace {

// Writes a key before its subkeys. Each level keeps its key open while the levels below are
// written.
void writeKey(std::string& out, const KeyPath& path) {
  std::string where = path.full();
  // A line break would split the [KEY] line in two.
  if (where.find_first_of("\r\n") != std::string::npos)
    throw ToolError(where + ": a key name with a line break cannot be exported");
  Key key = Key::open(path, KEY_READ);
  out += "\r\n[" + where + "]\r\n";
  for (const Value& value : valuesOf(key.get(), where)) {
    try {
      out += valueLine(value) + "\r\n";
    } catch (const ToolError& e) {
      throw ToolError(where + ": " + e.what(), e.code);
    }
  }
  for (const std::string& name : subKeyNames(key.get(), where)) writeKey(out, path.child(name));
}

}  // namespace

void runExport(const ExportArgs& args) {
  std::string out = std::string(kRegFileHeader) + "\r\n";
  writeKey(out, parseKeyPath(args.key));
  out += "\r\n";
  // Opened only once the whole text is built, so a key that cannot be read leaves an existing file
  // untouched.
  std::ofstream file(args.file, std::ios::binary | std::ios::trunc);
  if (file) file << out;
  // Closing flushes the buffer, so a full disk may show only here, before the last check.
  if (file) file.close();
  if (!file) throw ToolError(args.file + ": cannot be written: " + std::strerror(errno));
}
