// The whole gateway against a bare servant and a raw TCP floor, in one run: the real
// pelorus publishing the simulator (a private omniNames, a registry file of its own), a
// bare Controller of the same IDL answering from memory (this program run with --bare,
// a process of its own published the same way), and a TCP server moving requests and
// replies of the same sizes. Each round measures every scenario on all three, one after
// the other; the table shows medians over the rounds and their spread (min..max).
//
//   pelorus_bench_system [--quick] [--only GROUP,...] [ROUNDS]
//     GROUP: scalars, defaults (scalars with the ORB's default client settings), arrays,
//     robots, events, lifecycle (start, hand-outs, connect cycles, SIGTERM)
//   pelorus_bench_system --bare NAME [ORB options]     (the bare server, run by the above)
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <omniORB4/CORBA.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KelProv.hh"
#include "host/app_id.h"
#include "tests/support/naming_service.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using pelorus_test::Process;

constexpr short kI4 = 3, kR8 = 5, kBstr = 8, kArray = 0x2000;
constexpr const char* kMaxMessage = "104857600";  // a 1,000,000-element echo is 24 MB
constexpr int kRobots = 16;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- what the kernel says of a server process ----------------------------------------

// CPU seconds of the process, all its threads (those that ended included).
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/PID/status in bytes ("VmRSS", "VmHWM").
double statusBytes(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, name.size() + 1, name + ":") == 0)
      return std::stod(line.substr(name.size() + 1)) * 1024;
  return 0;
}

// Starts the peak resident size (VmHWM) again from what is resident now.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// ---- figures ----------------------------------------------------------------------------

// Figures by "scenario|server|metric", in the order they were first added; a client
// process sends its own back to the parent over a pipe.
struct Results {
  std::map<std::string, std::vector<double>> values;
  std::vector<std::string> order;
  void add(const std::string& key, double value) {
    auto [at, added] = values.try_emplace(key);
    if (added) order.push_back(key);
    at->second.push_back(value);
  }
  void merge(const Results& other) {
    for (const std::string& key : other.order)
      for (double v : other.values.at(key)) add(key, v);
  }
  std::string text() const {
    std::string out;
    for (const std::string& key : order) {
      out += key + "\t";
      for (double v : values.at(key)) out += " " + std::to_string(v);
      out += "\n";
    }
    return out;
  }
  static Results parse(const std::string& text) {
    Results r;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::size_t tab = line.find('\t');
      std::istringstream words(line.substr(tab + 1));
      for (double v; words >> v;) r.add(line.substr(0, tab), v);
    }
    return r;
  }
};

struct Stats {
  double median, low, high;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Runs `work` in a child process (an ORB does not survive a fork, and each client
// setting needs an ORB of its own) and gives what it recorded.
Results inChild(const std::function<void(Results&)>& work) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    Results results;
    try {
      work(results);
    } catch (const CORBA::Exception& e) {
      std::fprintf(stderr, "client failed: %s\n", e._name());
      _exit(2);
    }
    std::string text = results.text();
    for (std::size_t at = 0; at < text.size();) {
      ssize_t n = write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) _exit(1);
      at += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "a client process failed\n");
  return Results::parse(all);
}

// ---- the bare server ----------------------------------------------------------------------

#define NOPE(...) \
  { throw CORBA::NO_IMPLEMENT(); }

// A value kept in memory, shared by every variable object of one name.
struct Stored {
  std::mutex mutex;
  KelProv::Variant value;
};

PortableServer::POA_ptr rootPoa() {
  static PortableServer::POA_var poa = [] {
    int argc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
    CORBA::Object_var o = orb->resolve_initial_references("RootPOA");
    return PortableServer::POA::_narrow(o);
  }();
  return poa.in();
}

// Activates a servant for the caller's one reference; the POA owns it from then on.
template <class Interface>
typename Interface::_ptr_type handOut(PortableServer::ServantBase* servant) {
  PortableServer::ObjectId_var id = rootPoa()->activate_object(servant);
  servant->_remove_ref();
  CORBA::Object_var ref = rootPoa()->id_to_reference(id);
  return Interface::_narrow(ref);
}

class BareVariable : public POA_KelProv::Variable {
 public:
  explicit BareVariable(std::shared_ptr<Stored> stored) : stored_(std::move(stored)) {}
  CORBA::WChar* name() override NOPE();
  CORBA::Long type() override NOPE();
  CORBA::WChar* help() override NOPE();
  KelProv::Variant* dateTime() override NOPE();
  CORBA::Long microsecond() override NOPE();
  KelProv::Variant* id() override NOPE();
  void id(const KelProv::Variant&) override NOPE();
  KelProv::Variant* value() override {
    std::lock_guard lock(stored_->mutex);
    return new KelProv::Variant(stored_->value);
  }
  void value(const KelProv::Variant& v) override {
    std::lock_guard lock(stored_->mutex);
    stored_->value = v;
  }

