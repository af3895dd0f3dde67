// The metrics endpoint end to end: the real gateway with PELORUS_METRICS, scraped by curl
// while a client calls it; /healthz and /readyz with the naming service stopped; the
// service manager's watchdog on a notify socket of the test's own.
#include <KelProv.hh>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <map>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/e2e/gateway.h"
#include "tests/support/variant_builders.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using pelorus_test::empty;

[[maybe_unused]] const bool loopbackOnly = setenv("ORBendPoint", "giop:tcp:127.0.0.1:", 1) == 0;

struct HttpReply {
  int status = 0;
  std::string body;
};

// One GET by curl, the real client a plant's tools use.
HttpReply get(int port, const std::string& path) {
  ProcessResult r = runProcess({"curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}",
                                "http://127.0.0.1:" + std::to_string(port) + path},
                               {});
  HttpReply reply;
  std::size_t cut = r.out.rfind('\n');
  if (cut == std::string::npos) return reply;
  reply.status = std::atoi(r.out.c_str() + cut + 1);
  reply.body = r.out.substr(0, cut);
  return reply;
}

bool isNameChar(char c, bool first) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
         (!first && std::isdigit(static_cast<unsigned char>(c)));
}
// A metric or label name at `at`, moved past; "" when there is none.
std::string nameAt(const std::string& line, std::size_t& at) {
  std::size_t from = at;
  while (at < line.size() && isNameChar(line[at], at == from)) ++at;
  return line.substr(from, at - from);
}
// {a="x",b="y"} at `at`, moved past; false when it is not well formed.
bool labelsAt(const std::string& line, std::size_t& at) {
  if (at >= line.size() || line[at] != '{') return true;
  ++at;
  for (;;) {
    if (nameAt(line, at).empty() || line.compare(at, 2, "=\"") != 0) return false;
    for (at += 2; at < line.size() && line[at] != '"'; ++at)
      if (line[at] == '\\' && ++at == line.size()) return false;
    if (++at >= line.size()) return false;
    if (line[at] == '}') return ++at, true;
    if (line[at++] != ',') return false;
  }
}

// The page's samples by series ("name{labels}"), after checking every line of it against
// the text format: HELP and TYPE once per family and before its samples, sample names of
// a declared family, label sets well formed, values numbers, and each histogram's +Inf
// bucket equal to its _count.
std::map<std::string, double> parsePage(const std::string& page) {
  std::map<std::string, double> out;
  std::map<std::string, std::string> types;
  std::set<std::string> helped;
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    std::size_t at = 7;
    if (line.rfind("# HELP ", 0) == 0) {
      std::string name = nameAt(line, at);
      EXPECT_FALSE(name.empty());
      EXPECT_TRUE(at + 1 < line.size() && line[at] == ' ') << "HELP without text";
      EXPECT_TRUE(helped.insert(name).second) << "HELP twice";
    } else if (line.rfind("# TYPE ", 0) == 0) {
      std::string name = nameAt(line, at);
      std::string type = at < line.size() ? line.substr(at + 1) : "";
      EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << type;
      EXPECT_TRUE(helped.count(name)) << "TYPE before HELP";
      EXPECT_TRUE(types.emplace(name, type).second) << "TYPE twice";
    } else {
      at = 0;
      std::string name = nameAt(line, at);
      std::size_t labelsFrom = at;
      bool wellFormed = !name.empty() && labelsAt(line, at) && at < line.size() && line[at] == ' ';
      if (!wellFormed) {
        ADD_FAILURE() << "not a line of the text format";
        continue;
      }
      std::string family = name;
      for (const char* suffix : {"_bucket", "_sum", "_count"})
        if (!types.count(family) && family.ends_with(suffix))
          family = family.substr(0, family.size() - std::strlen(suffix));
      EXPECT_TRUE(types.count(family)) << "a sample of no declared family";
      std::string value = line.substr(at + 1);
      char* end = nullptr;
      double v = std::strtod(value.c_str(), &end);
      EXPECT_TRUE(!value.empty() && *end == '\0') << "not a number";
      std::string series = name + line.substr(labelsFrom, at - labelsFrom);
      EXPECT_FALSE(out.count(series)) << "a series twice";
      out[series] = v;
    }
  }
  for (const auto& [series, value] : out) {
    std::size_t inf = series.find(",le=\"+Inf\"}");
    std::size_t bucket = series.find("_bucket{");
    if (inf == std::string::npos || bucket == std::string::npos) continue;
    std::string count = series.substr(0, bucket) + "_count" + series.substr(bucket + 7, inf - bucket - 7) + "}";
    EXPECT_EQ(value, out[count]) << series;
  }
  return out;
}

