// One function per command; each throws ToolError when it fails.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

// A value picked with /v NAME or /ve (the default value).
struct ValueChoice {
  bool named = false;
  std::string name;
  bool defaultValue = false;

  bool any() const { return named || defaultValue; }
  const std::string& valueName() const { return name; }  // empty for /ve
};

struct QueryArgs {
  std::string key;
  ValueChoice value;
  bool recursive = false;
};

struct AddArgs {
  std::string key;
  ValueChoice value;
  bool typed = false;
  std::string type = "REG_SZ";
  bool hasData = false;
  std::string data;
};

struct DeleteArgs {
  std::string key;
  ValueChoice value;
  bool allValues = false;
};

struct ExportArgs {
  std::string key;
  std::string file;
};

struct ImportArgs {
  std::string file;
};

// What query found: prints it as reg does, or gives it for --json (an array of
// {"key", "values": [{"name", "type", "data"}], "subkeys"}).
nlohmann::json runQuery(const QueryArgs& args, bool json);
// The commands that change the registry; main says "The operation completed
// successfully." when they return.
void runAdd(const AddArgs& args);
void runDelete(const DeleteArgs& args);
void runExport(const ExportArgs& args);
void runImport(const ImportArgs& args);
