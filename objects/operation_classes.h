// What every IDL operation does, as the access rules see it: a read (observe may), an act
// (operate may: every write, motion, task, command, file operation, execute and reply) or
// a session operation (connect, disconnect). One table for every interface; a test walks
// the IDL and fails on an operation the table does not classify.
#pragma once

#include <initializer_list>
#include <string_view>
#include <unordered_map>

#include "objects/idl_operations.h"

enum class OperationClass { read, act, session };

struct OperationClassRow {
  std::string_view interface;  // as the IDL names it: "KelProv::Robot"
  OperationClass what;
  std::initializer_list<std::string_view> operations;
};

inline constexpr std::string_view kAttributeReads[] = {"_get_name", "_get_type", "_get_help",
                                                       "_get_id"};

// The attribute block every interface but Message shares (name, type, help, id) is a
// read, but for _set_id, which each interface lists as an act.
inline const OperationClassRow kOperationClasses[] = {
    {"KelProv::Controller", OperationClass::read,
     {"getExtensionNames", "getFileNames", "getRobotNames", "getTaskNames", "getVariableNames",
      "getCommandNames", "getExtension", "getFile", "getRobot", "getTask", "getVariable",
      "getCommand"}},
    {"KelProv::Controller", OperationClass::session, {"connect", "disconnect"}},
    {"KelProv::Controller", OperationClass::act, {"execute", "_set_id"}},

    {"KelProv::Extension", OperationClass::read, {"getVariableNames", "getVariable"}},
    {"KelProv::Extension", OperationClass::act, {"execute", "_set_id"}},

    {"KelProv::File", OperationClass::read,
     {"getFileNames", "getVariableNames", "getFile", "getVariable", "_get_dateCreated",
      "_get_dateLastAccessed", "_get_dateLastModified", "_get_path", "_get_size",
      "_get_fileType", "_get_value"}},
    {"KelProv::File", OperationClass::act,
     {"copy", "deleteFile", "execute", "move", "run", "_set_value", "_set_id"}},

    {"KelProv::Robot", OperationClass::read, {"getVariableNames", "getVariable"}},
    {"KelProv::Robot", OperationClass::act,
     {"execute", "accelerate", "change", "chuck", "drive", "goHome", "halt", "hold", "move",
      "rotate", "speed", "unchuck", "unhold", "_set_id"}},

    {"KelProv::Task", OperationClass::read, {"getVariableNames", "getVariable", "_get_fileName"}},
    {"KelProv::Task", OperationClass::act, {"execute", "deleteTask", "start", "stop", "_set_id"}},

    {"KelProv::Variable", OperationClass::read,
     {"_get_dateTime", "_get_microsecond", "_get_value"}},
    {"KelProv::Variable", OperationClass::act, {"_set_value", "_set_id"}},

    {"KelProv::Command", OperationClass::read, {"_get_state", "_get_parameters", "_get_timeout"}},
    {"KelProv::Command", OperationClass::act,
     {"execute", "cancel", "_set_parameters", "_set_timeout", "_set_id"}},

    {"KelProv::Message", OperationClass::read,
     {"_get_dateTime", "_get_description", "_get_destination", "_get_number", "_get_source",
      "_get_value"}},
    {"KelProv::Message", OperationClass::act, {"clear", "reply"}},
};

// The class of operation `name` of the interface served on `Skeleton`, or null when the
// table does not know it (the ORB's own operations such as _is_a, _non_existent).
template <class Skeleton>
const OperationClass* operationClass(std::string_view name) {
  static const auto byName = [] {
    std::unordered_map<std::string_view, OperationClass> table;
    const std::string_view interface = IdlInterface<Skeleton>::name;
    if (interface != "KelProv::Message")
      for (std::string_view op : kAttributeReads) table.emplace(op, OperationClass::read);
    for (const OperationClassRow& row : kOperationClasses)
      if (row.interface == interface)
        for (std::string_view op : row.operations) table.emplace(op, row.what);
    return table;
  }();
  auto found = byName.find(name);
  return found == byName.end() ? nullptr : &found->second;
}
