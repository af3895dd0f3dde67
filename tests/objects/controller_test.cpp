// The controller servant with the real simulator provider, loaded by CoCreateInstance
// from a registry file of the test's own and reached through object references.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <win/com.h>
#include <win/registry.h>

#include "fake_provider.h"
#include "local_orb.h"
#include "objects/event_sink.h"
#include "objects/controller_servant.h"
#include "tests/support/process_runner.h"
#include "tests/support/variant_builders.h"

namespace {

using pelorus_test::empty;
using pelorus_test::number;
using pelorus_test::Process;
using pelorus_test::TempDir;

// Drives a controller servant through object references: tests get one from newController, connect
// it to a COM provider named by ProgID, and check the values or BAD_OPERATION minor codes that
// come back. A global environment registers the simulator library first, and the fixture enables
// it before each test. The simulator is steered and measured through the controller's own execute,
// with commands that count its objects and advised sinks; comparing those counts around an action
// shows what was left behind. The last test uses a fake provider class registered in this process
// instead.
constexpr const char* kProgId = "Pelorus.Simulator";

class SimulatorRegistry : public ::testing::Environment {
 public:
  // The variable is set before regsvr starts because the child process inherits it, so the
  // registration lands in the temporary registry file that this process is pointed at too.
  void SetUp() override {
    dir = std::make_unique<TempDir>("pelorus-ctl");
    setenv("PELORUS_REGISTRY", dir->file("registry.db").c_str(), 1);
    Process regsvr({PELORUS_REGSVR_EXE, PELORUS_SIMULATOR_LIB});
    auto result = regsvr.wait();
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }
  std::unique_ptr<TempDir> dir;
};
// Runs during static initialisation, before main starts the tests. GoogleTest takes ownership of
// the environment, so nothing here deletes it.
[[maybe_unused]] auto* const registry = ::testing::AddGlobalTestEnvironment(new SimulatorRegistry);

std::string providerKey() {
  BstrVar progId(SysAllocString(u"Pelorus.Simulator"));
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(progId.in(), &clsid), S_OK);
  return platform::classKey(clsid) + "\\KEL Provider";
}

// Null data deletes the value, which gives the missing case; otherwise the bytes are stored under
// the given type. A failed ASSERT ends only this helper, and the calling test runs on.
void setEnabled(DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, providerKey().c_str(), 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (data)
    RegSetValueExA(key, "Enabled", 0, type, static_cast<const BYTE*>(data), size);
  else
    RegDeleteValueA(key, "Enabled");
  RegCloseKey(key);
}

void enable() {
  DWORD on = 0xFFFFFFFF;
  setEnabled(REG_DWORD, &on, sizeof on);
}

// The servant's first reference passes to owner, which drops it on return. By then _this has
// activated the servant in its POA, which holds a reference of its own, so the servant lives on.
// The returned reference belongs to the caller, who keeps it in a Controller_var.
KelProv::Controller_ptr newController(const char* progId = kProgId) {
  testOrb();
  auto* servant = new ControllerServant;
  servant->init(progId);
  PortableServer::ServantBase_var owner = servant;
  return servant->_this();
}

// Runs a simulator test command through the controller's execute.
KelProv::Variant_var sim(KelProv::Controller_ptr controller, const wchar_t* text,
                         const KelProv::Variant& param = empty()) {
  return controller->execute(text, param);
}

CORBA::Long simNumber(KelProv::Controller_ptr controller, const wchar_t* text) {
  KelProv::Variant_var v = sim(controller, text);
  // Stays -1 when the Any holds no Long, so a comparison with a real count fails too.
  CORBA::Long n = -1;
  EXPECT_TRUE(v->value >>= n);
  return n;
}

std::vector<std::wstring> strings(const KelProv::Variant& v) {
  std::vector<std::wstring> out;
  for (CORBA::ULong i = 0; i < v.array.length(); ++i) {
    const CORBA::WChar* s = nullptr;
    // Elements that are not strings are skipped, so the result can be shorter than the array. The
    // extracted pointer still belongs to the Any, hence the copy.
    if (v.array[i].value >>= s) out.emplace_back(s);
  }
  return out;
}

class ControllerTest : public ::testing::Test {
 protected:
  // The registry file is shared by the whole run, so the value is written again whatever the test
  // before left there.
  void SetUp() override { enable(); }
};

TEST_F(ControllerTest, ConnectsTheEnabledProviderAndServesIt) {
  KelProv::Controller_var controller = newController();
  controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil());
  KelProv::Variant_var robots = controller->getRobotNames(L"");
  EXPECT_EQ(robots->vt, VT_ARRAY | VT_BSTR);
  EXPECT_FALSE(strings(robots.in()).empty());
  CORBA::WString_var name = controller->name();
  EXPECT_GT(wcslen(name.in()), 0u);
  EXPECT_EQ(simNumber(controller, L"sim.advised"), 1);
  controller->disconnect();
}

