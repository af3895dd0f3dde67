// The monitor end to end: observers of the test's own and pelorusctl watch, against the
// real gateway while the simulator raises messages for a session's client. Numbered
// messages reach the client and every observer alike; a frozen observer holds nobody
// and is told what it lost; a watch outlives a gateway restart and says what happened;
// watching never touches the session.
#include <KelProv.hh>
#include <PelorusMonitor.hh>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/e2e/gateway.h"
#include "tests/support/variant_builders.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool loopbackOnly = setenv("ORBendPoint", "giop:tcp:127.0.0.1:", 1) == 0;

// Counts what the session's client receives.
class Client : public POA_KelProv::ControllerEvents {
 public:
  void onMessage(KelProv::Message_ptr, CORBA::Long) override {
    std::lock_guard lock(mutex);
    ++received;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return received;
  }
  std::mutex mutex;
  std::size_t received = 0;
};

// Keeps every record it is sent, by kind.
class Observer : public POA_PelorusMonitor::Observer {
 public:
  void deliver(const PelorusMonitor::RecordList& batch) override {
    std::lock_guard lock(mutex_);
    for (CORBA::ULong i = 0; i < batch.length(); ++i) {
      const PelorusMonitor::Record& r = batch[i];
      if (r.kind == PelorusMonitor::messageRecord) {
        numbers_[r.first] = r.content.number;
      } else {
        ++others_;
        gaps_.push_back({r.first, r.last, r.lost, r.reason.in()});
      }
    }
    changed_.notify_all();
  }
  // Waits until `n` messages arrived; what arrived, by sequence number.
  std::map<std::uint64_t, CORBA::Long> waitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return numbers_.size() >= n; });
    return numbers_;
  }
  std::size_t others() {
    std::lock_guard lock(mutex_);
    return others_;
  }
  struct Gap {
    std::uint64_t first, last, lost;
    std::string reason;
  };
  std::vector<Gap> gaps() {
    std::lock_guard lock(mutex_);
    return gaps_;
  }
  // The gap records as text, for a failure's message.
  std::string gapText() {
    std::string text;
    for (const Gap& g : gaps())
      text += std::to_string(g.first) + ".." + std::to_string(g.last) + " lost " +
              std::to_string(g.lost) + " (" + g.reason + ") ";
    return text;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, CORBA::Long> numbers_;
  std::size_t others_ = 0;
  std::vector<Gap> gaps_;
};

std::string monitorPath(const std::string& name) {
  return serverPath() + "/" + escaped(name) + ".Monitor";
}

class MonitorTest : public Gateway {
 protected:
  void SetUp() override {
    Gateway::SetUp();
    CORBA::Object_var object = clientOrb()->resolve_initial_references("RootPOA");
    poa = PortableServer::POA::_narrow(object);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
  }
  void TearDown() override {
    if (gateway) {
      EXPECT_EQ(stop(*gateway).exitCode, 0) << gateway->err();
    }
    for (auto& servant : servants) {
      PortableServer::ObjectId_var id = poa->servant_to_id(servant.in());
      poa->deactivate_object(id);
    }
  }

  void start(const std::vector<std::string>& moreEnv = {}) {
    gateway = publish("Sim", {}, moreEnv);
    ASSERT_TRUE(waitBound(leafPath("Sim"), *gateway)) << gateway->out();
    ASSERT_TRUE(waitBound(monitorPath("Sim"), *gateway)) << gateway->out();
    CORBA::Object_var object = resolve(leafPath("Sim"));
    controller = KelProv::Controller::_narrow(object);
    object = resolve(monitorPath("Sim"));
    monitor = PelorusMonitor::Monitor::_narrow(object);
  }
  template <class Servant>
  CORBA::Object_ptr serve(Servant* servant) {
    servants.emplace_back(servant);  // takes the servant's first reference
    return servant->_this();
  }
  void raise(int each, int threads) {
    const std::wstring command = L"sim.raise " + std::to_wstring(each) + L" " +
                                 std::to_wstring(threads) + L" 0";
    KelProv::Variant_var codes = controller->execute(command.c_str(), pelorus_test::empty());
    ASSERT_EQ(codes->array.length(), static_cast<CORBA::ULong>(each * threads));
  }
  // pelorusctl watch on the gateway, its output as JSON lines.
  std::unique_ptr<Process> watch(std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {PELORUSCTL_EXE, "--timeout", "2", "--json", "watch", "Sim"};
    argv.insert(argv.end(), more.begin(), more.end());
    return std::make_unique<Process>(argv, env());
  }

  std::unique_ptr<Process> gateway;
  KelProv::Controller_var controller;
  PelorusMonitor::Monitor_var monitor;
  PortableServer::POA_var poa;
  std::vector<PortableServer::ServantBase_var> servants;
};

