// The object tree through the real gateway: every member of the robot, task, variable,
// file, command, extension and message reaches its provider method with its arguments as sent
// (the simulator's call log), succeeds on S_FALSE, fails as BAD_OPERATION with the
// provider's HRESULT, never calls the provider with an argument that does not convert,
// and refuses a result that does not convert; hand-outs, null children, the sandbox.
#include <KelProv.hh>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

#include "tests/e2e/connected_gateway.h"
#include "tests/e2e/client_events.h"
#include "tests/support/variant_builders.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Walks remote objects through tables in which a row pairs a call with the exact line the provider
// should log for it. check() runs a row through plain success, S_FALSE, a forced failure and,
// where they apply, a bad argument, a bad result and a null child. The simulator is steered over
// the same controller connection with sim() commands, and its call log is the state the steps
// share. Reading that log is expected to empty it, so a stray calls() exists to discard older
// entries. What a table cannot repeat, such as moving or deleting a file, is tested by hand after
// it.
constexpr CORBA::ULong kInvalidArg = 0x80070057, kAccessDenied = 0x80070005;
// kPointer is expected when a child getter succeeds at the provider but yields null; kNotFound is
// the answer to starting a task already deleted.
constexpr CORBA::ULong kPointer = 0x80004003, kNotFound = 0x80070490;

using pelorus_test::doubles;
using pelorus_test::empty;
using pelorus_test::number;
using pelorus_test::text;

// A Variant whose value does not match its vt: no conversion gives it a meaning.
KelProv::Variant mismatched() {
  // The vt announces a long while the Any carries a wide string, so extracting the announced type
  // fails. The bound 0 in from_wstring means an unbounded string.
  return pelorus_test::scalar(
      VT_I4, [](CORBA::Any& a) { a <<= CORBA::Any::from_wstring(L"not a long", 0); });
}
// Keeps the low byte of each character, which is right for the ASCII these tests compare. A null
// pointer gives an empty string, the same as a string of length zero.
std::string narrow(const CORBA::WChar* s) {
  std::string out;
  for (; s && *s; ++s) out += static_cast<char>(*s);
  return out;
}
// The extracted pointer still belongs to the Any, so it is copied by narrow() and not freed. A
// value of another type gives a marker that matches no expected log line, so the comparison fails
// with something readable.
std::string textOf(const KelProv::Variant& v) {
  const CORBA::WChar* s = nullptr;
  return (v.value >>= CORBA::Any::to_wstring(s, 0)) ? narrow(s) : "<not text>";
}

// One member of an interface: the call (a child getter returns its object, any other
// member nil), the line the provider logs for it, and what kind of result it has.
struct Member {
  // Selects the extra steps of check(): Value adds a result that does not convert, Child adds the
  // two hand-outs and the null child. None adds nothing, and also covers members that return a
  // plain string or number, such as get_Name.
  enum Result { None, Value, Child };
  std::string logged;
  std::function<CORBA::Object_ptr()> call;
  Result result = None;
  // Left empty for members without a Variant argument; check() tests it and skips the step.
  std::function<void()> unconvertible = {};  // the call with an argument that does not convert
};

// Gives a call without an object result the signature the table needs. The callable is copied, but
// the lambdas passed in capture the test's locals by reference, so a table must not outlive the
// proxies it calls.
template <class F>
std::function<CORBA::Object_ptr()> plain(F f) {
  return [f] {
    f();
    return CORBA::Object::_nil();
  };
}

// A client callback that keeps the last message it was given.
class KeepLast : public POA_KelProv::ControllerEvents {
 public:
  // An in argument belongs to the caller and is released after the call, so a duplicate is kept.
  // Assigning it to the _var releases the message held before. The lock is needed because the ORB
  // delivers on a thread of its own.
  void onMessage(KelProv::Message_ptr message, CORBA::Long) override {
    std::lock_guard lock(mutex_);
    last_ = KelProv::Message::_duplicate(message);
  }
  // Hands ownership to the caller and leaves last_ nil, so a second take() without a new message
  // returns nil. It does not wait for a message to arrive.
  KelProv::Message_ptr take() {
    std::lock_guard lock(mutex_);
    return last_._retn();
  }

