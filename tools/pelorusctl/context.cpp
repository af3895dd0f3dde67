/*
 * Owns the ORB for one command, from its start with the command line's options to a shutdown
 * bounded in time, and turns CORBA exceptions into failures with a hint and a code. A command asks
 * for a controller or a monitor; that goes through root(), which sets the call timeouts and finds
 * the naming service, and then resolveFor(), which looks up the name. Both leave what they learn
 * in the file-wide scene, from which describeFailure() later takes addresses and timeouts for its
 * messages. end() must come last, since it drops the references and destroys the ORB.
 */
#include "context.h"

#include <omniORB4/minorCode.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>

#include "bridge/exception_text.h"
#include "path.h"
#include "publication/tls_transport.h"
#include "diagnosis.h"
#include "monitor_client.h"
#include "reference.h"
#include "tools/common/tool.h"

namespace {

// What the failure hints name: the timeout in force, the naming service's address and
// the controller the command works on. One command per process, so one of each.
struct CallScene {
  // Copied from the Context by root(), so a message written before that would show 0.
  double timeoutSeconds = 0;
  std::string namingAddress;
  // Set before the name is looked up; the address, path and reference below follow only once the
  // lookup succeeds.
  std::string controller;  // HOST/NAME
  std::string controllerAddress;
  // Empty until a reference was obtained, which is how unreachableHint() knows that it has no
  // addresses to try.
  std::optional<ControllerPath> path;  // of the controller the command resolved
  ReferenceInfo reference;             // what its reference publishes
} scene;

// The Win32 codes providers return inside an HRESULT (FACILITY_WIN32), by name.
struct Win32Code {
  // The low 16 bits of the HRESULT, as hresultText() compares them.
  unsigned code;
  const char* name;
};
constexpr Win32Code kWin32Codes[] = {
    {2, "ERROR_FILE_NOT_FOUND"},   {3, "ERROR_PATH_NOT_FOUND"},   {5, "ERROR_ACCESS_DENIED"},
    {21, "ERROR_NOT_READY"},       {32, "ERROR_SHARING_VIOLATION"}, {50, "ERROR_NOT_SUPPORTED"},
    {80, "ERROR_FILE_EXISTS"},     {145, "ERROR_DIR_NOT_EMPTY"},  {170, "ERROR_BUSY"},
    {183, "ERROR_ALREADY_EXISTS"}, {223, "ERROR_FILE_TOO_LARGE"}, {267, "ERROR_DIRECTORY"},
    {1168, "ERROR_NOT_FOUND"},     {1223, "ERROR_CANCELLED"},     {1460, "ERROR_TIMEOUT"},
    {2250, "ERROR_NOT_CONNECTED"},
};

// Why the controller could not be reached, from the evidence of its addresses: the
// sentence that says what mends it.
std::string unreachableHint(const CORBA::Exception& e) {
  if (!scene.path)
    return "`pelorusctl doctor` tells whether the gateway runs and which of its addresses "
           "answer.";
  // Gathers the evidence after the failed call: the exception stands for the ping, then the
  // published addresses are tried. This adds a wait of its own before the failure is shown.
  Evidence evidence;
  evidence.path = *scene.path;
  evidence.info = scene.reference;
  evidence.ping = pingOf(e);
  evidence.clientTls = clientHasTls();
  const CORBA::ULong ms = timeoutMs(scene.timeoutSeconds);
  // Each limit is held to 5 seconds at most, also when the user asked for none: 1 s gives 1000 ms,
  // while 0 and 60 s both give 5000.
  tryAddresses(evidence, std::chrono::milliseconds(ms && ms < 5000 ? ms : 5000));
  return diagnose(evidence, scene.timeoutSeconds).problem;
}

// A peer that could not be reached at all, as opposed to one that answered with a failure.
bool isUnreachable(const CORBA::Exception& e) {
  // Callers test isTimeout() first, because a timed-out call can be a TRANSIENT as well and would
  // match here.
  return CORBA::TRANSIENT::_downcast(&e) || CORBA::COMM_FAILURE::_downcast(&e);
}

Failure namingFailure(const CORBA::Exception& e) {
  std::string where = scene.namingAddress.empty() ? std::string("the naming service")
                                                  : "the naming service at " + scene.namingAddress;
  // A service that accepts the call but stays silent gets other advice than one that cannot be
  // reached.
  if (isTimeout(e))
    return Failure(where + " did not answer within " + secondsText(scene.timeoutSeconds) + " (" +
                       exceptionText(e) + ")",
                   "Check that omniNames runs and is not stopped, or give a longer --timeout.",
                   "TIMEOUT");
  return Failure(where + " cannot be reached (" + exceptionText(e) + ")",
                 "Is omniNames running" +
                     (scene.namingAddress.empty() ? "" : " at " + scene.namingAddress) +
                     "? Start it, or point -ORBInitRef NameService=corbaname::1.2@HOST:PORT at the "
                     "right one.",
                 "NAMING");
}

Failure notConfigured() {
  return Failure("no naming service configured",
                 "Give -ORBInitRef NameService=corbaname::1.2@HOST:PORT before the command, or set "
                 "the ORBInitRef variable.",
                 "NAMING");
}

}  // namespace

