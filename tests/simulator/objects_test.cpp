// The simulated controller's objects through their function tables: variables, robots,
// tasks, commands and extensions, their call log and scripting, and the messages the
// simulator raises.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/com/com_fixture.h"

namespace {

using namespace com_test;

// Win32 error codes 1168 (not found) and 170 (busy) in HRESULT form.
constexpr HRESULT kNotFound = mkhr(0x80070490);
constexpr HRESULT kBusy = mkhr(0x800700AA);

// Reads a one-dimensional array of floats or doubles as doubles; anything that is not an array
// gives an empty list. Elements that are not VT_R4 are read as doubles, so arrays of other types
// must not be passed.
std::vector<double> numbers(const VARIANT& v) {
  std::vector<double> out;
  if (!(v.vt & VT_ARRAY) || !v.parray) return out;
  // An upper bound of -1 below a lower bound of 0 means that the loop does not run if the bounds
  // cannot be read.
  LONG low = 0, high = -1;
  SafeArrayGetLBound(v.parray, 1, &low);
  SafeArrayGetUBound(v.parray, 1, &high);
  for (LONG i = low; i <= high; ++i) {
    if ((v.vt & VT_TYPEMASK) == VT_R4) {
      FLOAT f = 0;
      SafeArrayGetElement(v.parray, &i, &f);
      out.push_back(f);
    } else {
      DOUBLE d = 0;
      SafeArrayGetElement(v.parray, &i, &d);
      out.push_back(d);
    }
  }
  return out;
}

// The returned variant owns the array, and the items are copied into it.
VariantVar r8Array(std::vector<double> items) {
  VariantVar v;
  v->vt = VT_ARRAY | VT_R8;
  v->parray = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(items.size()));
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i)
    SafeArrayPutElement(v->parray, &i, &items[i]);
  return v;
}

// A sink of the test's own that keeps every message it is given, with the option and
// the thread it came on; Invoke serves OnMessage by dispatch id 1, option 0 by default.
struct RecordingSink final : IKelEvents {
  // The message is held by a reference of its own, so a test can still ask it for its attributes
  // long after the call that delivered it has returned.
  struct Received {
    ComPtr<IKelMessage> message;
    LONG option;
    std::thread::id thread;
    bool dispatched;
  };
  STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
    bool known = iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IKelEvents;
    *object = known ? this : nullptr;
    if (known) AddRef();
    return known ? S_OK : E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  // Does not delete at zero: the sinks are members or locals, and the C++ scope ends their life.
  // The count starts at 1 for that owner.
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHOD(Invoke)(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*,
                    EXCEPINFO*, UINT*) override {
    // Accepts a method call with exactly one argument, the message as VT_UNKNOWN. The option is
    // therefore not among the arguments, and 0 is recorded in its place.
    if (id != 1 || flags != DISPATCH_METHOD || !params || params->cArgs != 1 ||
        params->rgvarg[0].vt != VT_UNKNOWN)
      return DISP_E_BADPARAMCOUNT;
    return take(params->rgvarg[0].punkVal, 0, true);
  }
  STDMETHOD(OnMessage)(IUnknown* message, LONG option) override {
    return take(message, option, false);
  }
  // Both ways of delivery end here. The message is queried before the lock is taken, so no foreign
  // code runs under the mutex, and the lock is needed because several threads may deliver at once.
  HRESULT take(IUnknown* message, LONG option, bool dispatched) {
    ComPtr<IKelMessage> m;
    if (FAILED(message->QueryInterface(IID_PPV_ARGS(m.out())))) return E_NOINTERFACE;
    std::lock_guard lock(mutex);
    received.push_back({std::move(m), option, std::this_thread::get_id(), dispatched});
    return answer;
  }
  // Empties the list in the same locked step that reads it, so each call returns what has arrived
  // since the previous one and nothing twice.
  std::vector<Received> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(received, {});
  }
  std::atomic<ULONG> refs{1};
  std::mutex mutex;
  std::vector<Received> received;
  // Returned for every message taken; a test sets it before raising messages and finds it again in
  // events().
  HRESULT answer = S_OK;
};

std::string description(IKelMessage* m) {
  BstrVar text;
  m->get_Description(text.out());
  return narrow(text.in());
}

// A connected controller, with a sink that a test attaches through advise() when it wants
// messages. Tests steer the simulator with "sim." commands passed to execute(), and calls() and
// events() read back what it logged and what the sinks answered.
class Objects : public ::testing::Test {
 protected:
  void SetUp() override {
    registerSimulator();
    controller = createSimulator();
    ASSERT_TRUE(controller);
    // Clears what an earlier test may have left scripted before this test's first ordinary call.
    ASSERT_EQ(execute(controller.get(), "sim.reset"), S_OK);
    BstrVar name = bstr("ctrl"), option = bstr("");
    ASSERT_EQ(controller->Connect(name.in(), option.in()), S_OK);
    // Throws away the log of the set-up, so a test finds just its own calls.
    calls();
  }
  void TearDown() override {
    // A cookie of 0 means that advise() did not succeed, so there is nothing to detach. The sink
    // must be detached here, while it and the connection point both exist.
    if (point && cookie) point->Unadvise(cookie);
    point.reset();
    // The controller is null when SetUp failed, and TearDown runs even then.
    if (controller) execute(controller.get(), "sim.reset");
  }

  // A connected controller of the test's own beside the fixture's; null, the failure
  // recorded, when it cannot be made or connected.
  static ComPtr<IKelController> ownController() {
    ComPtr<IKelController> own = createSimulator();
    if (!own) {
      // The ASSERT macros need a function that returns void, so the failure is recorded this way
      // and the caller stops by testing the pointer.
      ADD_FAILURE() << "no simulator";
      return own;
    }
    BstrVar name = bstr("own"), option = bstr("");
    HRESULT hr = own->Connect(name.in(), option.in());
    if (hr != S_OK) {
      ADD_FAILURE() << "Connect: 0x" << std::hex << hr;
      return {};
    }
    return own;
  }

