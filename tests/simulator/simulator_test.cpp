// The simulator provider as the gateway sees it: registered by the real pelorus-regsvr,
// created through its ProgID, called through its function table.
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include <win/registry.h>

#include "tests/com/com_fixture.h"

namespace {

using namespace com_test;

// Both codes have the top bit set, so they count as failures. The tests compare the exact value,
// which separates a call made with no session from a second Connect on an open one.
constexpr HRESULT kNotConnected = mkhr(0x800708CA);
constexpr HRESULT kAlreadyConnected = mkhr(0x800700B7);
constexpr char kClassKey[] = "CLSID\\{2724B5FC-CA6C-4E74-9100-F621CA804CED}";

// Each test starts with a registered simulator, a fresh controller that is not yet connected, and
// cleared scripts and log. Tests that need a session call connect() themselves, so the refusals
// before a connection can be tested too.
class Simulator : public ::testing::Test {
 protected:
  void SetUp() override {
    registerSimulator();
    controller = createSimulator();
    ASSERT_TRUE(controller);
    // Queued answers outlive the object they were set through: ScriptsTakeEffectOnTheNextObject
    // scripts one controller and sees the answer on another. A fresh object alone would therefore
    // not give a clean start.
    ASSERT_EQ(execute(controller.get(), "sim.reset"), S_OK);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a failed assertion in SetUp, when the controller may
    // still be null. The reset drops answers a test queued but did not use.
    if (controller) execute(controller.get(), "sim.reset");
  }

  // The arguments matter to the log tests: this call is logged as Connect("ctrl", "").
  HRESULT connect() {
    BstrVar name = bstr("ctrl"), option = bstr("");
    return controller->Connect(name.in(), option.in());
  }
  // Reading the log also empties it, so a second call returns just what was logged in between.
  // Tests use this both to check calls and to discard earlier ones.
  std::vector<std::string> calls() {
    Executed e = execute(controller.get(), "sim.calls");
    EXPECT_EQ(e, S_OK);
    return strings(*e.result.get());
  }
  // Runs a test command that answers with a number, such as sim.objects or sim.advised. These
  // commands are not logged, so counting does not disturb a later calls().
  LONG count(const std::string& command) {
    Executed e = execute(controller.get(), command);
    EXPECT_EQ(e, S_OK);
    EXPECT_EQ(e.result->vt, VT_I4);
    return e.result->lVal;
  }
  // The result slot is emptied by out() before the call, so a test can pass the same variable
  // repeatedly and a VT_EMPTY afterwards means this call left nothing there.
  HRESULT robotNames(VariantVar& names) {
    BstrVar option = bstr("");
    return controller->GetRobotNames(option.in(), names.out());
  }
  HRESULT name(BstrVar& out) { return controller->get_Name(out.out()); }