std::string hresultText(HRESULT hr) {
  std::string text = platform::hresultName(hr);
  const auto bits = static_cast<unsigned>(hr);
  // A text with a space in it is returned as it is, as is any code whose upper half is not 0x8007.
  // For 0x80070020 the upper half matches and the lower, 0x20, is 32, so the result starts with
  // ERROR_SHARING_VIOLATION and keeps the first text in brackets.
  if (text.find(' ') != std::string::npos || (bits & 0xFFFF0000u) != 0x80070000u) return text;
  for (const Win32Code& c : kWin32Codes)
    if (c.code == (bits & 0xFFFFu)) return std::string(c.name) + " (" + text + ")";
  return text;
}

// Compares bare names, which is what describeFailure() stores as the code once it has cut off the
// bracketed part.
bool isNotFoundCode(const std::string& code) {
  return code == "ERROR_NOT_FOUND" || code == "ERROR_FILE_NOT_FOUND" ||
         code == "ERROR_PATH_NOT_FOUND" || code == "TYPE_E_ELEMENTNOTFOUND";
}

std::string secondsText(double s) {
  char text[32];
  // %g drops trailing zeros: 1.0 gives "1 s" and 0.25 gives "0.25 s".
  std::snprintf(text, sizeof text, "%g s", s);
  return text;
}

// omniORB can report an expired call as TIMEOUT or as TRANSIENT with a minor code of its own, so
// both are checked.
bool isTimeout(const CORBA::Exception& e) {
  if (CORBA::TIMEOUT::_downcast(&e)) return true;
  auto* transient = CORBA::TRANSIENT::_downcast(&e);
  return transient && transient->minor() == omni::TRANSIENT_CallTimedout;
}

CORBA::ULong timeoutMs(double seconds) {
  // Rounds to the nearest millisecond, 0.25 giving 250; a negative number counts as 0.
  return static_cast<CORBA::ULong>(std::lround(std::max(0.0, seconds) * 1000));
}

#if defined(__SANITIZE_THREAD__)
// GCC defines a macro for the thread sanitizer and Clang answers through __has_feature. The second
// test is nested because a compiler without __has_feature could not parse it.
#define UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_THREAD_SANITIZER 1
#endif
#endif

// Counts the entries of /proc/self/task, one for each thread of the process. endOrb() compares two
// such counts, so the first must be taken before the ORB starts.
std::size_t threadsNow() {
#ifdef UNDER_THREAD_SANITIZER
  // The thread sanitizer starts a thread of its own with the process's first: started
  // here, it is counted among those before the ORB, not waited for as one of its own.
  [[maybe_unused]] static const bool started = (std::thread([] {}).join(), true);
#endif
  std::error_code error;
  std::size_t n = 0;
  // The error_code forms do not throw. Where the directory cannot be read the count is 0 both
  // times, and endOrb() then does not wait for threads.
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error))
    ++n;
  return n;
}

