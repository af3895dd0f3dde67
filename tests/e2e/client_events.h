// A ControllerEvents servant of the test's own in the client ORB, for the tests that
// connect with an event sink: the root POA active, the servant activated in it for as
// long as the holder lives, and taken out again when it goes, so no message reaches a
// servant that is gone.
//
//   ClientEvents<Counting> events;
//   controller->connect(L"me", L"", events.reference());
//   ... events.servant().received ...
#pragma once

#include <gtest/gtest.h>
#include <omniORB4/CORBA.h>

#include <KelProv.hh>

#include "tests/e2e/gateway.h"

namespace e2e {

template <class Servant>
class ClientEvents {
 public:
  ClientEvents() {
    CORBA::Object_var object = clientOrb()->resolve_initial_references("RootPOA");
    poa_ = PortableServer::POA::_narrow(object);
    PortableServer::POAManager_var manager = poa_->the_POAManager();
    manager->activate();
    servant_ = new Servant;
    reference_ = servant_->_this();
  }
  ~ClientEvents() {
    try {
      PortableServer::ObjectId_var id = poa_->servant_to_id(servant_.in());
      poa_->deactivate_object(id);
    } catch (const CORBA::Exception& e) {
      ADD_FAILURE() << "the events servant stayed active: " << e._name();
    }
  }
  ClientEvents(const ClientEvents&) = delete;
  ClientEvents& operator=(const ClientEvents&) = delete;

  Servant& servant() const { return *servant_.in(); }
  KelProv::ControllerEvents_ptr reference() const { return reference_.in(); }

 private:
  PortableServer::POA_var poa_;
  PortableServer::Servant_var<Servant> servant_;
  KelProv::ControllerEvents_var reference_;
};

}  // namespace e2e
