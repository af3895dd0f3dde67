/*
 * Turns a path into an object of the controller's tree, one step at a time, and reads the name
 * lists and attributes of each kind. Each step is checked against the table of child kinds before
 * the parent is called through its own interface. The attribute table is built once, on first use,
 * by testing at compile time which interfaces have a getter and a setter; later lookups hand out
 * pointers into it. Results become text paired with JSON, and command-line text that does not
 * parse becomes a Failure.
 */
#include "objects.h"

#include <memory>
#include <type_traits>

#include <kel/client/variant_call.h>

#include "value.h"
#include "wide.h"

namespace {

// Calls f with the target as its own interface's pointer, giving f's result.
template <class R, class F>
R visit(const Target& t, F&& f) {
  // f is compiled for every interface but runs only for the one whose kind matches. The target's
  // kind must be one that forEachKind offers, or result stays empty and there is nothing to
  // return.
  std::optional<R> result;
  forEachKind([&](Kind kind, auto id) {
    if (kind != t.kind) return;
    // Holds the narrowed reference for as long as f works with the plain pointer.
    auto ref = t.as<typename decltype(id)::type>();
    result.emplace(f(ref.in()));
  });
  return std::move(*result);
}

// The lambda is compiled for every interface, so each getter stands behind a requires test that
// removes the call where the stub has no such member. A kind the parent's interface lacks ends in
// nil. The caller owns the reference it gets.
CORBA::Object_ptr getChild(const Target& parent, Kind kind, const CORBA::WChar* name) {
  // Just the terminator: every getter is sent an empty option.
  const CORBA::WChar option[] = {0};
  return visit<CORBA::Object_ptr>(parent, [&](auto* p) -> CORBA::Object_ptr {
    switch (kind) {
      case Kind::Extension:
        if constexpr (requires { p->getExtension(name, option); })
          return p->getExtension(name, option);
        break;
      case Kind::File:
        if constexpr (requires { p->getFile(name, option); }) return p->getFile(name, option);
        break;
      case Kind::Robot:
        if constexpr (requires { p->getRobot(name, option); }) return p->getRobot(name, option);
        break;
      case Kind::Task:
        if constexpr (requires { p->getTask(name, option); }) return p->getTask(name, option);
        break;
      case Kind::Variable:
        if constexpr (requires { p->getVariable(name, option); })
          return p->getVariable(name, option);
        break;
      case Kind::Command:
        if constexpr (requires { p->getCommand(name, option); }) return p->getCommand(name, option);
        break;
      case Kind::Controller:
        break;
    }
    return CORBA::Object::_nil();
  });
}

// Indexed by the number of the kind, so the names must stand in the order of the Kind enum.
// Controller has an empty name because it is not fetched as a child.
const char* getterName(Kind kind) {
  static const char* const names[] = {"",        "getExtension", "getFile",   "getRobot",
                                      "getTask", "getVariable",  "getCommand"};
  return names[static_cast<int>(kind)];
}

// Attribute members, written once for every interface that has them.
#define GET(attr) [](auto* p) -> decltype(p->attr()) { return p->attr(); }
// The trailing return type, in GET too, makes the lambda not callable for an interface without the
// attribute, where a plain body would fail to compile. The is_invocable tests in add() rest on
// this.
#define SET(attr) [](auto* p, const auto& v) -> decltype(p->attr(v)) { p->attr(v); }

// Cannot be called, so add() leaves an attribute without a setter read-only.
struct NoSetter {};
// Gives add() a value type to name when no parser is passed; a read-only attribute does not call
// it.
struct NoParse {
  int operator()(const std::string&) const { return 0; }
};

// A Variant attribute, read and written by the client codec rather than the stub.
Attribute variantAttribute(Kind kind, const char* name, bool writable) {
  // The functions keep the name as a bare pointer, so it must live as long as the table. The
  // string literals passed to add() do.
  Attribute a{kind, name,
              [name](const Target& t) {
                VariantVar value;
                kel::client::getAttribute(t.object.in(), name, *value.get());
                return shown(*value.get());
              },
              {}};
  if (writable)
    a.write = [name](const std::string& text) -> Attribute::Writer {
      // Parsed when the text is given, before there is a Writer to call, so a bad value fails with
      // nothing sent. Copies of the Writer share this one value.
      auto value = std::make_shared<VariantVar>(valueArgument(text));
      return [name, value](const Target& t) {
        kel::client::setAttribute(t.object.in(), name, *value->get());
      };
    };
  return a;
}

// Adds the attribute to every kind whose interface has get (and set, taking what parse
// gives, when the attribute is writable). The stub's members only say which kinds have
// it; a Variant attribute is called through the codec.
template <class Get, class Set = NoSetter, class Parse = NoParse>
void add(std::vector<Attribute>& out, const char* name, Get get, Set set = {}, Parse parse = {}) {
  forEachKind([&](Kind kind, auto id) {
    using T = typename decltype(id)::type;
    using P = typename T::_ptr_type;
    using V = std::invoke_result_t<Parse, const std::string&>;
    // Tested ahead of the general case, because a getter that returns a Variant is invocable there
    // too and would go through the stub.
    if constexpr (std::is_invocable_r_v<KelProv::Variant*, Get, P>) {
      out.push_back(variantAttribute(kind, name, std::is_invocable_v<Set, P, const KelProv::Variant&>));
    } else if constexpr (std::is_invocable_v<Get, P>) {
      Attribute a{kind,
                  name,
                  [get](const Target& t) {
                    auto ref = t.as<T>();
                    // A string from the getter is owned by the caller, and shown() takes it over,
                    // so it must not be freed here as well.
                    return shown(get(ref.in()));
                  },
                  {}};
      if constexpr (std::is_invocable_v<Set, P, const V&>)
        a.write = [set, parse](const std::string& text) -> Attribute::Writer {
          // The parser runs while this Writer is being made. For a timeout of "abc" longArgument
          // throws here, before any call to the controller.
          return [set, v = parse(text)](const Target& t) {
            auto ref = t.as<T>();
            set(ref.in(), v);
          };
        };
      out.push_back(std::move(a));
    }
  });
}

// The order of the add() calls is the order in which get shows the attributes. The table does not
// change once built, so pointers to its entries stay valid.
const std::vector<Attribute>& attributes() {
  static const std::vector<Attribute> table = [] {
    std::vector<Attribute> t;
    add(t, "name", GET(name));
    add(t, "type", GET(type));
    add(t, "help", GET(help));
    auto number = [](const std::string& s) { return longArgument("timeout", s); };
    add(t, "value", GET(value), SET(value));
    add(t, "dateTime", GET(dateTime));
    add(t, "microsecond", GET(microsecond));
    add(t, "fileName", GET(fileName));
    add(t, "path", GET(path));
    add(t, "size", GET(size));
    add(t, "fileType", GET(fileType));
    add(t, "dateCreated", GET(dateCreated));
    add(t, "dateLastAccessed", GET(dateLastAccessed));
    add(t, "dateLastModified", GET(dateLastModified));
    add(t, "state", GET(state));
    add(t, "parameters", GET(parameters), SET(parameters));
    // Has a parser of its own, so its text is a plain number such as 500, where a Variant
    // attribute takes a typed value such as i4:500.
    add(t, "timeout", GET(timeout), SET(timeout), number);
    add(t, "id", GET(id), SET(id));
    return t;
  }();
  return table;
}

#undef GET
#undef SET

}  // namespace