  // Gets a named child from any parent; both types follow from the getter, so GetRobot gives an
  // IKelRobot and GetVariable an IKelVariable. A failure is recorded without stopping the test,
  // and the result is then null.
  template <class I, class Parent>
  ComPtr<I> child(Parent* parent, HRESULT (STDMETHODCALLTYPE Parent::*getter)(BSTR, BSTR, I**),
                  const std::string& name) {
    BstrVar n = bstr(name), option = bstr("");
    ComPtr<I> out;
    EXPECT_EQ((parent->*getter)(n.in(), option.in(), out.out()), S_OK) << name;
    return out;
  }
  // Reads a variable through a newly fetched object each time, so it shows the state behind the
  // parent and not something kept in an older object. The result stays empty if the variable
  // cannot be had.
  template <class Parent>
  VariantVar value(Parent* parent, const std::string& name) {
    ComPtr<IKelVariable> v = child(parent, &Parent::GetVariable, name);
    VariantVar out;
    if (v) {
      EXPECT_EQ(v->get_Value(out.out()), S_OK) << name;
    }
    return out;
  }
  // Reading also empties the log. Tests use this twice over: once to drop the calls of their
  // preparation, then again to compare what followed. The "sim." commands themselves do not appear
  // in it.
  std::vector<std::string> calls() { return strings(*execute(controller.get(), "sim.calls").result.get()); }
  // One HRESULT for each delivered message, as the sink returned it. The initial upper bound of -1
  // gives an empty list when there is no array to read.
  std::vector<LONG> events() {
    Executed e = execute(controller.get(), "sim.events");
    EXPECT_EQ(e.result->vt, VT_ARRAY | VT_I4);
    std::vector<LONG> out;
    LONG high = -1;
    SafeArrayGetUBound(e.result->parray, 1, &high);
    for (LONG i = 0; i <= high; ++i) {
      LONG hr = 0;
      SafeArrayGetElement(e.result->parray, &i, &hr);
      out.push_back(hr);
    }
    return out;
  }
  // Keeps the connection point and the cookie for TearDown. A failed ASSERT in here leaves this
  // helper and not the test, which then goes on without messages.
  void advise(RecordingSink& sink) {
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(controller.as(container), S_OK);
    ASSERT_EQ(container->FindConnectionPoint(IID_IKelEvents, point.out()), S_OK);
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
  }

  // Declared before the controller and the connection point and so destroyed after them, because
  // they may still refer to it.
  RecordingSink sink;
  ComPtr<IKelController> controller;
  ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
};

