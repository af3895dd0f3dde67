// The objects a path reaches, what each kind holds, and the attributes of each kind.
#pragma once

#include <KelProv.hh>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <win/holders.h>

#include "context.h"
#include "path.h"

// Calls f(kind, std::type_identity<Interface>) for every kind.
template <class F>
void forEachKind(F&& f) {
  f(Kind::Controller, std::type_identity<KelProv::Controller>{});
  f(Kind::Extension, std::type_identity<KelProv::Extension>{});
  f(Kind::File, std::type_identity<KelProv::File>{});
  f(Kind::Robot, std::type_identity<KelProv::Robot>{});
  f(Kind::Task, std::type_identity<KelProv::Task>{});
  f(Kind::Variable, std::type_identity<KelProv::Variable>{});
  f(Kind::Command, std::type_identity<KelProv::Command>{});
}

// The kind of an interface (KelProv::Robot -> Kind::Robot).
template <class T>
Kind kindOf() {
  Kind out = Kind::Controller;
  forEachKind([&](Kind kind, auto id) {
    if (std::is_same_v<typename decltype(id)::type, T>) out = kind;
  });
  return out;
}

// One object of the controller's tree.
struct Target {
  Kind kind = Kind::Controller;
  CORBA::Object_var object;
  std::string path;  // as written, for messages

  // The object as its own interface (it is of that type, so no remote call).
  template <class T>
  typename T::_var_type as() const {
    return T::_narrow(object);
  }
};

// The path as written on the command line; text that is not one fails the command.
ObjectPath objectPathArgument(const std::string& text);
// The kind of object the path names.
inline Kind kindAt(const ObjectPath& path) {
  return path.steps.empty() ? Kind::Controller : path.steps.back().kind;
}
// Walks from the controller to the object the path names; a step that gives no object
// fails the command.
Target resolve(Context& ctx, const ObjectPath& path);
Target resolve(Context& ctx, const std::string& path);
// The child of parent named name, of the given kind.
Target childOf(const Target& parent, Kind kind, const std::string& name);

// The kinds of children an object of this kind holds (in the order tree shows them).
const std::vector<Kind>& childKinds(Kind kind);
bool holds(Kind parent, Kind child);
// The name list of those children, as the provider gives it.
KelProv::Variant* namesOf(const Target& parent, Kind kind, const std::string& option);
// The strings of a name list; fails for anything but strings.
std::vector<std::string> nameStrings(const KelProv::Variant& names);

// A result to show: text, and the same as JSON.
struct Shown {
  std::string text;
  nlohmann::json json;
};
Shown shown(CORBA::WChar* text);  // takes the string
Shown shown(CORBA::Long number);
Shown shown(KelProv::Variant* value);  // takes the value
Shown shown(const VARIANT& value);

struct Attribute {
  using Writer = std::function<void(const Target&)>;
  Kind kind;
  std::string name;
  std::function<Shown(const Target&)> read;
  // Converts the text first (failing the command when it does not fit), then gives the
  // call that writes it; empty when read-only.
  std::function<Writer(const std::string&)> write;
};
// The attributes of one kind, in the order get shows them.
std::vector<const Attribute*> attributesOf(Kind kind);
const Attribute* findAttribute(Kind kind, const std::string& name);

// Names the attributes of a kind ("name, type, help or id").
std::string attributeList(Kind kind, bool writableOnly);

// A typed value from the command line; text that is not one fails the command.
VariantVar valueArgument(const std::string& text);
// A plain number from the command line, as an i4 or r4 is written.
CORBA::Long longArgument(const std::string& what, const std::string& text);
CORBA::Float floatArgument(const std::string& what, const std::string& text);
