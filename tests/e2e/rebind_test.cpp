// The name check against a naming service that goes away with the gateway running: a
// restart without its data has the name back at the next check, and a failure that
// lasts is logged once when it starts and once when it ends.
#include <signal.h>

#include <chrono>
#include <thread>

#include "gateway.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using Rebind = Gateway;


TEST_F(Rebind, ANamingServiceRestartedEmptyHasTheNameBackAtTheNextCheck) {
  auto p = publish("A", {}, {"PELORUS_REBIND_SECONDS=1"});
  ASSERT_TRUE(waitBound(leafPath("A"), *p)) << p->out();
  // The gateway checks about once a second from its publication. The restart comes
  // just after one check, on the connection that check left open; the next check finds
  // it dead. Retried at once on a new connection it binds the name then, a second after
  // the publication's second check; a check that waited for the next period would take
  // another second.
  const auto published = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  ASSERT_TRUE(naming.restartEmpty());
  auto boundNow = [&] {
    try {
      return bound(leafPath("A"));
    } catch (const CORBA::SystemException&) {
      return false;  // the test's own connection to the old service fails once
    }
  };
  ASSERT_TRUE(waitUntil([&] { return boundNow() || !p->running(); }));
  const auto back = Clock::now() - published;
  EXPECT_LT(back, std::chrono::milliseconds(2600))
      << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms";
  ProcessResult r = stop(*p);
  EXPECT_EQ(r.exitCode, 0);
  // A check that failed on the dead connection and then bound is no failure to log.
  EXPECT_EQ(r.out, kStarting + "The name was registered again. : A\n");
}

TEST_F(Rebind, AFailureThatLastsIsLoggedOnceAndSoIsItsEnd) {
  auto p = publish("A", {}, {"PELORUS_REBIND_SECONDS=1", "PELORUS_NAMING_TIMEOUT_MS=200"});
  ASSERT_TRUE(waitBound(leafPath("A"), *p)) << p->out();
  const std::string failing =
      "The name cannot be checked: the naming service does not answer. : A\n";
  const std::string answering = "The naming service answers again. : A\n";
  // Frozen, the naming service takes the calls and answers none of them.
  ASSERT_EQ(kill(naming.pid(), SIGSTOP), 0);
  ASSERT_TRUE(waitUntil([&] { return p->out() != kStarting || !p->running(); }));
  // Another failed check or two is not logged again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(p->out(), kStarting + failing);
  ASSERT_EQ(kill(naming.pid(), SIGCONT), 0);
  ASSERT_TRUE(waitUntil([&] { return p->out() != kStarting + failing || !p->running(); }));
  EXPECT_TRUE(bound(leafPath("A")));
  ProcessResult r = stop(*p);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kStarting + failing + answering);
}

}  // namespace
}  // namespace e2e
