// Messages and the controller's connection end to end: the simulator raises messages in
// the real gateway, which calls a ControllerEvents servant of the test's own over IIOP.
// Covers what the provider's event calls get back, handlers that call the controller
// from inside a provider call, clients that hang or vanish, and the reclaiming of the
// objects a connection handed out.
#include <KelProv.hh>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "tests/e2e/gateway.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The client ORB listens on loopback only; set before the test environment makes it.
[[maybe_unused]] const bool loopbackOnly = setenv("ORBendPoint", "giop:tcp:127.0.0.1:", 1) == 0;

constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005);
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);
constexpr HRESULT kTimeout = static_cast<HRESULT>(0x8001011F);
constexpr HRESULT kDisconnected = static_cast<HRESULT>(0x80010108);

// The client's side: keeps every message and option; a handler set by the test runs
// inside onMessage.
class Events : public POA_KelProv::ControllerEvents {
 public:
  void onMessage(KelProv::Message_ptr message, CORBA::Long option) override {
    std::function<void()> run;
    {
      std::lock_guard lock(mutex);
      messages.push_back(KelProv::Message::_duplicate(message));
      options.push_back(option);
      run = handler;
    }
    arrived.notify_all();
    if (run) run();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  bool waitCount(std::size_t n) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 60s, [&] { return messages.size() >= n; });
  }
  void setHandler(std::function<void()> run) {
    std::lock_guard lock(mutex);
    handler = std::move(run);
  }

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<KelProv::Message_var> messages;
  std::vector<CORBA::Long> options;
  std::function<void()> handler;
};

// A gate that handlers wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

KelProv::Variant empty() {
  KelProv::Variant v;
  v.vt = VT_EMPTY;
  return v;
}
KelProv::Variant text(const wchar_t* s) {
  KelProv::Variant v;
  v.vt = VT_BSTR;
  v.value <<= CORBA::Any::from_wstring(s, 0);
  return v;
}
KelProv::Variant number(CORBA::Long n) {
  KelProv::Variant v;
  v.vt = VT_I4;
  v.value <<= n;
  return v;
}
std::wstring textOf(const KelProv::Variant& v) {
  const CORBA::WChar* s = nullptr;
  return (v.value >>= CORBA::Any::to_wstring(s, 0)) ? std::wstring(s) : L"<not text>";
}
std::vector<HRESULT> codes(const KelProv::Variant& v) {
  std::vector<HRESULT> out;
  for (CORBA::ULong i = 0; i < v.array.length(); ++i) {
    CORBA::Long code = 0;
    if (v.array[i].value >>= code) out.push_back(static_cast<HRESULT>(code));
  }
  return out;
}

// The minor code of the BAD_OPERATION that call raises; 0 when it raises none.
template <class Call>
CORBA::ULong badOperation(Call call) {
  try {
    call();
  } catch (const CORBA::BAD_OPERATION& e) {
    return e.minor();
  }
  return 0;
}

// Runs a call on a thread of its own and waits a bounded time for it, so a wedged
// gateway fails the test instead of hanging it; the guard is no speed check.
class Bounded {
 public:
  explicit Bounded(std::function<void()> call) {
    auto done = std::make_shared<std::promise<void>>();
    finished_ = done->get_future();
    thread_ = std::thread([call = std::move(call), done] {
      try {
        call();
      } catch (const CORBA::Exception&) {
      }
      done->set_value();
    });
  }
  ~Bounded() { thread_.join(); }
  bool returned() { return finished_.wait_for(30s) == std::future_status::ready; }

 private:
  std::future<void> finished_;
  std::thread thread_;
};