TEST_F(ControllerTest, UnregisteredProgIdIsEFailNotTheResolversCode) {
  KelProv::Controller_var controller = newController("No.Such.Provider");
  Raised raised = badOperation(
      [&] { controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil()); });
  // E_FAIL, where the lookup of an unknown ProgID itself gives CO_E_CLASSSTRING (0x800401F3).
  EXPECT_EQ(raised.minor, 0x80004005u);
}

// One controller goes through all the cases and still connects once the value is right: the value
// is looked up at each connect, and a refusal does not block the next try.
TEST_F(ControllerTest, OnlyADwordOfAllOnesEnablesTheProvider) {
  DWORD one = 1;
  const char minusOne[] = "-1";
  struct Case {
    const char* what;
    DWORD type;
    const void* data;
    DWORD size;
  } cases[] = {
      {"REG_DWORD 1", REG_DWORD, &one, sizeof one},
      {"string -1", REG_SZ, minusOne, sizeof minusOne},
      {"missing", REG_DWORD, nullptr, 0},
  };
  KelProv::Controller_var controller = newController();
  for (const Case& c : cases) {
    setEnabled(c.type, c.data, c.size);
    Raised raised = badOperation(
        [&] { controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil()); });
    EXPECT_EQ(raised.minor, 0x80004005u) << c.what;
  }
  enable();
  controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil());
  controller->disconnect();
}

TEST_F(ControllerTest, RefusedConnectionGivesItsCodeAndReleasesTheNewProvider) {
  KelProv::Controller_var controller = newController();
  controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil());
  CORBA::Long objects = simNumber(controller, L"sim.objects");
  // Sent through the connected provider, yet it hits the Connect of the next object, so the
  // simulator's objects share this setting. 0x80070005 is E_ACCESSDENIED and must arrive unchanged
  // as the minor code.
  sim(controller, L"sim.fail Connect 0x80070005");

  Raised raised = badOperation(
      [&] { controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil()); });
  EXPECT_EQ(raised.minor, 0x80070005u);
  // The earlier connection is still the one served, and the refused object is gone.
  EXPECT_EQ(simNumber(controller, L"sim.objects"), objects);
  controller->disconnect();
}

TEST_F(ControllerTest, OperationsWithoutAProviderFailWithEFail) {
  KelProv::Controller_var controller = newController();
  controller->disconnect();  // never connected: nothing to release, no failure
  EXPECT_EQ(badOperation([&] { KelProv::Variant_var v = controller->getTaskNames(L""); }).minor,
            0x80004005u);
  EXPECT_EQ(badOperation([&] { CORBA::WString_var s = controller->help(); }).minor, 0x80004005u);
}

TEST_F(ControllerTest, ExecuteWithAMismatchedValueNeverReachesTheProvider) {
  KelProv::Controller_var controller = newController();
  controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil());
  sim(controller, L"sim.calls");  // start from an empty call record

  // The variant says VT_I4 but its Any carries a Short; execute must answer E_INVALIDARG
  // (0x80070057) without passing the call on.
  KelProv::Variant mismatched =
      pelorus_test::scalar(VT_I4, [](CORBA::Any& a) { a <<= CORBA::Short(3); });
  EXPECT_EQ(badOperation([&] { KelProv::Variant_var v = controller->execute(L"go", mismatched); })
                .minor,
            0x80070057u);
  KelProv::Variant_var calls = sim(controller, L"sim.calls");
  EXPECT_TRUE(strings(calls.in()).empty());

  KelProv::Variant_var echoed = controller->execute(L"go", number(3));
  // Reading the record empties it and is not itself recorded, so one execute since the last
  // reading leaves exactly one entry. In its text, vt=3:3 is VT_I4, whose number is 3, with the
  // value 3.
  calls = sim(controller, L"sim.calls");
  ASSERT_EQ(strings(calls.in()).size(), 1u);  // the record does see a call that arrives
  EXPECT_NE(strings(calls.in())[0].find(L"vt=3:3"), std::wstring::npos) << strings(calls.in())[0];
  controller->disconnect();
}

TEST_F(ControllerTest, SuccessOtherThanSOkIsSuccess) {
  KelProv::Controller_var controller = newController();
  controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil());
  sim(controller, L"sim.return GetRobotNames sfalse");
  KelProv::Variant_var robots = controller->getRobotNames(L"");
  controller->disconnect();
}

TEST_F(ControllerTest, SecondConnectReleasesTheFirstProviderAndItsSink) {
  KelProv::Controller_var controller = newController();
  controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil());
  CORBA::Long objects = simNumber(controller, L"sim.objects");
  controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil());
  // The second connect adds one provider object and must release one, so the count stays level. A
  // first sink left behind would make the advised count 2.
  EXPECT_EQ(simNumber(controller, L"sim.objects"), objects);
  EXPECT_EQ(simNumber(controller, L"sim.advised"), 1);
  controller->disconnect();
}

