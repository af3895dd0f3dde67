// A published simulator, connected, for the tests that drive pelorusctl against it.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>

#include "gateway.h"

namespace e2e {

class Client : public Gateway {
 protected:
  void SetUp() override {
    Gateway::SetUp();
    if (HasFatalFailure()) return;
    sim = publish("Sim");
    ASSERT_TRUE(waitBound(leafPath("Sim"), *sim)) << sim->out() << sim->err();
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

  // The simulator's call log since the last look, one entry per call.
  std::vector<std::string> calls() const {
    ProcessResult r = ctl({"--json", "execute", "Sim", "sim.calls"});
    nlohmann::json doc = nlohmann::json::parse(r.out);
    std::vector<std::string> out;
    for (const auto& entry : doc["result"]["value"]) out.push_back(entry);
    return out;
  }

  // The simulator's files directory (made with sample files unless there at its first use).
  std::filesystem::path files = dir.file("files");
  std::unique_ptr<Process> sim;
};

}  // namespace e2e