 private:
  std::shared_ptr<Stored> stored_;
};

class BareRobot : public POA_KelProv::Robot {
 public:
  explicit BareRobot(std::shared_ptr<Stored> position) : position_(std::move(position)) {}
  KelProv::Variant* getVariableNames(const CORBA::WChar*) override NOPE();
  KelProv::Variable_ptr getVariable(const CORBA::WChar*, const CORBA::WChar*) override NOPE();
  KelProv::Variant* execute(const CORBA::WChar*, const KelProv::Variant&) override NOPE();
  void accelerate(CORBA::Long, CORBA::Float, CORBA::Float) override NOPE();
  void change(const CORBA::WChar*) override NOPE();
  void chuck(const CORBA::WChar*) override NOPE();
  void drive(CORBA::Long, CORBA::Float, const CORBA::WChar*) override NOPE();
  void goHome() override NOPE();
  void halt(const CORBA::WChar*) override NOPE();
  void hold(const CORBA::WChar*) override NOPE();
  void rotate(const KelProv::Variant&, CORBA::Float, const KelProv::Variant&,
              const CORBA::WChar*) override NOPE();
  void speed(CORBA::Long, CORBA::Float) override NOPE();
  void unchuck(const CORBA::WChar*) override NOPE();
  void unhold(const CORBA::WChar*) override NOPE();
  CORBA::WChar* name() override NOPE();
  CORBA::Long type() override NOPE();
  CORBA::WChar* help() override NOPE();
  KelProv::Variant* id() override NOPE();
  void id(const KelProv::Variant&) override NOPE();
  void move(CORBA::Long, const KelProv::Variant& data, const CORBA::WChar*) override {
    std::lock_guard lock(position_->mutex);
    position_->value = data;
  }

 private:
  std::shared_ptr<Stored> position_;
};

class BareMessage : public POA_KelProv::Message {
 public:
  void clear() override NOPE();
  void reply(const KelProv::Variant&) override NOPE();
  KelProv::Variant* dateTime() override NOPE();
  CORBA::WChar* description() override NOPE();
  CORBA::WChar* destination() override NOPE();
  CORBA::Long number() override NOPE();
  CORBA::WChar* source() override NOPE();
  KelProv::Variant* value() override NOPE();
};

// The bare controller: name and execute from memory, a variable or robot object handed
// out per get; execute("raise COUNT THREADS") calls the connected client's onMessage
// COUNT times from each of THREADS threads, a message object of its own each time.
class BareController : public POA_KelProv::Controller {
 public:
  KelProv::Variant* getExtensionNames(const CORBA::WChar*) override NOPE();
  KelProv::Variant* getFileNames(const CORBA::WChar*) override NOPE();
  KelProv::Variant* getRobotNames(const CORBA::WChar*) override NOPE();
  KelProv::Variant* getTaskNames(const CORBA::WChar*) override NOPE();
  KelProv::Variant* getVariableNames(const CORBA::WChar*) override NOPE();
  KelProv::Variant* getCommandNames(const CORBA::WChar*) override NOPE();
  KelProv::Extension_ptr getExtension(const CORBA::WChar*, const CORBA::WChar*) override NOPE();
  KelProv::File_ptr getFile(const CORBA::WChar*, const CORBA::WChar*) override NOPE();
  KelProv::Task_ptr getTask(const CORBA::WChar*, const CORBA::WChar*) override NOPE();
  KelProv::Command_ptr getCommand(const CORBA::WChar*, const CORBA::WChar*) override NOPE();
  CORBA::Long type() override NOPE();
  CORBA::WChar* help() override NOPE();
  KelProv::Variant* id() override NOPE();
  void id(const KelProv::Variant&) override NOPE();

  void connect(const CORBA::WChar*, const CORBA::WChar*,
               KelProv::ControllerEvents_ptr events) override {
    std::lock_guard lock(mutex_);
    events_ = KelProv::ControllerEvents::_duplicate(events);
  }
  void disconnect() override {
    std::lock_guard lock(mutex_);
    events_ = KelProv::ControllerEvents::_nil();
  }
  KelProv::Variable_ptr getVariable(const CORBA::WChar* name, const CORBA::WChar*) override {
    return handOut<KelProv::Variable>(new BareVariable(stored(variables_, name)));
  }
  KelProv::Robot_ptr getRobot(const CORBA::WChar* name, const CORBA::WChar*) override {
    return handOut<KelProv::Robot>(new BareRobot(stored(robots_, name)));
  }
  KelProv::Variant* execute(const CORBA::WChar* command, const KelProv::Variant& param) override {
    int count = 0, threads = 0;
    if (std::swscanf(command, L"raise %d %d", &count, &threads) != 2)
      return new KelProv::Variant(param);
    KelProv::ControllerEvents_var events;
    {
      std::lock_guard lock(mutex_);
      events = KelProv::ControllerEvents::_duplicate(events_);
    }
    if (CORBA::is_nil(events)) throw CORBA::BAD_INV_ORDER();
    std::vector<std::thread> raising;
    for (int t = 0; t < threads; ++t)
      raising.emplace_back([&] {
        for (int i = 0; i < count; ++i) {
          auto* message = new BareMessage;
          PortableServer::ObjectId_var id = rootPoa()->activate_object(message);
          message->_remove_ref();
          CORBA::Object_var ref = rootPoa()->id_to_reference(id);
          KelProv::Message_var m = KelProv::Message::_narrow(ref);
          try {
            events->onMessage(m, 0);
          } catch (const CORBA::Exception&) {
          }
          rootPoa()->deactivate_object(id);
        }
      });
    for (auto& t : raising) t.join();
    return new KelProv::Variant;
  }
  CORBA::WChar* name() override { return CORBA::wstring_dup(L"Bench"); }