// Returns false when destroy is still running after its bound. The ORB is then in use by the
// detached thread, and statusAfterOrb() is the way to leave the process.
bool endOrb(CORBA::ORB_ptr orb, std::size_t threadsBefore) {
  // The ORB's threads are detached: its destroy waits for their work, not for their
  // exit. Destroyed on a thread of its own, so that the wait for it has a bound.
  constexpr std::chrono::seconds kDestroyBound{5};
  constexpr std::chrono::seconds kThreadsBound{2};
  // The task owns a reference of its own, so a thread left behind can go on using the ORB after
  // the caller has released its copy.
  std::packaged_task<void()> destroy([orb = CORBA::ORB::_duplicate(orb)] {
    CORBA::ORB_var held = orb;
    try {
      held->destroy();
    } catch (const CORBA::Exception&) {
    }
  });
  // Taken before the task is moved into the thread, as a moved-from task has no future to give.
  std::future<void> destroyed = destroy.get_future();
  std::thread destroyer(std::move(destroy));
  if (destroyed.wait_for(kDestroyBound) != std::future_status::ready) {
    // Destroying a thread object that is still joinable would terminate the process, so it is let
    // go first.
    destroyer.detach();
    return false;
  }
  destroyer.join();
  // A second limit, counted from the end of destroy. Threads that linger past it are not held to
  // be a failure: the result is true either way.
  const auto deadline = std::chrono::steady_clock::now() + kThreadsBound;
  while (threadsNow() > threadsBefore && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

int statusAfterOrb(bool orbEnded, int status) {
  if (orbEnded) return status;
  // _Exit runs no static destructors, which the thread still inside destroy might depend on, but
  // it does not flush the streams either, so the output has to be pushed out here.
  std::cout.flush();
  std::_Exit(status);
}

// The count is taken in the initializer, before the body starts the ORB, so that the ORB's threads
// are not part of it.
Context::Context(int& argc, char** argv) : threadsBefore_(threadsNow()) {
  try {
    orb_ = initOrbWithTls(argc, argv);
  } catch (const CORBA::Exception& e) {
    throw describeFailure("ORB options", e);
  }
}

Context::~Context() { end(); }

bool Context::end() {
  // Makes a repeated call harmless, such as the destructor's after an explicit end(). It returns
  // true even if the first call returned false, so the first answer is the one to keep.
  if (CORBA::is_nil(orb_)) return true;
  // The references go before the ORB they belong to is destroyed.
  root_ = CosNaming::NamingContext::_nil();
  poa_ = PortableServer::POA::_nil();
  // _retn() leaves orb_ nil, which is what the test at the top relies on.
  CORBA::ORB_var orb = orb_._retn();
  if (!endOrb(orb, threadsBefore_)) return false;  // the servants stay: an upcall may be in one
  kept_.clear();
  return true;
}

void Context::keep(PortableServer::ServantBase* servant) {
  // The count added here belongs to kept_, so the servant lives until end() clears the list, after
  // the ORB has stopped calling it.
  servant->_add_ref();
  kept_.emplace_back(servant);
}

CosNaming::NamingContext_ptr Context::root() {
  // Looked up once and then reused. The caller gets a borrowed pointer that stays valid until
  // end() and must not release it.
  if (!CORBA::is_nil(root_)) return root_;
  // Every command reaches the naming service first: from here on its calls are bounded.
  scene.timeoutSeconds = timeoutSeconds;
  // With 0 the ORB's client timeouts are left untouched. Later changes to timeoutSeconds have no
  // effect once the root is known.
  if (timeoutSeconds > 0) {
    omniORB::setClientCallTimeout(timeoutMs(timeoutSeconds));
    omniORB::setClientConnectTimeout(timeoutMs(timeoutSeconds));
  }
  try {
    CORBA::Object_var obj = orb_->resolve_initial_references("NameService");
    // Stored before the narrow, which may call the service, so that a failure there can name the
    // address.
    namingAddress_ = scene.namingAddress = publishedAddress(obj);
    root_ = CosNaming::NamingContext::_narrow(obj);
  } catch (const CORBA::ORB::InvalidName&) {
    throw notConfigured();
  } catch (const CORBA::NO_RESOURCES& e) {
    // What the ORB raises when no configuration names the naming service.
    if (e.minor() == omni::NO_RESOURCES_InitialRefNotFound) throw notConfigured();
    throw namingFailure(e);
  } catch (const CORBA::Exception& e) {
    throw namingFailure(e);
  }
  // A nil result without an exception means that the object answered but is of another type.
  if (CORBA::is_nil(root_))
    throw Failure("the NameService reference is not a naming context",
                  "Point -ORBInitRef NameService=corbaname::1.2@HOST:PORT at an omniNames.", "NAMING");
  return root_;
}

PortableServer::POA_ptr Context::poa() {
  if (!CORBA::is_nil(poa_)) return poa_;
  try {
    CORBA::Object_var obj = orb_->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    // A POA manager starts out holding requests; until it is activated, calls to this tool's
    // servants would wait.
    manager->activate();
    // Assigned last, so a failure above leaves poa_ nil and the next call tries again from the
    // start.
    poa_ = poa._retn();
  } catch (const CORBA::Exception& e) {
    throw describeFailure("POA", e);
  }
  return poa_;
}

KelProv::Controller_ptr Context::controller(const std::string& text) {
  ControllerPath path;
  try {
    path = parsePath(text, thisComputer());
  } catch (const std::invalid_argument& e) {
    // A malformed path is reported as wrong usage before the naming service is contacted.
    throw Failure(e.what(), "", "USAGE");
  }
  return controller(path);
}

// The lookup shared by controller() and monitor(), which differ in the name they ask for and in
// what they say when it is missing. The caller owns the reference returned.
CORBA::Object_ptr Context::resolveFor(const ControllerPath& path, const CosNaming::Name& name,
                                      const Failure& notFound) {
  CosNaming::NamingContext_ptr naming = root();
  scene.controller = path.brief();
  CORBA::Object_var obj;
  try {
    obj = naming->resolve(name);
  } catch (const CosNaming::NamingContext::NotFound&) {
    // The handlers run from the narrowest type to the widest. NotFound and the other user
    // exceptions are answers of the naming service; what remains for the last handler is a failure
    // to talk to it.
    throw notFound;
  } catch (const CORBA::UserException& e) {
    throw Failure(path.brief() + ": " + exceptionText(e), "", "NAMING");
  } catch (const CORBA::Exception& e) {
    throw namingFailure(e);
  }
  // Recorded before the first call to the object, so that describeFailure() can name and examine
  // its addresses if that call fails.
  scene.controllerAddress = publishedAddress(obj);
  scene.path = path;
  scene.reference = describeReference(obj);
  return obj._retn();
}

KelProv::Controller_ptr Context::controller(const ControllerPath& path) {
  CORBA::Object_var obj = resolveFor(
      path, path.toName(),
      Failure("no controller published as " + path.brief() + " (" + path.full() + ")",
              "Run `pelorusctl list` to see the published names; a gateway keeps its name "
              "only while it runs.",
              "NOT_FOUND"));
  try {
    // The narrow may ask the gateway for the object's type, so an exception here concerns the
    // gateway and not the naming service. Nil means that it answered as something else.
    KelProv::Controller_var controller = KelProv::Controller::_narrow(obj);
    if (CORBA::is_nil(controller))
      throw Failure(path.full() + " is not a controller",
                    "Something else is bound under that name: remove it, or ask its owner.",
                    "NOT_CONTROLLER");
    return controller._retn();
  } catch (const CORBA::Exception& e) {
    throw describeFailure(path.brief().c_str(), e);
  }
}

PelorusMonitor::Monitor_ptr Context::monitor(const std::string& text) {
  ControllerPath path;
  try {
    path = parsePath(text, thisComputer());
  } catch (const std::invalid_argument& e) {
    throw Failure(e.what(), "", "USAGE");
  }
  CORBA::Object_var obj = resolveFor(
      path, monitorName(path),
      Failure("no monitor published beside " + path.brief(),
              "Is the gateway running? One older than its monitor offers none: use `watch "
              "--connect` there.",
              "NOT_FOUND"));
  // Makes no call to check the type, so a gateway that is down shows up at the first operation on
  // the monitor.
  PelorusMonitor::Monitor_var monitor = PelorusMonitor::Monitor::_unchecked_narrow(obj);
  return monitor._retn();
}

void Context::print(const std::string& text, const nlohmann::json& doc, bool record) {
  printed_ = true;
  // With JSON a record is written at once, while a single result is held in result_ and not
  // printed here. Plain text goes out immediately in both cases.
  if (json && record)
    tool::printResult(doc, true);
  else if (json)
    result_ = std::make_unique<nlohmann::json>(doc);
  else
    std::cout << text << '\n';
  // Without this a reader at the other end of a pipe would see the records late, in blocks.
  if (record) std::cout.flush();
}

// The order of the tests matters: timeouts are taken out before the unreachable case, whose
// exception types overlap with them, and what no test recognises ends up as plain text with the
// code CORBA.
Failure describeFailure(const char* operation, const CORBA::Exception& e) {
  const std::string op = operation;
  const std::string controller = scene.controller.empty() ? "CONTROLLER" : scene.controller;
  const std::string at =
      scene.controllerAddress.empty() ? "" : " at " + scene.controllerAddress;
  if (CORBA::NO_PERMISSION::_downcast(&e))
    return Failure(op + ": refused by the gateway's access rules (NO_PERMISSION)",
                   "The rules file the gateway reads (PELORUS_ACCESS) gives this caller no role "
                   "that may do this, or the object or session belongs to another identity; "
                   "`pelorusctl whoami " + controller + "` shows the identity and role it sees.",
                   "NO_PERMISSION");
  // The gateway reclaims what a connection handed out when it ends, and what nobody
  // called for a while: say so plainly, and what to do.
  if (CORBA::OBJECT_NOT_EXIST::_downcast(&e))
    return Failure(op +
                       ": the object is gone: its connection ended or it lay idle; ask its "
                       "parent again (OBJECT_NOT_EXIST)",
                   "Run the command again: it asks each object of the path anew.", "GONE");
  if (isTimeout(e))
    return Failure(op + ": timed out: the gateway" + at + " did not answer within " +
                       secondsText(scene.timeoutSeconds) + " (" + exceptionText(e) + ")",
                   "Check that the gateway's process runs and is not stopped (a stopped "
                   "process still accepts connections), or give a longer --timeout.",
                   "TIMEOUT");
  if (isUnreachable(e))
    return Failure(op + ": the gateway" + at + " cannot be reached (" + exceptionText(e) + ")",
                   unreachableHint(e), "UNREACHABLE");
  if (auto* bad = CORBA::BAD_OPERATION::_downcast(&e)) {
    // A failed HRESULT of the controller.
    std::string message = op + ": " + hresultText(static_cast<HRESULT>(bad->minor()));
    // The code is the HRESULT's name ("E_FAIL"), or its number when it has none.
    std::string code = hresultText(static_cast<HRESULT>(bad->minor()));
    // Cuts at the first space, so ERROR_BUSY with its bracketed text becomes "ERROR_BUSY". A text
    // without a space is kept whole.
    code = code.substr(0, code.find(' '));
    // Compared with the operation name the caller passed, so renaming that label would lose this
    // hint. It stands before the E_FAIL test, as advice to connect first would be no help to a
    // failed connect.
    if (op == "connect")
      return Failure(message,
                     "Check the gateway's ProgID, that its provider is registered with "
                     "pelorus-regsvr and that its \"Enabled\" value in the registry is "
                     "0xFFFFFFFF.",
                     code);
    if (static_cast<HRESULT>(bad->minor()) == E_FAIL)
      return Failure(message,
                     "If the controller is not connected, run `pelorusctl connect " +
                         controller + "` first.",
                     code);
    return Failure(message, "", code);
  }
  return Failure(op + ": " + exceptionText(e), "", "CORBA");
}
