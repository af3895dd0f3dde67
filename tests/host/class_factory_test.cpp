// The EventSink class factory: argument checks, plain and aggregated sinks, LockServer.
#include <gtest/gtest.h>

#include <atomic>

#include <win/com_ptr.h>

#include "host/class_factory.h"
#include "objects/event_sink.h"
#include "objects/event_sink_ids.h"
#include "objects/module_lock.h"

namespace {

// An outer object that counts what its aggregated inner object delegates to it.
struct Outer final : IUnknown {
  // Answers IID_IUnknown alone, so a delegated query from the sink shows up in queries and yields
  // this object as the identity. The out pointer is cleared before a refusal, as COM requires.
  STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
    ++queries;
    *object = nullptr;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *object = this;
    AddRef();
    return S_OK;
  }
  // The count starts at 1 for the test's own reference. Release never deletes, because an Outer
  // lives on the stack, so a test can compare refs with 1 once the sink has given its references
  // back.
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  ULONG refs = 1;
  int queries = 0;
};

class ClassFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter goes in before the factory is made, so changes to the module lock are seen from
    // the start.
    setModuleLockCount(&locks);
    ASSERT_EQ(EventSinkFactory::make(unknown), S_OK);
    ASSERT_EQ(unknown->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(factory.out())),
              S_OK);
  }
  void TearDown() override {
    // The factory references go first; a count that is still not 0 after that belongs to a sink or
    // a lock the test itself left behind.
    factory.reset();
    unknown.reset();
    EXPECT_EQ(EventSink::liveSinks(), 0);
    EXPECT_EQ(locks.load(), 0);
    // locks is a member and dies with the fixture, so the module must not keep its address.
    setModuleLockCount(nullptr);
  }

  std::atomic<LONG> locks{0};
  ComPtr<IUnknown> unknown;
  ComPtr<IClassFactory> factory;
};

TEST_F(ClassFactory, RefusesANullOutArgumentAndAggregationForAnotherInterface) {
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IEventSink, nullptr), E_POINTER);
  Outer outer;
  // A start value other than null makes the checks below prove that CreateInstance cleared the
  // pointer.
  void* object = reinterpret_cast<void*>(1);
  // With an outer object only IID_IUnknown may be asked for: the outer needs the inner's own
  // IUnknown to control its lifetime.
  EXPECT_EQ(factory->CreateInstance(&outer, IID_IEventSink, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(EventSink::liveSinks(), 0);
}

TEST_F(ClassFactory, APlainSinkHoldsTheModuleAndRefusesEventsWithoutAClient) {
  ComPtr<IKelEvents> sink;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IEventSink, reinterpret_cast<void**>(sink.out())),
            S_OK);
  // The factory is alive too, yet the count is 1, so it is the sink that holds the module. The
  // last Release of the sink brings the count back to 0.
  EXPECT_EQ(locks.load(), 1);
  EXPECT_EQ(sink->OnMessage(nullptr, 0), E_ACCESSDENIED);
  sink.reset();
  EXPECT_EQ(locks.load(), 0);
}

TEST_F(ClassFactory, AnAggregatedSinkHandsItsIUnknownCallsToTheOuterObject) {
  Outer outer;
  IUnknown* inner = nullptr;
  // This pointer is the inner object's own IUnknown, whose calls are not passed on to the outer.
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  ASSERT_NE(inner, nullptr);

  IKelEvents* events = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IEventSink, reinterpret_cast<void**>(&events)), S_OK);
  EXPECT_EQ(outer.refs, 2u);  // the interface's reference is the outer object's
  IUnknown* identity = nullptr;
  // Asked through events, the query is delegated: it reaches Outer once and raises refs from 2 to
  // 3 until identity is released. The query on inner above did not reach it, hence a count of
  // exactly 1.
  ASSERT_EQ(events->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  EXPECT_EQ(outer.queries, 1);
  identity->Release();
  EXPECT_EQ(events->OnMessage(nullptr, 0), E_ACCESSDENIED);
  events->Release();
  EXPECT_EQ(outer.refs, 1u);
  EXPECT_EQ(inner->Release(), 0u);  // the outer's reference to the inner object
}

// Plain or aggregated, the sink tells which of its interfaces give error information; an
// aggregated one answers through a tear-off whose identity is the outer object's.
TEST_F(ClassFactory, BothKindsOfSinkAnswerISupportErrorInfo) {
  Outer outer;
  IUnknown* inner = nullptr;
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  ComPtr<IUnknown> plain;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(plain.out())),
            S_OK);
  struct Case {
    const char* what;
    IUnknown* object;
    IUnknown* identity;
  };
  // The expected identity is where the two kinds differ: a plain sink is its own, an aggregated
  // one shows the outer's.
  const Case cases[] = {{"plain", plain.get(), plain.get()},
                        {"aggregated", inner, static_cast<IUnknown*>(&outer)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ISupportErrorInfo* info = nullptr;
    ASSERT_EQ(c.object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&info)),
              S_OK);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IEventSink), S_OK);
    // S_FALSE is a success code, so the exact value is compared; SUCCEEDED would not tell yes from
    // no.
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IUnknown), S_FALSE);
    IUnknown* identity = nullptr;
    ASSERT_EQ(info->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, c.identity);
    identity->Release();
    info->Release();
  }
  EXPECT_EQ(outer.refs, 1u);  // every reference the tear-off took went back to the outer
  EXPECT_EQ(inner->Release(), 0u);
}

// Two locks and two unlocks show that the calls are counted, not kept as a flag: 0, then 2, then
// 0.
TEST_F(ClassFactory, LockServerRaisesAndLowersTheModuleLock) {
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(locks.load(), 2);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(locks.load(), 0);
}

}  // namespace
