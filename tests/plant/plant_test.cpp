// A plant: N gateways on one naming service (PELORUS_PLANT_GATEWAYS, 6 unless set; the
// long form, scripts/plant, runs hundreds). One in five is killed with SIGKILL and a few
// are frozen with SIGSTOP; pelorusctl list marks each, without paying a timeout per
// frozen one; their stale names are cleared with /UnregName or by a restart with /Force,
// and a SIGTERM to every gateway leaves nothing bound. The figures a plant is sized by
// (what omniNames and a gateway hold, how long a list takes) are printed as
// "plant: NAME VALUE".
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/e2e/gateway.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void figure(const std::string& name, double value) {
  std::printf("plant: %-34s %.3f\n", name.c_str(), value);
  std::fflush(stdout);
  testing::Test::RecordProperty(name, std::to_string(value));
}

std::size_t entriesIn(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// What a process holds: threads, open descriptors, resident memory.
struct Holding {
  std::size_t threads = 0, descriptors = 0, rssKiB = 0;
};

Holding holding(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Holding h{entriesIn(proc + "/task"), entriesIn(proc + "/fd"), 0};
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) h.rssKiB = std::stoul(line.substr(6));
  return h;
}

// The established TCP connections process pid holds to port on this machine.
std::size_t connectionsTo(pid_t pid, int port) {
  std::set<std::string> sockets;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fds.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[64] = {};
      std::string link = fds + "/" + e->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
          std::string(target).rfind("socket:[", 0) == 0)
        sockets.insert(std::string(target + 8, std::strlen(target) - 9));
    }
    closedir(d);
  }
  std::size_t n = 0;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeouts >> inode;
    const int remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    if (state == "01" && remotePort == port && sockets.count(inode)) ++n;
  }
  return n;
}

// The long form when PELORUS_PLANT_GATEWAYS is set.
const char* longForm() { return std::getenv("PELORUS_PLANT_GATEWAYS"); }

std::size_t gatewayCount() {
  const long n = longForm() ? std::strtol(longForm(), nullptr, 10) : 6;
  return static_cast<std::size_t>(std::clamp(n, 5L, 2000L));
}

// Each ping's bound given to the list: a gateway of a sanitizer build on a busy machine
// still answers well within it.
constexpr double kPingTimeoutSeconds = 2;

class Plant : public Gateway {
 protected:
  struct Member {
    std::string name;
    std::unique_ptr<Process> process;
    enum { kRunning, kKilled, kFrozen } fate = kRunning;
  };

  void TearDown() override {
    // A frozen gateway never stays frozen: continued, it is killed with the rest.
    for (Member& m : members)
      if (m.process) m.process->signal(SIGCONT);
  }

  std::unique_ptr<Process> start(const std::string& name, std::vector<std::string> before = {}) {
    before.insert(before.begin(), {"-ORBendPoint", "giop:tcp:127.0.0.1:"});
    return publish(name, std::move(before));
  }

  // The names bound below this computer's server context.
  std::set<std::string> boundNames() const {
    std::set<std::string> names;
    CosNaming::NamingContextExt_var context = root();
    CORBA::Object_var obj;
    try {
      obj = context->resolve_str(serverPath().c_str());
    } catch (const CosNaming::NamingContext::NotFound&) {
      return names;
    }
    CosNaming::NamingContext_var server = CosNaming::NamingContext::_narrow(obj);
    CosNaming::BindingList_var list;
    CosNaming::BindingIterator_var rest;
    server->list(100000, list.out(), rest.out());
    for (CORBA::ULong i = 0; i < list->length(); ++i)
      names.insert(list[i].binding_name[0].id.in());
    return names;
  }

  std::vector<Member> members;
};