TEST_F(Objects, RobotPositionFollowsItsMotions) {
  ComPtr<IKelRobot> robot = child(controller.get(), &IKelController::GetRobot, "R1");
  ComPtr<IKelRobot> again = child(controller.get(), &IKelController::GetRobot, "R1");
  ASSERT_TRUE(robot && again);
  EXPECT_NE(robot.get(), again.get());  // a new object per hand-out, one robot behind both
  ComPtr<IKelVariable> position = child(robot.get(), &IKelRobot::GetVariable, "position");
  // Reads through the one variable object fetched above, which must follow every motion without
  // being fetched again.
  auto where = [&] {
    VariantVar v;
    EXPECT_EQ(position->get_Value(v.out()), S_OK);
    EXPECT_EQ(v->vt, VT_ARRAY | VT_R8);
    return numbers(*v.get());
  };
  BstrVar none = bstr("");
  EXPECT_EQ(where(), std::vector<double>(6, 0.0));
  // Axes count from 1 and those left out stay at 0. The move brings the first three to 10, 20 and
  // 30, the drive through the other object adds 0.5 to axis 2, and the rotation adds 15 to axis 3,
  // which gives 10, 20.5, 45, 0, 0, 0.
  EXPECT_EQ(robot->Move(1, r8Array({10, 20, 30}).in(), none.in()), S_OK);
  EXPECT_EQ(again->Drive(2, 0.5f, none.in()), S_OK);
  VariantVar axis = i4(3), ignored;
  EXPECT_EQ(robot->Rotate(axis.in(), 15.0f, ignored.in(), none.in()), S_OK);
  EXPECT_EQ(where(), (std::vector<double>{10, 20.5, 45, 0, 0, 0}));

  // Calls that must fail without moving anything. Seven values are one more than the robot has
  // axes, and axes 0 and 7 lie just outside the valid 1 to 6. The position is compared once after
  // all of them.
  struct Refused {
    const char* what;
    HRESULT hr;
    std::function<HRESULT()> call;
  } refused[] = {
      {"move of a text", DISP_E_TYPEMISMATCH, [&] { return robot->Move(1, text("x").in(), none.in()); }},
      {"move of 7 axes", DISP_E_TYPEMISMATCH,
       [&] { return robot->Move(1, r8Array({1, 2, 3, 4, 5, 6, 7}).in(), none.in()); }},
      {"drive of axis 7", E_INVALIDARG, [&] { return robot->Drive(7, 1.0f, none.in()); }},
      {"drive of axis 0", E_INVALIDARG, [&] { return robot->Drive(0, 1.0f, none.in()); }},
      {"rotate about a text", DISP_E_TYPEMISMATCH,
       [&] { return robot->Rotate(text("a").in(), 1.0f, ignored.in(), none.in()); }},
  };
  for (const Refused& r : refused) EXPECT_EQ(r.call(), r.hr) << r.what;
  EXPECT_EQ(where(), (std::vector<double>{10, 20.5, 45, 0, 0, 0}));  // none of them moved

  // Hold and Halt both block motion with the busy error until Unhold. Each is tried with a
  // different motion, and the last GoHome shows that nothing stays blocked.
  EXPECT_EQ(robot->Hold(none.in()), S_OK);
  EXPECT_EQ(narrow(value(robot.get(), "state")->bstrVal), "held");
  EXPECT_EQ(robot->GoHome(), kBusy);
  EXPECT_EQ(robot->Unhold(none.in()), S_OK);
  EXPECT_EQ(robot->Halt(none.in()), S_OK);
  EXPECT_EQ(robot->Drive(1, 1.0f, none.in()), kBusy);
  EXPECT_EQ(robot->Unhold(none.in()), S_OK);
  EXPECT_EQ(robot->GoHome(), S_OK);
  EXPECT_EQ(where(), std::vector<double>(6, 0.0));

  // The other commands change what the robot's variables show.
  BstrVar gripper = bstr("gripper");
  EXPECT_EQ(robot->Speed(1, 0.1f), S_OK);
  EXPECT_EQ(robot->Accelerate(1, 0.25f, 0.1f), S_OK);
  EXPECT_EQ(robot->Chuck(none.in()), S_OK);
  EXPECT_EQ(robot->Change(gripper.in()), S_OK);
  VariantVar speed = value(robot.get(), "speed");
  ASSERT_EQ(speed->vt, VT_R4);
  const float tenth = 0.1f;
  // Compared byte by byte, so even the smallest change to the float on its way through the
  // simulator shows.
  EXPECT_EQ(std::memcmp(&speed->fltVal, &tenth, sizeof tenth), 0);
  // Both sides are floats widened to double, so they match exactly; the double 0.1 would not equal
  // the widened 0.1f.
  EXPECT_EQ(numbers(*value(robot.get(), "acceleration").get()),
            (std::vector<double>{0.25f, 0.1f}));
  EXPECT_EQ(value(robot.get(), "chuck")->boolVal, VARIANT_TRUE);
  EXPECT_EQ(narrow(value(robot.get(), "tool")->bstrVal), "gripper");
  EXPECT_EQ(robot->Unchuck(none.in()), S_OK);
  EXPECT_EQ(value(robot.get(), "chuck")->boolVal, VARIANT_FALSE);
  // The robot's variables follow its commands; a client cannot write them.
  EXPECT_EQ(position->put_Value(r8Array({1}).in()), E_ACCESSDENIED);

  ComPtr<IKelRobot> missing;
  BstrVar r9 = bstr("R9");
  // An unknown name gives an error and leaves the output null, so there is no half-made object to
  // release.
  EXPECT_EQ(controller->GetRobot(r9.in(), none.in(), missing.out()), kNotFound);
  EXPECT_FALSE(missing);
}

TEST_F(Objects, VariablesAreTypedAndStampedOnEachWrite) {
  ComPtr<IKelVariable> counter = child(controller.get(), &IKelController::GetVariable, "counter");
  ASSERT_TRUE(counter);
  LONG type = 0;
  EXPECT_EQ(counter->get_Type(&type), S_OK);
  EXPECT_EQ(type, VT_I4);
  // The variable has a fixed type, and text is refused without an attempt to convert it.
  EXPECT_EQ(counter->put_Value(text("seven").in()), DISP_E_TYPEMISMATCH);

  const double before = 25569 + static_cast<double>(::time(nullptr)) / 86400;
  EXPECT_EQ(counter->put_Value(i4(7).in()), S_OK);
  VariantVar read, date;
  EXPECT_EQ(counter->get_Value(read.out()), S_OK);
  EXPECT_EQ(read->vt, VT_I4);
  EXPECT_EQ(read->lVal, 7);
  EXPECT_EQ(counter->get_DateTime(date.out()), S_OK);
  ASSERT_EQ(date->vt, VT_DATE);
  // time() cuts off the fraction of a second, so one second of slack is enough below, while the 60
  // seconds above allow for a slow run.
  EXPECT_GE(date->date, before - 1.0 / 86400);
  EXPECT_LE(date->date, before + 60.0 / 86400);
  // The stamp is split: the date carries whole seconds and get_Microsecond the rest. 45000.5 days,
  // for example, are 3888043200 seconds. The tolerance covers the rounding of a day count kept as
  // a double.
  EXPECT_NEAR(date->date * 86400, std::floor(date->date * 86400 + 0.5), 1e-3);  // whole seconds
  LONG first = -1, second = -1;
  EXPECT_EQ(counter->get_Microsecond(&first), S_OK);
  EXPECT_GE(first, 0);
  EXPECT_LT(first, 1000000);
  // Keeps the two writes far enough apart for their stamps to differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(counter->put_Value(i4(8).in()), S_OK);
  VariantVar later;
  counter->get_DateTime(later.out());
  counter->get_Microsecond(&second);
  // The pair is compared because either half alone may repeat: both writes can fall into the same
  // second, or hit the same microsecond of different seconds.
  EXPECT_NE(std::make_pair(date->date, first), std::make_pair(later->date, second));

  // scratch keeps anything, nested arrays included.
  ComPtr<IKelVariable> scratch = child(controller.get(), &IKelController::GetVariable, "scratch");
  VariantVar nested;
  // An array of variants holding an array of doubles and a text. SafeArrayPutElement copies what
  // it is given, so inner and word stay owned by this test.
  nested->vt = VT_ARRAY | VT_VARIANT;
  nested->parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  LONG at = 0;
  VariantVar inner = r8Array({1.5, 2.5});
  SafeArrayPutElement(nested->parray, &at, inner.get());
  at = 1;
  VariantVar word = text("w");
  SafeArrayPutElement(nested->parray, &at, word.get());
  EXPECT_EQ(scratch->put_Value(nested.in()), S_OK);
  nested.out();  // the simulator kept its own copy
  VariantVar back;
  ASSERT_EQ(scratch->get_Value(back.out()), S_OK);
  ASSERT_EQ(back->vt, VT_ARRAY | VT_VARIANT);
  VariantVar element;
  at = 0;
  ASSERT_EQ(SafeArrayGetElement(back->parray, &at, element.out()), S_OK);
  EXPECT_EQ(numbers(*element.get()), (std::vector<double>{1.5, 2.5}));
  // A number in place of the array: unlike counter, this variable accepts a change of type.
  EXPECT_EQ(scratch->put_Value(i4(1).in()), S_OK);
  EXPECT_EQ(scratch->get_Value(back.out()), S_OK);
  EXPECT_EQ(back->vt, VT_I4);
}