class Messages : public Gateway {
 protected:
  void SetUp() override {
    Gateway::SetUp();
    CORBA::Object_var object = clientOrb()->resolve_initial_references("RootPOA");
    poa = PortableServer::POA::_narrow(object);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
    events = new Events;
    eventsRef = events->_this();
  }
  void TearDown() override {
    events->setHandler(nullptr);
    gate.open();
    if (gateway && wedged) gateway->signal(SIGKILL);
    // A clean stop: under the sanitizers also nothing leaked in the gateway.
    if (gateway) {
      EXPECT_EQ(stop(*gateway).exitCode, wedged ? -1 : 0) << gateway->err();
    }
    PortableServer::ObjectId_var id = poa->servant_to_id(events.in());
    poa->deactivate_object(id);
  }

  void start(const std::vector<std::string>& moreEnv = {}) {
    gateway = publish("Sim", {}, moreEnv);
    ASSERT_TRUE(waitBound(leafPath("Sim"), *gateway)) << gateway->out();
    CORBA::Object_var object = resolve(leafPath("Sim"));
    controller = KelProv::Controller::_narrow(object);
  }

  KelProv::Variant_var sim(const wchar_t* command, const KelProv::Variant& param = empty()) {
    return controller->execute(command, param);
  }
  CORBA::Long simNumber(const wchar_t* command) {
    KelProv::Variant_var v = sim(command);
    CORBA::Long n = -1;
    v->value >>= n;
    return n;
  }
  // A regression that hangs shows here; the gateway is then killed at the end.
  bool returned(Bounded& call) {
    if (call.returned()) return true;
    wedged = true;
    gateway->signal(SIGKILL);
    return false;
  }

  std::unique_ptr<Process> gateway;
  KelProv::Controller_var controller;
  PortableServer::POA_var poa;
  PortableServer::Servant_var<Events> events;
  KelProv::ControllerEvents_var eventsRef;
  Gate gate;
  bool wedged = false;
};

TEST_F(Messages, AMessageIsReadRepliedToAndClearedThroughItsReference) {
  start();
  controller->connect(L"cell", L"", eventsRef);
  KelProv::Variant_var raised = sim(L"sim.raise 2 1 7", text(L"hello"));
  EXPECT_EQ(codes(raised.in()), (std::vector<HRESULT>{S_OK, S_OK}));
  ASSERT_EQ(events->count(), 2u);
  KelProv::Message_ptr message = events->messages[0];
  EXPECT_FALSE(message->_is_equivalent(events->messages[1]));  // one reference per event
  EXPECT_NE(message->number(), events->messages[1]->number());
  EXPECT_EQ(events->options[0], 7);

  KelProv::Variant_var value = message->value();
  EXPECT_EQ(textOf(value.in()), L"hello");
  KelProv::Variant_var when = message->dateTime();
  EXPECT_EQ(when->vt, VT_DATE);
  CORBA::WString_var source = message->source();  // a null BSTR from the provider
  EXPECT_EQ(std::wstring(source.in()), L"");

  sim(L"sim.calls");
  message->reply(number(5));
  value = message->value();
  CORBA::Long replied = 0;
  EXPECT_TRUE(value->value >>= replied);
  EXPECT_EQ(replied, 5);
  message->clear();
  CORBA::WString_var description = message->description();
  EXPECT_EQ(std::wstring(description.in()), L"");
  KelProv::Variant_var calls = sim(L"sim.calls");
  std::wstring log;
  for (CORBA::ULong i = 0; i < calls->array.length(); ++i) log += textOf(calls->array[i]) + L"\n";
  EXPECT_NE(log.find(L"Message.Reply"), std::wstring::npos) << log;
  EXPECT_NE(log.find(L"Message.Clear"), std::wstring::npos) << log;
  controller->disconnect();
}