// Needs no server, so a command can refuse a bad path before its first remote call.
ObjectPath objectPathArgument(const std::string& text) {
  try {
    return parseObjectPath(text, thisComputer());
  } catch (const std::invalid_argument& e) {
    throw Failure(e.what());
  }
}

Target resolve(Context& ctx, const std::string& text) {
  return resolve(ctx, objectPathArgument(text));
}

// Each step replaces t with its child, so a path of three steps makes three getter calls once the
// controller is reached. The first step that fails ends the walk, and its message carries the path
// up to there.
Target resolve(Context& ctx, const ObjectPath& path) {
  Target t{Kind::Controller, ctx.controller(path.controller), path.controller.brief()};
  for (const ObjectPath::Step& step : path.steps) t = childOf(t, step.kind, step.name);
  return t;
}

Target childOf(const Target& parent, Kind kind, const std::string& name) {
  std::string path = parent.path + "/" + kindName(kind) + "/" + name;
  // Decided from the local table, so a step below a Variable or a Command fails without a remote
  // call.
  if (!holds(parent.kind, kind))
    throw Failure(path + ": a " + kindName(parent.kind) + " holds no " + pluralName(kind));
  // Must outlive the call below, which is handed only a pointer to the text.
  CORBA::WString_var wide = toWide(name);
  std::string call = std::string(getterName(kind)) + " " + name;
  Target child{kind, CORBA::Object::_nil(), path};
  try {
    child.object = remote(call.c_str(), [&] { return getChild(parent, kind, wide.in()); });
  } catch (Failure& f) {
    // Adds advice only when the error means not found and carries no hint yet. The Failure is
    // caught by reference, so the bare throw passes on the changed one.
    if (f.hint.empty() && isNotFoundCode(f.code))
      f.hint = "`pelorusctl names " + parent.path + " " + pluralName(kind) + "` lists them.";
    throw;
  }
  // A call can succeed and still return nil; stopping here keeps the next step from calling a nil
  // reference.
  if (CORBA::is_nil(child.object)) throw Failure(path + ": the controller gave no object");
  return child;
}

