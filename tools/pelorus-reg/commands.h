// One function per command; each returns the exit status or throws ToolError.
#pragma once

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

int runQuery(const QueryArgs& args);
int runAdd(const AddArgs& args);
int runDelete(const DeleteArgs& args);
int runExport(const ExportArgs& args);
int runImport(const ImportArgs& args);

// What reg says after a change.
void reportSuccess();
