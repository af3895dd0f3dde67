#include "self_check.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <omniORB4/CORBA.h>
#include <omniORB4/IOP_C.h>
#include <omniORB4/omniIOR.h>
#include <omniORB4/omniURI.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bridge/exception_text.h"
#include "publication/naming_path.h"

namespace self_check {
namespace {

using Clock = std::chrono::steady_clock;

// The run's state for the checks: whether they may run, how many do, and what was found.
struct State {
  std::mutex mutex;
  std::condition_variable idle;
  bool open = false;
  int inFlight = 0;
  std::string name;
  CORBA::ORB_var orb;  // the run's, held from publication to stop
  std::string host;
  unsigned port = 0;
  std::string key;  // the controller's object key, as its IIOP profile carries it
  Log story;        // set when the run's story is told
  Clock::time_point stopBegan{};
};
State& state() {
  static auto* s = new State;  // checks may still be asked while the process ends
  return *s;
}

// Holds the right to use the ORB for one check.
class Pass {
 public:
  Pass() {
    std::lock_guard lock(state().mutex);
    entered_ = state().open;
    if (entered_) ++state().inFlight;
  }
  ~Pass() {
    if (!entered_) return;
    std::lock_guard lock(state().mutex);
    if (--state().inFlight == 0) state().idle.notify_all();
  }
  explicit operator bool() const { return entered_; }