bool holds(Kind parent, Kind child) {
  for (Kind k : childKinds(parent))
    if (k == child) return true;
  return false;
}

// Decides which steps a path may take, through holds(), as well as what is listed. File is the
// only kind that holds its own kind, so only file steps can follow one another. The lists are
// static, so the references stay valid.
const std::vector<Kind>& childKinds(Kind kind) {
  static const std::vector<Kind> controller = {Kind::Extension, Kind::File,     Kind::Robot,
                                               Kind::Task,      Kind::Variable, Kind::Command};
  static const std::vector<Kind> file = {Kind::File, Kind::Variable};
  static const std::vector<Kind> variables = {Kind::Variable};
  static const std::vector<Kind> none;
  switch (kind) {
    case Kind::Controller:
      return controller;
    case Kind::File:
      return file;
    case Kind::Extension:
    case Kind::Robot:
    case Kind::Task:
      return variables;
    case Kind::Variable:
    case Kind::Command:
      break;
  }
  return none;
}

// The Variant comes straight from the stub as a raw pointer, so the caller owns it and must
// release it.
KelProv::Variant* namesOf(const Target& parent, Kind kind, const std::string& optionText) {
  if (!holds(parent.kind, kind))
    throw Failure(parent.path + ": a " + kindName(parent.kind) + " holds no " + pluralName(kind));
  CORBA::WString_var option = toWide(optionText);
  const CORBA::WChar* o = option.in();
  return remote(pluralName(kind), [&] {
    return visit<KelProv::Variant*>(parent, [&](auto* p) -> KelProv::Variant* {
      switch (kind) {
        case Kind::Extension:
          if constexpr (requires { p->getExtensionNames(o); }) return p->getExtensionNames(o);
          break;
        case Kind::File:
          if constexpr (requires { p->getFileNames(o); }) return p->getFileNames(o);
          break;
        case Kind::Robot:
          if constexpr (requires { p->getRobotNames(o); }) return p->getRobotNames(o);
          break;
        case Kind::Task:
          if constexpr (requires { p->getTaskNames(o); }) return p->getTaskNames(o);
          break;
        case Kind::Variable:
          if constexpr (requires { p->getVariableNames(o); }) return p->getVariableNames(o);
          break;
        case Kind::Command:
          if constexpr (requires { p->getCommandNames(o); }) return p->getCommandNames(o);
          break;
        case Kind::Controller:
          break;
      }
      return nullptr;  // not reached: holds() checked the kind
    });
  });
}

