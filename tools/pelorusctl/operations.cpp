// The operations of every interface, one command per operation name: move, rotate, ...,
// start, stop, delete, copy, run, execute, cancel. An operation name may have a form for
// several kinds (move a robot or a file); the path's kind picks the form.
#include <optional>

#include <kel/client/variant_call.h>

#include "commands.h"
#include "objects.h"
#include "value.h"
#include "wide.h"

namespace {

// Picks the parser in convert(), and with it the one field of Arg that gets filled.
enum class ArgType { Long, Float, Value, Text };

struct Param {
  const char* name;
  ArgType type;
  // Tested against null, so an empty string is a valid fallback, as OPTION has. Words are matched
  // by position, so optional parameters must come last.
  const char* fallback = nullptr;  // optional when set
};

// One slot for each parameter. Only the field for its type is set and the others keep their
// defaults, so a form's function must read the field that its Param declares.
struct Arg {
  CORBA::Long number = 0;
  CORBA::Float real = 0;
  VariantVar value;
  CORBA::WString_var text;
};
using Args = std::vector<Arg>;

// The operations that carry a Variant are called through the client codec, by name.
void callVoid(CORBA::Object_ptr target, const char* operation,
              std::initializer_list<kel::client::Argument> arguments) {
  // Null because these operations give nothing back to store.
  kel::client::call(target, operation, arguments, nullptr);
}
VariantVar callVariant(CORBA::Object_ptr target, const char* operation,
                       std::initializer_list<kel::client::Argument> arguments) {
  VariantVar result;
  kel::client::call(target, operation, arguments, result.get());
  return result;
}
using ::shown;
// Declared in this namespace, it would hide the global overloads but for the using line above;
// form() and this very body need them.
Shown shown(const VariantVar& value) { return shown(*value.get()); }

const Param kOption{"OPTION", ArgType::Text, ""};

// One way to call an operation on one kind. The function reads its arguments by index in the order
// of params, so the two must be changed together.
struct Form {
  Kind kind;
  std::vector<Param> params;
  std::string help;
  std::function<std::optional<Shown>(const Target&, const Args&)> call;
};

struct Operation {
  std::string name;
  std::vector<Form> forms;
  std::string summary = {};  // for an operation of several kinds; else its form's help
};

template <class T, class F>
Form form(std::vector<Param> params, std::string help, F call) {
  // The kind and the narrow below both come from T, so a form picked by the target's kind always
  // narrows to the matching interface.
  return {kindOf<T>(), std::move(params), std::move(help),
          [call](const Target& t, const Args& a) -> std::optional<Shown> {
            auto ref = t.as<T>();
            // A function that returns void leaves the result empty and nothing is printed; any
            // other return value goes through the shown() overload for its type.
            if constexpr (std::is_void_v<decltype(call(ref.in(), a))>) {
              call(ref.in(), a);
              return std::nullopt;
            } else {
              return shown(call(ref.in(), a));
            }
          }};
}

// execute COMMAND [VALUE], as every interface but Command has it.
template <class T>
Form executeForm() {
  // VALUE left out is parsed from the word "empty", just as if it had been typed. The function
  // takes any interface pointer because the codec calls execute by name.
  return form<T>({{"COMMAND", ArgType::Text}, {"VALUE", ArgType::Value, "empty"}},
                 "Run a provider command with a typed parameter; prints its result",
                 [](auto* p, const Args& a) {
                   return callVariant(p, "execute", {a[0].text.in(), *a[1].value.get()});
                 });
}

using KelProv::Command;
using KelProv::File;
using KelProv::Robot;
using KelProv::Task;
using Ptr = const Args&;

const Param kNumber{"NUMBER", ArgType::Long};
// Left out, it is converted from the text "0" in the same way as a typed number.
const Param kMode{"MODE", ArgType::Long, "0"};

// Robot operations that take only an option.
template <void (KelProv::_objref_Robot::*member)(const CORBA::WChar*)>
Form robotOption(const char* help) {
  // The member is a template argument, so the function has nothing to capture and each operation
  // gets its own copy of the form.
  return form<Robot>({kOption}, help,
                     [](Robot::_ptr_type r, Ptr a) { (r->*member)(a[0].text.in()); });
}

// Static because the callbacks made in addOperation() keep references to the entries until the
// parse runs them.
const std::vector<Operation>& operations() {
  using R = KelProv::_objref_Robot;
  static const std::vector<Operation> table = {
      {"move",
       {form<Robot>(
            {kNumber, {"DATA", ArgType::Value}, kOption},
            "Move the robot: NUMBER the motion type, DATA the target (a typed value)",
            [](Robot::_ptr_type r, Ptr a) {
              callVoid(r, "move", {a[0].number, *a[1].value.get(), a[2].text.in()});
            }),
        form<File>({{"NAME", ArgType::Text}, kOption}, "Move (rename) the file to NAME",
                   [](File::_ptr_type f, Ptr a) { f->move(a[0].text.in(), a[1].text.in()); })},
       "Move a robot, or move (rename) a file"},
      {"rotate",
       {form<Robot>({{"DATA1", ArgType::Value},
                     {"VALUE", ArgType::Float},
                     {"DATA2", ArgType::Value},
                     kOption},
                    "Rotate the robot: DATA1 and DATA2 typed values, VALUE a number",
                    [](Robot::_ptr_type r, Ptr a) {
                      callVoid(r, "rotate",
                               {*a[0].value.get(), a[1].real, *a[2].value.get(), a[3].text.in()});
                    })}},
      {"drive",
       {form<Robot>(
           {{"AXIS", ArgType::Long}, {"VALUE", ArgType::Float}, kOption},
           "Drive one axis of the robot by VALUE",
           [](Robot::_ptr_type r, Ptr a) { r->drive(a[0].number, a[1].real, a[2].text.in()); })}},
      {"goHome",
       {form<Robot>({}, "Move the robot to its home position",
                    [](Robot::_ptr_type r, Ptr) { r->goHome(); })}},
      {"speed",
       {form<Robot>({kNumber, {"VALUE", ArgType::Float}}, "Set the robot's speed",
                    [](Robot::_ptr_type r, Ptr a) { r->speed(a[0].number, a[1].real); })}},
      {"accelerate",
       {form<Robot>(
           {kNumber, {"VALUE1", ArgType::Float}, {"VALUE2", ArgType::Float}},
           "Set the robot's acceleration and deceleration",
           [](Robot::_ptr_type r, Ptr a) { r->accelerate(a[0].number, a[1].real, a[2].real); })}},
      {"hold", {robotOption<&R::hold>("Hold (pause) the robot's motion")}},
      {"unhold", {robotOption<&R::unhold>("Release a hold")}},
      {"halt", {robotOption<&R::halt>("Stop the robot")}},
      {"chuck", {robotOption<&R::chuck>("Close the robot's hand")}},
      {"unchuck", {robotOption<&R::unchuck>("Open the robot's hand")}},
      {"change", {robotOption<&R::change>("Change the robot's hand or tool")}},
      {"start",
       {form<Task>({kMode, kOption}, "Start the task",
                   [](Task::_ptr_type t, Ptr a) { t->start(a[0].number, a[1].text.in()); })}},
      {"stop",
       {form<Task>({kMode, kOption}, "Stop the task",
                   [](Task::_ptr_type t, Ptr a) { t->stop(a[0].number, a[1].text.in()); })}},
      {"delete",
       {form<Task>({kOption}, "Delete the task",
                   [](Task::_ptr_type t, Ptr a) { t->deleteTask(a[0].text.in()); }),
        form<File>({kOption}, "Delete the file",
                   [](File::_ptr_type f, Ptr a) { f->deleteFile(a[0].text.in()); })},
       "Delete a task or a file"},
      {"copy",
       {form<File>({{"NAME", ArgType::Text}, kOption}, "Copy the file to NAME",
                   [](File::_ptr_type f, Ptr a) { f->copy(a[0].text.in(), a[1].text.in()); })}},
      {"run",
       {form<File>({kOption}, "Run the file; prints what it gives back",
                   [](File::_ptr_type f, Ptr a) { return f->run(a[0].text.in()); })}},
      {"execute",
       {executeForm<KelProv::Controller>(), executeForm<KelProv::Extension>(), executeForm<File>(),
        executeForm<Robot>(), executeForm<Task>(),
        form<Command>({kMode}, "Execute the command; prints its result",
                      [](Command::_ptr_type c, Ptr a) {
                        // A command object's execute takes a mode number where the other kinds
                        // take a command name and a value, so it cannot use executeForm().
                        return callVariant(c, "execute", {a[0].number});
                      })},
       "Run a provider command of an object, or execute a command object; prints the result"},
      {"cancel",
       {form<Command>({}, "Cancel the command", [](Command::_ptr_type c, Ptr) { c->cancel(); })}},
  };
  return table;
}

// Every parameter brings its own leading space, so callers append the result directly. For start
// it gives " [MODE] [OPTION]", for moving a robot " NUMBER DATA [OPTION]".
std::string usage(const Form& f) {
  std::string out;
  for (const Param& p : f.params)
    out += std::string(" ") + (p.fallback ? "[" : "") + p.name + (p.fallback ? "]" : "");
  return out;
}

// Converts the words to the form's arguments; nothing is called when one does not fit.
Args convert(const std::string& operation, const Form& f, const std::vector<std::string>& words) {
  size_t required = 0;
  // Counts the parameters without a fallback. Moving a robot has three parameters, one of them
  // optional, so two or three words are accepted.
  for (const Param& p : f.params) required += p.fallback == nullptr;
  if (words.size() < required || words.size() > f.params.size())
    throw Failure(operation + " " + kindName(f.kind) + " takes" +
                  (f.params.empty() ? " no arguments" : usage(f)));
  // Sized by the parameters and not by the words, so a form can index an argument that was left
  // out.
  Args args(f.params.size());
  for (size_t i = 0; i < f.params.size(); ++i) {
    const Param& p = f.params[i];
    // The fallback is read only for a missing word. The count check above ensures that such a
    // parameter has one, as long as the optional ones stand last.
    const std::string word = i < words.size() ? words[i] : p.fallback;
    switch (p.type) {
      case ArgType::Long:
        args[i].number = longArgument(p.name, word);
        break;
      case ArgType::Float:
        args[i].real = floatArgument(p.name, word);
        break;
      case ArgType::Value:
        args[i].value = valueArgument(word);
        break;
      case ArgType::Text:
        args[i].text = toWide(word);
        break;
    }
  }
  return args;
}

void addOperation(CLI::App& app, Context& ctx, const Operation& op) {
  std::string forms = "Forms, by the kind of object PATH names:\n";
  for (const Form& f : op.forms)
    forms += "  " + std::string(kindName(f.kind)) + ":" + usage(f) + "\n      " + f.help + "\n";
  // A single-kind operation has no summary and borrows its form's help, so every operation needs
  // at least one form.
  auto* cmd = app.add_subcommand(op.name, op.summary.empty() ? op.forms[0].help : op.summary);
  cmd->footer("Arguments: pelorusctl " + op.name + " PATH ARGS...\n" + forms +
              "Numbers are plain (1, -2.5); VALUE and DATA are typed values (i4:1, "
              "[r8:1,2,3]); OPTION is passed as written.");
  struct Words {
    std::string path;
    std::vector<std::string> words;
  };
  // CLI11 fills this in during the parse, after this function has returned. The callback's copy of
  // the pointer keeps it alive until then.
  auto args = std::make_shared<Words>();
  cmd->add_option("PATH", args->path, "The object: CONTROLLER/KIND/NAME...")->required();
  // The arguments are taken as written ("[r8:1,2]", "-2.5"), so not as a CLI11 vector.
  cmd->allow_extras();
  // Path, kind, form and words are all checked before resolve() makes the first remote call, so a
  // mistake on the command line touches nothing on the controller. ctx and op are held by
  // reference and must outlive the parse.
  cmd->callback([&ctx, &op, args, cmd] {
    // The words CLI11 did not take itself, which allow_extras() lets through instead of refusing
    // them.
    args->words = cmd->remaining();
    ObjectPath path = objectPathArgument(args->path);
    Kind kind = kindAt(path);
    const Form* form = nullptr;
    std::string kinds;
    for (const Form& f : op.forms) {
      if (f.kind == kind) form = &f;
      // Goes on after a match, so that the message below can name each kind the operation has a
      // form for.
      kinds += (kinds.empty() ? "" : ", ") + std::string(kindName(f.kind));
    }
    if (!form)
      throw Failure(op.name + ": not an operation of a " + kindName(kind) + " (only of " + kinds +
                    ")");
    // Owns the converted strings and values that the call below points into, so it must live until
    // that call returns.
    const Args converted = convert(op.name, *form, args->words);
    Target target = resolve(ctx, path);
    // Only the operation itself is labelled with its name here; a step that fails in resolve() is
    // reported under its own getter.
    std::optional<Shown> result =
        remote(op.name.c_str(), [&] { return form->call(target, converted); });
    if (result) ctx.print(result->text, result->json);
  });
}

}  // namespace

void addOperationCommands(CLI::App& app, Context& ctx) {
  // Taken by reference because addOperation() keeps the address of op in its callback; a copy made
  // in this loop would be gone by the time the parse runs it.
  for (const Operation& op : operations()) addOperation(app, ctx, op);
}