double delta(std::map<std::string, double>& after, std::map<std::string, double>& before,
             const std::string& series) {
  return after[series] - before[series];
}

std::string calls(const std::string& interface, const std::string& op, const std::string& result) {
  return "pelorus_calls_total{interface=\"KelProv::" + interface + "\",operation=\"" + op +
         "\",result=\"" + result + "\"}";
}

class Metrics : public Gateway {
 protected:
  void TearDown() override {
    if (gateway) {
      EXPECT_EQ(stop(*gateway).exitCode, 0) << gateway->out() << gateway->err();
    }
  }
  // Publishes Sim with the endpoint on a free loopback port; the port it took.
  void start(std::vector<std::string> before = {}, std::vector<std::string> moreEnv = {}) {
    moreEnv.push_back("PELORUS_METRICS=127.0.0.1:0");
    gateway = publish("Sim", std::move(before), moreEnv);
    ASSERT_TRUE(waitBound(leafPath("Sim"), *gateway)) << gateway->out() << gateway->err();
    const std::string said = "Metrics served at 127.0.0.1:";
    ASSERT_TRUE(gateway->waitForOutput(said)) << gateway->out();
    std::string out = gateway->out();
    port = std::atoi(out.c_str() + out.find(said) + said.size());
    ASSERT_GT(port, 0);
    CORBA::Object_var object = resolve(leafPath("Sim"));
    controller = KelProv::Controller::_narrow(object);
  }
  std::map<std::string, double> scrape() {
    HttpReply r = get(port, "/metrics");
    EXPECT_EQ(r.status, 200) << r.body;
    return parsePage(r.body);
  }

  std::unique_ptr<Process> gateway;
  int port = 0;
  KelProv::Controller_var controller;
};