 private:
  using Table = std::map<std::wstring, std::shared_ptr<Stored>>;
  std::shared_ptr<Stored> stored(Table& table, const CORBA::WChar* name) {
    std::lock_guard lock(mutex_);
    auto& slot = table[name];
    if (!slot) slot = std::make_shared<Stored>();
    return slot;
  }
  std::mutex mutex_;
  KelProv::ControllerEvents_var events_;
  Table variables_, robots_;
};
#undef NOPE

std::string hostName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// Publishes a bare controller at kel.kel/HOST.Server/NAME.Controller, as pelorus
// publishes its own, and serves until SIGTERM, which unbinds the name and ends the ORB.
int runBare(int argc, char** argv) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);  // taken by the thread below alone
  std::string name = argv[2];
  int orbArgc = argc - 2;
  argv[2] = argv[0];
  CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, argv + 2);
  auto* servant = new BareController;
  PortableServer::ObjectId_var id = rootPoa()->activate_object(servant);
  servant->_remove_ref();
  CORBA::Object_var controller = rootPoa()->id_to_reference(id);
  CORBA::Object_var nsObject = orb->resolve_initial_references("NameService");
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(nsObject);
  CosNaming::Name path;
  path.length(1);
  for (auto [id, kind] :
       {std::pair<std::string, std::string>{"kel", "kel"}, {hostName(), "Server"}}) {
    path[0].id = id.c_str();
    path[0].kind = kind.c_str();
    CORBA::Object_var next;
    try {
      next = context->bind_new_context(path);
    } catch (const CosNaming::NamingContext::AlreadyBound&) {
      next = context->resolve(path);
    }
    context = CosNaming::NamingContext::_narrow(next);
  }
  path[0].id = name.c_str();
  path[0].kind = "Controller";
  context->rebind(path, controller);
  PortableServer::POAManager_var manager = rootPoa()->the_POAManager();
  manager->activate();
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&term, &signal);
    try {
      context->unbind(path);
    } catch (const CORBA::Exception&) {
    }
    orb->shutdown(false);
  });
  orb->run();
  stopper.join();
  orb->destroy();
  return 0;
}

// ---- the floor --------------------------------------------------------------------------

// A thread per connection; each request is an 8-byte header (request and reply lengths)
// and the request's bytes, answered by the reply's bytes.
struct Floor {
  pid_t pid = -1;
  int port = 0;
};

bool readAll(int s, char* into, std::size_t length) {
  for (std::size_t got = 0; got < length;) {
    ssize_t n = read(s, into + got, length - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}
bool writeAll(int s, const char* from, std::size_t length) {
  for (std::size_t put = 0; put < length;) {
    ssize_t n = write(s, from + put, length - put);
    if (n <= 0) return false;
    put += static_cast<std::size_t>(n);
  }
  return true;
}
void noDelay(int s) {
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Floor startFloor() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  listen(listener, 128);
  Floor floor{fork(), ntohs(address.sin_port)};
  if (floor.pid == 0) {
    for (;;) {
      int peer = accept(listener, nullptr, nullptr);
      if (peer < 0) continue;
      std::thread([peer] {
        noDelay(peer);
        std::vector<char> in, out;
        for (uint32_t sizes[2]; readAll(peer, reinterpret_cast<char*>(sizes), sizeof sizes);) {
          in.resize(sizes[0]);
          out.resize(sizes[1]);
          if (!readAll(peer, in.data(), in.size()) || !writeAll(peer, out.data(), out.size()))
            break;
        }
        close(peer);
      }).detach();
    }
  }
  close(listener);
  return floor;
}

// One connection to the floor, opened on the first call.
class FloorCaller {
 public:
  FloorCaller(int port, std::size_t request, std::size_t reply)
      : port_(port), request_(request + 8), reply_(reply) {
    uint32_t sizes[2] = {static_cast<uint32_t>(request), static_cast<uint32_t>(reply)};
    std::memcpy(request_.data(), sizes, sizeof sizes);
  }
  ~FloorCaller() {
    if (socket_ >= 0) close(socket_);
  }
  void operator()() {
    if (socket_ < 0) {
      socket_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port_));
      if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::abort();
      noDelay(socket_);
    }
    if (!writeAll(socket_, request_.data(), request_.size()) ||
        !readAll(socket_, reply_.data(), reply_.size()))
      std::abort();
  }

 private:
  int port_;
  int socket_ = -1;
  std::vector<char> request_, reply_;
};