 private:
  std::mutex mutex_;
  KelProv::Message_var last_;
};

class ObjectTree : public ConnectedGateway {
 protected:
  // A fatal assertion in the base SetUp returns only from that function, so it has to be checked
  // here before going on. The reset comes last because sim() needs the controller connection.
  void SetUp() override {
    Gateway::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(serve("Tree", L"tree"));
    sim(L"sim.reset");
  }

  // Sends a simulator command as an ordinary execute on the controller. The expected logs hold no
  // line for it, so tests can steer the simulator between two reads of the log without disturbing
  // them.
  KelProv::Variant_var sim(const wchar_t* command, const KelProv::Variant& param = empty()) {
    return controller->execute(command, param);
  }
  // Returns the provider calls logged since the previous read. Callers rely on the read emptying
  // the log: they call it once to discard, act, then call it again and compare the whole list,
  // which also catches calls that should not have happened.
  std::vector<std::string> calls() {
    KelProv::Variant_var log = sim(L"sim.calls");
    std::vector<std::string> lines;
    for (CORBA::ULong i = 0; i < log->array.length(); ++i) lines.push_back(textOf(log->array[i]));
    return lines;
  }
  // The minor code of the BAD_OPERATION that f raises (0 when it raises none).
  static CORBA::ULong minorOf(const std::function<void()>& f) {
    // BAD_OPERATION is itself a SystemException, so its handler must stand first. Another system
    // exception is recorded as a failure on the spot, because the ~0u returned for it would
    // satisfy a caller that only asks for a nonzero code.
    try {
      f();
    } catch (const CORBA::BAD_OPERATION& e) {
      // COMPLETED_NO is expected even where the provider did run and then failed or gave an
      // unusable result.
      EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO);
      return e.minor();
    } catch (const CORBA::SystemException& e) {
      ADD_FAILURE() << e._name() << " minor " << std::hex << e.minor();
      return ~0u;
    }
    return 0;
  }

  // What every member of a table must do.
  void check(const std::vector<Member>& members) {
    for (const Member& m : members) {
      // Puts the row's log line into a failure's message; without it a failure in this shared loop
      // would not say which member it concerns.
      SCOPED_TRACE(m.logged);
      // The simulator's commands take the method's name without its arguments:
      // "Robot.Move(2147483647, ...)" gives "Robot.Move", and "GetRobot(...)" on the controller
      // gives "GetRobot". Widening character by character is enough since the names are ASCII.
      const std::string method = m.logged.substr(0, m.logged.find('('));
      const std::wstring w(method.begin(), method.end());
      calls();
      // Declared outside the lambda so that the first child stays alive until the Child step
      // compares it with a second one.
      CORBA::Object_var first;
      EXPECT_EQ(minorOf([&] { first = m.call(); }), 0u);
      EXPECT_EQ(calls(), std::vector<std::string>{m.logged});

      // S_FALSE is a success code, so the call must not raise.
      sim((L"sim.return " + w + L" sfalse").c_str());
      EXPECT_EQ(minorOf([&] { CORBA::Object_var o = m.call(); }), 0u);
      // The HRESULT has to come back unchanged as the minor code. The steps after this one count
      // on the forced outcome applying to a single call: the Child step, for instance, calls the
      // same member again and expects an object.
      sim((L"sim.fail " + w + L" 0x80041234").c_str());
      EXPECT_EQ(minorOf([&] { CORBA::Object_var o = m.call(); }), 0x80041234u);

      if (m.unconvertible) {
        // Discards the lines left by the S_FALSE and failure calls, so that an empty log
        // afterwards proves the bad argument was stopped before the provider.
        calls();
        EXPECT_EQ(minorOf(m.unconvertible), kInvalidArg);
        EXPECT_EQ(calls(), std::vector<std::string>{});  // the provider never saw it
      }
      if (m.result == Member::Value) {  // a result that does not convert, though the call was made
        sim((L"sim.return " + w + L" 2d").c_str());
        calls();
        // Only a nonzero code is asked for here. The log must still show the one call, in contrast
        // to a bad argument, because the result can be judged only after the provider has returned
        // it.
        EXPECT_NE(minorOf([&] { CORBA::Object_var o = m.call(); }), 0u);
        EXPECT_EQ(calls(), std::vector<std::string>{m.logged});
      }
      if (m.result == Member::Child) {
        CORBA::Object_var second = m.call();
        // A fatal assertion returns from check(), so the remaining rows of the table are not run,
        // though the test body that called it goes on.
        ASSERT_FALSE(CORBA::is_nil(first));
        EXPECT_FALSE(first->_is_equivalent(second));  // two hand-outs, two references
        // The provider reports success yet hands out no object; the caller must get an exception
        // and not a nil reference.
        sim((L"sim.return " + w + L" nullptr").c_str());
        EXPECT_EQ(minorOf([&] { CORBA::Object_var o = m.call(); }), kPointer);
      }
    }
  }
};