TEST_F(MonitorTest, TheClientAndThreeObserversReceiveTheSameNumberedMessages) {
  start();
  auto* client = new Client;
  CORBA::Object_var clientRef = serve(client);
  controller->connect(L"cell", L"", KelProv::ControllerEvents::_narrow(clientRef));
  std::vector<Observer*> observers;
  for (int i = 0; i < 3; ++i) {
    observers.push_back(new Observer);
    CORBA::Object_var ref = serve(observers.back());
    EXPECT_NE(monitor->subscribe(PelorusMonitor::Observer::_narrow(ref), 0), 0u);
  }
  PelorusMonitor::GatewayStatus_var before = monitor->status();
  EXPECT_EQ(before->observers, 3u);
  EXPECT_TRUE(before->connected);

  raise(20, 3);
  const auto first = observers[0]->waitFor(60);
  ASSERT_EQ(first.size(), 60u);
  EXPECT_EQ(first.begin()->first, 1u);  // numbered without holes from the first
  EXPECT_EQ(first.rbegin()->first, 60u);
  for (Observer* o : observers) {
    EXPECT_EQ(o->waitFor(60), first);
    EXPECT_EQ(o->others(), 0u);  // no gap, nothing dropped
  }
  EXPECT_EQ(client->count(), 60u);
  PelorusMonitor::GatewayStatus_var after = monitor->status();
  EXPECT_EQ(after->messages, 60u);
  EXPECT_EQ(after->lastSequence, 60u);
  EXPECT_EQ(after->epoch, before->epoch);

  // Subscribing late from a number the ring holds replays from there.
  auto* late = new Observer;
  CORBA::Object_var lateRef = serve(late);
  monitor->subscribe(PelorusMonitor::Observer::_narrow(lateRef), 41);
  EXPECT_EQ(late->waitFor(20).size(), 20u);
  EXPECT_EQ(late->waitFor(20).begin()->first, 41u);
}

// Batches are bounded in bytes too: a hundred 40 kB messages are more than one call of the
// ORB may carry, and arrive all the same.
TEST_F(MonitorTest, LargeMessagesArriveInBatchesACallCanCarry) {
  start({"PELORUS_MONITOR_RING_BYTES=268435456"});
  controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil());
  const std::wstring large(20000, L'x');
  KelProv::Variant_var codes = controller->execute(L"sim.raise 100 1 0",
                                                   pelorus_test::text(large.c_str()));
  ASSERT_EQ(codes->array.length(), 100u);
  // Subscribing from the first, all of them are there to send at once.
  auto* observer = new Observer;
  CORBA::Object_var ref = serve(observer);
  ASSERT_NE(monitor->subscribe(PelorusMonitor::Observer::_narrow(ref), 1), 0u);
  EXPECT_EQ(observer->waitFor(100).size(), 100u);
  EXPECT_EQ(observer->others(), 0u);  // no gap, nothing dropped
}

TEST_F(MonitorTest, WhatTheRingNoLongerHoldsArrivesAsOneGap) {
  start({"PELORUS_MONITOR_RING_MESSAGES=10"});
  controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil());
  raise(30, 1);
  auto* late = new Observer;
  CORBA::Object_var ref = serve(late);
  monitor->subscribe(PelorusMonitor::Observer::_narrow(ref), 1);
  const auto held = late->waitFor(10);
  ASSERT_EQ(held.size(), 10u);
  EXPECT_EQ(held.begin()->first, 21u);
  const auto gaps = late->gaps();
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].first, 1u);
  EXPECT_EQ(gaps[0].last, 20u);
  EXPECT_EQ(gaps[0].lost, 20u);
  EXPECT_EQ(gaps[0].reason, "no longer held");
  PelorusMonitor::GatewayStatus_var s = monitor->status();
  EXPECT_EQ(s->firstHeld, 21u);
  EXPECT_EQ(s->lastSequence, 30u);
}

TEST_F(MonitorTest, AFrozenWatchHoldsNobodyAndIsToldOfItsGapOnResume) {
  start({"PELORUS_MONITOR_QUEUE_MESSAGES=200", "PELORUS_EVENT_CALL_TIMEOUT_MS=300"});
  auto* client = new Client;
  CORBA::Object_var clientRef = serve(client);
  controller->connect(L"cell", L"", KelProv::ControllerEvents::_narrow(clientRef));
  std::vector<Observer*> observers;
  for (int i = 0; i < 2; ++i) {
    observers.push_back(new Observer);
    CORBA::Object_var ref = serve(observers.back());
    monitor->subscribe(PelorusMonitor::Observer::_narrow(ref), 0);
  }
  auto frozen = watch();
  ASSERT_TRUE(frozen->waitForError("watching"));
  ASSERT_TRUE(waitUntil([&] { return PelorusMonitor::GatewayStatus_var(monitor->status())->observers == 3; }));
  ASSERT_TRUE(frozen->signal(SIGSTOP));

  // Raised a hundred at a time (by four threads), each hundred taken by everyone but the
  // frozen watch before the next: the observers here then never fall the queue's 200
  // behind however slowly the machine runs them, so a gap of theirs is the watch's doing.
  for (std::size_t sent = 100; sent <= 2000; sent += 100) {
    raise(25, 4);
    for (Observer* o : observers) {
      ASSERT_EQ(o->waitFor(sent).size(), sent) << o->gapText();
      ASSERT_EQ(o->others(), 0u) << o->gapText();  // nothing lost
    }
    ASSERT_TRUE(waitUntil([&] { return client->count() >= sent; }));
  }
  EXPECT_EQ(client->count(), 2000u);

  ASSERT_TRUE(frozen->signal(SIGCONT));
  EXPECT_TRUE(frozen->waitForOutput("\"reason\":\"queue full\"")) << frozen->out() << frozen->err();
  EXPECT_TRUE(frozen->waitForOutput("\"sequence\":2000")) << frozen->out();
  frozen->signal(SIGTERM);
  frozen->wait();
}

