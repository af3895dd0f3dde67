// The gateway within its limits: the shipped ORB configuration is accepted as written,
// the gateway bounds its threads and requests by itself unless the user says otherwise,
// idle connections are closed, and a process out of descriptors refuses connections
// without spinning, logs it once, and serves again once the flood is gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <KelProv.hh>

#include <fstream>
#include <map>
#include <cctype>
#include <sstream>

#include "tests/e2e/gateway.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kShippedConfig = PELORUS_SOURCE_DIR "/etc/omniORB.cfg";

std::string trimmed(const std::string& s) {
  auto first = s.find_first_not_of(" \t");
  return first == std::string::npos ? "" : s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// A "name = value" line, or {"", ""} for any other.
std::pair<std::string, std::string> setting(const std::string& line) {
  std::size_t name = 0;
  while (name < line.size() && std::isalpha(static_cast<unsigned char>(line[name]))) ++name;
  std::size_t equals = line.find_first_not_of(' ', name);
  if (name == 0 || equals == std::string::npos || line[equals] != '=') return {};
  return {line.substr(0, name), trimmed(line.substr(equals + 1))};
}

// The "name = value" lines of a configuration file that are in force.
std::map<std::string, std::string> settingsOf(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (auto [name, value] = setting(line); !name.empty()) out[name] = value;
  return out;
}

// What the ORB printed of its configuration (-ORBdumpConfiguration 1), by name.
std::map<std::string, std::string> dumped(const std::string& err) {
  std::map<std::string, std::string> out;
  std::istringstream lines(err);
  const std::string prefix = "omniORB:";
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0)
      if (auto [name, value] = setting(trimmed(line.substr(prefix.size()))); !name.empty())
        out[name] = value;
  return out;
}

// The file with its commented settings ("# name = value" and their "#     = value"
// continuations) taken in.
std::string uncommented(const std::string& text) {
  std::istringstream lines(text);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# ", 0) == 0) {
      std::string rest = line.substr(2);
      bool continuation = rest.rfind("  ", 0) == 0 && trimmed(rest).rfind('=', 0) == 0;
      if (continuation || !setting(rest).first.empty()) line = rest;
    }
    out += line + "\n";
  }
  return out;
}

