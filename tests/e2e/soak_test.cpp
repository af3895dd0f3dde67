// Sixteen clients on one controller at once, for PELORUS_SOAK_SECONDS (5 by default; the
// ThreadSanitizer build runs 60, scripts/soak as long as asked): each calls, is handed
// objects, connects and disconnects, and receives the messages it raises, while idle
// objects are reclaimed under it. Nothing but the failures the controller's contract
// gives (not connected, an object reclaimed) may come back, and once the clients have
// gone the gateway's resident memory, threads and descriptors are where they were.
#include <KelProv.hh>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "tests/e2e/client_events.h"
#include "tests/e2e/gateway.h"
#include "tests/support/variant_builders.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// One connection per client thread, and a loopback endpoint for the messages; set before
// the test environment makes the client ORB.
[[maybe_unused]] const bool clientSettings =
    setenv("ORBendPoint", "giop:tcp:127.0.0.1:", 1) == 0 &&
    setenv("ORBmaxGIOPConnectionPerServer", "64", 1) == 0;

constexpr int kClients = 16;

// Under ThreadSanitizer the gateway's resident memory grows by hundreds of kilobytes with
// every connect and every message (the sanitizer's own: the plain build's stays flat), some
// fifteen gigabytes in an unpaced minute. Paced there, the minute fits a small machine.
#if defined(__SANITIZE_THREAD__)
constexpr auto kPace = 500ms;
#else
constexpr auto kPace = 0ms;
#endif

std::chrono::seconds soakTime() {
  const char* text = std::getenv("PELORUS_SOAK_SECONDS");
  int seconds = text ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 5);
}

// Every message is read back through its own reference, from the ORB thread that
// delivers it, while the gateway's provider thread waits for the call to return.
class Events : public POA_KelProv::ControllerEvents {
 public:
  void onMessage(KelProv::Message_ptr message, CORBA::Long) override {
    ++received;
    try {
      message->number();
    } catch (const CORBA::OBJECT_NOT_EXIST&) {  // reclaimed by a disconnect meanwhile
    }
  }
  std::atomic<long> received{0};
};

struct Figures {
  long residentKb = 0, threads = 0, descriptors = 0;
};

Figures figuresOf(pid_t pid) {
  return {statusField(pid, "VmRSS:"), statusField(pid, "Threads:"), openDescriptors(pid)};
}

struct Tally {
  std::atomic<long> calls{0}, handedOut{0}, connects{0}, expectedFailures{0};
  std::atomic<long> unexpected{0};
};

class Soak : public Gateway {
 protected:
  void SetUp() override {
    Gateway::SetUp();
    if (HasFatalFailure()) return;
    events.emplace();
    // Connections, threads and objects left idle go quickly, so the figures settle.
    gateway = publish("Sim",
                      {"-ORBscanGranularity", "1", "-ORBinConScanPeriod", "2",
                       "-ORBoutConScanPeriod", "2", "-ORBidleThreadTimeout", "1"},
                      {"PELORUS_OBJECT_IDLE_SECONDS=2"});
    ASSERT_TRUE(waitBound(leafPath("Sim"), *gateway)) << gateway->out();
    CORBA::Object_var object = resolve(leafPath("Sim"));
    controller = KelProv::Controller::_narrow(object);
  }
  void TearDown() override {
    if (gateway) {
      ProcessResult r = stop(*gateway);
      // Under the sanitizers a report ends the gateway with a failure of its own.
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    events.reset();
  }

  // One client: a mix of plain calls, hand-outs, messages, connects and disconnects,
  // each client at its own point of the mix.
  void client(int index, std::chrono::steady_clock::time_point until, Tally& tally) {
    const std::wstring who = L"client" + std::to_wstring(index);
    for (long n = index; std::chrono::steady_clock::now() < until; ++n) {
      try {
        switch (n % 20) {
          case 0:
            controller->disconnect();
            break;
          case 1:
          case 11:
            controller->connect(who.c_str(), L"", events->reference());
            ++tally.connects;
            std::this_thread::sleep_for(kPace);
            break;
          case 2:
          case 3: {
            KelProv::Variant_var raised =
                controller->execute(L"sim.raise 1 1 0", pelorus_test::empty());
            std::this_thread::sleep_for(kPace);
            break;
          }
          case 4:
          case 5:
          case 6:
          case 7: {
            KelProv::Robot_var robot = controller->getRobot(n % 2 ? L"R1" : L"R2", L"");
            KelProv::Variable_var position = robot->getVariable(L"position", L"");
            tally.handedOut += 2;
            KelProv::Variant_var value = position->value();
            CORBA::WString_var name = robot->name();
            break;
          }
          default: {
            CORBA::WString_var name = controller->name();
            break;
          }
        }
        ++tally.calls;
      } catch (const CORBA::BAD_OPERATION&) {  // not connected at that moment
        ++tally.expectedFailures;
      } catch (const CORBA::OBJECT_NOT_EXIST&) {  // reclaimed by another client's disconnect
        ++tally.expectedFailures;
      } catch (const CORBA::Exception& e) {
        if (tally.unexpected++ == 0) ADD_FAILURE() << "client " << index << ": " << e._name();
      }
    }
  }

  // The gateway's figures once its connections, threads and objects have gone idle and
  // been closed: unchanged for two seconds in a row.
  Figures settled() {
    Figures last = figuresOf(gateway->pid());
    int steady = 0;
    auto guard = std::chrono::steady_clock::now() + 60s;
    while (steady < 4 && std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(500ms);
      Figures now = figuresOf(gateway->pid());
      steady = now.threads == last.threads && now.descriptors == last.descriptors ? steady + 1 : 0;
      last = now;
    }
    return last;
  }

  void runClients(std::chrono::seconds length, Tally& tally) {
    auto until = std::chrono::steady_clock::now() + length;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) clients.emplace_back([&, i] { client(i, until, tally); });
    for (auto& c : clients) c.join();
    controller->disconnect();
  }

