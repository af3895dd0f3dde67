// A published simulator, connected, for the tests that drive pelorusctl against it.
#pragma once

#include "gateway.h"

namespace e2e {

class Client : public Gateway {
 protected:
  void SetUp() override {
    Gateway::SetUp();
    if (HasFatalFailure()) return;
    sim = publish("Sim");
    ASSERT_TRUE(waitBound(leafPath("Sim"), *sim)) << sim->out();
    connect();
  }
  void TearDown() override {
    if (sim) {
      EXPECT_EQ(stop(*sim).exitCode, 0);
    }
  }
  void connect() {
    ProcessResult r = ctl({"connect", "Sim"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  std::unique_ptr<Process> sim;
};

}  // namespace e2e