// A TCP connection to the gateway that sends nothing.
class IdleConnection {
 public:
  explicit IdleConnection(CORBA::UShort port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~IdleConnection() { close(fd_); }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  bool ok() const { return ok_; }

  // True once the gateway has closed its side: all it sent (a CloseConnection message,
  // or nothing) is read and the stream has ended. Waits at most `wait`.
  bool closedByPeer(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    do {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[256];
      if (recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// CPU seconds the process has used (user and system).
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i >= 14) ticks += std::stod(field);  // utime and stime
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}


class Limits : public Gateway {
 protected:
  void TearDown() override {
    if (gateway) {
      EXPECT_EQ(stop(*gateway).exitCode, 0) << gateway->out() << gateway->err();
    }
  }
  void start(std::vector<std::string> before = {}, const std::vector<std::string>& moreEnv = {}) {
    gateway = publish("Sim", std::move(before), moreEnv);
    ASSERT_TRUE(waitBound(leafPath("Sim"), *gateway)) << gateway->out() << gateway->err();
    CORBA::Object_var object = resolve(leafPath("Sim"));
    controller = KelProv::Controller::_narrow(object);
    port = endpointOf(controller).port;
    controller->connect(L"limits", L"", KelProv::ControllerEvents::_nil());
  }

  std::unique_ptr<Process> gateway;
  KelProv::Controller_var controller;
  CORBA::UShort port = 0;
};

TEST_F(Limits, TheShippedConfigurationIsAcceptedAsWritten) {
  const std::string shipped = pelorus_test::readFile(kShippedConfig);
  auto settings = settingsOf(shipped);
  ASSERT_GT(settings.size(), 10u);
  // The test's naming service comes from ORBInitRef, which wins over the file's.
  settings.erase("InitRef");
  ProcessResult r = runProcess({PELORUSCTL_EXE, "-ORBdumpConfiguration", "1", "list"},
                               env({"OMNIORB_CONFIG=" + kShippedConfig}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto inForce = dumped(r.err);
  for (const auto& [name, value] : settings) EXPECT_EQ(inForce[name], value) << name;

  // The commented examples too, each one taken in.
  std::string examples = uncommented(shipped);
  ASSERT_NE(examples, shipped);
  std::string file = dir.write("examples.cfg", examples).string();
  r = runProcess({PELORUSCTL_EXE, "-ORBdumpConfiguration", "1", "list"}, env({"OMNIORB_CONFIG=" + file}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  inForce = dumped(r.err);
  EXPECT_EQ(inForce["endPointPublish"], "giop:tcp:robot-cell-1.example.net:");
  EXPECT_NE(r.err.find("serverTransportRule = * ssl"), std::string::npos) << r.err;

  // The gateway runs with it, and a client through it.
  start({}, {"OMNIORB_CONFIG=" + kShippedConfig});
  ProcessResult connect = runProcess({PELORUSCTL_EXE, "connect", "Sim"}, env({"OMNIORB_CONFIG=" + kShippedConfig}));
  EXPECT_EQ(connect.exitCode, 0) << connect.err;
}

// With no ORB configuration at all the gateway still bounds its threads and requests;
// whatever the user gives, anywhere, wins.
TEST_F(Limits, TheGatewaysOwnBoundsYieldToTheUsers) {
  std::string lowerInFile = dir.write("lower.cfg", "threadPerConnectionLowerLimit = 10\n").string();
  struct Case {
    const char* what;
    std::vector<std::string> args, env;
    const char *upper, *lower, *idlePeriod;
  } cases[] = {
      {"nothing given", {}, {}, "256", "192", "30"},
      {"an option", {"-ORBthreadPerConnectionUpperLimit", "50"}, {}, "50", "9000", "30"},
      {"the environment", {}, {"ORBinConScanPeriod=60"}, "256", "192", "60"},
      {"the file", {}, {"OMNIORB_CONFIG=" + lowerInFile}, "10000", "10", "30"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"-ORBdumpConfiguration", "1"});
    start(args, c.env);
    ASSERT_FALSE(HasFatalFailure()) << c.what;
    auto inForce = dumped(gateway->err());
    EXPECT_EQ(inForce["threadPerConnectionUpperLimit"], c.upper) << c.what;
    EXPECT_EQ(inForce["threadPerConnectionLowerLimit"], c.lower) << c.what;
    EXPECT_EQ(inForce["inConScanPeriod"], c.idlePeriod) << c.what;
    EXPECT_EQ(inForce["serverCallTimeOutPeriod"], "0") << c.what;  // no poll() per request
    EXPECT_EQ(stop(*gateway).exitCode, 0) << c.what;
    gateway.reset();
  }
}

TEST_F(Limits, IdleConnectionsAreClosedAndAClientCallsOnUnnoticed) {
  start({"-ORBscanGranularity", "1", "-ORBinConScanPeriod", "2"});
  // The client ORB's connection (start() connected) is idle from here on, and so is a
  // connection that never sends anything.
  const long withClient = openDescriptors(gateway->pid());
  IdleConnection idle(port);
  ASSERT_TRUE(idle.ok());
  EXPECT_TRUE(waitUntil([&] { return openDescriptors(gateway->pid()) == withClient + 1; }));
  EXPECT_TRUE(idle.closedByPeer(30s));
  // Both are closed on the gateway's side.
  EXPECT_TRUE(waitUntil([&] { return openDescriptors(gateway->pid()) == withClient - 1; }))
      << openDescriptors(gateway->pid()) << " open, " << withClient << " with the client";
  CORBA::WString_var name = controller->name();
  EXPECT_EQ(std::wstring(name.in()), L"Simulator");
}

// Beyond the configured connections new ones share the pool: many idle connections
// cost a bounded number of threads.
TEST_F(Limits, ManyIdleConnectionsCostABoundedNumberOfThreads) {
  start({"-ORBthreadPerConnectionUpperLimit", "8", "-ORBthreadPerConnectionLowerLimit", "4"});
  const long threads = statusField(gateway->pid(), "Threads:");
  std::vector<std::unique_ptr<IdleConnection>> idle;
  const long before = openDescriptors(gateway->pid());
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<IdleConnection>(port));
  ASSERT_TRUE(waitUntil([&] { return openDescriptors(gateway->pid()) == before + 40; }));
  // Eight connections with a thread each, and the pool's watcher.
  EXPECT_LE(statusField(gateway->pid(), "Threads:"), threads + 8 + 2);
  CORBA::WString_var name = controller->name();
  EXPECT_EQ(std::wstring(name.in()), L"Simulator");
}

// More connections than descriptors: the ones that find none are closed at once (the
// client sees the end instead of waiting), the listener does not spin, one line is
// logged, and the gateway serves normally once the flood has gone.
TEST_F(Limits, AFloodBeyondTheDescriptorLimitIsRefusedLoggedOnceAndOutlived) {
  constexpr int kLimit = 128;
  std::vector<std::string> limited = {"prlimit", "--nofile=" + std::to_string(kLimit), "--"};
  gateway = std::make_unique<Process>(
      [&] {
        std::vector<std::string> argv = limited;
        argv.insert(argv.end(), {PELORUS_EXE, "/L:0", "Sim", "Pelorus.Simulator"});
        return argv;
      }(),
      env());
  ASSERT_TRUE(waitBound(leafPath("Sim"), *gateway)) << gateway->out() << gateway->err();
  CORBA::Object_var object = resolve(leafPath("Sim"));
  controller = KelProv::Controller::_narrow(object);
  port = endpointOf(controller).port;
  ASSERT_LT(openDescriptors(gateway->pid()), kLimit / 2);

  const std::string logged = "Connections were refused: every file descriptor is in use. : 128";
  {
    std::vector<std::unique_ptr<IdleConnection>> flood;
    for (int i = 0; i < kLimit + 40; ++i) flood.push_back(std::make_unique<IdleConnection>(port));
    ASSERT_TRUE(gateway->waitForOutput(logged)) << gateway->out();
    int refused = 0;
    for (auto& c : flood) refused += c->closedByPeer(0ms) ? 1 : 0;
    std::this_thread::sleep_for(200ms);  // the refusals settle
    for (auto& c : flood) refused += c->closedByPeer(0ms) ? 1 : 0;
    EXPECT_GE(refused, 40);
    // Held at the limit, the gateway waits rather than spins: a spinning listener
    // uses a whole core.
    double cpu = cpuSeconds(gateway->pid());
    auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    double share = (cpuSeconds(gateway->pid()) - cpu) /
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LT(share, 0.5);
  }
  EXPECT_TRUE(waitUntil([&] {
    try {
      controller->connect(L"limits", L"", KelProv::ControllerEvents::_nil());
      return true;
    } catch (const CORBA::TRANSIENT&) {
      return false;
    } catch (const CORBA::COMM_FAILURE&) {
      return false;
    }
  }));
  CORBA::WString_var name = controller->name();
  EXPECT_EQ(std::wstring(name.in()), L"Simulator");
  ProcessResult connect = ctl({"connect", "Sim"});
  EXPECT_EQ(connect.exitCode, 0) << connect.err;
  EXPECT_EQ(occurrences(gateway->out(), logged), 1u) << gateway->out();
}

}  // namespace
}  // namespace e2e