// ---- measuring ----------------------------------------------------------------------------

using Call = std::function<void()>;

struct Settings {
  int rounds = 5;
  double window = 0.3;  // seconds of each throughput measurement
  bool quick = false;
  std::string only;  // the groups to run, by name; empty: all
  bool runs(const std::string& group) const {
    return only.empty() || ("," + only + ",").find("," + group + ",") != std::string::npos;
  }
};

// Calls of `call`s (one thread each) in one window: every thread makes one call first,
// untimed (its connection opened), unless `warm` is false.
double callsPerSecond(std::vector<Call> calls, double window, bool warm, long* made = nullptr) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0};
  std::atomic<long> total{0};
  std::vector<std::thread> running;
  for (Call& c : calls)
    running.emplace_back([&, c] {
      if (warm) c();
      ++ready;
      while (!go.load()) std::this_thread::yield();
      long mine = 0;
      while (!stop.load(std::memory_order_relaxed)) c(), ++mine;
      total += mine;
    });
  while (ready.load() < static_cast<int>(calls.size()))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  Clock::time_point start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  stop = true;
  for (auto& t : running) t.join();
  if (made) *made = total;
  return static_cast<double>(total) / secondsSince(start);
}

// One server's figures of one scenario: what `run` measured ("value") and, from the
// kernel, the server's CPU per unit of work and its peak resident size.
void record(Results& r, const std::string& scenario, const std::string& server, pid_t pid,
            const std::function<std::pair<double, long>()>& run, bool peak) {
  if (peak && pid > 0) resetPeak(pid);
  double cpu = pid > 0 ? cpuSeconds(pid) : 0;
  auto [value, units] = run();
  std::string key = scenario + "|" + server + "|";
  r.add(key + "value", value);
  if (pid > 0 && units > 0)
    r.add(key + "cpu_us", (cpuSeconds(pid) - cpu) * 1e6 / static_cast<double>(units));
  if (peak && pid > 0) r.add(key + "peak_MB", statusBytes(pid, "VmHWM") / 1e6);
}

std::size_t wireSize(const KelProv::Variant& v) {
  cdrMemoryStream s;
  v >>= s;
  return s.bufSize();
}

KelProv::Variant scalar(CORBA::Long n) {
  KelProv::Variant v;
  v.vt = kI4;
  v.value <<= n;
  return v;
}
KelProv::Variant r8Array(CORBA::ULong n) {
  KelProv::Variant v;
  v.vt = kArray | kR8;
  v.array.length(n);
  for (CORBA::ULong i = 0; i < n; ++i) {
    v.array[i].vt = kR8;
    v.array[i].value <<= i * 0.5;
  }
  return v;
}
KelProv::Variant bstrArray(CORBA::ULong n) {
  KelProv::Variant v;
  v.vt = kArray | kBstr;
  v.array.length(n);
  for (CORBA::ULong i = 0; i < n; ++i) {
    v.array[i].vt = kBstr;
    v.array[i].value <<= CORBA::Any::from_wstring(L"element 10", 0);
  }
  return v;
}

// The servers a client measures, by label, each with its process.
struct Target {
  std::string label;
  std::string url;  // corbaname of the controller
  pid_t pid;
};

// A client ORB of the child process; the root POA is active for event sinks.
CORBA::ORB_ptr clientOrb(bool connectionPerThread) {
  std::vector<const char*> argv = {"bench-client", "-ORBgiopMaxMsgSize", kMaxMessage};
  if (connectionPerThread) argv.insert(argv.end(), {"-ORBmaxGIOPConnectionPerServer", "128"});
  int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  CORBA::ORB_ptr orb = CORBA::ORB_init(argc, const_cast<char**>(argv.data()));
  PortableServer::POAManager_var manager = rootPoa()->the_POAManager();
  manager->activate();
  return orb;
}