// What a variable's value shows, for a table of first values.
std::string shown(const VARIANT& v) {
  // The quotes keep an empty text, shown as "", apart from a variable without a value, shown as
  // the word empty.
  if (v.vt == VT_BSTR) return '"' + narrow(v.bstrVal) + '"';
  if (v.vt == VT_BOOL) return v.boolVal ? "true" : "false";
  if (v.vt == VT_EMPTY) return "empty";
  // The array branch puts "[" before the first number, while nothing is written yet, and ","
  // before the others; the return adds the closing bracket. Three zeros become "[0,0,0]". A type
  // without a branch shows as an empty string.
  std::ostringstream out;
  if (v.vt == VT_I4) out << v.lVal;
  else if (v.vt == VT_R4) out << v.fltVal;
  else if (v.vt == VT_R8) out << v.dblVal;
  else if (v.vt & VT_ARRAY)
    for (double n : numbers(v)) out << (out.tellp() > 0 ? "," : "[") << n;
  return (v.vt & VT_ARRAY) ? out.str() + "]" : out.str();
}

// A value a variable starts with is made when read: every read gives a copy of its own
// and the stamp of the controller's start, and a change before any read replaces it.
TEST_F(Objects, FirstValuesReadWholeUntilChanged) {
  BstrVar gripper = bstr("gripper");
  ComPtr<IKelRobot> r1 = child(controller.get(), &IKelController::GetRobot, "R1");
  ComPtr<IKelVariable> message = child(controller.get(), &IKelController::GetVariable, "message");
  ASSERT_TRUE(r1 && message);
  // Neither message nor the tool of R1 has been read yet in this test, so the first value has not
  // been made when it is replaced. It must not come back with the read that follows.
  EXPECT_EQ(message->put_Value(text("hi").in()), S_OK);
  EXPECT_EQ(narrow(value(controller.get(), "message")->bstrVal), "hi");
  EXPECT_EQ(r1->Change(gripper.in()), S_OK);
  EXPECT_EQ(narrow(value(r1.get(), "tool")->bstrVal), "gripper");

  // The table uses R2 because the tool of R1 has just been changed.
  ComPtr<IKelRobot> r2 = child(controller.get(), &IKelController::GetRobot, "R2");
  ComPtr<IKelTask> task = child(controller.get(), &IKelController::GetTask, "T_SUB");
  ComPtr<IKelExtension> vision = child(controller.get(), &IKelController::GetExtension, "Vision");
  ComPtr<IKelExtension> conveyor =
      child(controller.get(), &IKelController::GetExtension, "Conveyor");
  ASSERT_TRUE(r2 && task && vision && conveyor);
  // Chooses the parent by its name in the table, with "" for the controller. The parents have
  // different interface types, so each needs its own call of child().
  auto from = [&](const std::string& parent, const std::string& name) {
    if (parent == "R2") return child(r2.get(), &IKelRobot::GetVariable, name);
    if (parent == "T_SUB") return child(task.get(), &IKelTask::GetVariable, name);
    if (parent == "Vision") return child(vision.get(), &IKelExtension::GetVariable, name);
    if (parent == "Conveyor") return child(conveyor.get(), &IKelExtension::GetVariable, name);
    return child(controller.get(), &IKelController::GetVariable, name);
  };
  struct First {
    const char* parent;
    const char* name;
    VARTYPE vt;
    const char* shows;
  } firsts[] = {
      {"", "counter", VT_I4, "0"},
      {"", "speed", VT_R8, "100"},
      {"", "position", VT_ARRAY | VT_R8, "[0,0,0]"},
      {"", "scratch", VT_EMPTY, "empty"},
      {"R2", "position", VT_ARRAY | VT_R8, "[0,0,0,0,0,0]"},
      {"R2", "speed", VT_R4, "10"},
      {"R2", "acceleration", VT_ARRAY | VT_R4, "[1,1]"},
      {"R2", "state", VT_BSTR, "\"ready\""},
      {"R2", "chuck", VT_BOOL, "false"},
      {"R2", "tool", VT_BSTR, "\"\""},
      {"T_SUB", "state", VT_BSTR, "\"stopped\""},
      {"T_SUB", "mode", VT_I4, "0"},
      {"Vision", "exposure", VT_R8, "10"},
      {"Vision", "lastCommand", VT_BSTR, "\"\""},
      {"Conveyor", "speed", VT_R8, "0.5"},
      {"Conveyor", "executions", VT_I4, "0"},
  };
  const double now = 25569 + static_cast<double>(::time(nullptr)) / 86400;
  for (const First& f : firsts) {
    std::string what = std::string(f.parent) + "." + f.name;
    ComPtr<IKelVariable> v = from(f.parent, f.name);
    ASSERT_TRUE(v) << what;
    // Two values are held at the same time, so that their addresses can be compared below.
    VariantVar one, two, date, again;
    // The two start out different, so a getter that succeeds without writing its result cannot
    // pass the comparison.
    LONG micro = -1, microAgain = -2;
    ASSERT_EQ(v->get_Value(one.out()), S_OK) << what;
    ASSERT_EQ(v->get_DateTime(date.out()), S_OK) << what;
    ASSERT_EQ(v->get_Microsecond(&micro), S_OK) << what;
    ASSERT_EQ(v->get_Value(two.out()), S_OK) << what;
    ASSERT_EQ(v->get_DateTime(again.out()), S_OK) << what;
    ASSERT_EQ(v->get_Microsecond(&microAgain), S_OK) << what;
    EXPECT_EQ(one->vt, f.vt) << what;
    EXPECT_EQ(shown(*one.get()), f.shows) << what;
    EXPECT_EQ(shown(*two.get()), f.shows) << what;
    if (f.vt & VT_ARRAY) {
      // Both arrays are alive here, so equal addresses would mean that two reads share one array
      // and that both variants would free it.
      EXPECT_NE(one->parray, two->parray) << what;
    } else if (f.vt == VT_BSTR) {
      EXPECT_NE(one->bstrVal, two->bstrVal) << what;
    }
    EXPECT_EQ(date->date, again->date) << what;  // reading does not stamp
    EXPECT_EQ(micro, microAgain) << what;
    // The stamp comes from the start of the controller, which is before now. The second of slack
    // above is there because time() cuts off the fraction.
    EXPECT_GE(date->date, now - 60.0 / 86400) << what;
    EXPECT_LE(date->date, now + 1.0 / 86400) << what;
  }
}