 private:
  bool entered_;
};

// Reads the IIOP endpoint and object key of the object bound at the controller's name.
Verdict resolve(std::chrono::milliseconds bound) {
  try {
    CORBA::ORB_var orb;
    {
      std::lock_guard lock(state().mutex);
      orb = CORBA::ORB::_duplicate(state().orb);
    }
    CORBA::Object_var object = orb->resolve_initial_references("NameService");
    omniORB::setClientCallTimeout(object, static_cast<CORBA::ULong>(bound.count()));
    CosNaming::NamingContext_var root = CosNaming::NamingContext::_narrow(object);
    if (CORBA::is_nil(root)) return {false, "the naming service is not a naming context"};
    CosNaming::Name path = naming::controllerPath(naming::computerName().c_str(),
                                                  controllerName().c_str());
    CORBA::Object_var found = root->resolve(path);
    omniIOR* ior = found->_PR_getobj()->_getIOR();
    const IOP::TaggedProfileList& profiles = ior->iopProfiles();
    Verdict v{false, "the bound reference has no IIOP profile"};
    for (CORBA::ULong i = 0; i < profiles.length(); ++i) {
      if (profiles[i].tag != IOP::TAG_INTERNET_IOP) continue;
      IIOP::ProfileBody body;
      IIOP::unmarshalProfile(profiles[i], body);
      std::lock_guard lock(state().mutex);
      state().host = body.address.host.in();
      state().port = body.address.port;
      state().key.assign(reinterpret_cast<const char*>(body.object_key.get_buffer()),
                         body.object_key.length());
      v = {true, ""};
      break;
    }
    ior->release();
    return v;
  } catch (const CosNaming::NamingContext::NotFound&) {
    return {false, "the name " + controllerName() + " is not bound"};
  } catch (...) {
    return {false, "the naming service did not answer: " + currentExceptionText()};
  }
}

// A ulong of a GIOP message in the byte order its flags name.
std::uint32_t ulong(const unsigned char* p, bool littleEndian) {
  if (!littleEndian) return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

// A GIOP 1.2 LocateRequest for `key`, little-endian: the ORB answers it on the threads
// that serve every request, without the provider.
std::string locateRequest(const std::string& key) {
  std::string body;
  put32(body, 1);            // request id
  body += std::string("\0\0\0\0", 4);  // KeyAddr disposition, then padding to 4
  put32(body, static_cast<std::uint32_t>(key.size()));
  body += key;
  std::string message = std::string("GIOP\x01\x02\x01\x03", 8);
  put32(message, static_cast<std::uint32_t>(body.size()));
  return message + body;
}

// Waits for `events` on fd until the deadline; false when it ran out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, events, 0};
  return poll(&p, 1, static_cast<int>(left.count())) == 1;
}

// Connects, sends the request and reads a LocateReply saying OBJECT_HERE, within bound.
bool locate(const std::string& host, unsigned port, const std::string& key,
            std::chrono::milliseconds bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0;
  if (ok && connect(fd, found->ai_addr, found->ai_addrlen) != 0)
    ok = errno == EINPROGRESS && waitFor(fd, POLLOUT, deadline);
  freeaddrinfo(found);
  const std::string request = locateRequest(key);
  ok = ok && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  unsigned char reply[20];
  std::size_t got = 0;
  while (ok && got < sizeof reply && waitFor(fd, POLLIN, deadline)) {
    ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (fd >= 0) close(fd);
  // A LocateReply (type 4) to request 1 saying OBJECT_HERE (1).
  const bool little = reply[6] & 1;
  return ok && got == sizeof reply && std::memcmp(reply, "GIOP", 4) == 0 && reply[7] == 4 &&
         ulong(reply + 12, little) == 1 && ulong(reply + 16, little) == 1;
}

Verdict answersResolved(std::chrono::milliseconds bound) {
  std::string host, key;
  unsigned port = 0;
  {
    std::lock_guard lock(state().mutex);
    host = state().host;
    port = state().port;
    key = state().key;
  }
  // A TLS-only reference carries port 0: the probe speaks plain IIOP, so the name is all
  // that was checked.
  if (port == 0) return {true, "published " + controllerName() + " (TLS: the controller is not probed)"};
  if (!locate(host, port, key, bound))
    return {false, "the controller did not answer within " + std::to_string(bound.count()) + " ms"};
  return {true, "published " + controllerName() + " at " + address()};
}

}  // namespace

void setControllerName(const std::string& name) {
  std::lock_guard lock(state().mutex);
  state().name = name;
}
const std::string& controllerName() { return state().name; }  // set once, before serving

// Runs on the ORB's thread once the name is bound: ORB_init gives the ORB made already.
void published() {
  int argc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
  std::lock_guard lock(state().mutex);
  state().orb = orb._retn();
  state().open = true;
}

void stopping() {
  std::unique_lock lock(state().mutex);
  state().stopBegan = Clock::now();
  state().open = false;
  state().idle.wait(lock, [] { return state().inFlight == 0; });
  state().orb = CORBA::ORB::_nil();
}

namespace {
// JOURNAL_STREAM names the journal's stream as DEVICE:INODE; it is ours only while our
// standard output is still that stream (not a file or pipe a parent put in between).
bool outputIsJournal() {
  const char* journal = std::getenv("JOURNAL_STREAM");
  struct stat out {};
  if (!journal || !*journal || fstat(STDOUT_FILENO, &out) != 0) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(journal, "%llu:%llu", &device, &inode) != 2) return false;
  return device == out.st_dev && inode == out.st_ino;
}
}  // namespace

void setStoryLog(Log log) {
  const char* setting = std::getenv("PELORUS_LOG_RUN");
  bool on = setting && *setting ? std::string(setting) != "0" : outputIsJournal();
  std::lock_guard lock(state().mutex);
  state().story = on ? std::move(log) : nullptr;
}

namespace {
Log storyLog() {
  std::lock_guard lock(state().mutex);
  return state().story;
}
}  // namespace

void tellPublished() {
  Log log = storyLog();
  if (!log) return;
  Verdict v = ready(std::chrono::milliseconds(2000));
  std::string where = controllerName() + " at " + (address().empty() ? "(no IIOP address)" : address());
  if (v.ok) log("Published %s", where.c_str());
  else log("Published, but the check of the name failed : %s", v.why.c_str());
}

void tellStopped() {
  Log log = storyLog();
  Clock::time_point began;
  {
    std::lock_guard lock(state().mutex);
    began = state().stopBegan;
  }
  if (!log || began == Clock::time_point{}) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  log("Stopped in %s ms", std::to_string(ms).c_str());
}

std::string address() {
  std::lock_guard lock(state().mutex);
  if (state().port == 0) return "";
  return state().host + ":" + std::to_string(state().port);
}

Verdict ready(std::chrono::milliseconds bound) {
  Pass pass;
  if (!pass) return {false, "the controller is not published"};
  const Clock::time_point start = Clock::now();
  Verdict v = resolve(bound);
  if (!v.ok) return v;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - (Clock::now() - start));
  return answersResolved(std::max(left, std::chrono::milliseconds(1)));
}

Verdict answers(std::chrono::milliseconds bound) {
  Pass pass;
  if (!pass) return {false, "the controller is not published"};
  bool known = false;
  {
    std::lock_guard lock(state().mutex);
    known = state().port != 0;
  }
  if (!known) return ready(bound);
  return answersResolved(bound);
}

}  // namespace self_check