TEST_F(MonitorTest, AWatchSaysTheGatewayWentAndComesBackWithIt) {
  start();
  controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil());
  auto w = watch();
  ASSERT_TRUE(w->waitForError("watching"));
  raise(3, 1);
  ASSERT_TRUE(w->waitForOutput("\"sequence\":3"));

  EXPECT_EQ(stop(*gateway).exitCode, 0);
  EXPECT_TRUE(w->waitForOutput("\"event\":\"gone\"")) << w->out();
  start();  // the same name, a new process
  EXPECT_TRUE(w->waitForOutput("\"event\":\"restarted\"")) << w->out();
  EXPECT_TRUE(w->waitForOutput("\"event\":\"back\"")) << w->out();
  controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil());
  raise(1, 1);
  EXPECT_TRUE(w->waitForOutput("\"sequence\":1,")) << w->out();
  w->signal(SIGTERM);
  ProcessResult r = w->wait();
  EXPECT_NE(r.out.find("\"lost\":0"), std::string::npos) << r.out;  // none of the first run lost
}

TEST_F(MonitorTest, WatchingAConnectedControllerLeavesItsSessionAlone) {
  start();
  auto* client = new Client;
  CORBA::Object_var clientRef = serve(client);
  controller->connect(L"cell", L"", KelProv::ControllerEvents::_narrow(clientRef));
  KelProv::Robot_var robot = controller->getRobot(L"R1", L"");
  CORBA::WString_var before = robot->name();

  auto w = watch({"--count", "2"});
  ASSERT_TRUE(w->waitForError("watching"));
  raise(2, 1);
  ProcessResult r = w->wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"sequence\":2"), std::string::npos) << r.out;

  CORBA::WString_var after = robot->name();  // the session's object still answers
  EXPECT_EQ(std::wstring(after.in()), std::wstring(before.in()));
  raise(1, 1);
  EXPECT_EQ(client->count(), 3u);  // and its client still receives every message
  EXPECT_TRUE(PelorusMonitor::GatewayStatus_var(monitor->status())->connected);
}

TEST_F(MonitorTest, AControllerNameBoundToAnotherObjectIsSaidToBeForeign) {
  start({"PELORUS_REBIND_SECONDS=1"});
  ProcessResult ours = ctl({"list"});
  EXPECT_NE(ours.out.find("answers"), std::string::npos) << ours.out;
  EXPECT_NE(ours.out.find("vouched"), std::string::npos) << ours.out;
  EXPECT_EQ(ours.out.find("Monitor"), std::string::npos) << ours.out;  // no entry of its own

  CORBA::Object_var stranger = serve(new Observer);  // answers, but is no controller of Sim's
  CosNaming::NamingContextExt_var naming = root();
  CosNaming::Name_var leaf = naming->to_name(leafPath("Sim").c_str());
  naming->rebind(leaf.in(), stranger);
  EXPECT_TRUE(gateway->waitForOutput("does not serve")) << gateway->out();
  ProcessResult r = ctl({"list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("foreign"), std::string::npos) << r.out;
}

TEST_F(MonitorTest, ObserversNeedTheObserveRoleAndWhoamiNamesTheCaller) {
  dir.write("rules", "addr:192.0.2.1 operate\n");  // nobody the test is
  start({"PELORUS_ACCESS=" + dir.file("rules").string()});
  auto* o = new Observer;
  CORBA::Object_var ref = serve(o);
  EXPECT_THROW(monitor->subscribe(PelorusMonitor::Observer::_narrow(ref), 0), CORBA::NO_PERMISSION);
  EXPECT_THROW(PelorusMonitor::GatewayStatus_var(monitor->status()), CORBA::NO_PERMISSION);
  PelorusMonitor::Caller_var me = monitor->whoami();
  EXPECT_STREQ(me->role.in(), "none");
  EXPECT_NE(std::wstring(me->identity.in()), L"");
}

}  // namespace
}  // namespace e2e