// A variable handed out keeps what it reads and writes when nothing else of its
// controller is left.
TEST_F(Objects, AVariableWorksWhenItsControllerIsGone) {
  ComPtr<IKelController> own = ownController();
  ASSERT_TRUE(own);
  ComPtr<IKelVariable> counter = child(own.get(), &IKelController::GetVariable, "counter");
  ComPtr<IKelRobot> robot = child(own.get(), &IKelController::GetRobot, "R2");
  ASSERT_TRUE(counter && robot);
  // Taken from the robot and not from the controller, so its parent and its parent's parent are
  // both released before it is used.
  ComPtr<IKelVariable> state = child(robot.get(), &IKelRobot::GetVariable, "state");
  ASSERT_TRUE(state);
  robot.reset();
  own->Disconnect();
  // From here on counter and state are all that this test still holds of that controller. The
  // fixture's own controller is a separate one and stays connected.
  own.reset();
  EXPECT_EQ(counter->put_Value(i4(5).in()), S_OK);
  VariantVar read;
  EXPECT_EQ(counter->get_Value(read.out()), S_OK);
  EXPECT_EQ(read->lVal, 5);
  EXPECT_EQ(state->get_Value(read.out()), S_OK);
  EXPECT_EQ(shown(*read.get()), "\"ready\"");
}

TEST_F(Objects, TasksChangeStateAndReportItFromTheEventThread) {
  // Must come before the first state change, since the test expects a message for each of the
  // three.
  advise(sink);
  ComPtr<IKelTask> task = child(controller.get(), &IKelController::GetTask, "T_MAIN");
  ASSERT_TRUE(task);
  BstrVar file, none = bstr("");
  EXPECT_EQ(task->get_FileName(file.out()), S_OK);
  EXPECT_EQ(narrow(file.in()), "main.prg");
  EXPECT_EQ(task->Start(3, none.in()), S_OK);
  EXPECT_EQ(narrow(value(task.get(), "state")->bstrVal), "running");
  EXPECT_EQ(value(task.get(), "mode")->lVal, 3);
  EXPECT_EQ(task->Start(3, none.in()), S_OK);  // no change, no message
  EXPECT_EQ(task->Stop(0, none.in()), S_OK);
  EXPECT_EQ(task->Delete(none.in()), S_OK);
  // Disconnect waits for the event thread to deliver what is queued.
  ASSERT_EQ(controller->Disconnect(), S_OK);
  std::vector<RecordingSink::Received> got = sink.taken();
  ASSERT_EQ(got.size(), 3u);
  const char* expected[] = {"T_MAIN running", "T_MAIN stopped", "T_MAIN deleted"};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(description(got[i].message.get()), expected[i]);
    // The messages must not be delivered on the thread that called Start, Stop and Delete.
    EXPECT_NE(got[i].thread, std::this_thread::get_id());
    BstrVar source;
    got[i].message->get_Source(source.out());
    EXPECT_EQ(narrow(source.in()), "T_MAIN");
  }
  // The sink's answers are recorded once per delivery, so three messages leave three results.
  EXPECT_EQ(events(), (std::vector<LONG>{S_OK, S_OK, S_OK}));

  // A deleted task refuses what it can no longer do, and is gone from the controller.
  EXPECT_EQ(task->Start(0, none.in()), kNotFound);
  EXPECT_EQ(task->Stop(0, none.in()), kNotFound);
  EXPECT_EQ(task->Delete(none.in()), S_OK);  // nothing left to do
  BstrVar name;
  EXPECT_EQ(task->get_Name(name.out()), S_OK);
  BstrVar c = bstr("ctrl");
  // Connected again for the queries below. The deletion must outlast the disconnect, so T_SUB is
  // the one task left.
  ASSERT_EQ(controller->Connect(c.in(), none.in()), S_OK);
  VariantVar names;
  EXPECT_EQ(controller->GetTaskNames(none.in(), names.out()), S_OK);
  EXPECT_EQ(strings(*names.get()), std::vector<std::string>{"T_SUB"});
  BstrVar t = bstr("T_MAIN");
  ComPtr<IKelTask> gone;
  EXPECT_EQ(controller->GetTask(t.in(), none.in(), gone.out()), kNotFound);
}