TEST_F(Messages, WhatTheClientDoesReachesTheProviderAsItsEventResult) {
  start();
  struct Case {
    const char* what;
    bool nilEvents;
    bool refuse;  // the client raises BAD_OPERATION with minor 0x80004005
    const wchar_t* raise;
    std::vector<HRESULT> expected;
    CORBA::Long option;  // what the client sees, when it sees the event
  } cases[] = {
      {"no ControllerEvents", true, false, L"sim.raise 3 1 0", std::vector(3, kAccessDenied), 0},
      {"the client refuses", false, true, L"sim.raise 1 1 0", {kFail}, 0},
      {"option given", false, false, L"sim.raise 1 1 -9", {S_OK}, -9},
      {"option omitted through IDispatch", false, false, L"sim.raise 1 1 omit", {S_OK}, 0},
  };
  for (const Case& c : cases) {
    events->setHandler(c.refuse ? std::function<void()>([] {
      throw CORBA::BAD_OPERATION(0x80004005u, CORBA::COMPLETED_YES);
    })
                                : nullptr);
    controller->connect(L"cell", L"",
                        c.nilEvents ? KelProv::ControllerEvents::_nil() : eventsRef.in());
    std::size_t seen = events->count();
    KelProv::Variant_var raised = sim(c.raise);
    EXPECT_EQ(codes(raised.in()), c.expected) << c.what;
    if (c.nilEvents) {
      EXPECT_EQ(events->count(), seen) << c.what;
    } else {
      ASSERT_EQ(events->count(), seen + 1) << c.what;
      EXPECT_EQ(events->options.back(), c.option) << c.what;
    }
  }
  controller->disconnect();
}

TEST_F(Messages, AfterDisconnectNoMessageArrivesAndTheSinkIsGone) {
  start();
  controller->connect(L"cell", L"", eventsRef);
  EXPECT_EQ(simNumber(L"sim.advised"), 1);
  controller->disconnect();
  // The next connection's own sink is the only one left on any connection point.
  controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil());
  EXPECT_EQ(simNumber(L"sim.advised"), 1);
  KelProv::Variant_var raised = sim(L"sim.raise 1 1 0");
  EXPECT_EQ(codes(raised.in()), std::vector<HRESULT>{kAccessDenied});
  EXPECT_EQ(events->count(), 0u);
  controller->disconnect();
}

TEST_F(Messages, EventsFromEightThreadsAtOnceEachArriveExactlyOnce) {
  start();
  controller->connect(L"cell", L"", eventsRef);
  KelProv::Variant_var raised = sim(L"sim.raise 25 8 0");
  EXPECT_EQ(codes(raised.in()), std::vector<HRESULT>(200, S_OK));
  ASSERT_EQ(events->count(), 200u);
  std::set<CORBA::Long> numbers;
  for (auto& message : events->messages) numbers.insert(message->number());
  EXPECT_EQ(numbers.size(), 200u);
  controller->disconnect();
}

// A provider that raises inside Execute, Advise or Disconnect, on the calling thread or
// from a thread the call waits for, while the client's handler calls the controller
// back: the controller holds no lock across either, so every call returns. What the
// provider raises while it is told to disconnect no longer reaches the client: the
// provider gets RPC_E_DISCONNECTED at once.
TEST_F(Messages, HandlersThatCallTheControllerBackInsideAProviderCallDoNotWedgeIt) {
  start();
  struct Case {
    const wchar_t* arm;
    const char* trigger;
    int handled;
  } cases[] = {
      {L"sim.raise-in Execute", "execute", 1},
      {L"sim.raise-in Execute thread", "execute", 1},
      {L"sim.raise-in Advise", "connect", 1},
      {L"sim.raise-in Advise thread", "connect", 1},
      {L"sim.raise-in Disconnect", "disconnect", 0},
      {L"sim.raise-in Disconnect thread", "disconnect", 0},
  };
  for (const Case& c : cases) {
    std::string what(c.trigger);
    events->setHandler(nullptr);
    controller->connect(L"cell", L"", eventsRef);
    EXPECT_EQ(simNumber(L"sim.advised"), 1) << what;  // nothing left from the case before
    sim(L"sim.events");
    sim(c.arm);
    std::atomic<int> handled{0};
    std::wstring name;
    events->setHandler([&] {
      CORBA::WString_var n = controller->name();
      name = n.in();
      controller->disconnect();
      ++handled;
    });
    Bounded call([&] {
      if (what == "execute") {
        KelProv::Variant_var ignored = controller->execute(L"go", empty());
      } else if (what == "connect") {
        controller->connect(L"cell", L"", eventsRef);
      } else {
        controller->disconnect();
      }
    });
    ASSERT_TRUE(returned(call)) << "wedged: " << what;
    EXPECT_EQ(handled.load(), c.handled) << what;
    EXPECT_EQ(name, c.handled ? L"Simulator" : L"") << what;
    if (!c.handled) {
      controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil());
      KelProv::Variant_var results = sim(L"sim.events");
      EXPECT_EQ(codes(results.in()), std::vector<HRESULT>{kDisconnected}) << what;
      controller->disconnect();
    }
  }
}