TEST_F(ObjectTree, Robot) {
  KelProv::Robot_var r = controller->getRobot(L"R1", L"");
  // Arguments are chosen so that a lost sign, a swap or a truncation shows in the log: negative
  // and fractional floats, the largest 32-bit long, an empty string. In the logged text vt=3 is a
  // long, vt=8 a string and vt=8197 an array of doubles (8192 for the array flag plus 5 for a
  // double).
  std::vector<Member> members = {
      {"Robot.get_Name()", plain([&] { CORBA::WString_var s = r->name(); })},
      {"Robot.get_Type()", plain([&] { r->type(); })},
      {"Robot.get_Help()", plain([&] { CORBA::WString_var s = r->help(); })},
      {"Robot.GetVariableNames(\"opt\")",
       plain([&] { KelProv::Variant_var v = r->getVariableNames(L"opt"); }), Member::Value},
      {"Robot.get_Id()", plain([&] { KelProv::Variant_var v = r->id(); }), Member::Value},
      {"Robot.put_Id(vt=3:7)", plain([&] { r->id(number(7)); }), Member::None,
       [&] { r->id(mismatched()); }},
      {"Robot.GetVariable(\"position\", \"o\")", [&] { return r->getVariable(L"position", L"o"); },
       Member::Child},
      {"Robot.Execute(\"cmd\", vt=8:\"p\")",
       plain([&] { KelProv::Variant_var v = r->execute(L"cmd", text(L"p")); }), Member::Value,
       [&] { KelProv::Variant_var v = r->execute(L"cmd", mismatched()); }},
      {"Robot.Accelerate(-2, float:0.25, float:-1.5)", plain([&] { r->accelerate(-2, 0.25f, -1.5f); })},
      {"Robot.Change(\"tool 2\")", plain([&] { r->change(L"tool 2"); })},
      {"Robot.Chuck(\"\")", plain([&] { r->chuck(L""); })},
      {"Robot.Drive(3, float:0.1, \"d\")", plain([&] { r->drive(3, 0.1f, L"d"); })},
      {"Robot.GoHome()", plain([&] { r->goHome(); })},
      {"Robot.Move(2147483647, vt=8197:[1, 2.5], \"m\")",
       plain([&] { r->move(2147483647, doubles({1, 2.5}), L"m"); }), Member::None,
       [&] { r->move(1, mismatched(), L"m"); }},
      {"Robot.Rotate(vt=3:1, float:90, vt=8:\"c\", \"r\")",
       plain([&] { r->rotate(number(1), 90.0f, text(L"c"), L"r"); }), Member::None,
       [&] { r->rotate(number(1), 1.0f, mismatched(), L"r"); }},
      {"Robot.Halt(\"h\")", plain([&] { r->halt(L"h"); })},
      {"Robot.Hold(\"h\")", plain([&] { r->hold(L"h"); })},
      {"Robot.Speed(1, float:0.1)", plain([&] { r->speed(1, 0.1f); })},
      {"Robot.Unchuck(\"u\")", plain([&] { r->unchuck(L"u"); })},
      {"Robot.Unhold(\"u\")", plain([&] { r->unhold(L"u"); })},
  };
  check(members);
  // rotate converts data1 first: a bad data1 is refused before data2 is looked at.
  calls();
  EXPECT_EQ(minorOf([&] { r->rotate(mismatched(), 1.0f, mismatched(), L""); }), kInvalidArg);
  EXPECT_EQ(calls(), std::vector<std::string>{});

  // The float arrives bit for bit, and the motions are seen in the position.
  r->unhold(L"");
  // 0.1 has no exact binary form, so a detour through decimal text or a rounding step could alter
  // its last bits, which a value such as 0.25 would not reveal.
  r->speed(0, 0.1f);
  KelProv::Variable_var speed = r->getVariable(L"speed", L"");
  KelProv::Variant_var kept = speed->value();
  CORBA::Float f = 0;
  ASSERT_TRUE(kept->value >>= f);
  const float tenth = 0.1f;
  // Compares the bytes, since the claim is about the bit pattern and not about being close.
  EXPECT_EQ(std::memcmp(&f, &tenth, sizeof f), 0);
  r->goHome();
  r->move(0, doubles({10, 20}), L"");
  KelProv::Variable_var position = r->getVariable(L"position", L"");
  KelProv::Variant_var where = position->value();
  // The position has six values although the move gave only two. Index 1 must hold the second of
  // those, 20; the variable read into starts at 0, so a failed extraction also fails the test.
  ASSERT_EQ(where->array.length(), 6u);
  CORBA::Double second = 0;
  where->array[1].value >>= second;
  EXPECT_EQ(second, 20);
}

