// The gateway under a service manager's notification protocol, with a socket of the
// test's own standing in for the manager: READY=1 once the name is bound, STOPPING=1
// when a stop begins, never READY=1 from a run that did not publish. And the shipped
// unit, checked by systemd-analyze where it is installed.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <optional>

#include "tests/e2e/gateway.h"

namespace e2e {
namespace {

// A datagram socket bound to a path, as a service manager offers NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ok_ = fd_ >= 0 && path_.size() < sizeof address.sun_path &&
          bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return ok_; }
  std::string variable() const { return "NOTIFY_SOCKET=" + path_; }
  // The next datagram, or nothing within the wait (a hang guard, not a speed check).
  std::optional<std::string> next(int waitMs = 60000) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) return std::nullopt;
    char buffer[512];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

using Notify = Gateway;

TEST_F(Notify, ReadyOnceTheNameIsBoundAndStoppingWhenTheStopBegins) {
  NotifySocket manager(dir.file("notify").string());
  ASSERT_TRUE(manager.ok());
  auto p = publish("A", {}, {manager.variable()});

  EXPECT_EQ(manager.next(), "READY=1") << p->out() << p->err();
  // Ready means reachable: the name is bound and the controller answers.
  EXPECT_TRUE(bound(leafPath("A")));
  ProcessResult connect = ctl({"connect", "A"});
  EXPECT_EQ(connect.exitCode, 0) << connect.err;

  p->signal(SIGTERM);
  EXPECT_EQ(manager.next(), "STOPPING=1");
  ProcessResult r = p->wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Service starting...\n");
  EXPECT_FALSE(bound(leafPath("A")));
  EXPECT_EQ(manager.next(0), std::nullopt);  // nothing more, nothing twice
}

TEST_F(Notify, ARunThatDoesNotPublishIsNeverReady) {
  auto first = publish("Taken");
  ASSERT_TRUE(waitBound(leafPath("Taken"), *first)) << first->out();
  const std::string nowhere = "ORBInitRef=NameService=corbaname::127.0.0.1:" +
                              std::to_string(pelorus_test::NamingService::freePort());
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> env;
  } cases[] = {
      {"name taken", "Taken", {}},
      {"naming service unreachable", "A", {nowhere}},
      {"invalid name", "a/b", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NotifySocket manager(dir.file("notify-" + std::to_string(&c - cases)).string());
    ASSERT_TRUE(manager.ok());
    std::vector<std::string> env = c.env;
    env.push_back(manager.variable());
    ProcessResult r = publish(c.name, {}, env)->wait();
    EXPECT_EQ(r.exitCode, 1) << r.out;
    for (auto message = manager.next(0); message; message = manager.next(0))
      EXPECT_NE(*message, "READY=1");
  }
  stop(*first);
}

// The unit as installed, naming this build's program (systemd-analyze checks that the
// program exists): no error and no warning.
TEST(SystemdUnit, VerifiesCleanly) {
  if (runProcess({"sh", "-c", "command -v systemd-analyze"}).exitCode != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  std::string unit = pelorus_test::readFile(PELORUS_UNIT_FILE);
  ASSERT_NE(unit, "");
  const std::string installed = std::string(PELORUS_INSTALLED_BINDIR) + "/pelorus ";
  std::size_t at = unit.find(installed);
  ASSERT_NE(at, std::string::npos) << unit;
  unit.replace(at, installed.size(), std::string(PELORUS_EXE) + " ");
  pelorus_test::TempDir dir("pelorus-unit");
  std::string file = dir.write("pelorus@cell1.service", unit).string();
  ProcessResult r = runProcess({"systemd-analyze", "verify", file});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

// The unit's own lines: the system user, its state directory and registry, and the
// hardening that keeps the exposure rating at 3.0 or better without taking what the
// gateway needs (the network, the interface list, raising its descriptor limit).
TEST(SystemdUnit, RunsAsTheSystemUserWithItsStateAndTheHardening) {
  const std::string unit = pelorus_test::readFile(PELORUS_UNIT_FILE);
  ASSERT_NE(unit, "");
  for (const char* line :
       {"User=pelorus", "Group=pelorus", "StateDirectory=pelorus", "StateDirectoryMode=0750",
        "Environment=PELORUS_REGISTRY=/var/lib/pelorus/registry.db",
        "Environment=PELORUS_SIMULATOR_FILES=/var/lib/pelorus/simulator-files",
        "CapabilityBoundingSet=", "NoNewPrivileges=yes", "ProtectSystem=strict",
        "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
        "SystemCallFilter=@system-service", "SystemCallFilter=~@privileged"})
    EXPECT_NE(unit.find("\n" + std::string(line) + "\n"), std::string::npos) << line;
  // The journal, the network and the descriptor limit stay the gateway's.
  for (const char* absent : {"PrivateNetwork=", "StandardOutput=", "@resources", "PrivateUsers="})
    EXPECT_EQ(unit.find(absent), std::string::npos) << absent;
}

TEST(SystemdUnit, RatesThreeOrBetterBySystemdAnalyze) {
  if (runProcess({"sh", "-c", "command -v systemd-analyze"}).exitCode != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  pelorus_test::TempDir dir("pelorus-unit");
  const std::string file =
      dir.write("pelorus@cell1.service", pelorus_test::readFile(PELORUS_UNIT_FILE)).string();
  ProcessResult r = runProcess({"systemd-analyze", "security", "--offline=true", file});
  if (r.exitCode != 0 && r.err.find("offline") != std::string::npos)
    GTEST_SKIP() << "this systemd-analyze cannot rate a unit file offline: " << r.err;
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // "-> Overall exposure level for pelorus@cell1.service: 1.7 OK"
  const std::size_t at = r.out.find("Overall exposure level for ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::size_t colon = r.out.find(": ", at);
  ASSERT_NE(colon, std::string::npos) << r.out;
  const double rating = std::stod(r.out.substr(colon + 2));
  EXPECT_LE(rating, 3.0) << r.out;
}

}  // namespace
}  // namespace e2e
