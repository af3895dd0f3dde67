// What every command shares: the ORB, the naming service, the output mode.
#pragma once

#include <KelProv.hh>
#include <PelorusMonitor.hh>

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <win/types.h>

#include "path.h"

// A failure to report as "pelorusctl: message" (with --json, as the error object), with
// one sentence of what to do when there is one, and a short code for scripts.
struct Failure : std::runtime_error {
  explicit Failure(const std::string& message, std::string hint = {}, std::string code = "FAILED")
      : std::runtime_error(message), hint(std::move(hint)), code(std::move(code)) {}
  std::string hint;
  std::string code;
};

class Context {
 public:
  // Takes the ORB's own options (-ORBInitRef ...) out of argc/argv.
  Context(int& argc, char** argv);
  ~Context();  // ends the ORB (endOrb) unless end() did
  // Ends the ORB before the process ends: false when it did not within its bound.
  bool end();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  CosNaming::NamingContext_ptr root();  // the naming service; owned by the context
  // The root POA, its manager active, for servants of the tool's own; owned by the context.
  PortableServer::POA_ptr poa();
  // Holds a reference to a servant of the tool's own until the ORB has ended: its last
  // reference then goes here, once no ORB thread can still be in one of its upcalls.
  void keep(PortableServer::ServantBase* servant);
  KelProv::Controller_ptr controller(const std::string& path);  // caller releases
  KelProv::Controller_ptr controller(const ControllerPath& path);
  // The gateway's monitor bound beside the controller; caller releases.
  PelorusMonitor::Monitor_ptr monitor(const std::string& path);

  // Prints text, or with --json {"ok": true, "result": JSON}: a record of a stream at once
  // on one line, anything else once the command ended (`result`).
  void print(const std::string& text, const nlohmann::json& json, bool record = false);
  bool printed() const { return printed_; }  // whether print was called
  const nlohmann::json* result() const { return result_.get(); }  // with --json; or null

  bool json = false;
  // Every remote call, and the opening of each connection, gives up after this long
  // (0: the ORB's own, no limit). Set before the first call.
  double timeoutSeconds = 10;

  // The naming service's address as its reference publishes it ("" before root()).
  const std::string& namingAddress() const { return namingAddress_; }

 private:
  // The object bound at `name` for the controller at `path`, which the failure hints then
  // name; `notFound` is raised when nothing is bound there.
  CORBA::Object_ptr resolveFor(const ControllerPath& path, const CosNaming::Name& name,
                               const Failure& notFound);

  CORBA::ORB_var orb_;
  std::size_t threadsBefore_ = 0;  // of the process before the ORB's
  std::string namingAddress_;
  CosNaming::NamingContext_var root_;
  PortableServer::POA_var poa_;
  std::vector<PortableServer::ServantBase_var> kept_;
  bool printed_ = false;
  std::unique_ptr<nlohmann::json> result_;
};

// The threads the process runs now; counted before ORB_init for endOrb.
std::size_t threadsNow();
// Destroys the ORB and waits until its threads have left the process (back to
// threadsBefore), so that none of them still runs the TLS library's per-thread cleanup
// when the exit's own cleanup frees that library's state. Each wait is bounded, so a
// frozen peer cannot hold the exit: false when the ORB did not end in time, and the
// caller then leaves with std::_Exit, which runs no cleanup a thread could still meet.
bool endOrb(CORBA::ORB_ptr orb, std::size_t threadsBefore);
// A tool's exit status once its ORB was ended: returned when the ORB ended, else the
// process leaves at once with it (std::_Exit), what it printed flushed, the ORB's threads
// left as they are.
int statusAfterOrb(bool orbEnded, int status);

// A CORBA failure of the operation as the Failure to show: what happened, and what to do.
Failure describeFailure(const char* operation, const CORBA::Exception& e);

// An HRESULT by name and number ("ERROR_NOT_FOUND (0x80070490)"), or its number alone.
std::string hresultText(HRESULT hr);
// Whether the code (as a Failure carries it) says a name was not found.
bool isNotFoundCode(const std::string& code);

// A call that ran out of its time (the ORB raises TIMEOUT, or TRANSIENT when configured so).
bool isTimeout(const CORBA::Exception& e);

// Seconds as "1.5 s".
std::string secondsText(double seconds);

// The timeout, in milliseconds, for the ORB's setters.
CORBA::ULong timeoutMs(double seconds);

// Runs a remote call, naming the operation in any CORBA failure it raises.
template <class F>
auto remote(const char* operation, F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const CORBA::Exception& e) {
    throw describeFailure(operation, e);
  }
}
