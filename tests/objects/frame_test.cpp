// The servant frame's call patterns, through object references on a local ORB, against
// fake provider objects.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "fake_provider.h"
#include "local_orb.h"
#include "objects/robot_servant.h"

namespace {

struct Counters {
  long strings = platform::liveStrings();
  long arrays = platform::liveArrays();
};

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override { testOrb(); }

  // The fake stays owned by the servant; the test keeps a borrowed pointer to steer it.
  template <class Servant, class Fake>
  auto serve(Fake*& fakeOut) {
    auto* fake = new Fake;
    fakeOut = fake;
    return Servant::handOut(ComPtr<Fake>(fake), nullptr);
  }

  void expectNoLeak(const Counters& before) {
    EXPECT_EQ(platform::liveStrings(), before.strings);
    EXPECT_EQ(platform::liveArrays(), before.arrays);
  }
};

KelProv::Variant variantOf(CORBA::Short vt) {
  KelProv::Variant v;
  v.vt = vt;
  return v;
}

TEST_F(FrameTest, SuccessCodesAboveZeroCountAsSuccess) {
  fake::Variable* fake;
  KelProv::Variable_var variable = serve<VariableServant>(fake);
  fake->result = S_FALSE;
  fake->value->vt = VT_I4;
  fake->value->lVal = 5;

  KelProv::Variant_var value = variable->value();
  EXPECT_EQ(value->vt, VT_I4);
  CORBA::Long l = 0;
  ASSERT_TRUE(value->value >>= l);
  EXPECT_EQ(l, 5);
  EXPECT_EQ(variable->type(), 42);
}

TEST_F(FrameTest, FailingHresultBecomesBadOperationWithItsCode) {
  fake::Variable* fake;
  KelProv::Variable_var variable = serve<VariableServant>(fake);
  fake->result = E_INVALIDARG;
  struct Case {
    const char* member;
    std::function<void()> call;
  } cases[] = {
      {"name", [&] { CORBA::WString_var s = variable->name(); }},
      {"type", [&] { variable->type(); }},
      {"value", [&] { KelProv::Variant_var v = variable->value(); }},
      {"id write", [&] { variable->id(variantOf(VT_EMPTY)); }},
  };
  for (auto& c : cases) {
    Raised raised = badOperation(c.call);
    EXPECT_EQ(raised.minor, 0x80070057u) << c.member;
    EXPECT_EQ(raised.completed, CORBA::COMPLETED_NO) << c.member;
  }
  EXPECT_EQ(fake->calls.size(), std::size(cases));  // each reached the provider once
}

TEST_F(FrameTest, NullStringFromTheProviderIsEmpty) {
  fake::Variable* fake;
  KelProv::Variable_var variable = serve<VariableServant>(fake);
  Counters before;
  fake->nullText = true;
  CORBA::WString_var name = variable->name();
  EXPECT_STREQ(name.in(), L"");
  fake->nullText = false;
  fake->text = u"Axis 1";
  name = variable->help();
  EXPECT_STREQ(name.in(), L"Axis 1");
  expectNoLeak(before);
}

TEST_F(FrameTest, StringArgumentsArriveAsNonNullBstrsAndScalarsUnchanged) {
  fake::Robot* fake;
  KelProv::Robot_var robot = serve<RobotServant>(fake);
  robot->change(L"");
  robot->drive(3, 1.5f, L"fast");
  ASSERT_EQ(fake->receivedNull.size(), 1u);
  EXPECT_FALSE(fake->receivedNull[0]);
  EXPECT_EQ(fake->receivedTexts[0], u"");
  EXPECT_EQ(fake->lastFloat, 1.5f);
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"Change", "Drive"}));
}

TEST_F(FrameTest, EachChildHandOutIsANewObjectOwningItsProviderObject) {
  fake::Robot* fake;
  KelProv::Robot_var robot = serve<RobotServant>(fake);
  int before = fake::liveObjects;
  KelProv::Variable_var first = robot->getVariable(L"P1", L"");
  KelProv::Variable_var second = robot->getVariable(L"P1", L"");
  EXPECT_FALSE(first->_is_equivalent(second));
  EXPECT_EQ(fake::liveObjects, before + 2);

  KelProv::Variable_var other = robot->getVariable(L"P2", L"");
  CORBA::WString_var name = other->name();
  EXPECT_STREQ(name.in(), L"P2");  // served by the child's own provider object
}

TEST_F(FrameTest, ChildRefusedWhenTheProviderFailsOrGivesNothing) {
  fake::Robot* fake;
  KelProv::Robot_var robot = serve<RobotServant>(fake);
  int before = fake::liveObjects;
  fake->result = E_ACCESSDENIED;
  EXPECT_EQ(badOperation([&] { KelProv::Variable_var v = robot->getVariable(L"P", L""); }).minor,
            0x80070005u);
  fake->result = S_OK;
  fake->nullChild = true;
  EXPECT_EQ(badOperation([&] { KelProv::Variable_var v = robot->getVariable(L"P", L""); }).minor,
            0x80004003u);
  EXPECT_EQ(fake::liveObjects, before);
}

