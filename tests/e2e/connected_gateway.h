// A gateway of the test's own publishing the simulator, and its controller connected from
// the test process's ORB; the gateway is stopped with the test, and must stop cleanly.
#pragma once

#include <KelProv.hh>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/gateway.h"

namespace e2e {

class ConnectedGateway : public Gateway {
 protected:
  // Publishes `name` (its environment with `moreEnv`) and connects its controller as
  // `session`.
  void serve(const std::string& name, const wchar_t* session,
             const std::vector<std::string>& moreEnv = {}) {
    gateway = publish(name, {}, moreEnv);
    ASSERT_TRUE(waitBound(leafPath(name), *gateway)) << gateway->out() << gateway->err();
    CORBA::Object_var object = resolve(leafPath(name));
    controller = KelProv::Controller::_narrow(object);
    ASSERT_FALSE(CORBA::is_nil(controller));
    controller->connect(session, L"", KelProv::ControllerEvents::_nil());
  }
  void TearDown() override {
    if (gateway) {
      EXPECT_EQ(stop(*gateway).exitCode, 0) << gateway->out() << gateway->err();
    }
  }

  std::unique_ptr<Process> gateway;
  KelProv::Controller_var controller;
};

}  // namespace e2e