TEST_F(ObjectTree, TaskCommandAndExtension) {
  KelProv::Task_var t = controller->getTask(L"T_MAIN", L"");
  // Delete is the last row because the rows run in order on one task, and the others need it to
  // exist.
  check({
      {"Task.get_Name()", plain([&] { CORBA::WString_var s = t->name(); })},
      {"Task.get_Type()", plain([&] { t->type(); })},
      {"Task.get_Help()", plain([&] { CORBA::WString_var s = t->help(); })},
      {"Task.get_FileName()", plain([&] { CORBA::WString_var s = t->fileName(); })},
      {"Task.GetVariableNames(\"\")", plain([&] { KelProv::Variant_var v = t->getVariableNames(L""); }),
       Member::Value},
      {"Task.get_Id()", plain([&] { KelProv::Variant_var v = t->id(); }), Member::Value},
      {"Task.put_Id(vt=8:\"x\")", plain([&] { t->id(text(L"x")); }), Member::None,
       [&] { t->id(mismatched()); }},
      {"Task.GetVariable(\"state\", \"\")", [&] { return t->getVariable(L"state", L""); }, Member::Child},
      {"Task.Execute(\"c\", vt=0:)", plain([&] { KelProv::Variant_var v = t->execute(L"c", empty()); }),
       Member::Value, [&] { KelProv::Variant_var v = t->execute(L"c", mismatched()); }},
      {"Task.Start(-1, \"s\")", plain([&] { t->start(-1, L"s"); })},
      {"Task.Stop(0, \"\")", plain([&] { t->stop(0, L""); })},
      {"Task.Delete(\"d\")", plain([&] { t->deleteTask(L"d"); })},
  });
  // After deleteTask, calls still reach the provider, which answers for a deleted task.
  t->deleteTask(L"");
  // Drops the line of the deleteTask just made, leaving Start alone for the comparison below.
  calls();
  EXPECT_EQ(minorOf([&] { t->start(1, L""); }), kNotFound);
  EXPECT_EQ(calls(), std::vector<std::string>{"Task.Start(1, \"\")"});

  KelProv::Command_var c = controller->getCommand(L"home", L"");
  // The smallest long is written -2147483647 - 1 in the put_Timeout row because 2147483648 does
  // not fit an int, so negating that literal would not have type int.
  check({
      {"Command.Execute(0)", plain([&] { KelProv::Variant_var v = c->execute(0); }), Member::Value},
      {"Command.Cancel()", plain([&] { c->cancel(); })},
      {"Command.get_Name()", plain([&] { CORBA::WString_var s = c->name(); })},
      {"Command.get_Type()", plain([&] { c->type(); })},
      {"Command.get_Help()", plain([&] { CORBA::WString_var s = c->help(); })},
      {"Command.get_State()", plain([&] { c->state(); })},
      {"Command.get_Parameters()", plain([&] { KelProv::Variant_var v = c->parameters(); }), Member::Value},
      {"Command.put_Parameters(vt=8197:[0.5])", plain([&] { c->parameters(doubles({0.5})); }),
       Member::None, [&] { c->parameters(mismatched()); }},
      {"Command.get_Timeout()", plain([&] { c->timeout(); })},
      {"Command.put_Timeout(-2147483648)", plain([&] { c->timeout(-2147483647 - 1); })},
      {"Command.get_Id()", plain([&] { KelProv::Variant_var v = c->id(); }), Member::Value},
      {"Command.put_Id(vt=3:1)", plain([&] { c->id(number(1)); }), Member::None,
       [&] { c->id(mismatched()); }},
  });

  KelProv::Extension_var e = controller->getExtension(L"Vision", L"");
  check({
      {"Extension.get_Name()", plain([&] { CORBA::WString_var s = e->name(); })},
      {"Extension.get_Type()", plain([&] { e->type(); })},
      {"Extension.get_Help()", plain([&] { CORBA::WString_var s = e->help(); })},
      {"Extension.GetVariableNames(\"x\")", plain([&] { KelProv::Variant_var v = e->getVariableNames(L"x"); }),
       Member::Value},
      {"Extension.get_Id()", plain([&] { KelProv::Variant_var v = e->id(); }), Member::Value},
      {"Extension.put_Id(vt=3:2)", plain([&] { e->id(number(2)); }), Member::None,
       [&] { e->id(mismatched()); }},
      {"Extension.GetVariable(\"exposure\", \"\")", [&] { return e->getVariable(L"exposure", L""); },
       Member::Child},
      {"Extension.Execute(\"snap\", vt=3:4)",
       plain([&] { KelProv::Variant_var v = e->execute(L"snap", number(4)); }), Member::Value,
       [&] { KelProv::Variant_var v = e->execute(L"snap", mismatched()); }},
  });
}