// The controller at `url`, waited for (a server just started may not be bound yet), or
// nil when the guard runs out.
KelProv::Controller_ptr resolve(CORBA::ORB_ptr orb, const std::string& url,
                                std::chrono::milliseconds guard = std::chrono::seconds(30)) {
  for (Clock::time_point end = Clock::now() + guard; Clock::now() < end;) {
    try {
      CORBA::Object_var o = orb->string_to_object(url.c_str());
      KelProv::Controller_var c = KelProv::Controller::_narrow(o);
      if (!CORBA::is_nil(c)) return c._retn();
    } catch (const CORBA::Exception&) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return KelProv::Controller::_nil();
}

// Counts the messages it gets.
class CountingSink : public POA_KelProv::ControllerEvents {
 public:
  void onMessage(KelProv::Message_ptr, CORBA::Long) override { ++received; }
  std::atomic<long> received{0};
};

void reconnect(KelProv::Controller_ptr c, KelProv::ControllerEvents_ptr events) {
  c->disconnect();
  c->connect(L"Bench", L"", events);
}

// ---- the scenarios, each measured on every target in turn ------------------------------

struct Client {
  Settings settings;
  std::vector<Target> targets;
  int floorPort;
  pid_t floorPid;
  std::string clientLabel;
  CORBA::ORB_var orb;
  std::vector<KelProv::Controller_var> controllers;
  CountingSink* sink = nullptr;
  KelProv::ControllerEvents_var sinkRef;

  Client(Settings s, std::vector<Target> t, int port, pid_t fpid, bool connectionPerThread)
      : settings(s),
        targets(std::move(t)),
        floorPort(port),
        floorPid(fpid),
        clientLabel(connectionPerThread ? "connection per thread" : "ORB defaults"),
        orb(clientOrb(connectionPerThread)) {
    for (const Target& target : targets) {
      controllers.emplace_back(resolve(orb, target.url));
      if (CORBA::is_nil(controllers.back())) throw CORBA::TRANSIENT();
    }
    sink = new CountingSink;
    PortableServer::ObjectId_var id = rootPoa()->activate_object(sink);
    CORBA::Object_var ref = rootPoa()->id_to_reference(id);
    sinkRef = KelProv::ControllerEvents::_narrow(ref);
  }

  // `threads` callers made by `make` for each target, then the floor's with the sizes.
  void throughput(Results& r, const std::string& scenario, int threads,
                  const std::function<Call(KelProv::Controller_ptr, int)>& make,
                  std::size_t floorRequest, std::size_t floorReply, bool peak = false,
                  double timeScale = 0) {
    auto run = [&](std::vector<Call> calls) {
      return [&, calls] {
        long made = 0;
        double rate = callsPerSecond(calls, settings.window, timeScale == 0, &made);
        return std::pair{timeScale == 0 ? rate : timeScale / rate, made};
      };
    };
    for (std::size_t i = 0; i < targets.size(); ++i) {
      std::vector<Call> calls;
      for (int t = 0; t < threads; ++t) calls.push_back(make(controllers[i], t));
      record(r, scenario, targets[i].label, targets[i].pid, run(calls), peak);
    }
    if (floorRequest == 0) return;
    std::vector<Call> calls;
    for (int t = 0; t < threads; ++t) {
      auto caller = std::make_shared<FloorCaller>(floorPort, floorRequest, floorReply);
      calls.push_back([caller] { (*caller)(); });
    }
    record(r, scenario, "floor", floorPid, run(calls), peak);
  }

  void scalars(Results& r, bool withFloor) {
    KelProv::Variant four = scalar(4);
    std::size_t arg = wireSize(four);
    for (KelProv::Controller_var& c : controllers) reconnect(c, KelProv::ControllerEvents::_nil());
    for (int threads : {1, 4, 16, 64}) {
      std::string t = " " + std::to_string(threads) + " threads, " + clientLabel;
      throughput(
          r, "name" + t, threads,
          [](KelProv::Controller_ptr c, int) { return [c] { CORBA::WString_var n = c->name(); }; },
          withFloor ? 96 : 0, 64);
      throughput(
          r, "execute VT_I4" + t, threads,
          [&four](KelProv::Controller_ptr c, int) {
            return [c, &four] { KelProv::Variant_var v = c->execute(L"echo", four); };
          },
          withFloor ? 96 + arg : 0, 64 + arg);
    }
  }

  void arrays(Results& r) {
    struct Case {
      std::string name;
      KelProv::Variant value;
    };
    std::vector<Case> cases;
    for (CORBA::ULong n : {1000u, 80000u, 1000000u})
      cases.push_back({"VT_R8 x " + std::to_string(n), r8Array(n)});
    cases.push_back({"VT_BSTR x 10000", bstrArray(10000)});
    for (KelProv::Controller_var& c : controllers) reconnect(c, KelProv::ControllerEvents::_nil());
    std::vector<KelProv::Variable_var> variables;
    for (KelProv::Controller_var& c : controllers)
      variables.emplace_back(c->getVariable(L"scratch", L""));
    for (const Case& k : cases) {
      const KelProv::Variant* value = &k.value;
      std::size_t size = wireSize(*value);
      auto variableOf = [&](KelProv::Controller_ptr c) {
        for (std::size_t i = 0; i < controllers.size(); ++i)
          if (controllers[i].in() == c) return variables[i].in();
        return KelProv::Variable::_nil();
      };
      for (KelProv::Variable_var& v : variables) v->value(*value);  // what the reads give
      throughput(
          r, "Variable::value read " + k.name, 1,
          [&](KelProv::Controller_ptr c, int) {
            KelProv::Variable_ptr v = variableOf(c);
            return [v] { KelProv::Variant_var got = v->value(); };
          },
          96, 64 + size, true, 1000);
      throughput(
          r, "Variable::value write " + k.name, 1,
          [&](KelProv::Controller_ptr c, int) {
            KelProv::Variable_ptr v = variableOf(c);
            return [v, value] { v->value(*value); };
          },
          96 + size, 64, true, 1000);
      throughput(
          r, "execute echo " + k.name, 1,
          [&](KelProv::Controller_ptr c, int) {
            return [c, value] { KelProv::Variant_var got = c->execute(L"echo", *value); };
          },
          96 + size, 64 + size, true, 1000);
    }
    for (KelProv::Variable_var& v : variables) v->value(scalar(0));
  }

  void robots(Results& r) {
    KelProv::Variant axes;  // six axes: the simulated robots refuse a seventh
    axes.vt = kArray | kR8;
    axes.array.length(6);
    for (CORBA::ULong i = 0; i < 6; ++i) {
      axes.array[i].vt = kR8;
      axes.array[i].value <<= 10.0 * i;
    }
    for (KelProv::Controller_var& c : controllers) reconnect(c, KelProv::ControllerEvents::_nil());
    std::vector<std::vector<KelProv::Robot_var>> robots(controllers.size());
    for (std::size_t i = 0; i < controllers.size(); ++i)
      for (int n = 1; n <= kRobots; ++n)
        robots[i].emplace_back(
            controllers[i]->getRobot(std::to_wstring(n).insert(0, L"R").c_str(), L""));
    std::size_t size = wireSize(axes);
    throughput(
        r, "Robot::move 6 axes, 16 clients on 16 robots", kRobots,
        [&](KelProv::Controller_ptr c, int t) {
          std::size_t i = 0;
          while (controllers[i].in() != c) ++i;
          KelProv::Robot_ptr robot = robots[i][t].in();
          return [robot, &axes] { robot->move(1, axes, L""); };
        },
        96 + size, 64);
  }

  // Messages per second: one call raises them all and returns once the client has had
  // every one (the client's onMessage is called inside the provider's raise).
  void events(Results& r) {
    for (KelProv::Controller_var& c : controllers) reconnect(c, sinkRef);
    KelProv::Variant value = scalar(7);
    for (int threads : {1, 8}) {
      int count = (settings.quick ? 400 : 4000) / threads;
      std::string scenario = "messages from " + std::to_string(threads) + " provider threads";
      for (std::size_t i = 0; i < targets.size(); ++i) {
        std::wstring command = (targets[i].label == "gateway" ? L"sim.raise " : L"raise ") +
                               std::to_wstring(count) + L" " + std::to_wstring(threads) + L" 0";
        KelProv::Controller_ptr c = controllers[i];
        long expected = static_cast<long>(count) * threads;
        record(
            r, scenario, targets[i].label, targets[i].pid,
            [&] {
              long before = sink->received;
              Clock::time_point start = Clock::now();
              KelProv::Variant_var results = c->execute(command.c_str(), value);
              double seconds = secondsSince(start);
              if (sink->received - before != expected)
                std::fprintf(stderr, "%s: %ld of %ld messages arrived\n", targets[i].label.c_str(),
                             sink->received - before, expected);
              return std::pair{static_cast<double>(expected) / seconds, expected};
            },
            false);
      }
      std::vector<Call> calls;
      for (int t = 0; t < threads; ++t) {
        auto caller = std::make_shared<FloorCaller>(floorPort, 400, 64);
        calls.push_back([caller] { (*caller)(); });
      }
      record(
          r, scenario, "floor", floorPid,
          [&] {
            long made = 0;
            double rate = callsPerSecond(calls, settings.window, true, &made);
            return std::pair{rate, made};
          },
          false);
    }
    for (KelProv::Controller_var& c : controllers) reconnect(c, KelProv::ControllerEvents::_nil());
  }
};

// ---- starting and stopping -----------------------------------------------------------------

// A process started with posix_spawn (safe in a process with threads), its output to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The environment with `changes` applied ("NAME=value" sets, "NAME" removes).
std::vector<std::string> environment(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  for (const std::string& change : changes) {
    std::size_t eq = change.find('=');
    if (eq == std::string::npos)
      vars.erase(change);
    else
      vars[change.substr(0, eq)] = change;
  }
  std::vector<std::string> out;
  for (auto& [name, entry] : vars) out.push_back(entry);
  return out;
}

std::string selfPath() {
  char path[4096] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "";
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '/' || ch == '.' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// How a server of each kind is started under a name of its own.
struct Launch {
  std::string label;
  std::function<std::vector<std::string>(const std::string& name)> argv;
};

std::vector<std::string> serverOrbOptions() {
  return {"-ORBendPoint", "giop:tcp:127.0.0.1:", "-ORBgiopMaxMsgSize", kMaxMessage};
}

std::vector<Launch> launches() {
  return {{"gateway",
           [](const std::string& name) {
             std::vector<std::string> argv = {PELORUS_EXE};
             for (const std::string& o : serverOrbOptions()) argv.push_back(o);
             argv.insert(argv.end(), {"/L:4", name, "Pelorus.Simulator"});
             return argv;
           }},
          {"bare", [](const std::string& name) {
             std::vector<std::string> argv = {selfPath(), "--bare", name};
             for (const std::string& o : serverOrbOptions()) argv.push_back(o);
             return argv;
           }}};
}

// Per round, each kind started anew: start to first answered connect, hand-outs of a
// variable and what each live one keeps resident, connect cycles, SIGTERM to exit. The
// simulator has its usual two robots here.
void lifecycle(Results& r, const Settings& settings, const std::vector<std::string>& env,
               const std::string& namingUrl, const std::string& log) {
  CORBA::ORB_var orb = clientOrb(true);
  auto* sink = new CountingSink;
  PortableServer::ObjectId_var sinkId = rootPoa()->activate_object(sink);
  CORBA::Object_var sinkObject = rootPoa()->id_to_reference(sinkId);
  KelProv::ControllerEvents_var sinkRef = KelProv::ControllerEvents::_narrow(sinkObject);
  const int handOuts = settings.quick ? 2000 : 20000;
  for (int round = 0; round < settings.rounds; ++round) {
    for (const Launch& launch : launches()) {
      std::string name = "Start" + std::to_string(round) + launch.label;
      std::string url =
          namingUrl + "#kel.kel/" + escaped(hostName()) + ".Server/" + name + ".Controller";
      Clock::time_point start = Clock::now();
      pid_t pid = spawn(launch.argv(name), env, log);
      KelProv::Controller_var c;
      for (Clock::time_point guard = start + std::chrono::seconds(30); Clock::now() < guard;) {
        c = resolve(orb, url, std::chrono::seconds(30));
        try {
          c->connect(L"Bench", L"", KelProv::ControllerEvents::_nil());
          break;
        } catch (const CORBA::Exception&) {
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      }
      double started = secondsSince(start) * 1000;
      r.add("start to first answered connect|" + launch.label + "|value", started);

      double rss = statusBytes(pid, "VmRSS");
      Clock::time_point handing = Clock::now();
      for (int i = 0; i < handOuts; ++i) KelProv::Variable_var v = c->getVariable(L"counter", L"");
      double seconds = secondsSince(handing);
      r.add("getVariable hand-outs|" + launch.label + "|value", handOuts / seconds);
      r.add("resident bytes per live handed-out object|" + launch.label + "|value",
            (statusBytes(pid, "VmRSS") - rss) / handOuts);

      KelProv::ControllerEvents_ptr events = sinkRef;
      record(
          r, "connect cycle (connect with a sink, disconnect)", launch.label, pid,
          [&] {
            c->disconnect();
            long made = 0;
            KelProv::Controller_ptr raw = c;
            double rate = callsPerSecond({[raw, events] {
                                           raw->connect(L"Bench", L"", events);
                                           raw->disconnect();
                                         }},
                                         settings.window, true, &made);
            return std::pair{1e6 / rate, made};
          },
          false);

      c->connect(L"Bench", L"", KelProv::ControllerEvents::_nil());
      Clock::time_point stopping = Clock::now();
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
      r.add("SIGTERM to exit, connected|" + launch.label + "|value", secondsSince(stopping) * 1000);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "%s ended with status %d\n", launch.label.c_str(), status);
    }
  }
}

// ---- the table -------------------------------------------------------------------------------

struct Row {
  std::string scenario, unit;
};

void printTable(const Results& r, const std::vector<Row>& rows) {
  auto has = [&](const std::string& key) { return r.values.count(key) != 0; };
  auto cell = [&](const std::string& key) -> std::string {
    if (!has(key)) return "";
    Stats s = stats(r.values.at(key));
    char text[128];
    auto fmt = [](double v) {
      char t[32];
      std::snprintf(t, sizeof t,
                    v >= 100  ? "%.0f"
                    : v >= 10 ? "%.1f"
                    : v >= 1  ? "%.2f"
                              : "%.3f",
                    v);
      return std::string(t);
    };
    std::snprintf(text, sizeof text, "%s (%s..%s)", fmt(s.median).c_str(), fmt(s.low).c_str(),
                  fmt(s.high).c_str());
    return text;
  };
  auto ratio = [&](const std::string& a, const std::string& b) -> std::string {
    if (!has(a) || !has(b)) return "";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f",
                  stats(r.values.at(a)).median / stats(r.values.at(b)).median);
    return text;
  };
  std::printf(
      "| scenario | unit | gateway | bare | floor | gateway/bare | gateway/floor "
      "| gateway CPU µs/unit | bare CPU µs/unit | gateway peak MB | bare peak MB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    std::string g = row.scenario + "|gateway|", b = row.scenario + "|bare|",
                f = row.scenario + "|floor|";
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", row.scenario.c_str(),
                row.unit.c_str(), cell(g + "value").c_str(), cell(b + "value").c_str(),
                cell(f + "value").c_str(), ratio(g + "value", b + "value").c_str(),
                ratio(g + "value", f + "value").c_str(), cell(g + "cpu_us").c_str(),
                cell(b + "cpu_us").c_str(), cell(g + "peak_MB").c_str(),
                cell(b + "peak_MB").c_str());
  }
}

