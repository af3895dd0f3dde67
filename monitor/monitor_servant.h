// The served Monitor: subscriptions for observers with the observe role, the gateway's
// status, and who the gateway takes a caller for.
#pragma once

#include <PelorusMonitor.hh>

#include <memory>
#include <string>

#include "monitor.h"

class ControllerServant;

class MonitorServant : public POA_PelorusMonitor::Monitor {
 public:
  struct Identity {
    std::string controller;  // the published NAME
    std::string host;
    std::string controllerIor;  // the controller object this monitor vouches for
  };
  MonitorServant(std::shared_ptr<::Monitor> monitor, ControllerServant& controller, Identity identity);

  CORBA::ULongLong subscribe(PelorusMonitor::Observer_ptr watcher, CORBA::ULongLong fromSequence) override;
  void unsubscribe(CORBA::ULongLong subscription) override;
  PelorusMonitor::GatewayStatus* status() override;
  PelorusMonitor::Caller* whoami() override;

 private:
  const std::shared_ptr<::Monitor> monitor_;
  ControllerServant& controller_;
  const Identity identity_;
};