TEST_F(Messages, AClientThatNeverAnswersTimesOutWithoutHoldingTheGateway) {
  start({"PELORUS_EVENT_CALL_TIMEOUT_MS=1000"});
  events->setHandler([this] { gate.wait(); });
  controller->connect(L"cell", L"", eventsRef);
  std::vector<HRESULT> first, second;
  Bounded stuck([&] {
    KelProv::Variant_var raised = controller->execute(L"sim.raise 1 1 0", empty());
    first = codes(raised.in());
  });
  ASSERT_TRUE(events->waitCount(1));
  // Other calls are served meanwhile, and another event is not queued behind the stuck one.
  CORBA::WString_var name = controller->name();
  EXPECT_EQ(std::wstring(name.in()), L"Simulator");
  Bounded another([&] {
    KelProv::Variant_var raised = controller->execute(L"sim.raise 1 1 0", empty());
    second = codes(raised.in());
  });
  ASSERT_TRUE(returned(stuck));
  ASSERT_TRUE(returned(another));
  EXPECT_EQ(first, std::vector<HRESULT>{kTimeout});
  EXPECT_EQ(second, std::vector<HRESULT>{kTimeout});

  // From the first timeout the client is not called again in this connection, even once
  // it answers again: each further event costs the provider nothing.
  KelProv::Variant_var raised = sim(L"sim.raise 5 1 0");
  EXPECT_EQ(codes(raised.in()), std::vector<HRESULT>(5, kDisconnected));
  gate.open();
  raised = sim(L"sim.raise 1 1 0");
  EXPECT_EQ(codes(raised.in()), std::vector<HRESULT>{kDisconnected});
  EXPECT_EQ(events->count(), 2u);
  // A new connection calls it again.
  events->setHandler(nullptr);
  controller->connect(L"cell", L"", eventsRef);
  raised = sim(L"sim.raise 1 1 0");
  EXPECT_EQ(codes(raised.in()), std::vector<HRESULT>{S_OK});
  controller->disconnect();
}

// connect and disconnect cut the old client off before the provider is told to
// disconnect, so what the provider still delivers from its queue is answered at once
// instead of handed, one by one, to a client that is slow to answer. A provider that
// refuses to disconnect keeps its client.
TEST_F(Messages, TheOldClientIsCutOffBeforeTheProviderDeliversWhatItQueued) {
  start();
  events->setHandler([] { std::this_thread::sleep_for(200ms); });
  controller->connect(L"cell", L"", eventsRef);
  sim(L"sim.fail Disconnect 0x80004005");
  EXPECT_EQ(badOperation([&] { controller->disconnect(); }), 0x80004005u);
  KelProv::Variant_var raised = sim(L"sim.raise 1 1 0");
  EXPECT_EQ(codes(raised.in()), std::vector<HRESULT>{S_OK});

  constexpr int kMotions = 20;
  for (const char* what : {"connect", "disconnect"}) {
    SCOPED_TRACE(what);
    controller->connect(L"cell", L"", eventsRef);
    sim(L"sim.events");
    KelProv::Robot_var robot = controller->getRobot(L"R1", L"");
    for (int i = 0; i < kMotions; ++i) robot->goHome();
    if (std::string(what) == "connect")
      controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil());
    else
      controller->disconnect();
    // Only what was under way before the cut reached the client.
    if (std::string(what) == "disconnect")
      controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil());
    KelProv::Variant_var results = sim(L"sim.events");
    std::vector<HRESULT> all = codes(results.in());
    EXPECT_EQ(all.size(), std::size_t(kMotions));
    EXPECT_GE(std::count(all.begin(), all.end(), kDisconnected), kMotions / 2);
  }
  controller->disconnect();
}

