// query KEY [/v NAME | /ve] [/s]
#include <strings.h>

#include <iostream>

#include "commands.h"
#include "data.h"
#include "key.h"

namespace {

// One key as query shows it: its values (or only the chosen one) and its subkeys.
struct Shown {
  std::string where;
  std::vector<Value> values;
  std::vector<std::string> subKeys;  // the full paths
  bool listSubKeys = false;          // shown after the values: no /s, no value chosen
};

// Collects the key and, with `recursive`, its subtree; a key with no chosen value is left
// out.
void collect(const KeyPath& path, const ValueChoice& choice, bool recursive,
             std::vector<Shown>& out) {
  Key key = Key::open(path, KEY_READ);
  Shown shown{path.full(), {}, {}, !recursive && !choice.any()};
  // Found among all values, so that the name shows as it was first written.
  for (Value& value : valuesOf(key.get(), shown.where))
    if (!choice.any() || strcasecmp(value.name.c_str(), choice.valueName().c_str()) == 0)
      shown.values.push_back(std::move(value));
  std::vector<std::string> subKeys = subKeyNames(key.get(), shown.where);
  for (const std::string& name : subKeys) shown.subKeys.push_back(path.child(name).full());
  if (!choice.any() || !shown.values.empty()) out.push_back(std::move(shown));
  if (recursive)
    for (const std::string& name : subKeys) collect(path.child(name), choice, true, out);
}

void print(const Shown& shown) {
  std::cout << "\n" << shown.where << "\n";
  for (const Value& value : shown.values)
    std::cout << "    " << (value.name.empty() ? "(Default)" : value.name) << "    "
              << typeName(value.type) << "    " << showData(value.type, value.data) << "\n";
  if (shown.listSubKeys && !shown.subKeys.empty()) {
    std::cout << "\n";
    for (const std::string& sub : shown.subKeys) std::cout << sub << "\n";
  }
}

nlohmann::json toJson(const Shown& shown) {
  nlohmann::json values = nlohmann::json::array();
  for (const Value& value : shown.values)
    values.push_back({{"name", value.name},
                      {"type", typeName(value.type)},
                      {"data", showData(value.type, value.data)}});
  return {{"key", shown.where}, {"values", values}, {"subkeys", shown.subKeys}};
}

}  // namespace

nlohmann::json runQuery(const QueryArgs& args, bool json) {
  KeyPath path = parseKeyPath(args.key);
  std::vector<Shown> found;
  collect(path, args.value, args.recursive, found);
  if (found.empty()) {
    std::string name = args.value.named ? args.value.name : "(Default)";
    fail(path.full() + " " + name, ERROR_FILE_NOT_FOUND);
  }
  nlohmann::json doc = nlohmann::json::array();
  for (const Shown& shown : found) {
    if (json)
      doc.push_back(toJson(shown));
    else
      print(shown);
  }
  return doc;
}