TEST_F(FrameTest, FailedResultConversionRaisesAndLeaksNothing) {
  fake::Variable* fake;
  KelProv::Variable_var variable = serve<VariableServant>(fake);
  {
    // Two dimensions of strings: the conversion refuses it after the provider made it.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    SAFEARRAY* array = SafeArrayCreate(VT_BSTR, 2, bounds);
    LONG index[2] = {0, 0};
    BstrVar s(SysAllocString(u"x"));
    SafeArrayPutElement(array, index, s.in());
    fake->value->vt = VT_ARRAY | VT_BSTR;
    fake->value->parray = array;
  }
  Counters before;
  Raised raised = badOperation([&] { KelProv::Variant_var v = variable->value(); });
  EXPECT_EQ(raised.minor, 0x80070057u);
  EXPECT_EQ(raised.completed, CORBA::COMPLETED_NO);
  expectNoLeak(before);
  EXPECT_EQ(fake->calls, std::vector<std::string>{"get_Value"});
}

TEST_F(FrameTest, FailedArgumentConversionNeverReachesTheProvider) {
  fake::Robot* fake;
  KelProv::Robot_var robot = serve<RobotServant>(fake);
  Counters before;
  KelProv::Variant good = variantOf(VT_BSTR);
  good.value <<= CORBA::Any::from_wstring(L"ok", 0);
  KelProv::Variant bad = variantOf(VT_I4);
  bad.value <<= CORBA::Short(1);  // a short where VT_I4 asks for a long

  EXPECT_EQ(badOperation([&] { robot->rotate(good, 1.0f, bad, L""); }).minor, 0x80070057u);
  EXPECT_EQ(badOperation([&] { robot->id(bad); }).minor, 0x80070057u);
  EXPECT_TRUE(fake->calls.empty());
  expectNoLeak(before);

  robot->move(9, good, L"");
  ASSERT_EQ(fake->received.size(), 1u);
  EXPECT_EQ(fake->received[0]->vt, VT_BSTR);
  EXPECT_EQ(fake->lastLong, 9);
}

PortableServer::POA_ptr handedOutPoa() {
  CORBA::Object_var object = testOrb()->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(object);
  return handOutPoa(root);
}

TEST_F(FrameTest, DestroyedServantReleasesItsProviderObject) {
  int before = fake::liveObjects;
  fake::Variable* fake;
  KelProv::Variable_var variable = serve<VariableServant>(fake);
  EXPECT_EQ(fake::liveObjects, before + 1);
  PortableServer::POA_var poa = handedOutPoa();
  PortableServer::ObjectId_var oid = poa->reference_to_id(variable);
  EXPECT_EQ(oid->length(), 16u);
  poa->deactivate_object(oid);
  EXPECT_EQ(fake::liveObjects, before);
}

// A connection's table that holds its most refuses a hand-out as a whole: the client
// gets E_OUTOFMEMORY, the provider's child is released and the objects out still serve.
TEST_F(FrameTest, ChildRefusedByAFullTableLeavesNothingBehind) {
  auto table = std::make_shared<ObjectTable>(std::chrono::seconds(0), 2);
  KelProv::Robot_var robot = RobotServant::handOut(ComPtr<fake::Robot>(new fake::Robot), table);
  KelProv::Variable_var first = robot->getVariable(L"P1", L"");
  int before = fake::liveObjects;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Raised raised = badOperation([&] { KelProv::Variable_var v = robot->getVariable(L"P2", L""); });
    EXPECT_EQ(raised.minor, 0x8007000Eu);
    EXPECT_EQ(raised.completed, CORBA::COMPLETED_NO);
  }
  EXPECT_EQ(fake::liveObjects, before);
  EXPECT_EQ(table->size(), 2u);
  CORBA::WString_var name = first->name();
  EXPECT_STREQ(name.in(), L"P1");
  table->close();
}

// An object whose servant went behind its table's back, as the servants do while the ORB
// goes down, is read no more by the table: its sweep drops it, and its close deactivates
// the others alone. (Under the sanitizer, a table that kept reading it would be caught.)
TEST_F(FrameTest, ATableForgetsAnObjectWhoseServantWent) {
  auto table = std::make_shared<ObjectTable>(std::chrono::seconds(4));
  int before = fake::liveObjects;
  std::vector<KelProv::Variable_var> out;
  for (int i = 0; i < 3; ++i)
    out.emplace_back(VariableServant::handOut(ComPtr<fake::Variable>(new fake::Variable), table));
  PortableServer::POA_var poa = handedOutPoa();
  PortableServer::ObjectId_var gone = poa->reference_to_id(out[1]);
  poa->deactivate_object(gone);
  EXPECT_EQ(fake::liveObjects, before + 2);
  EXPECT_EQ(table->size(), 3u);

  // The next sweep, due a quarter of the idle time after the first, drops it alone (a
  // hang guard bounds the wait, not a speed check).
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (table->size() == 3u && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    table->sweepIfDue();
  }
  EXPECT_EQ(table->size(), 2u);
  CORBA::WString_var name = out[2]->name();
  table->close();
  EXPECT_EQ(fake::liveObjects, before);
  EXPECT_THROW(name = out[0]->name(), CORBA::OBJECT_NOT_EXIST);
}

}  // namespace