TEST_F(Objects, RobotMotionEndsAreReportedToo) {
  advise(sink);
  ComPtr<IKelRobot> robot = child(controller.get(), &IKelController::GetRobot, "R2");
  BstrVar none = bstr("");
  ASSERT_EQ(robot->Drive(1, 2.0f, none.in()), S_OK);
  // Returns after the queued messages are delivered, so the sink can be read straight away without
  // waiting.
  ASSERT_EQ(controller->Disconnect(), S_OK);
  std::vector<RecordingSink::Received> got = sink.taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(description(got[0].message.get()), "R2 motion ended");
  VariantVar where;
  EXPECT_EQ(got[0].message->get_Value(where.out()), S_OK);
  // The message carries the position that the motion led to: axis 1 driven by 2 from zero, the
  // other five unchanged.
  EXPECT_EQ(numbers(*where.get()), (std::vector<double>{2, 0, 0, 0, 0, 0}));
}

TEST_F(Objects, CommandsRunCompleteAndTimeOut) {
  ComPtr<IKelCommand> command = child(controller.get(), &IKelController::GetCommand, "home");
  ASSERT_TRUE(command);
  // The numbers as this test meets them: 0 before the first run, 1 running, 2 completed, 3
  // cancelled, 4 timed out.
  auto state = [&] {
    LONG s = -1;
    EXPECT_EQ(command->get_State(&s), S_OK);
    return s;
  };
  EXPECT_EQ(state(), 0);
  VariantVar result;
  // With 0 the command is complete when the call returns, and its result says so; with 1, further
  // down, the call returns while the command is still running.
  EXPECT_EQ(command->Execute(0, result.out()), S_OK);
  EXPECT_EQ(narrow(result->bstrVal), "home done");
  EXPECT_EQ(state(), 2);
  EXPECT_EQ(command->Execute(1, result.out()), S_OK);
  EXPECT_EQ(narrow(result->bstrVal), "home started");
  EXPECT_EQ(state(), 1);
  // A second run is refused while the first one is still going, and Cancel is what frees the
  // command here.
  EXPECT_EQ(command->Execute(0, result.out()), kBusy);
  EXPECT_EQ(command->Cancel(), S_OK);
  EXPECT_EQ(state(), 3);
  EXPECT_EQ(command->Cancel(), S_OK);  // not running: nothing to cancel
  EXPECT_EQ(state(), 3);

  EXPECT_EQ(command->put_Timeout(1), S_OK);
  LONG timeout = 0;
  EXPECT_EQ(command->get_Timeout(&timeout), S_OK);
  EXPECT_EQ(timeout, 1);
  // Started without waiting, so that the short timeout can pass during the sleep. It also shows
  // that a cancelled command can be run again.
  EXPECT_EQ(command->Execute(5, result.out()), S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(state(), 4);

  EXPECT_EQ(command->put_Parameters(r8Array({1, 2}).in()), S_OK);
  VariantVar parameters;
  EXPECT_EQ(command->get_Parameters(parameters.out()), S_OK);
  EXPECT_EQ(numbers(*parameters.get()), (std::vector<double>{1, 2}));
}

TEST_F(Objects, ExtensionsCountWhatTheyExecute) {
  ComPtr<IKelExtension> vision = child(controller.get(), &IKelController::GetExtension, "Vision");
  ASSERT_TRUE(vision);
  VariantVar names;
  BstrVar none = bstr(""), snap = bstr("snap");
  EXPECT_EQ(vision->GetVariableNames(none.in(), names.out()), S_OK);
  // Compared with their order, so the names must come in this sequence.
  EXPECT_EQ(strings(*names.get()),
            (std::vector<std::string>{"exposure", "lastCommand", "executions"}));
  for (int i = 0; i < 2; ++i) {
    VariantVar out;
    EXPECT_EQ(vision->Execute(snap.in(), i4(i).in(), out.out()), S_OK);
    // The extension answers with the parameter it was given, first 0 and then 1, so a result kept
    // from the earlier call would show.
    EXPECT_EQ(out->lVal, i);
  }
  EXPECT_EQ(narrow(value(vision.get(), "lastCommand")->bstrVal), "snap");
  // Two executions were made. Listing names and reading variables do not count as such.
  EXPECT_EQ(value(vision.get(), "executions")->lVal, 2);
}

// Asks for the name first and the help second; the log compared at the end of the next test
// depends on this order.
template <class I>
std::vector<std::string> nameAndHelp(I* object) {
  BstrVar name, help;
  EXPECT_EQ(object->get_Name(name.out()), S_OK);
  EXPECT_EQ(object->get_Help(help.out()), S_OK);
  return {narrow(name.in()), narrow(help.in())};
}

// An object's name and help are its part's: they stay whole after its controller is gone.
TEST_F(Objects, EveryKindNamesItselfAfterItsControllerIsGone) {
  ComPtr<IKelController> own = ownController();
  ASSERT_TRUE(own);
  ComPtr<IKelRobot> robot = child(own.get(), &IKelController::GetRobot, "R1");
  ComPtr<IKelTask> task = child(own.get(), &IKelController::GetTask, "T_MAIN");
  ComPtr<IKelCommand> command = child(own.get(), &IKelController::GetCommand, "home");
  ComPtr<IKelExtension> extension = child(own.get(), &IKelController::GetExtension, "Vision");
  ComPtr<IKelVariable> counter = child(own.get(), &IKelController::GetVariable, "counter");
  ASSERT_TRUE(robot && task && command && extension && counter);
  ComPtr<IKelVariable> position = child(robot.get(), &IKelRobot::GetVariable, "position");
  ASSERT_TRUE(position);
  own->Disconnect();
  own.reset();
  // Drops the calls made so far. The log belongs to the simulator as a whole, since the fixture's
  // controller also shows calls on objects of the other one.
  calls();
  using Texts = std::vector<std::string>;
  EXPECT_EQ(nameAndHelp(robot.get()), (Texts{"R1", "Robot R1, 6 axes"}));
  EXPECT_EQ(nameAndHelp(task.get()), (Texts{"T_MAIN", "Task T_MAIN running main.prg"}));
  EXPECT_EQ(nameAndHelp(command.get()), (Texts{"home", "Command home"}));
  EXPECT_EQ(nameAndHelp(extension.get()), (Texts{"Vision", "A camera"}));
  EXPECT_EQ(nameAndHelp(counter.get()), (Texts{"counter", "A number the client may set"}));
  EXPECT_EQ(nameAndHelp(position.get()), (Texts{"position", "Axis positions 1 to 6, in degrees"}));
  // Six objects with two calls each give twelve entries. A robot's variable is logged under the
  // same kind as a controller's.
  EXPECT_EQ(calls(), (Texts{"Robot.get_Name()", "Robot.get_Help()", "Task.get_Name()",
                            "Task.get_Help()", "Command.get_Name()", "Command.get_Help()",
                            "Extension.get_Name()", "Extension.get_Help()", "Variable.get_Name()",
                            "Variable.get_Help()", "Variable.get_Name()", "Variable.get_Help()"}));
  ASSERT_EQ(execute(controller.get(), "sim.return Robot.get_Help nullbstr"), S_OK);
  BstrVar help;
  EXPECT_EQ(robot->get_Help(help.out()), S_OK);
  EXPECT_FALSE(help);  // a made help is scripted as a kept one is
}

// Every kind's calls are logged as Kind.Method with their arguments, and scripted by
// that name as the controller's are.
TEST_F(Objects, ChildCallsAreLoggedAndScripted) {
  ComPtr<IKelRobot> robot = child(controller.get(), &IKelController::GetRobot, "R1");
  ComPtr<IKelTask> task = child(controller.get(), &IKelController::GetTask, "T_SUB");
  ComPtr<IKelCommand> command = child(controller.get(), &IKelController::GetCommand, "reset");
  ComPtr<IKelVariable> variable = child(robot.get(), &IKelRobot::GetVariable, "speed");
  // The children were fetched above with calls that are logged too; without this the first case
  // would find them in its log.
  calls();
  BstrVar opt = bstr("o");
  VariantVar out;
  LONG number = 0;
  BstrVar text;
  // One round of the loop: script sets a result, call makes the one call it applies to, expected
  // is what that call must return and logged is the single entry it must leave. Even a call whose
  // outcome was scripted is logged, with all its input arguments.
  struct Case {
    const char* script;
    HRESULT expected;
    std::function<HRESULT()> call;
    const char* logged;
  } cases[] = {
      {"sim.fail Robot.Speed 0x80004005", E_FAIL, [&] { return robot->Speed(-1, 0.1f); },
       "Robot.Speed(-1, float:0.1)"},
      {"sim.return Robot.GoHome sfalse", S_FALSE, [&] { return robot->GoHome(); }, "Robot.GoHome()"},
      {"sim.fail Task.Start 0x80070057", E_INVALIDARG, [&] { return task->Start(2, opt.in()); },
       "Task.Start(2, \"o\")"},
      {"sim.return Task.get_FileName nullbstr", S_OK, [&] { return task->get_FileName(text.out()); },
       "Task.get_FileName()"},
      {"sim.fail Command.Execute 0x80004005", E_FAIL, [&] { return command->Execute(9, out.out()); },
       "Command.Execute(9)"},
      {"sim.fail Variable.get_Microsecond 0x80004005", E_FAIL,
       [&] { return variable->get_Microsecond(&number); }, "Variable.get_Microsecond()"},
      {"sim.return Robot.GetVariable nullptr", S_OK,
       [&] {
         ComPtr<IKelVariable> v;
         HRESULT hr = robot->GetVariable(opt.in(), opt.in(), v.out());
         // The scripted call must succeed and yet hand out no object, so a variable that does
         // arrive is turned into an error that the comparison will catch.
         return hr == S_OK && v ? E_UNEXPECTED : hr;
       },
       "Robot.GetVariable(\"o\", \"o\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ASSERT_EQ(execute(controller.get(), c.script), S_OK);
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_EQ(calls(), std::vector<std::string>{c.logged});
  }
  // get_FileName was scripted to succeed with a null string, and text was passed to no other call.
  EXPECT_FALSE(text);
}

TEST_F(Objects, RaiseDeliversFromManyThreadsAndRecordsEachResult) {
  advise(sink);
  sink.answer = S_FALSE;
  // Three messages on each of four threads, with option -7. That makes 12 in all, hence the upper
  // bound of 11.
  Executed raised = execute(controller.get(), "sim.raise 3 4 -7", text("payload"));
  ASSERT_EQ(raised, S_OK);
  ASSERT_EQ(raised.result->vt, VT_ARRAY | VT_I4);
  LONG high = -1;
  SafeArrayGetUBound(raised.result->parray, 1, &high);
  EXPECT_EQ(high, 11);
  // Read without any waiting: the command returns after its threads have delivered everything.
  std::vector<RecordingSink::Received> got = sink.taken();
  ASSERT_EQ(got.size(), 12u);
  std::set<std::thread::id> threads;
  std::set<LONG> seen;
  for (const auto& r : got) {
    threads.insert(r.thread);
    EXPECT_EQ(r.option, -7);
    EXPECT_FALSE(r.dispatched);
    LONG n = 0;
    EXPECT_EQ(r.message->get_Number(&n), S_OK);
    seen.insert(n);
    BstrVar source = bstr("stale");
    EXPECT_EQ(r.message->get_Source(source.out()), S_OK);
    // Success with a null string: a raised message has no source, unlike those of a task.
    EXPECT_FALSE(source);
  }
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_EQ(seen.size(), 12u);  // every message has its own number
  // The sink's S_FALSE is recorded as it was returned, once for each of the 12 messages.
  EXPECT_EQ(events(), std::vector<LONG>(12, S_FALSE));

  // Omitted, the option is left to the sink: delivered through IDispatch::Invoke.
  ASSERT_EQ(execute(controller.get(), "sim.raise 1 1 omit"), S_OK);
  got = sink.taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].dispatched);

  // In turn: no messages, no threads, too many threads, an option that is not a number, a missing
  // option, a missing method name, a second word that is not accepted, and an argument where none
  // is taken.
  for (const char* bad : {"sim.raise 0 1 0", "sim.raise 1 0 0", "sim.raise 1 65 0",
                          "sim.raise 1 1 x", "sim.raise 1 1", "sim.raise-in", "sim.raise-in a b",
                          "sim.events x"})
    EXPECT_EQ(execute(controller.get(), bad), E_INVALIDARG) << bad;
}