// A client frozen with messages queued for it costs the next connect or disconnect one
// call timeout, not one per message. (Its first call also opens the connection to it,
// which the connect timeout bounds.)
TEST_F(Messages, AFrozenClientHoldsTheNextConnectOrDisconnectForOneTimeoutAtMost) {
  constexpr auto kTimeout = 1000ms;
  start({"PELORUS_EVENT_CALL_TIMEOUT_MS=1000", "PELORUS_EVENT_CONNECT_TIMEOUT_MS=1000"});
  for (const char* what : {"connect", "disconnect"}) {
    SCOPED_TRACE(what);
    Process client({EVENTS_CLIENT_EXE, ior(leafPath("Sim"))}, env());
    ASSERT_TRUE(client.waitForOutput("connected\n")) << client.err();
    client.signal(SIGSTOP);
    KelProv::Robot_var robot = controller->getRobot(L"R1", L"");
    for (int i = 0; i < 20; ++i) robot->goHome();
    auto began = std::chrono::steady_clock::now();
    Bounded call([&] {
      if (std::string(what) == "connect")
        controller->connect(L"cell", L"", eventsRef);
      else
        controller->disconnect();
    });
    ASSERT_TRUE(returned(call));
    // Generous: one timeout and the connect's own work; not a speed check.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3 * kTimeout);
    client.signal(SIGKILL);
    client.wait();
  }
  controller->disconnect();
}

// A stop while a frozen client has messages queued: no message is handed out once the
// stop begins, the call under way is waited for, and the run ends in order with its
// name removed. Repeated: what this guards against was a race with the ORB's end.
TEST_F(Messages, AStopWhileAFrozenClientHasMessagesQueuedEndsInOrder) {
  for (int round = 0; round < 3 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    start({"PELORUS_EVENT_CALL_TIMEOUT_MS=1000", "PELORUS_EVENT_CONNECT_TIMEOUT_MS=1000"});
    Process client({EVENTS_CLIENT_EXE, ior(leafPath("Sim"))}, env());
    ASSERT_TRUE(client.waitForOutput("connected\n")) << client.err();
    client.signal(SIGSTOP);
    KelProv::Robot_var robot = controller->getRobot(L"R1", L"");
    for (int i = 0; i < 50; ++i) robot->goHome();
    ProcessResult r = stop(*gateway);
    gateway.reset();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(bound(leafPath("Sim")));
    client.signal(SIGKILL);
    client.wait();
  }
}

TEST_F(Messages, AClientKilledWhileConnectedMakesTheNextEventFail) {
  start();
  Process client({EVENTS_CLIENT_EXE, ior(leafPath("Sim"))}, env());
  ASSERT_TRUE(client.waitForOutput("connected\n")) << client.err();
  client.signal(SIGKILL);
  client.wait();
  EXPECT_EQ(simNumber(L"sim.advised"), 1);
  std::vector<HRESULT> result;
  Bounded raise([&] {
    KelProv::Variant_var raised = controller->execute(L"sim.raise 1 1 0", empty());
    result = codes(raised.in());
  });
  ASSERT_TRUE(returned(raise));
  EXPECT_EQ(result, std::vector<HRESULT>{kDisconnected});
  controller->disconnect();
}