TEST_F(ObjectTree, VariableAndTheControllersChildGetters) {
  KelProv::Variable_var v = controller->getVariable(L"scratch", L"");
  check({
      {"Variable.get_Name()", plain([&] { CORBA::WString_var s = v->name(); })},
      {"Variable.get_Type()", plain([&] { v->type(); })},
      {"Variable.get_Help()", plain([&] { CORBA::WString_var s = v->help(); })},
      {"Variable.get_DateTime()", plain([&] { KelProv::Variant_var d = v->dateTime(); }), Member::Value},
      {"Variable.get_Microsecond()", plain([&] { v->microsecond(); })},
      {"Variable.get_Value()", plain([&] { KelProv::Variant_var d = v->value(); }), Member::Value},
      {"Variable.put_Value(vt=8197:[1.5])", plain([&] { v->value(doubles({1.5})); }), Member::None,
       [&] { v->value(mismatched()); }},
      {"Variable.get_Id()", plain([&] { KelProv::Variant_var d = v->id(); }), Member::Value},
      {"Variable.put_Id(vt=0:)", plain([&] { v->id(empty()); }), Member::None,
       [&] { v->id(mismatched()); }},
  });
  // dateTime and microsecond are two calls: one failing leaves the other alone.
  sim(L"sim.fail Variable.get_DateTime 0x80004005");
  // The forced failure is used up by this call, which is why dateTime succeeds again two lines
  // further on.
  EXPECT_EQ(minorOf([&] { KelProv::Variant_var d = v->dateTime(); }), 0x80004005u);
  EXPECT_EQ(minorOf([&] { v->microsecond(); }), 0u);
  KelProv::Variant_var when = v->dateTime();
  // 7 is VT_DATE.
  EXPECT_EQ(when->vt, 7);

  // The controller's own methods are logged without an interface prefix, and check() passes the
  // bare name on to the simulator.
  check({
      {"GetExtension(\"Conveyor\", \"\")", [&] { return controller->getExtension(L"Conveyor", L""); },
       Member::Child},
      {"GetFile(\"main.prg\", \"\")", [&] { return controller->getFile(L"main.prg", L""); }, Member::Child},
      {"GetRobot(\"R2\", \"\")", [&] { return controller->getRobot(L"R2", L""); }, Member::Child},
      {"GetTask(\"T_SUB\", \"\")", [&] { return controller->getTask(L"T_SUB", L""); }, Member::Child},
      {"GetVariable(\"counter\", \"\")", [&] { return controller->getVariable(L"counter", L""); },
       Member::Child},
      {"GetCommand(\"reset\", \"\")", [&] { return controller->getCommand(L"reset", L""); }, Member::Child},
  });
}

