// delete KEY [/v NAME | /ve | /va] [/f]: a key goes with its whole subtree.
#include "commands.h"
#include "key.h"

void runDelete(const DeleteArgs& args) {
  KeyPath path = parseKeyPath(args.key);
  if (args.value.any()) {
    Key key = Key::open(path, KEY_SET_VALUE);
    LSTATUS status = RegDeleteValueA(key.get(), args.value.valueName().c_str());
    if (status != ERROR_SUCCESS) fail(path.full(), status);
  } else if (args.allValues) {
    Key key = Key::open(path, KEY_READ | KEY_SET_VALUE);
    // valuesOf runs once, before the first delete, so removing values does not disturb the
    // listing.
    for (const Value& value : valuesOf(key.get(), path.full())) {
      LSTATUS status = RegDeleteValueA(key.get(), value.name.c_str());
      // A value that vanished since the listing is already what /va wants, while a missing /v
      // value is an error.
      if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) fail(path.full(), status);
    }
  } else {
    // An empty subkey would aim the tree deletion at the root key itself.
    if (path.sub.empty()) throw ToolError(path.full() + ": a root key cannot be deleted");
    LSTATUS status = RegDeleteTreeA(path.root, path.sub.c_str());
    if (status != ERROR_SUCCESS) fail(path.full(), status);
  }
}