  ComPtr<IKelController> controller;
};

// A sink of the test's own, counting its references.
struct Sink final : IKelEvents {
  // One pointer serves all three interfaces because they form a single inheritance chain. An
  // unknown interface gets a null pointer as well as E_NOINTERFACE, as COM requires.
  STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
    bool known = iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IKelEvents;
    *object = known ? this : nullptr;
    // The reference belongs to whoever asked, so a connection made by Advise shows up in refs
    // until it is released.
    if (known) AddRef();
    return known ? S_OK : E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  // Nothing is deleted at zero: the sinks are local variables of the tests, and the count is there
  // just to be compared.
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHOD(OnMessage)(IUnknown*, LONG) override { return S_OK; }
  // Starts at 1 for the test's own hold, so a sink with one connection reads 2 and one that has
  // been let go reads 1. It is atomic because AcceptsCallsOnAnyThread advises one sink from
  // several threads at once.
  std::atomic<ULONG> refs{1};
};

// Reads a string value below HKEY_CLASSES_ROOT; an empty name means the key's default value.
// Failures come back as marker texts, so a failed comparison shows whether the key or the value
// was the trouble.
std::string readText(const std::string& path, const char* name = "") {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return "<no key>";
  char data[4096] = {};
  // One byte less than the buffer is offered. The last byte stays zero, which ends the string even
  // if the registry data was stored without a terminator.
  DWORD type = 0, size = sizeof data - 1;
  LSTATUS rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  // A value of another type, or one too long for the 4095 bytes offered, also reads as "<no
  // value>".
  return rc == ERROR_SUCCESS && type == REG_SZ ? std::string(data) : "<no value>";
}

// Any failure to open the key counts as absence, not just a missing key.
bool keyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

TEST_F(Simulator, RegistrationWritesTheProviderKeys) {
  const std::string clsid = "{2724B5FC-CA6C-4E74-9100-F621CA804CED}";
  EXPECT_EQ(readText("Pelorus.Simulator.1\\CLSID"), clsid);
  EXPECT_EQ(readText("Pelorus.Simulator\\CLSID"), clsid);
  EXPECT_EQ(readText("Pelorus.Simulator\\CurVer"), "Pelorus.Simulator.1");
  // The expected path is the canonical one, absolute and with symbolic links resolved, so
  // registration must store that form whatever path the tool was given.
  EXPECT_EQ(readText(std::string(kClassKey) + "\\InprocServer32"),
            std::filesystem::canonical(PELORUS_SIMULATOR_LIB).string());
  EXPECT_EQ(readText(std::string(kClassKey) + "\\ProgID"), "Pelorus.Simulator.1");

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, (std::string(kClassKey) + "\\KEL Provider").c_str(),
                          0, KEY_READ, &key),
            ERROR_SUCCESS);
  // The variable starts at 0, so a read that fails cannot pass for the expected 0xFFFFFFFF. The
  // type is checked separately, since the same four bytes could be stored as binary data.
  DWORD enabled = 0, type = 0, size = sizeof enabled;
  EXPECT_EQ(RegQueryValueExA(key, "Enabled", nullptr, &type, reinterpret_cast<BYTE*>(&enabled),
                             &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(enabled, 0xFFFFFFFFu);
}

TEST_F(Simulator, UnregistrationRemovesWhatRegistrationWrote) {
  // A subkey someone else added goes with the class key.
  HKEY extra = nullptr;
  // Creates both missing levels, Extra and Deeper, in one call. With two levels below the class
  // key, its removal has to go down the whole tree and not just delete the subkeys registration
  // wrote.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, (std::string(kClassKey) + "\\Extra\\Deeper").c_str(),
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &extra, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(extra);

  pelorus_test::ProcessResult r = regsvr({"-u", PELORUS_SIMULATOR_LIB});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  for (const char* path : {"Pelorus.Simulator.1", "Pelorus.Simulator", kClassKey})
    EXPECT_FALSE(keyExists(path)) << path;
  CLSID clsid{};
  // Asks through COM as a client would, in addition to looking at the keys: the ProgID must no
  // longer resolve to a class.
  EXPECT_EQ(CLSIDFromProgID(u"Pelorus.Simulator", &clsid), CO_E_CLASSSTRING);
  // Unregistering what is not registered is no error.
  EXPECT_EQ(regsvr({"-u", PELORUS_SIMULATOR_LIB}).exitCode, 0);
}

// Needs no controller, so it is a plain TEST without the fixture. Failures to load or register
// exit with 1, a wrong command line with 2. PARTIAL_LIBRARY serves two cases: it loads, but lacks
// one entry point and fails in the other.
TEST(SimulatorTool, ErrorsAndVerboseOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string errHas;  // empty: nothing on standard error
    std::string outHas;
  } cases[] = {
      {"missing library", {"/nonexistent/libnone.so"}, 1,
       "pelorus-regsvr: /nonexistent/libnone.so: cannot open shared object file", ""},
      {"no DllUnregisterServer", {"-u", PARTIAL_LIBRARY}, 1, "undefined symbol: DllUnregisterServer", ""},
      {"failing DllRegisterServer", {PARTIAL_LIBRARY}, 1,
       "pelorus-regsvr: DllRegisterServer in " + std::string(PARTIAL_LIBRARY) + " failed: 0x80040201",
       ""},
      {"no library named", {}, 2, "Usage: pelorus-regsvr", ""},
      {"verbose success", {"-v", PELORUS_SIMULATOR_LIB}, 0, "", "DllRegisterServer in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pelorus_test::ProcessResult r = regsvr(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    // The two streams are checked differently. An empty errHas demands silence on standard error,
    // while an empty outHas is found at position 0 of any text and so accepts whatever was
    // printed.
    if (c.errHas.empty()) EXPECT_EQ(r.err, "");
    else EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
  }
}

// The tool is started in the library's own directory with the file name alone. The dynamic loader
// looks up a name without a slash on its search path and not in the working directory, so the name
// has to be tied to the current directory first.
TEST(SimulatorTool, BareFileNameMeansTheFileHere) {
  std::filesystem::path library(PELORUS_SIMULATOR_LIB);
  privateRegistry();
  pelorus_test::ProcessResult r =
      pelorus_test::runProcess({PELORUS_REGSVR_EXE, library.filename().string()},
                               pelorus_test::ProcessOptions().inDir(library.parent_path()));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// Walks one object through its session states: refused before Connect, served while connected,
// refused again after Disconnect, and able to connect once more.
TEST_F(Simulator, ConnectionGatesTheControllerContents) {
  VariantVar names;
  EXPECT_EQ(robotNames(names), kNotConnected);
  // A refused call must leave the result empty, not merely return the error.
  EXPECT_EQ(names->vt, VT_EMPTY);
  BstrVar text;
  EXPECT_EQ(name(text), S_OK);  // attributes need no connection
  EXPECT_EQ(narrow(text.in()), "Simulator");

  EXPECT_EQ(connect(), S_OK);
  EXPECT_EQ(connect(), kAlreadyConnected);  // one session per object
  // The refused second Connect must not have disturbed the session that was already open.
  EXPECT_EQ(robotNames(names), S_OK);
  EXPECT_EQ(controller->Disconnect(), S_OK);
  EXPECT_EQ(robotNames(names), kNotConnected);
  EXPECT_EQ(controller->Disconnect(), S_OK);  // not connected: nothing to do
  EXPECT_EQ(connect(), S_OK);
}

TEST_F(Simulator, NameListsAndAttributes) {
  ASSERT_EQ(connect(), S_OK);
  using Method = HRESULT (STDMETHODCALLTYPE IKelController::*)(BSTR, VARIANT*);
  // The six list getters share one signature, so a pointer to member lets one loop check them all.
  // The expected names are compared in order, not as a set.
  struct Case {
    const char* name;
    Method method;
    std::vector<std::string> expected;
  } cases[] = {
      {"extensions", &IKelController::GetExtensionNames, {"Vision", "Conveyor"}},
      {"files", &IKelController::GetFileNames, {"main.prg", "points.dat", "sub.prg", "tools.dat"}},
      {"robots", &IKelController::GetRobotNames, {"R1", "R2"}},
      {"tasks", &IKelController::GetTaskNames, {"T_MAIN", "T_SUB"}},
      {"variables", &IKelController::GetVariableNames,
       {"counter", "speed", "position", "message", "scratch"}},
      {"commands", &IKelController::GetCommandNames, {"home", "reset", "calibrate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BstrVar option = bstr("all");
    VariantVar names;
    ASSERT_EQ((controller.get()->*c.method)(option.in(), names.out()), S_OK);
    EXPECT_EQ(names->vt, VT_ARRAY | VT_BSTR);
    EXPECT_EQ(SafeArrayGetDim(names->parray), 1u);
    // Starts at -1 so that the 0 expected below must have been written by SafeArrayGetLBound.
    LONG low = -1;
    SafeArrayGetLBound(names->parray, 1, &low);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(strings(*names.get()), c.expected);
  }
  LONG type = 0;
  EXPECT_EQ(controller->get_Type(&type), S_OK);
  EXPECT_EQ(type, 1);
  BstrVar help;
  EXPECT_EQ(controller->get_Help(help.out()), S_OK);
  EXPECT_EQ(narrow(help.in()), "Pelorus simulated controller");
}

TEST_F(Simulator, RobotCountComesFromTheSetting) {
  // Builds the expected list, numbered from 1: numbered(3) gives R1, R2, R3.
  auto numbered = [](int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) names.push_back("R" + std::to_string(i));
    return names;
  };
  // Whole numbers from 1 to 64 are taken. The cases 0 and 65 lie just outside, "3x" has trailing
  // text and "" has no digits; all four fall back to the same two robots as an unset variable.
  struct Case {
    const char* setting;  // null: not set
    std::vector<std::string> expected;
  } cases[] = {{nullptr, {"R1", "R2"}}, {"16", numbered(16)}, {"1", {"R1"}},
               {"64", numbered(64)},   {"0", {"R1", "R2"}},  {"65", {"R1", "R2"}},
               {"3x", {"R1", "R2"}},   {"", {"R1", "R2"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "unset");
    if (c.setting)
      setenv("PELORUS_SIMULATOR_ROBOTS", c.setting, 1);
    else
      unsetenv("PELORUS_SIMULATOR_ROBOTS");
    ComPtr<IKelController> made = createSimulator();
    // Cleared as soon as the object exists, before the assertions that can leave the test early,
    // so the setting does not leak into later tests. It also shows that the count is settled by
    // creation: the names are asked for after the variable is gone.
    unsetenv("PELORUS_SIMULATOR_ROBOTS");
    ASSERT_TRUE(made);
    BstrVar name = bstr("ctrl"), option = bstr("");
    ASSERT_EQ(made->Connect(name.in(), option.in()), S_OK);
    VariantVar names;
    ASSERT_EQ(made->GetRobotNames(option.in(), names.out()), S_OK);
    EXPECT_EQ(strings(*names.get()), c.expected);
    ComPtr<IKelRobot> last;
    // Asks for the highest robot by name, so GetRobot must agree with the list on the range: R16
    // for the setting 16, R2 for 65.
    BstrVar lastName = bstr(c.expected.back());
    EXPECT_EQ(made->GetRobot(lastName.in(), option.in(), last.out()), S_OK);
    made->Disconnect();
  }
}

// The id can be set and read without a session, while an ordinary command such as echo needs one.
// The sim. commands differ again: SetUp already runs one before any Connect.
TEST_F(Simulator, IdIsKeptAndExecuteEchoes) {
  VariantVar id;
  EXPECT_EQ(controller->get_Id(id.out()), S_OK);
  EXPECT_EQ(id->vt, VT_EMPTY);
  VariantVar value = text("cell-7");
  EXPECT_EQ(controller->put_Id(value.in()), S_OK);
  value = text("changed");  // the simulator kept its own copy
  EXPECT_EQ(controller->get_Id(id.out()), S_OK);
  ASSERT_EQ(id->vt, VT_BSTR);
  EXPECT_EQ(narrow(id->bstrVal), "cell-7");

  EXPECT_EQ(execute(controller.get(), "echo", i4(5)), kNotConnected);
  ASSERT_EQ(connect(), S_OK);
  Executed echoed = execute(controller.get(), "echo", text("back"));
  EXPECT_EQ(echoed, S_OK);
  ASSERT_EQ(echoed.result->vt, VT_BSTR);
  EXPECT_EQ(narrow(echoed.result->bstrVal), "back");
}

TEST_F(Simulator, FailMakesTheNextCallFail) {
  ASSERT_EQ(connect(), S_OK);
  // The three cases cover the accepted spellings of a code. The decimal one is the signed reading
  // of 0x80004005: 2147500037 - 4294967296 = -2147467259, which is E_FAIL.
  struct Case {
    const char* command;
    HRESULT expected;
  } cases[] = {
      {"sim.fail GetRobotNames 0x80070057", E_INVALIDARG},
      {"sim.fail getrobotnames -2147467259", E_FAIL},  // decimal, any case of the name
      {"sim.fail GetRobotNames 0X8000FFFF", E_UNEXPECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(execute(controller.get(), c.command), S_OK);
    VariantVar names;
    EXPECT_EQ(robotNames(names), c.expected);
    EXPECT_EQ(names->vt, VT_EMPTY);
    EXPECT_EQ(robotNames(names), S_OK);  // only the next call
  }
  // Answers queue per method; each method kind fails its own way.
  ASSERT_EQ(execute(controller.get(), "sim.fail Disconnect 0x80004005"), S_OK);
  // Two answers for one method come out in the order they went in: the first Disconnect below
  // gives E_FAIL, the second E_ABORT (0x80004004).
  ASSERT_EQ(execute(controller.get(), "sim.fail Disconnect 0x80004004"), S_OK);
  ASSERT_EQ(execute(controller.get(), "sim.fail get_Name 0x80004005"), S_OK);
  ASSERT_EQ(execute(controller.get(), "sim.fail get_Type 0x80004005"), S_OK);
  ASSERT_EQ(execute(controller.get(), "sim.fail execute 0x80004005"), S_OK);
  // An answer for Execute is already waiting here, yet this command succeeds. Test commands do not
  // use up scripted Execute answers; the echo further down gets it.
  ASSERT_EQ(execute(controller.get(), "sim.fail GetTask 0x80004005"), S_OK);
  EXPECT_EQ(controller->Disconnect(), E_FAIL);
  EXPECT_EQ(controller->Disconnect(), E_ABORT);
  BstrVar text;
  EXPECT_EQ(name(text), E_FAIL);
  EXPECT_FALSE(text);
  // The 9 must be overwritten: a failing getter still sets its output, to 0 here and to a null
  // string for get_Name above.
  LONG type = 9;
  EXPECT_EQ(controller->get_Type(&type), E_FAIL);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(execute(controller.get(), "echo"), E_FAIL);
  BstrVar task = bstr("T_MAIN");
  IKelTask* child = nullptr;
  EXPECT_EQ(controller->GetTask(task.in(), task.in(), &child), E_FAIL);
  // The disconnects failed, so the session is still open.
  EXPECT_EQ(connect(), kAlreadyConnected);
}

// The answer queue is shared between objects. It is filled through one controller and used by
// another, which is the way to make the very first call on a new object fail.
TEST_F(Simulator, ScriptsTakeEffectOnTheNextObject) {
  ASSERT_EQ(execute(controller.get(), "sim.fail Connect 0x80004005"), S_OK);
  ComPtr<IKelController> next = createSimulator();
  BstrVar name = bstr("ctrl");
  EXPECT_EQ(next->Connect(name.in(), name.in()), E_FAIL);
  EXPECT_EQ(next->Connect(name.in(), name.in()), S_OK);
}

TEST_F(Simulator, MalformedTestCommandsAreRefused) {
  // The codes 0 and 1 are refused because they are success values, and 0x1FFFFFFFF because it
  // needs 33 bits. The rest have a missing, unreadable or surplus word, an unknown form or an
  // unknown command.
  for (const char* command :
       {"sim.fail GetRobotNames", "sim.fail GetRobotNames 0", "sim.fail GetRobotNames 1",
        "sim.fail GetRobotNames 0x", "sim.fail GetRobotNames 0x1FFFFFFFF",
        "sim.fail GetRobotNames nonsense", "sim.return", "sim.return get_Name lots",
        "sim.return a b c", "sim.unknown", "sim.calls extra"}) {
    EXPECT_EQ(execute(controller.get(), command), E_INVALIDARG) << command;
  }
  EXPECT_EQ(connect(), S_OK);  // none of them queued anything
  VariantVar names;
  EXPECT_EQ(robotNames(names), S_OK);
}

// The value travels as the command's parameter. A VARIANT result passes it on unchanged, even a
// plain number where a list is usual, while typed results need a fitting type.
TEST_F(Simulator, ReturnGivesTheScriptedValue) {
  ASSERT_EQ(connect(), S_OK);
  ASSERT_EQ(execute(controller.get(), "sim.return GetRobotNames", i4(42)), S_OK);
  ASSERT_EQ(execute(controller.get(), "sim.return get_Name", text("Other")), S_OK);
  ASSERT_EQ(execute(controller.get(), "sim.return get_Type", i4(7)), S_OK);
  ASSERT_EQ(execute(controller.get(), "sim.return get_Help", i4(7)), S_OK);
  VariantVar names;
  EXPECT_EQ(robotNames(names), S_OK);
  EXPECT_EQ(names->vt, VT_I4);
  EXPECT_EQ(names->lVal, 42);
  BstrVar text;
  EXPECT_EQ(name(text), S_OK);
  EXPECT_EQ(narrow(text.in()), "Other");
  LONG type = 0;
  EXPECT_EQ(controller->get_Type(&type), S_OK);
  EXPECT_EQ(type, 7);
  EXPECT_EQ(controller->get_Help(text.out()), DISP_E_TYPEMISMATCH);  // not a string
  // The mismatch above consumed the answer, so this call is back to normal behaviour. An unfit
  // answer does not stay at the head of the queue.
  EXPECT_EQ(controller->get_Help(text.out()), S_OK);                 // used up
}

TEST_F(Simulator, ReturnSpecialForms) {
  ASSERT_EQ(connect(), S_OK);
  ASSERT_EQ(execute(controller.get(), "sim.return GetRobotNames 2d"), S_OK);
  VariantVar v;
  ASSERT_EQ(robotNames(v), S_OK);
  EXPECT_EQ(v->vt, VT_ARRAY | VT_I4);
  EXPECT_EQ(SafeArrayGetDim(v->parray), 2u);
  struct Cell {
    LONG row, column, value;
  } cells[] = {{0, 0, 1}, {0, 2, 3}, {1, 0, 4}, {1, 2, 6}};
  for (const Cell& c : cells) {
    // SafeArrayGetElement takes the rightmost dimension first, hence column before row. The array
    // has three columns and counts up from 1 along each row, so row 1, column 2 holds 1 * 3 + 2 +
    // 1 = 6.
    LONG at[2] = {c.column, c.row}, value = 0;
    EXPECT_EQ(SafeArrayGetElement(v->parray, at, &value), S_OK);
    EXPECT_EQ(value, c.value) << c.row << "," << c.column;
  }

  ASSERT_EQ(execute(controller.get(), "sim.return GetRobotNames lbound1"), S_OK);
  ASSERT_EQ(robotNames(v), S_OK);
  ASSERT_EQ(v->vt, VT_ARRAY | VT_I4);
  LONG low = 0, high = 0, first = 0;
  SafeArrayGetLBound(v->parray, 1, &low);
  SafeArrayGetUBound(v->parray, 1, &high);
  // The lower bound just read is used as the index, so this fetches the first element wherever the
  // array starts. Bounds 1 to 3 mean three elements.
  SafeArrayGetElement(v->parray, &low, &first);
  EXPECT_EQ(low, 1);
  EXPECT_EQ(high, 3);
  EXPECT_EQ(first, 1);

  ASSERT_EQ(execute(controller.get(), "sim.return GetRobotNames sfalse"), S_OK);
  // The sfalse form changes just the status; the usual names still come back.
  EXPECT_EQ(robotNames(v), S_FALSE);
  EXPECT_EQ(strings(*v.get()), (std::vector<std::string>{"R1", "R2"}));

  ASSERT_EQ(execute(controller.get(), "sim.return get_Name nullbstr"), S_OK);
  BstrVar text = bstr("stale");
  EXPECT_EQ(name(text), S_OK);
  EXPECT_FALSE(text);

  ASSERT_EQ(execute(controller.get(), "sim.return GetRobot nullptr"), S_OK);
  BstrVar robot = bstr("R1");
  // A non-null pointer that is no robot, so the nullptr expected below must have been written by
  // the call. It must not be used or released as an interface.
  IKelRobot* child = reinterpret_cast<IKelRobot*>(&low);
  EXPECT_EQ(controller->GetRobot(robot.in(), robot.in(), &child), S_OK);
  EXPECT_EQ(child, nullptr);

  // The null forms of a VARIANT result: whatever the caller's slot held is not kept.
  for (const char* form : {"nullbstr", "nullptr"}) {
    SCOPED_TRACE(form);
    ASSERT_EQ(execute(controller.get(), std::string("sim.return get_Id ") + form), S_OK);
    // A raw VARIANT instead of a VariantVar, so that nothing clears it before the call. Filled
    // with 0xAB bytes, its type and pointer are garbage; the method must overwrite them without
    // trying to free what they seem to hold.
    VARIANT slot;
    std::memset(&slot, 0xAB, sizeof slot);
    ASSERT_EQ(controller->get_Id(&slot), S_OK);
    EXPECT_EQ(slot.vt, std::string(form) == "nullbstr" ? VT_BSTR : VT_DISPATCH);
    // The string and interface pointers share one union in a VARIANT, so this one check covers
    // both forms.
    EXPECT_EQ(slot.punkVal, nullptr);
    VariantClear(&slot);
  }

  ASSERT_EQ(execute(controller.get(), "sim.return Disconnect sfalse"), S_OK);
  // Unlike a scripted failure, which leaves the session open, sfalse lets the real work happen and
  // then reports S_FALSE.
  EXPECT_EQ(controller->Disconnect(), S_FALSE);
  EXPECT_EQ(connect(), S_OK);  // it did disconnect
}

TEST_F(Simulator, DispatchValueIsALiveObjectUntilCleared) {
  ASSERT_EQ(connect(), S_OK);
  // The one object is the fixture's own controller, the baseline for the counts below.
  EXPECT_EQ(count("sim.objects"), 1);
  ASSERT_EQ(execute(controller.get(), "sim.return get_Id dispatch"), S_OK);
  VariantVar id;
  ASSERT_EQ(controller->get_Id(id.out()), S_OK);
  ASSERT_EQ(id->vt, VT_DISPATCH);
  ASSERT_NE(id->pdispVal, nullptr);
  UINT typeInfos = 9;
  EXPECT_EQ(id->pdispVal->GetTypeInfoCount(&typeInfos), S_OK);
  EXPECT_EQ(typeInfos, 0u);
  EXPECT_EQ(count("sim.objects"), 2);
  id.out();  // cleared
  EXPECT_EQ(count("sim.objects"), 1);

  // A value answer of a child getter hands out the object it holds, queried for the
  // child's interface; the answer keeps its reference until it is used.
  ASSERT_EQ(controller->get_Id(id.out()), S_OK);
  ASSERT_EQ(id->vt, VT_EMPTY);
  ASSERT_EQ(execute(controller.get(), "sim.return get_Id dispatch"), S_OK);
  ASSERT_EQ(controller->get_Id(id.out()), S_OK);
  ASSERT_EQ(execute(controller.get(), "sim.return GetRobot", id), S_OK);
  // Drops the test's reference. The count stays at 2 because the queued answer still holds the
  // object.
  id.out();
  EXPECT_EQ(count("sim.objects"), 2);
  BstrVar robot = bstr("R1");
  IKelRobot* child = nullptr;
  EXPECT_EQ(controller->GetRobot(robot.in(), robot.in(), &child), E_NOINTERFACE);
  EXPECT_EQ(child, nullptr);
  // Even the failed query used up the answer and released its reference, so the object is gone.
  EXPECT_EQ(count("sim.objects"), 1);
  // The dispatch form is for VARIANT results only.
  ASSERT_EQ(execute(controller.get(), "sim.return GetRobot dispatch"), S_OK);
  EXPECT_EQ(controller->GetRobot(robot.in(), robot.in(), &child), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(count("sim.objects"), 1);
}

TEST_F(Simulator, CallsLogEveryArgumentKind) {
  ASSERT_EQ(connect(), S_OK);
  // An allocated empty string and a null BSTR are different arguments in the log: the first
  // appears as "", the second as null.
  BstrVar empty(SysAllocString(u""));
  VariantVar names;
  controller->GetRobotNames(empty.in(), names.out());
  controller->GetTaskNames(nullptr, names.out());
  VariantVar single;
  single->vt = VT_R4;
  // 1.1 has no exact float value, and widened to double it would print with extra digits. The log
  // must show the short form, 1.1.
  single->fltVal = 1.1f;
  controller->put_Id(single.in());
  // Carries a quote and a backslash, which the log must escape so that an entry can be read
  // unambiguously.
  execute(controller.get(), "say \"hi\"", text("a\\b"));
  VariantVar list;
  BstrVar option = bstr("");
  controller->GetFileNames(option.in(), list.out());
  execute(controller.get(), "list", list);
  VariantVar nothing;
  controller->put_Id(nothing.in());
  LONG type = 0;
  controller->get_Type(&type);

  // The vt numbers are the VARIANT types in decimal. An array adds VT_ARRAY, 8192, to its element
  // type: 8200 is an array of BSTR (8), and 8195 further down an array of LONG (3).
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "Connect(\"ctrl\", \"\")",
                         "GetRobotNames(\"\")",
                         "GetTaskNames(null)",
                         "put_Id(vt=4:1.1)",
                         "Execute(\"say \\\"hi\\\"\", vt=8:\"a\\\\b\")",
                         "GetFileNames(\"\")",
                         "Execute(\"list\", vt=8200:[\"main.prg\", \"points.dat\", \"sub.prg\", \"tools.dat\"])",
                         "put_Id(vt=0:)",
                         "get_Type()",
                     }));
  EXPECT_EQ(calls(), std::vector<std::string>{});  // taken; test commands are not logged

  // Gives an array that starts at 1. The log puts a lower bound other than 0 in front of the
  // elements, as in [1: 1, 2, 3], and leaves out a bound of 0.
  ASSERT_EQ(execute(controller.get(), "sim.return Execute lbound1"), S_OK);
  Executed scripted = execute(controller.get(), "x");
  ASSERT_EQ(scripted, S_OK);
  execute(controller.get(), "again", scripted.result);
  // The last index is the largest LONG: the listing still ends.
  VariantVar top;
  top->vt = VT_ARRAY | VT_I4;
  // One element whose lower and upper bound are both 2147483647. A loop that steps a LONG index
  // past the upper bound would overflow here. The element reads 0 because a new array is zeroed.
  top->parray = SafeArrayCreateVector(VT_I4, 0x7FFFFFFF, 1);
  ASSERT_NE(top->parray, nullptr);
  execute(controller.get(), "top", top);
  EXPECT_EQ(calls(), (std::vector<std::string>{"Execute(\"x\", vt=0:)",
                                               "Execute(\"again\", vt=8195:[1: 1, 2, 3])",
                                               "Execute(\"top\", vt=8195:[2147483647: 0])"}));
}

// Large arrays are logged by their first elements and a checksum of every element; the
// log keeps its newest entries within its size.
TEST_F(Simulator, LogsLargeArraysBrieflyAndKeepsTheNewestWithinItsSize) {
  // Halves are exact in binary, so both the printed elements and the checksum are reproducible.
  // Changing the values or the element count means a new expected checksum.
  VariantVar numbers;
  numbers->vt = VT_ARRAY | VT_R8;
  numbers->parray = SafeArrayCreateVector(VT_R8, 0, 1000);
  ASSERT_NE(numbers->parray, nullptr);
  for (LONG i = 0; i < 1000; ++i) static_cast<double*>(numbers->parray->pvData)[i] = i * 0.5;
  VariantVar strings;
  strings->vt = VT_ARRAY | VT_BSTR;
  strings->parray = SafeArrayCreateVector(VT_BSTR, 1, 17);
  ASSERT_NE(strings->parray, nullptr);
  for (LONG i = 0; i < 17; ++i) {
    // This array starts at 1, so s0 goes to index 1 and s16 to index 17. SafeArrayPutElement
    // stores its own copy, which lets item free its string each round.
    LONG at = i + 1;
    BstrVar item = bstr("s" + std::to_string(i));
    ASSERT_EQ(SafeArrayPutElement(strings->parray, &at, item.in()), S_OK);
  }
  execute(controller.get(), "r8", numbers);
  execute(controller.get(), "bstr", strings);
  EXPECT_EQ(calls(),
            (std::vector<std::string>{
                "Execute(\"r8\", vt=8197:[1000 elements: 0, 0.5, 1, 1.5, ... checksum=a7b04c05])",
                "Execute(\"bstr\", vt=8200:[1: 17 elements: \"s0\", \"s1\", \"s2\", \"s3\", ... "
                "checksum=63645d8f])"}));

  VariantVar big = text(std::string(1 << 20, 'x'));  // 2 MiB of log text a call
  for (int i = 0; i < 8; ++i) execute(controller.get(), "big", big);
  execute(controller.get(), "last");
  std::vector<std::string> log = calls();
  ASSERT_FALSE(log.empty());
  // Nine calls were made, eight of them big. Fewer than four lines may remain, and the short last
  // call must be among them: room is made by dropping old entries, not by refusing new ones.
  EXPECT_LT(log.size(), 4u);
  EXPECT_EQ(log.back(), "Execute(\"last\", vt=0:)");
}

// Past its count the log drops its oldest lines, whatever their lengths: a full log
// keeps a newer line in an older one's room, short or long.
TEST_F(Simulator, KeepsTheNewestCallsInOrderPastItsCount) {
  // Seven calls more than the log keeps, so n0 to n6 fall out and the first remaining line is n7.
  constexpr int kKept = 10000, kMade = kKept + 7;
  auto line = [](int i) {
    std::string text(i % 5 == 0 ? 200 : i % 3 == 0 ? 60 : 1, 'a' + i % 26);
    return "n" + std::to_string(i) + text;
  };
  // No session is open, so these commands are refused, but refused calls are logged as well.
  for (int i = 0; i < kMade; ++i) execute(controller.get(), line(i));
  std::vector<std::string> log = calls();
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kKept));
  for (int i = kMade - kKept; i < kMade; ++i)
    ASSERT_EQ(log[i - (kMade - kKept)], "Execute(\"" + line(i) + "\", vt=0:)") << i;
}

TEST_F(Simulator, LiveObjectsCountDownOnRelease) {
  EXPECT_EQ(count("sim.objects"), 1);
  ComPtr<IKelController> second = createSimulator();
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(second.as(container), S_OK);
  ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(container->EnumConnectionPoints(points.out()), S_OK);
  // Two controllers and the enumerator. The container is another interface of the second
  // controller, not an object of its own.
  EXPECT_EQ(count("sim.objects"), 3);
  second.reset();
  container.reset();
  EXPECT_EQ(count("sim.objects"), 3);  // the enumerator keeps its controller
  points.reset();
  // Releasing the enumerator frees the second controller with it, so the count falls by two.
  EXPECT_EQ(count("sim.objects"), 1);
}

TEST_F(Simulator, AdviseAndUnadvise) {
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(controller.as(container), S_OK);
  ComPtr<IConnectionPoint> point;
  EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, point.out()), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(container->FindConnectionPoint(IID_IKelEvents, point.out()), S_OK);
  IID iid{};
  EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID_IKelEvents);
  ComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(point->GetConnectionPointContainer(back.out()), S_OK);
  EXPECT_EQ(back, container);

  // Both sinks hold a count of 1 for the test itself. Sink a is disconnected by its cookie; b is
  // left advised to see what the controller's end does to it.
  Sink a, b;
  DWORD first = 0, second = 0;
  EXPECT_EQ(count("sim.advised"), 0);
  ASSERT_EQ(point->Advise(&a, &first), S_OK);
  ASSERT_EQ(point->Advise(&b, &second), S_OK);
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(a.refs, 2u);
  EXPECT_EQ(count("sim.advised"), 2);

  EXPECT_EQ(point->Unadvise(first), S_OK);
  EXPECT_EQ(a.refs, 1u);
  // A cookie is good for one Unadvise; using it again must neither succeed nor touch the other
  // connection.
  EXPECT_EQ(point->Unadvise(first), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(count("sim.advised"), 1);

  // Something that is no IKelEvents sink cannot connect.
  ComPtr<IUnknown> notASink = createSimulator();
  // Starts at 7 to show that a refused Advise sets the cookie to 0, the value that valid cookies
  // are checked against above.
  DWORD cookie = 7;
  EXPECT_EQ(point->Advise(notASink.get(), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);

  // A controller that goes lets go of its sinks.
  point.reset();
  // These are references to the controller itself, so they have to go first or it would outlive
  // the reset below.
  back.reset();
  container.reset();
  // Puts a new controller into the fixture before the old one is released, because count() and
  // TearDown still need one to talk to.
  ComPtr<IKelController> counter = std::exchange(controller, createSimulator());
  counter.reset();
  EXPECT_EQ(b.refs, 1u);
  EXPECT_EQ(count("sim.advised"), 0);
}

TEST_F(Simulator, EnumeratesItsOneConnectionPoint) {
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(controller.as(container), S_OK);
  ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(container->EnumConnectionPoints(points.out()), S_OK);
  IConnectionPoint* items[2] = {};
  ULONG fetched = 9;
  // Asking for two of one gives S_FALSE together with the one item, so fetched tells how much of
  // the array is valid.
  EXPECT_EQ(points->Next(2, items, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  ComPtr<IConnectionPoint> point(items[0]);
  IID iid{};
  point->GetConnectionInterface(&iid);
  EXPECT_EQ(iid, IID_IKelEvents);
  // The enumerator is now at its end. A null count is allowed when a single item is asked for.
  EXPECT_EQ(points->Next(1, items, nullptr), S_FALSE);
  EXPECT_EQ(points->Reset(), S_OK);
  EXPECT_EQ(points->Skip(2), S_FALSE);
  ComPtr<IEnumConnectionPoints> clone;
  // A clone starts at the position of its original, so the original is rewound first; Skip had
  // left it at the end.
  EXPECT_EQ(points->Reset(), S_OK);
  ASSERT_EQ(points->Clone(clone.out()), S_OK);
  EXPECT_EQ(clone->Next(1, items, nullptr), S_OK);
  // Next handed out a reference; a temporary ComPtr takes it over and releases it.
  ComPtr<IConnectionPoint>{items[0]}.reset();
}

// The gateway calls entries of the function table directly: call two by number.
TEST_F(Simulator, EntriesOfTheFunctionTableByNumber) {
  using ConnectEntry = HRESULT (*)(IKelController*, BSTR, BSTR);
  using ExecuteEntry = HRESULT (*)(IKelController*, BSTR, VARIANT, VARIANT*);
  // A COM object begins with the pointer to its function table, and each entry takes the object as
  // its first argument. Adding or moving a method ahead of entries 18 or 26 in the interface would
  // shift them and break callers that use the numbers.
  void** table = *reinterpret_cast<void***>(controller.get());
  // The arguments repeat the entry number, so the log below shows which call went through which
  // entry.
  BstrVar name = bstr("slot"), option = bstr("18");
  EXPECT_EQ(reinterpret_cast<ConnectEntry>(table[18])(controller.get(), name.in(), option.in()),
            S_OK);
  BstrVar command = bstr("echo");
  VariantVar param = i4(26), result;
  EXPECT_EQ(reinterpret_cast<ExecuteEntry>(table[26])(controller.get(), command.in(), param.in(),
                                                     result.out()),
            S_OK);
  EXPECT_EQ(result->lVal, 26);
  EXPECT_EQ(calls(), (std::vector<std::string>{"Connect(\"slot\", \"18\")",
                                               "Execute(\"echo\", vt=3:26)"}));
}

TEST_F(Simulator, AcceptsCallsOnAnyThread) {
  ASSERT_EQ(connect(), S_OK);
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(controller.as(container), S_OK);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(IID_IKelEvents, point.out()), S_OK);
  // Empties the log of the Connect above, so that the total checked at the end counts just the
  // threads' calls.
  calls();
  constexpr int kThreads = 4, kRounds = 50;
  Sink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        VariantVar names;
        robotNames(names);
        Executed echoed = execute(controller.get(), "echo", i4(i));
        // Each thread overwrites the same id, which puts concurrent replacement of a stored value
        // under test.
        controller->put_Id(echoed.result.in());
        DWORD cookie = 0;
        if (point->Advise(&sink, &cookie) == S_OK) point->Unadvise(cookie);
        execute(controller.get(), "sim.objects");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Three logged calls a round, GetRobotNames, Execute and put_Id, make 4 * 50 * 3 = 600, well
  // within the 10000 lines kept. Advise, Unadvise and sim.objects add none.
  EXPECT_EQ(calls().size(), static_cast<std::size_t>(kThreads * kRounds * 3));
  EXPECT_EQ(count("sim.advised"), 0);
  // After equal numbers of Advise and Unadvise just the test's own reference may remain; a lost or
  // doubled release would show here.
  EXPECT_EQ(sink.refs, 1u);
}

}  // namespace