TEST_F(ObjectTree, FileAndItsSandbox) {
  KelProv::File_var f = controller->getFile(L"main.prg", L"");
  // The folder is made directly on disk, before an object is asked for it, so that the GetFile row
  // has a directory to look in; main.prg is a plain file and serves the other rows.
  fs::create_directory(dir.file("files") / "folder");
  KelProv::File_var folder = controller->getFile(L"folder", L"");
  check({
      {"File.GetFileNames(\"\")", plain([&] { KelProv::Variant_var v = f->getFileNames(L""); }), Member::Value},
      {"File.GetVariableNames(\"\")", plain([&] { KelProv::Variant_var v = f->getVariableNames(L""); }),
       Member::Value},
      {"File.GetFile(\"x\", \"\")", [&] { return folder->getFile(L"x", L""); }, Member::Child},
      {"File.GetVariable(\"size\", \"\")", [&] { return f->getVariable(L"size", L""); }, Member::Child},
      {"File.Execute(\"c\", vt=3:1)", plain([&] { KelProv::Variant_var v = f->execute(L"c", number(1)); }),
       Member::Value, [&] { KelProv::Variant_var v = f->execute(L"c", mismatched()); }},
      {"File.Run(\"now\")", plain([&] { CORBA::WString_var s = f->run(L"now"); })},
      {"File.get_Name()", plain([&] { CORBA::WString_var s = f->name(); })},
      {"File.get_Type()", plain([&] { f->type(); })},
      {"File.get_Help()", plain([&] { CORBA::WString_var s = f->help(); })},
      {"File.get_DateCreated()", plain([&] { KelProv::Variant_var v = f->dateCreated(); }), Member::Value},
      {"File.get_DateLastAccessed()", plain([&] { KelProv::Variant_var v = f->dateLastAccessed(); }),
       Member::Value},
      {"File.get_DateLastModified()", plain([&] { KelProv::Variant_var v = f->dateLastModified(); }),
       Member::Value},
      {"File.get_Path()", plain([&] { CORBA::WString_var s = f->path(); })},
      {"File.get_Size()", plain([&] { f->size(); })},
      {"File.get_FileType()", plain([&] { CORBA::WString_var s = f->fileType(); })},
      {"File.get_Value()", plain([&] { KelProv::Variant_var v = f->value(); }), Member::Value},
      {"File.get_Id()", plain([&] { KelProv::Variant_var v = f->id(); }), Member::Value},
      {"File.put_Id(vt=3:3)", plain([&] { f->id(number(3)); }), Member::None, [&] { f->id(mismatched()); }},
  });
  // The members that change the file, each on a file of its own.
  KelProv::File_var scratch = controller->getFile(L"scratch.txt", L"");
  // put_Value comes first to give the scratch file content, and the Copy row leaves copy.txt
  // behind for the move and delete below.
  check({
      {"File.put_Value(vt=8:\"abc\")", plain([&] { scratch->value(text(L"abc")); }), Member::None,
       [&] { scratch->value(mismatched()); }},
      {"File.Copy(\"copy.txt\", \"c\")", plain([&] { scratch->copy(L"copy.txt", L"c"); })},
  });
  KelProv::File_var moving = controller->getFile(L"copy.txt", L"");
  // Fetching the file object is itself a logged provider call, so it is discarded before the two
  // calls under test.
  calls();
  // Move and delete are made once each outside a table, because check() repeats a member and the
  // file would no longer be under its first name. The same object is used for both: deleting
  // through it must remove moved.txt, so it has to follow the file to its new name.
  moving->move(L"moved.txt", L"m");
  moving->deleteFile(L"d");
  EXPECT_EQ(calls(), (std::vector<std::string>{"File.Move(\"moved.txt\", \"m\")", "File.Delete(\"d\")"}));
  EXPECT_FALSE(fs::exists(dir.file("files") / "moved.txt"));
  // After deleteFile the object still reaches the provider, which answers for a gone file.
  EXPECT_EQ(minorOf([&] { moving->size(); }), 0x80070002u);
  EXPECT_EQ(calls(), std::vector<std::string>{"File.get_Size()"});

  // run of a file without print lines: the empty string.
  scratch->value(text(L"move 1 2 3\n"));
  CORBA::WString_var output = scratch->run(L"");
  EXPECT_EQ(narrow(output.in()), "");
  // A CORBA wide string cannot be null, so a null string from the provider has to arrive as an
  // empty one.
  sim(L"sim.return File.Run nullbstr");
  output = scratch->run(L"");
  EXPECT_EQ(narrow(output.in()), "");

  // Names that leave the directory, a symbolic link pointing out included.
  fs::path outside = dir.file("outside");
  fs::create_directory(outside);
  dir.write("outside/secret", "keep");
  // The link's own name lies inside the directory and only its target is outside, so a check of
  // the name's text alone would let it through.
  fs::create_symlink(outside / "secret", dir.file("files") / "out");
  for (const wchar_t* name : {L"../outside/secret", L"/etc/passwd", L"out"}) {
    EXPECT_EQ(minorOf([&] { KelProv::File_var x = controller->getFile(name, L""); }), kAccessDenied);
  }
  // The destination of a copy or move is held to the same limit as the name given to getFile. The
  // content read back below shows that the refused calls wrote nothing through either route.
  EXPECT_EQ(minorOf([&] { scratch->copy(L"../outside/secret", L""); }), kAccessDenied);
  EXPECT_EQ(minorOf([&] { scratch->copy(L"out", L""); }), kAccessDenied);
  EXPECT_EQ(minorOf([&] { scratch->move(L"/tmp/pelorus-never", L""); }), kAccessDenied);
  EXPECT_EQ(dir.read("outside/secret"), "keep");
  EXPECT_FALSE(fs::exists("/tmp/pelorus-never"));
}

