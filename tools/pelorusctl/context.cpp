#include "context.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "bridge/exception_text.h"
#include "path.h"

Context::Context(int& argc, char** argv) {
  try {
    orb_ = CORBA::ORB_init(argc, argv, "");
  } catch (const CORBA::Exception& e) {
    throw Failure(describeFailure("ORB options", e));
  }
}

Context::~Context() {
  root_ = CosNaming::NamingContext::_nil();
  poa_ = PortableServer::POA::_nil();
  try {
    orb_->destroy();
  } catch (const CORBA::Exception&) {
  }
}

CosNaming::NamingContext_ptr Context::root() {
  if (!CORBA::is_nil(root_)) return root_;
  try {
    CORBA::Object_var obj = orb_->resolve_initial_references("NameService");
    root_ = CosNaming::NamingContext::_narrow(obj);
  } catch (const CORBA::ORB::InvalidName&) {
    throw Failure("no naming service configured (give -ORBInitRef NameService=corbaname::HOST:PORT)");
  } catch (const CORBA::Exception& e) {
    throw Failure(describeFailure("naming service", e));
  }
  if (CORBA::is_nil(root_)) throw Failure("the NameService reference is not a naming context");
  return root_;
}

PortableServer::POA_ptr Context::poa() {
  if (!CORBA::is_nil(poa_)) return poa_;
  try {
    CORBA::Object_var obj = orb_->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
    poa_ = poa._retn();
  } catch (const CORBA::Exception& e) {
    throw Failure(describeFailure("POA", e));
  }
  return poa_;
}

KelProv::Controller_ptr Context::controller(const std::string& text) {
  ControllerPath path;
  try {
    path = parsePath(text, thisComputer());
  } catch (const std::invalid_argument& e) {
    throw Failure(e.what());
  }
  return controller(path);
}

KelProv::Controller_ptr Context::controller(const ControllerPath& path) {
  CosNaming::NamingContext_ptr naming = root();
  try {
    CORBA::Object_var obj = naming->resolve(path.toName());
    KelProv::Controller_var controller = KelProv::Controller::_narrow(obj);
    if (CORBA::is_nil(controller)) throw Failure(path.full() + " is not a controller");
    return controller._retn();
  } catch (const CosNaming::NamingContext::NotFound&) {
    throw Failure("no controller published as " + path.brief() + " (" + path.full() + ")");
  } catch (const CORBA::Exception& e) {
    throw Failure(describeFailure(path.brief().c_str(), e));
  }
}

void Context::print(const std::string& text, const nlohmann::json& doc, bool record) const {
  // Names from the naming service are bytes, not necessarily UTF-8: replace what is not.
  if (json)
    std::cout << doc.dump(record ? -1 : 2, ' ', false, nlohmann::json::error_handler_t::replace)
              << '\n';
  else
    std::cout << text << '\n';
  if (record) std::cout.flush();
}

std::string describeFailure(const char* operation, const CORBA::Exception& e) {
  // The gateway reclaims what a connection handed out when it ends, and what nobody
  // called for a while: say so plainly, and what to do.
  if (CORBA::OBJECT_NOT_EXIST::_downcast(&e))
    return std::string(operation) +
           ": the object is gone: its connection ended or it lay idle; ask its parent again "
           "(OBJECT_NOT_EXIST)";
  return std::string(operation) + ": " + exceptionText(e);
}