TEST_F(ControllerTest, ConcurrentConnectDisconnectAndCallsLeaveNothingBehind) {
  // A second controller with a connection of its own, because the counts can be asked only through
  // a connected provider and the other controller ends disconnected. Its sink is the 1 still
  // advised at the end.
  KelProv::Controller_var probe = newController();
  probe->connect(L"probe", L"", KelProv::ControllerEvents::_nil());
  CORBA::Long baseline = simNumber(probe, L"sim.objects");
  long sinks = EventSink::liveSinks();

  KelProv::Controller_var controller = newController();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        try {
          // Adding t puts different operations side by side: with i at 0, threads 0 and 4 connect
          // while 1 and 5 disconnect. Over 8 threads and 40 rounds each operation runs 80 times.
          switch ((t + i) % 4) {
            case 0: controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil()); break;
            case 1: controller->disconnect(); break;
            case 2: { KelProv::Variant_var v = controller->getVariableNames(L""); break; }
            default: { CORBA::WString_var s = controller->name(); break; }
          }
        } catch (const CORBA::BAD_OPERATION& e) {
          // Only "not connected" may happen: ours, or the provider's own for a call that
          // took its connection just before a disconnect told the provider.
          EXPECT_TRUE(e.minor() == 0x80004005u || e.minor() == 0x800708CAu) << std::hex << e.minor();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The race may have ended on a connect, so this brings the controller to a known state before
  // the counts are compared.
  controller->disconnect();
  EXPECT_EQ(simNumber(probe, L"sim.objects"), baseline);
  EXPECT_EQ(simNumber(probe, L"sim.advised"), 1);
  EXPECT_EQ(EventSink::liveSinks(), sinks);
  probe->disconnect();
}

// A class of this process only that makes fake controllers, found by a ProgID of its own.
class FakeControllerClass : public ComObject<IClassFactory> {
 public:
  static constexpr CLSID clsid = platform::makeGuid("0B6F6C1E-2D3A-4C5B-9E8F-7A6B5C4D3E2F");
  static constexpr const char* progId = "Pelorus.Test.NoEvents";

  // The local holder drops its reference on return, so the object lives on only through the
  // pointer QueryInterface gave out; a refused interface id leaves no object.
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, void** object) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    ComPtr<fake::Controller> made(new fake::Controller);
    ++instances;
    return made->QueryInterface(iid, object);
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
  int instances = 0;
};

// A null name writes the key's default value, which is where a ProgID's CLSID subkey holds the
// class id. For REG_SZ the size must include the terminating zero.
void writeKey(const std::string& path, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
}

// Its provider connects but has no connection point: connect fails with the advise's
// code and leaves no sink and no provider behind, the provider told to disconnect.
TEST_F(ControllerTest, AFailedAdviseLeavesTheControllerDisconnected) {
  auto* factory = new FakeControllerClass;
  ComPtr<FakeControllerClass> owner(factory);
  DWORD cookie = 0;
  // With its class object registered in this process, the class needs no server library in the
  // registry. The ProgID and the Enabled value are still written below, as connect depends on
  // both.
  ASSERT_EQ(CoRegisterClassObject(FakeControllerClass::clsid, factory, CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  const std::string clsid = platform::bracedGuid(FakeControllerClass::clsid).text;
  writeKey(std::string(FakeControllerClass::progId) + "\\CLSID", nullptr, REG_SZ, clsid.c_str(),
           DWORD(clsid.size() + 1));
  DWORD on = 0xFFFFFFFF;
  writeKey(platform::classKey(FakeControllerClass::clsid) + "\\KEL Provider", "Enabled", REG_DWORD,
           &on, sizeof on);

  KelProv::Controller_var controller = newController(FakeControllerClass::progId);
  // Baselines, since these counters run over the whole process. The factory is not among
  // liveObjects because it does not derive from fake::Object.
  long sinks = EventSink::liveSinks();
  int objects = fake::liveObjects;
  int disconnects = fake::Controller::disconnects;
  Raised raised = badOperation(
      [&] { controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil()); });
  EXPECT_EQ(raised.minor, 0x80004002u);  // E_NOINTERFACE: no connection point container
  EXPECT_EQ(factory->instances, 1);
  EXPECT_EQ(fake::Controller::disconnects, disconnects + 1);
  EXPECT_EQ(EventSink::liveSinks(), sinks);
  EXPECT_EQ(fake::liveObjects, objects);  // the provider is released
  EXPECT_EQ(badOperation([&] { CORBA::WString_var s = controller->name(); }).minor, 0x80004005u);
  CoRevokeClassObject(cookie);
}

}  // namespace