// The children, their children and the messages of a connection go with it: their
// references raise OBJECT_NOT_EXIST and the provider objects behind them are released.
TEST_F(Messages, TheEndOfAConnectionReclaimsWhatItHandedOut) {
  start();
  controller->connect(L"cell", L"", eventsRef);
  CORBA::Long base = simNumber(L"sim.objects");
  KelProv::Robot_var robot = controller->getRobot(L"R1", L"");
  KelProv::Variable_var variable = robot->getVariable(L"position", L"");
  KelProv::Variant_var raised = sim(L"sim.raise 2 1 0");
  ASSERT_EQ(events->count(), 2u);
  EXPECT_GT(simNumber(L"sim.objects"), base);

  auto gone = [](auto call) {
    try {
      call();
    } catch (const CORBA::OBJECT_NOT_EXIST&) {
      return true;
    }
    return false;
  };
  // A connect that replaces the connection.
  controller->connect(L"cell", L"", eventsRef);
  EXPECT_TRUE(gone([&] { CORBA::WString_var s = robot->name(); }));
  EXPECT_TRUE(gone([&] { KelProv::Variant_var v = variable->value(); }));
  EXPECT_TRUE(gone([&] { events->messages[0]->number(); }));
  EXPECT_TRUE(waitUntil([&] { return simNumber(L"sim.objects") == base; }));
  EXPECT_EQ(simNumber(L"sim.advised"), 1);

  // A disconnect.
  robot = controller->getRobot(L"R1", L"");
  controller->disconnect();
  EXPECT_TRUE(gone([&] { CORBA::WString_var s = robot->name(); }));
  controller->connect(L"cell", L"", eventsRef);
  EXPECT_TRUE(waitUntil([&] { return simNumber(L"sim.objects") == base; }));
  controller->disconnect();
}

TEST_F(Messages, AnIdleObjectIsReclaimedWhileObjectsInUseAreNot) {
  start({"PELORUS_OBJECT_IDLE_SECONDS=1"});
  controller->connect(L"cell", L"", eventsRef);
  KelProv::Robot_var idle = controller->getRobot(L"R1", L"");
  KelProv::Robot_var polled = controller->getRobot(L"R2", L"");
  KelProv::Robot_var inCall = controller->getRobot(L"R2", L"");
  CORBA::Long withAll = simNumber(L"sim.objects");

  // A call that lasts longer than the idle time: its event's handler takes that long.
  events->setHandler([] { std::this_thread::sleep_for(2500ms); });
  sim(L"sim.raise-in Robot.GoHome");
  Bounded homing([&] { inCall->goHome(); });
  auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) {
    CORBA::WString_var name = polled->name();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(returned(homing));
  events->setHandler(nullptr);

  CORBA::WString_var name = polled->name();
  name = inCall->name();
  EXPECT_THROW(name = idle->name(), CORBA::OBJECT_NOT_EXIST);
  // The idle robot's provider object, and the message object nobody read, are released.
  EXPECT_TRUE(waitUntil([&] { return simNumber(L"sim.objects") < withAll; }));
  controller->disconnect();
}

// A client that calls nothing at all still loses its idle objects: the first call after
// the idle time already finds its object gone.
TEST_F(Messages, IdleObjectsOfAClientThatCallsNothingAreReclaimed) {
  start({"PELORUS_OBJECT_IDLE_SECONDS=1"});
  controller->connect(L"cell", L"", eventsRef);
  KelProv::Robot_var robot = controller->getRobot(L"R1", L"");
  std::this_thread::sleep_for(2500ms);
  CORBA::WString_var name;
  EXPECT_THROW(name = robot->name(), CORBA::OBJECT_NOT_EXIST);
  controller->disconnect();
}

}  // namespace
}  // namespace e2e