TEST_F(Plant, DeadAndFrozenGatewaysAreClearedAndAStopOfAllLeavesNothingBound) {
  const std::size_t n = gatewayCount();
  const std::size_t frozenCount = std::clamp<std::size_t>(n / 40, 3, 5);
  const Holding idle = holding(naming.pid());
  figure("gateways", static_cast<double>(n));

  Clock::time_point began = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "G%04zu", i);
    members.push_back({name, start(name)});
  }
  for (Member& m : members)
    ASSERT_TRUE(waitBound(leafPath(m.name), *m.process)) << m.name << m.process->out();
  figure("all bound, s", secondsSince(began));

  // One connection per gateway to the naming service, and what omniNames holds for it.
  for (Member& m : members)
    EXPECT_LE(connectionsTo(m.process->pid(), naming.port()), 1u) << m.name;
  const Holding busy = holding(naming.pid());
  figure("omniNames threads, idle", static_cast<double>(idle.threads));
  figure("omniNames threads", static_cast<double>(busy.threads));
  figure("omniNames descriptors", static_cast<double>(busy.descriptors));
  figure("omniNames RSS MiB", busy.rssKiB / 1024.0);
  figure("omniNames RSS KiB per gateway",
         (static_cast<double>(busy.rssKiB) - idle.rssKiB) / static_cast<double>(n));
  double gatewayRss = 0;
  for (Member& m : members) gatewayRss += holding(m.process->pid()).rssKiB;
  figure("gateway RSS MiB, mean", gatewayRss / 1024.0 / static_cast<double>(n));
  figure("gateway threads", static_cast<double>(holding(members[0].process->pid()).threads));

  // One in five killed, a few frozen: they stay bound.
  std::size_t frozen = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Member& m = members[i];
    if (i % 5 == 4) {
      m.process->signal(SIGKILL);
      m.process->wait();
      m.fate = Member::kKilled;
    } else if (i % 5 != 0 && frozen < frozenCount) {
      ASSERT_TRUE(m.process->signal(SIGSTOP));
      m.fate = Member::kFrozen;
      ++frozen;
    }
  }
  ASSERT_EQ(boundNames().size(), n);

  // The list marks each, and pings them all at once: pinging one after the other, the
  // frozen ones alone would take frozenCount timeouts (the long form asks for two).
  char timeout[16];
  std::snprintf(timeout, sizeof timeout, "%g", kPingTimeoutSeconds);
  began = Clock::now();
  ProcessResult listing = ctl({"--json", "list", "--timeout", timeout});
  const double listSeconds = secondsSince(began);
  figure("list, s", listSeconds);
  figure("list, in ping timeouts", listSeconds / kPingTimeoutSeconds);
  ASSERT_EQ(listing.exitCode, 1) << "stale and frozen gateways: " << listing.err;
  nlohmann::json doc = nlohmann::json::parse(listing.out);
  const nlohmann::json& rows = doc.is_object() ? doc["result"] : doc;
  std::map<std::string, std::string> states;
  for (const nlohmann::json& row : rows) states[row["name"]] = row["state"];
  std::map<std::string, std::string> expectedStates;
  for (const Member& m : members)
    expectedStates[m.name] = m.fate == Member::kKilled   ? "stale"
                             : m.fate == Member::kFrozen ? "frozen"
                                                         : "answers";
  EXPECT_EQ(states, expectedStates);
  EXPECT_LT(listSeconds, (longForm() ? 2.0 : static_cast<double>(frozenCount)) *
                             kPingTimeoutSeconds);

  // The stale names go: every other one by /UnregName, the rest by a restart with /Force.
  bool unregister = true;
  std::set<std::string> unregistered;
  for (Member& m : members) {
    if (m.fate != Member::kKilled) continue;
    if (unregister) {
      ProcessResult r = run({PELORUS_EXE, "/L:0", "/UnregName", m.name});
      EXPECT_EQ(r.exitCode, 0) << m.name << r.out;
      unregistered.insert(m.name);
      m.process.reset();
    } else {
      const std::string before = ior(leafPath(m.name));
      m.process = start(m.name, {"/Force"});
      ASSERT_TRUE(waitUntil([&] {
        return ior(leafPath(m.name)) != before || !m.process->running();
      })) << m.name;
      EXPECT_TRUE(m.process->running()) << m.name << m.process->out();
      m.fate = Member::kRunning;
    }
    unregister = !unregister;
  }
  std::set<std::string> expected;
  for (const Member& m : members)
    if (!unregistered.count(m.name)) expected.insert(m.name);
  EXPECT_EQ(boundNames(), expected);
  for (Member& m : members) {
    if (m.fate != Member::kRunning) continue;
    CORBA::Object_var controller = resolve(leafPath(m.name));
    EXPECT_FALSE(controller->_non_existent()) << m.name;
  }

  // The frozen ones go on, and a SIGTERM to every gateway leaves nothing bound.
  for (Member& m : members)
    if (m.fate == Member::kFrozen) m.process->signal(SIGCONT);
  began = Clock::now();
  for (Member& m : members)
    if (m.process) m.process->signal(SIGTERM);
  for (Member& m : members) {
    if (!m.process) continue;
    ProcessResult r = m.process->wait();
    EXPECT_EQ(r.exitCode, 0) << m.name << r.out << r.err;
  }
  figure("stop of all, s", secondsSince(began));
  EXPECT_EQ(boundNames(), std::set<std::string>{});
}

}  // namespace
}  // namespace e2e