std::vector<Row> rowsOf(const Results& r) {
  std::vector<Row> rows;
  for (const std::string& key : r.order) {
    std::string scenario = key.substr(0, key.find('|'));
    if (std::any_of(rows.begin(), rows.end(),
                    [&](const Row& row) { return row.scenario == scenario; }))
      continue;
    std::string unit = "calls/s";
    if (scenario.rfind("Variable::", 0) == 0 || scenario.rfind("execute echo", 0) == 0)
      unit = "ms/call";
    if (scenario.rfind("messages", 0) == 0) unit = "messages/s";
    if (scenario.rfind("getVariable", 0) == 0) unit = "hand-outs/s";
    if (scenario.rfind("resident", 0) == 0) unit = "bytes";
    if (scenario.rfind("connect cycle", 0) == 0) unit = "µs/cycle";
    if (scenario.rfind("start", 0) == 0 || scenario.rfind("SIGTERM", 0) == 0) unit = "ms";
    rows.push_back({scenario, unit});
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--bare") == 0) return runBare(argc, argv);
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      settings.rounds = 1;
      settings.window = 0.1;
      settings.quick = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      settings.only = argv[++i];
    } else
      settings.rounds = std::max(1, std::atoi(argv[i]));
  }
  Floor floor = startFloor();

  pelorus_test::TempDir dir{"pelorus-bench"};
  pelorus_test::NamingService naming;
  std::vector<std::string> changes = {"PELORUS_REGISTRY=" + dir.file("registry.db").string(),
                                      "PELORUS_SIMULATOR_FILES=" + dir.file("files").string(),
                                      "PELORUS_SIMULATOR_ROBOTS=" + std::to_string(kRobots),
                                      "ORBInitRef=" + naming.initRef(),
                                      "PELORUS_MESSAGEBOX",
                                      "PELORUS_EVENTLOG",
                                      "OMNIORB_CONFIG"};
  if (pelorus_test::runProcess({PELORUS_REGSVR_EXE, PELORUS_SIMULATOR_LIB}, changes).exitCode !=
          0 ||
      pelorus_test::runProcess(
          {PELORUS_REG_EXE, "add", std::string("HKCR\\AppID\\") + kAppIdKey, "/f"}, changes)
              .exitCode != 0) {
    std::fprintf(stderr, "registering the simulator failed\n");
    return 1;
  }
  std::vector<std::string> env = environment(changes);
  std::string log = dir.file("servers.log").string();
  std::string prefix = naming.url() + "#kel.kel/" + escaped(hostName()) + ".Server/";
  std::vector<Target> targets;
  std::vector<std::unique_ptr<Process>> servers;
  for (const Launch& launch : launches()) {
    std::string name = "Bench" + launch.label;
    servers.push_back(std::make_unique<Process>(launch.argv(name), changes));
    targets.push_back({launch.label, prefix + name + ".Controller", servers.back()->pid()});
  }

  Clock::time_point began = Clock::now();
  Results all;
  for (int round = 0; round < settings.rounds; ++round) {
    std::fprintf(stderr, "round %d of %d\n", round + 1, settings.rounds);
    if (settings.runs("scalars") || settings.runs("arrays") || settings.runs("robots") ||
        settings.runs("events"))
      all.merge(inChild([&](Results& r) {
        Client client(settings, targets, floor.port, floor.pid, true);
        if (settings.runs("scalars")) client.scalars(r, true);
        if (settings.runs("arrays")) client.arrays(r);
        if (settings.runs("robots")) client.robots(r);
        if (settings.runs("events")) client.events(r);
      }));
    if (settings.runs("defaults"))
      all.merge(inChild([&](Results& r) {
        Client client(settings, targets, floor.port, floor.pid, false);
        client.scalars(r, false);
      }));
  }
  if (settings.runs("lifecycle")) {
    std::vector<std::string> usual = changes;
    usual.push_back("PELORUS_SIMULATOR_ROBOTS");
    all.merge(inChild(
        [&](Results& r) { lifecycle(r, settings, environment(usual), naming.url(), log); }));
  }

  char load[128] = {};
  std::ifstream("/proc/loadavg").getline(load, sizeof load);
  std::printf("%d rounds, %.1f s windows, %.0f s in all; load average %s; median (min..max)\n\n",
              settings.rounds, settings.window, secondsSince(began), load);
  printTable(all, rowsOf(all));

  for (auto& server : servers) {
    server->signal(SIGTERM);
    server->wait();
  }
  kill(floor.pid, SIGTERM);
  waitpid(floor.pid, nullptr, 0);
  return 0;
}
