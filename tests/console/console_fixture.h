// A gateway of the test's own (tests/e2e/gateway.h) with a pelorus-console beside it on a
// free loopback port, pointed at the same naming service.
#pragma once

#include <nlohmann/json.hpp>

#include "tests/console/http_client.h"
#include "tests/e2e/gateway.h"

namespace console_test {

class ConsoleTest : public e2e::Gateway {
 protected:
  // Starts the console (its pages from the build tree) and waits for its address.
  void startConsole(std::vector<std::string> extra = {}, const std::string& scheme = "http") {
    // The gateways' monitors call the console back: on loopback, as the gateways are.
    std::vector<std::string> argv = {PELORUS_CONSOLE_EXE, "-ORBendPoint", "giop:tcp:127.0.0.1:",
                                     "--listen", "127.0.0.1:0", "--refresh", "0.3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    console = std::make_unique<e2e::Process>(argv, env());
    const std::string mark = "serving " + scheme + "://127.0.0.1:";
    ASSERT_TRUE(console->waitForOutput(mark)) << console->out() << console->err();
    std::string out = console->out();
    port = std::stoi(out.substr(out.find(mark) + mark.size()));
  }

  // The body of GET path as JSON (null when it is not JSON).
  nlohmann::json getJson(const std::string& path, int* status = nullptr) {
    Reply r = get(port, path);
    if (status) *status = r.status;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  std::string id(const std::string& name) const { return e2e::computerName() + "/" + name; }

  // Publishes NAME and waits until the console's plant lists it as answering, its monitor
  // vouching for it.
  std::unique_ptr<e2e::Process> publishListed(const std::string& name,
                                              const std::vector<std::string>& moreEnv = {}) {
    auto gateway = publish(name, {}, moreEnv);
    EXPECT_TRUE(waitBound(e2e::leafPath(name), *gateway)) << gateway->out();
    nlohmann::json plant;
    EXPECT_TRUE(e2e::waitUntil([&] {
      plant = getJson("/api/controllers");
      if (plant.is_object())
        for (const auto& c : plant["controllers"])
          if (c["id"] == id(name) && c["state"] == "answers" && c["monitor"] == "vouched") return true;
      return false;
    })) << plant.dump();
    return gateway;
  }

  // An event stream held open: GET path with the extra headers, read up to its headers.
  std::unique_ptr<Connection> openStream(const std::string& path, const std::string& extra = {},
                                         int receiveBuffer = 0) {
    auto c = std::make_unique<Connection>(port, receiveBuffer);
    c->send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n" + extra + "\r\n");
    c->readUntil("\r\n\r\n", std::chrono::seconds(10));
    return c;
  }

  void TearDown() override {
    if (console) {
      e2e::ProcessResult r = stop(*console);
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
  }

  std::unique_ptr<e2e::Process> console;
  int port = 0;
};

}  // namespace console_test