  // The simulator's live objects seen from a connection of its own, with nothing handed out.
  CORBA::Long liveProviderObjects() {
    controller->connect(L"check", L"", KelProv::ControllerEvents::_nil());
    KelProv::Variant_var objects = controller->execute(L"sim.objects", pelorus_test::empty());
    controller->disconnect();
    CORBA::Long live = -1;
    objects->value >>= live;
    return live;
  }

  std::optional<ClientEvents<Events>> events;
  std::unique_ptr<Process> gateway;
  KelProv::Controller_var controller;
};

TEST_F(Soak, SixteenClientsOnOneControllerLeaveNothingBehind) {
  const CORBA::Long providerObjects = liveProviderObjects();
  // A first round makes what the ORB and the allocator keep for good (thread caches,
  // arenas, buffers); the figures are taken from there.
  Tally warmUp;
  runClients(1s, warmUp);
  const Figures start = settled();

  Tally tally;
  runClients(soakTime(), tally);
  EXPECT_EQ(tally.unexpected.load(), 0);
  EXPECT_GT(tally.calls.load(), 0);
  EXPECT_GT(tally.handedOut.load(), 0);
  EXPECT_GT(tally.connects.load(), 0);
  EXPECT_GT(events->servant().received.load(), 0);

  const Figures end = settled();
  std::printf("soak %llds, %d clients: %ld calls, %ld objects handed out, %ld connects, "
              "%ld messages received, %ld refused as not connected or reclaimed\n"
              "gateway at start: %ld kB resident, %ld threads, %ld descriptors\n"
              "gateway at end:   %ld kB resident, %ld threads, %ld descriptors\n",
              static_cast<long long>(soakTime().count()), kClients, tally.calls.load(),
              tally.handedOut.load(), tally.connects.load(), events->servant().received.load(),
              tally.expectedFailures.load(), start.residentKb, start.threads,
              start.descriptors, end.residentKb, end.threads, end.descriptors);
  EXPECT_LE(end.threads, start.threads);
  EXPECT_LE(end.descriptors, start.descriptors);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The allocator keeps some of what it gave back: a leak grows with the run, this does
  // not. (A sanitizer's allocator and shadow memory keep far more, and say nothing.)
  EXPECT_LE(end.residentKb, start.residentKb + start.residentKb / 10 + 4096);
#endif

  // Every provider object went with its connection (released once the calls still in it
  // have returned): a fresh one holds what the first did.
  CORBA::Long live = 0;
  EXPECT_TRUE(waitUntil([&] { return (live = liveProviderObjects()) == providerObjects; }))
      << live << " provider objects live, " << providerObjects << " at the start";
}

}  // namespace
}  // namespace e2e
