// add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
#include "commands.h"
#include "data.h"
#include "key.h"

void runAdd(const AddArgs& args) {
  KeyPath path = parseKeyPath(args.key);
  if (!args.value.any() && (args.typed || args.hasData))
    throw ToolError("/t and /d need /v NAME or /ve");
  if (path.sub.empty() && !args.value.any()) throw ToolError(path.full() + " always exists");
  // The data is checked before anything is written.
  std::optional<DWORD> type = typeFromName(args.type);
  if (!type) throw ToolError(args.type + ": not a type add can write");
  std::vector<BYTE> data = parseData(*type, args.data);

  Key key = Key::create(path);
  if (args.value.any()) {
    const std::string& name = args.value.valueName();
    LSTATUS status =
        RegSetValueExA(key.get(), name.c_str(), 0, *type, data.empty() ? nullptr : data.data(),
                       static_cast<DWORD>(data.size()));
    if (status != ERROR_SUCCESS) fail(path.full(), status);
  }
}