TEST_F(Metrics, AScrapeDuringCallsCountsExactlyTheCallsMade) {
  start();
  std::map<std::string, double> before = scrape();
  controller->connect(L"Sim", L"", KelProv::ControllerEvents::_nil());
  KelProv::Robot_var robot = controller->getRobot(L"R1", L"");
  KelProv::Robot_var second = controller->getRobot(L"R1", L"");
  // Two scripted failures: the provider's HRESULT is the result label.
  for (int i = 0; i < 2; ++i) {
    KelProv::Variant_var scripted = controller->execute(L"sim.fail GetRobot 0x80070005", empty());
    EXPECT_THROW(controller->getRobot(L"R1", L""), CORBA::BAD_OPERATION);
  }
  // Calls on another thread while the page is read again and again.
  constexpr int kHomes = 200;
  std::thread caller([&] {
    for (int i = 0; i < kHomes; ++i) robot->goHome();
  });
  for (int i = 0; i < 5; ++i) scrape();
  caller.join();
  std::map<std::string, double> after = scrape();

  EXPECT_EQ(delta(after, before, calls("Controller", "connect", "S_OK")), 1);
  EXPECT_EQ(delta(after, before, calls("Controller", "getRobot", "S_OK")), 2);
  EXPECT_EQ(delta(after, before, calls("Controller", "getRobot", "E_ACCESSDENIED")), 2)
      << get(port, "/metrics").body;
  EXPECT_EQ(delta(after, before, calls("Controller", "execute", "S_OK")), 2);
  EXPECT_EQ(delta(after, before, calls("Robot", "goHome", "S_OK")), kHomes);
  const std::string homes = "{interface=\"KelProv::Robot\",operation=\"goHome\"";
  EXPECT_EQ(delta(after, before, "pelorus_call_duration_seconds_count" + homes + "}"), kHomes);
  EXPECT_EQ(delta(after, before, "pelorus_call_duration_seconds_bucket" + homes + ",le=\"+Inf\"}"),
            kHomes);
  EXPECT_GT(after["pelorus_call_duration_seconds_sum" + homes + "}"], 0);
  EXPECT_EQ(after["pelorus_sessions_connected"], 1);
  EXPECT_EQ(delta(after, before, "pelorus_session_connects_total"), 1);
  EXPECT_EQ(delta(after, before, "pelorus_objects_live"), 2);  // the two robots handed out
  EXPECT_EQ(after["pelorus_naming_binds_total"], 1);
  EXPECT_GT(after["pelorus_threads"], 1);
  EXPECT_GT(after["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(after["process_start_time_seconds"], 1.7e9);
  EXPECT_EQ(after["pelorus_build_info{version=\"" PELORUS_VERSION "\"}"], 1);

  controller->disconnect();
  std::map<std::string, double> ended = scrape();
  EXPECT_EQ(ended["pelorus_sessions_connected"], 0);
  EXPECT_EQ(delta(ended, after, "pelorus_objects_live"), -2);
  EXPECT_EQ(delta(ended, after, "pelorus_objects_reclaimed_total"), 2);
}

TEST_F(Metrics, ReadinessFailsWhileTheNamingServiceDoesNotAnswerAndHealthStays) {
  start();
  HttpReply health = get(port, "/healthz");
  EXPECT_EQ(health.status, 200);
  HttpReply ready = get(port, "/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_NE(ready.body.find("published Sim at "), std::string::npos) << ready.body;
  EXPECT_EQ(get(port, "/metricsx").status, 404);
  EXPECT_EQ(get(port, "/").status, 404);

  ASSERT_EQ(kill(naming.pid(), SIGSTOP), 0);
  ready = get(port, "/readyz");
  health = get(port, "/healthz");
  kill(naming.pid(), SIGCONT);
  EXPECT_EQ(ready.status, 503) << ready.body;
  EXPECT_NE(ready.body.find("the naming service did not answer"), std::string::npos) << ready.body;
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(waitUntil([&] { return get(port, "/readyz").status == 200; }));
}

// The HTTP library and the libraries it brings (its TLS library among them) that the
// process has mapped.
std::vector<std::string> httpLibrariesOf(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> found;
  for (std::string line; std::getline(maps, line);)
    for (const char* library : {"libmicrohttpd.so", "libgnutls.so"})
      if (line.find(library) != std::string::npos) found.insert(library);
  return {found.begin(), found.end()};
}

// A run maps the HTTP library only when PELORUS_METRICS asks for the endpoint, and that
// run serves its figures through it.
TEST_F(Metrics, TheHttpLibraryIsLoadedOnlyByARunWhoseSettingsAskForIt) {
  auto plain = publish("Sim");
  ASSERT_TRUE(waitBound(leafPath("Sim"), *plain)) << plain->out() << plain->err();
  EXPECT_EQ(httpLibrariesOf(plain->pid()), std::vector<std::string>{});
  EXPECT_EQ(stop(*plain).exitCode, 0);

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(httpLibrariesOf(gateway->pid()),
            (std::vector<std::string>{"libgnutls.so", "libmicrohttpd.so"}));
  HttpReply r = get(port, "/metrics");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("pelorus_build_info{version=\"" PELORUS_VERSION "\"} 1\n"),
            std::string::npos)
      << r.body;
}

TEST_F(Gateway, AMetricsSettingThatIsNoAddressStopsTheRun) {
  for (const char* value : {"nonsense", "127.0.0.1:", ":9464", "127.0.0.1:70000", "::1:9464",
                            "127.0.0.1:12ab"}) {
    SCOPED_TRACE(value);
    auto p = publish("Sim", {}, {std::string("PELORUS_METRICS=") + value});
    ProcessResult r = p->wait();
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find(std::string("PELORUS_METRICS is not ADDRESS:PORT : ") + value),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(bound(leafPath("Sim")));
  }
}

// The story lines come when asked (or when the output is the journal's stream) and only
// then: a JOURNAL_STREAM that is not the run's output changes nothing.
TEST_F(Gateway, TheRunsStoryIsLoggedOnlyWhenAsked) {
  for (bool asked : {true, false}) {
    SCOPED_TRACE(asked);
    auto p = publish("Sim", {}, {asked ? "PELORUS_LOG_RUN=1" : "JOURNAL_STREAM=1:1"});
    ASSERT_TRUE(waitBound(leafPath("Sim"), *p)) << p->out();
    if (asked) {
      EXPECT_TRUE(p->waitForOutput("Published Sim at 127.0.0.1:")) << p->out();
    }
    ProcessResult r = stop(*p);
    EXPECT_EQ(r.exitCode, 0);
    if (!asked) {
      EXPECT_EQ(r.out, "Service starting...\n");
      continue;
    }
    EXPECT_EQ(r.out.rfind("Service starting...\nPublished Sim at 127.0.0.1:", 0), 0u) << r.out;
    std::size_t stopped = r.out.find("\nStopped in ");
    ASSERT_NE(stopped, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 4), " ms\n") << r.out;
  }
}

// A datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~NotifySocket() { close(fd_); }
  // The datagrams that came within `wait`, one string each.
  std::vector<std::string> receive(std::chrono::milliseconds wait) {
    std::vector<std::string> got;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) != 1) return got;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) got.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }
  static bool has(const std::vector<std::string>& datagrams, const std::string& text) {
    for (const std::string& d : datagrams)
      if (d.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::filesystem::path path_;
  int fd_;
};

// One ORB thread serves every request; a provider call that waits on a frozen client
// holds it, and with it every request, the watchdog's own included.
TEST_F(Metrics, TheWatchdogIsFedOnlyWhileTheControllerAnswers) {
  NotifySocket manager(dir.file("notify"));
  start({"-ORBthreadPerConnectionPolicy", "0", "-ORBmaxServerThreadPoolSize", "1"},
        {"NOTIFY_SOCKET=" + dir.file("notify").string(), "WATCHDOG_USEC=400000",
         "PELORUS_EVENT_CALL_TIMEOUT_MS=3000"});
  std::vector<std::string> first = manager.receive(1500ms);
  EXPECT_TRUE(NotifySocket::has(first, "READY=1"));
  EXPECT_TRUE(NotifySocket::has(first, "WATCHDOG=1"));
  EXPECT_TRUE(NotifySocket::has(first, "STATUS=published Sim at 127.0.0.1:"));
  EXPECT_TRUE(NotifySocket::has(first, "; session: none"));

  Process client({EVENTS_CLIENT_EXE, ior(leafPath("Sim"))}, env());
  ASSERT_TRUE(client.waitForOutput("connected\n")) << client.err();
  client.signal(SIGSTOP);
  KelProv::Variant_var scripted = controller->execute(L"sim.raise-in GetRobotNames", empty());
  std::thread wedged([&] {
    try {
      KelProv::Variant_var names = controller->getRobotNames(L"");
    } catch (const CORBA::Exception&) {
    }
  });
  // The call reaches the provider, which raises to the frozen client on the ORB's thread:
  // the status says so, and no WATCHDOG=1 comes while it lasts.
  std::vector<std::string> held;
  for (int i = 0; i < 30 && !NotifySocket::has(held, "STATUS=the controller did not answer"); ++i)
    for (std::string& d : manager.receive(100ms)) held.push_back(std::move(d));
  ASSERT_TRUE(NotifySocket::has(held, "STATUS=the controller did not answer"))
      << testing::PrintToString(held);
  std::vector<std::string> during = manager.receive(1000ms);
  client.signal(SIGKILL);
  wedged.join();
  EXPECT_FALSE(NotifySocket::has(during, "WATCHDOG=1")) << testing::PrintToString(during);
  std::vector<std::string> again = manager.receive(1500ms);
  EXPECT_TRUE(NotifySocket::has(again, "WATCHDOG=1"));
  EXPECT_TRUE(NotifySocket::has(again, "STATUS=published Sim at 127.0.0.1:"));
}

}  // namespace
}  // namespace e2e
