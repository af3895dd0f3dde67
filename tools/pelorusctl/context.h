// What every command shares: the ORB, the naming service, the output mode.
#pragma once

#include <KelProv.hh>

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <string>

#include "path.h"

// A failure to report as "pelorusctl: message".
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Context {
 public:
  // Takes the ORB's own options (-ORBInitRef ...) out of argc/argv.
  Context(int& argc, char** argv);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  CosNaming::NamingContext_ptr root();  // the naming service; owned by the context
  // The root POA, its manager active, for servants of the tool's own; owned by the context.
  PortableServer::POA_ptr poa();
  KelProv::Controller_ptr controller(const std::string& path);  // caller releases
  KelProv::Controller_ptr controller(const ControllerPath& path);

  // Prints text, or the JSON document with --json (on one line when a record of a stream).
  void print(const std::string& text, const nlohmann::json& json, bool record = false) const;

  bool json = false;

 private:
  CORBA::ORB_var orb_;
  CosNaming::NamingContext_var root_;
  PortableServer::POA_var poa_;
};

std::string describeFailure(const char* operation, const CORBA::Exception& e);

// Runs a remote call, naming the operation in any CORBA failure it raises.
template <class F>
auto remote(const char* operation, F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const CORBA::Exception& e) {
    throw Failure(describeFailure(operation, e));
  }
}