// Takes an empty value as no names, a single string as a list of one, and an array either of
// strings (0x2008) or of Variants that each hold a string (0x200C).
std::vector<std::string> nameStrings(const KelProv::Variant& names) {
  constexpr CORBA::Short kBstr = 8, kVariant = 12, kArray = 0x2000;
  auto text = [&](const KelProv::Variant& v) {
    const CORBA::WChar* w = nullptr;
    // Both the type tag and the content must say string. The extracted pointer still belongs to
    // the Variant, so it is turned into a std::string and not freed.
    if (v.vt != kBstr || !(v.value >>= w)) throw Failure("not a name list: " + formatValue(names));
    return fromWide(w);
  };
  if (names.vt == 0) return {};
  if (names.vt == kBstr) return {text(names)};
  if (names.vt != (kArray | kBstr) && names.vt != (kArray | kVariant))
    throw Failure("not a name list: " + formatValue(names));
  std::vector<std::string> out;
  // One element that is not a string fails the whole list; no partial list is returned.
  for (CORBA::ULong i = 0; i < names.array.length(); ++i) out.push_back(text(names.array[i]));
  return out;
}

Shown shown(CORBA::WChar* text) {
  // Takes ownership, so the string is released even if the conversion throws.
  CORBA::WString_var owned = text;
  std::string s = fromWide(owned.in());
  return {s, s};
}

Shown shown(CORBA::Long number) { return {std::to_string(number), number}; }

Shown shown(KelProv::Variant* value) {
  KelProv::Variant_var owned = value;
  return {formatValue(owned.in()), valueJson(owned.in())};
}

Shown shown(const VARIANT& value) { return {formatValue(value), valueJson(value)}; }

// The pointers lead into the static table; callers may keep them and must not delete them.
std::vector<const Attribute*> attributesOf(Kind kind) {
  std::vector<const Attribute*> out;
  for (const Attribute& a : attributes())
    if (a.kind == kind) out.push_back(&a);
  return out;
}

const Attribute* findAttribute(Kind kind, const std::string& name) {
  for (const Attribute* a : attributesOf(kind))
    if (a->name == name) return a;
  return nullptr;
}

std::string attributeList(Kind kind, bool writableOnly) {
  std::vector<std::string> names;
  for (const Attribute* a : attributesOf(kind))
    if (!writableOnly || a->write) names.push_back(a->name);
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return out;
}

VariantVar valueArgument(const std::string& text) {
  try {
    return parseValue(text);
  } catch (const std::invalid_argument& e) {
    throw Failure(e.what());
  }
}

namespace {

// A plain number parsed as the typed value "type:text".
template <class T>
T numberArgument(const char* type, const std::string& what, const std::string& text) {
  // Borrows the typed-value parser, so "5" is read as "i4:5" and follows the same rules. The type
  // prefix and T must agree, because T picks the field that is read back.
  try {
    VariantVar v = parseValue(std::string(type) + ":" + text);
    if constexpr (std::is_same_v<T, CORBA::Long>)
      return v->lVal;
    else
      return v->fltVal;
  } catch (const std::invalid_argument&) {
  }
  // Reached when the parser refused the text. Its own message is dropped in favour of one that
  // names the argument and shows the text as the user wrote it.
  throw Failure(what + ": not a number: " + text);
}

}  // namespace

CORBA::Long longArgument(const std::string& what, const std::string& text) {
  return numberArgument<CORBA::Long>("i4", what, text);
}

CORBA::Float floatArgument(const std::string& what, const std::string& text) {
  return numberArgument<CORBA::Float>("r4", what, text);
}