TEST_F(ObjectTree, Message) {
  ClientEvents<KeepLast> events;
  // The session opened in SetUp does not deliver to this test's callback, so it is closed and
  // opened again with the callback's reference.
  controller->disconnect();
  controller->connect(L"tree", L"", events.reference());
  sim(L"sim.raise 1 1 0", number(5));
  // take() does not wait, so this relies on the raise having delivered the message before it
  // returned.
  KelProv::Message_var m = events.servant().take();
  ASSERT_FALSE(CORBA::is_nil(m));
  check({
      {"Message.Clear()", plain([&] { m->clear(); })},
      {"Message.Reply(vt=3:6)", plain([&] { m->reply(number(6)); }), Member::None,
       [&] { m->reply(mismatched()); }},
      {"Message.get_DateTime()", plain([&] { KelProv::Variant_var v = m->dateTime(); }), Member::Value},
      {"Message.get_Description()", plain([&] { CORBA::WString_var s = m->description(); })},
      {"Message.get_Destination()", plain([&] { CORBA::WString_var s = m->destination(); })},
      {"Message.get_Number()", plain([&] { m->number(); })},
      {"Message.get_Source()", plain([&] { CORBA::WString_var s = m->source(); })},
      {"Message.get_Value()", plain([&] { KelProv::Variant_var v = m->value(); }), Member::Value},
  });
  // The message was raised with 5 and the Reply row answered 6, so reading 6 shows that the reply
  // replaced the original value.
  KelProv::Variant_var value = m->value();  // the reply is kept as the value
  CORBA::Long replied = 0;
  EXPECT_TRUE(value->value >>= replied);
  EXPECT_EQ(replied, 6);
  // Ends the session while the callback servant still exists; events is destroyed when the test
  // returns.
  controller->disconnect();
}

}  // namespace
}  // namespace e2e