TEST_F(Objects, MessagesAnswerEveryAttributeAndKeepReplyAndClear) {
  advise(sink);
  ASSERT_EQ(execute(controller.get(), "sim.raise 1 1 0", i4(42)), S_OK);
  std::vector<RecordingSink::Received> got = sink.taken();
  ASSERT_EQ(got.size(), 1u);
  // A plain pointer; the reference in got keeps the message alive until the test ends.
  IKelMessage* m = got[0].message.get();
  calls();
  VariantVar date, value;
  BstrVar destination;
  EXPECT_EQ(m->get_DateTime(date.out()), S_OK);
  EXPECT_EQ(date->vt, VT_DATE);
  EXPECT_EQ(description(m), "test message");
  EXPECT_EQ(m->get_Destination(destination.out()), S_OK);
  EXPECT_EQ(m->get_Value(value.out()), S_OK);
  EXPECT_EQ(value->lVal, 42);
  // The reply takes the place of the value that the message was raised with.
  EXPECT_EQ(m->Reply(text("ok").in()), S_OK);
  EXPECT_EQ(m->get_Value(value.out()), S_OK);
  EXPECT_EQ(narrow(value->bstrVal), "ok");
  // Clearing removes the value together with the description.
  EXPECT_EQ(m->Clear(), S_OK);
  EXPECT_EQ(m->get_Value(value.out()), S_OK);
  EXPECT_EQ(value->vt, VT_EMPTY);
  EXPECT_EQ(description(m), "");
  std::vector<std::string> log = calls();
  // The 8 is VT_BSTR. The entry is searched for because the log also holds the getters called in
  // between.
  EXPECT_NE(std::find(log.begin(), log.end(), "Message.Reply(vt=8:\"ok\")"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Message.Clear()"), log.end());
}

TEST_F(Objects, RaiseInsideACall) {
  advise(sink);
  ComPtr<IKelTask> task = child(controller.get(), &IKelController::GetTask, "T_SUB");
  ASSERT_TRUE(task);
  // Set inside the Advise case, whose sink is gone by the time the loop can check; the other cases
  // leave it at 0.
  std::size_t newSinkGot = 0;
  // A bare method name means the controller's, while a child's needs its kind in front. Case does
  // not matter, as "task.GET_FILENAME" shows, and the description gives the name in its proper
  // form. The word thread moves the delivery to another thread.
  struct Case {
    const char* script;
    std::function<void()> call;
    bool onOtherThread;
    const char* description;
  } cases[] = {
      {"sim.raise-in get_Name", [&] { BstrVar n; controller->get_Name(n.out()); }, false,
       "raised inside get_Name"},
      {"sim.raise-in task.GET_FILENAME", [&] { BstrVar n; task->get_FileName(n.out()); }, false,
       "raised inside Task.get_FileName"},
      {"sim.raise-in Disconnect thread", [&] { controller->Disconnect(); }, true,
       "raised inside Disconnect"},
      {"sim.raise-in Advise",
       [&] {
         // Lives just for this call, so it has to be detached before the function ends. The
         // fixture's sink is still attached and gets the same message, which is why the count
         // checked in the loop is 1 here as well.
         RecordingSink other;
         DWORD c = 0;
         ASSERT_EQ(point->Advise(&other, &c), S_OK);
         newSinkGot = other.taken().size();
         point->Unadvise(c);
       },
       false, "raised inside Advise"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ASSERT_EQ(execute(controller.get(), c.script), S_OK);
    c.call();
    // Inside Advise it is raised once the new sink is in.
    EXPECT_EQ(newSinkGot, std::string_view(c.script).ends_with("Advise") ? 1u : 0u);
    std::vector<RecordingSink::Received> got = sink.taken();  // before the call returned
    ASSERT_EQ(got.size(), 1u);
    // Even when another thread delivers the message, it must have arrived by the time the call
    // returns, as the sink was read without waiting.
    EXPECT_EQ(got[0].thread != std::this_thread::get_id(), c.onOtherThread);
    EXPECT_EQ(description(got[0].message.get()), c.description);
    c.call();
    newSinkGot = 0;
    EXPECT_EQ(sink.taken().size(), 0u);  // the next call only
  }
}

}  // namespace
