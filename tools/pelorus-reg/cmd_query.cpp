// query KEY [/v NAME | /ve] [/s]
#include <strings.h>

#include <iostream>

#include "commands.h"
#include "data.h"
#include "key.h"

namespace {

void showValue(const Value& value) {
  std::cout << "    " << (value.name.empty() ? "(Default)" : value.name) << "    "
            << typeName(value.type) << "    " << showData(value.type, value.data) << "\n";
}

// Shows the key's values (or only the chosen one) and, with `recursive`, those of its
// subtree; gives the number of keys that had something to show.
int show(const KeyPath& path, const ValueChoice& choice, bool recursive) {
  Key key = Key::open(path, KEY_READ);
  std::string where = path.full();
  int matches = 0;
  if (choice.any()) {
    // Found among all values, so that the name shows as it was first written.
    for (const Value& value : valuesOf(key.get(), where)) {
      if (strcasecmp(value.name.c_str(), choice.valueName().c_str()) != 0) continue;
      std::cout << "\n" << where << "\n";
      showValue(value);
      ++matches;
    }
  } else {
    std::cout << "\n" << where << "\n";
    for (const Value& value : valuesOf(key.get(), where)) showValue(value);
    ++matches;
  }
  std::vector<std::string> subKeys = subKeyNames(key.get(), where);
  if (recursive) {
    for (const std::string& name : subKeys) matches += show(path.child(name), choice, true);
  } else if (!choice.any() && !subKeys.empty()) {
    std::cout << "\n";
    for (const std::string& name : subKeys) std::cout << path.child(name).full() << "\n";
  }
  return matches;
}

}  // namespace

int runQuery(const QueryArgs& args) {
  KeyPath path = parseKeyPath(args.key);
  if (show(path, args.value, args.recursive) == 0) {
    std::string name = args.value.named ? args.value.name : "(Default)";
    fail(path.full() + " " + name, ERROR_FILE_NOT_FOUND);
  }
  return 0;
}
