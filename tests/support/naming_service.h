// NamingService: a private omniNames for one test. It listens on a free loopback port,
// keeps its data in a temp directory of its own, is ready when the constructor returns
// (a real `nameclt list` has answered) and is stopped by its pid in the destructor.
//
//   NamingService ns;
//   run("pelorus", {"-ORBInitRef", ns.initRef(), ...});
//
// Construct it on the test's own thread: omniNames is told to end when that thread's
// process goes away, so a crashed test leaves no server behind.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host_name.h"

namespace pelorus_test {

class NamingService {
 public:
  NamingService() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pelorus-ns-XXXXXX";
    if (!mkdtemp(tmpl.data()))
      throw std::runtime_error("NamingService: cannot create a temp directory");
    dir_ = tmpl;

    // A port taken between the probe and omniNames' bind shows as an early exit:
    // try again with another one.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = freePort();
      launch();
      if (!waitReady()) stopProcess();
    }
    if (pid_ <= 0) {
      std::filesystem::remove_all(dir_);
      throw std::runtime_error("NamingService: omniNames did not start");
    }
  }

  ~NamingService() {
    stopProcess();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  NamingService(const NamingService&) = delete;
  NamingService& operator=(const NamingService&) = delete;

  // Ends omniNames and starts it again on the same port with none of its data, as a
  // naming service restarted without its files. False if it did not come back.
  bool restartEmpty() {
    stopProcess();
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      if (entry.path().filename().string().rfind("omninames", 0) == 0)
        std::filesystem::remove(entry.path());
    launch();
    return waitReady();
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The naming service's URL, and the value for -ORBInitRef / the ORBInitRef variable.
  // GIOP 1.2 from the first call: an address without a version starts on 1.0, and the
  // contexts the service hands back speak 1.2, so a client would hold two connections.
  std::string url() const { return "corbaname::1.2@127.0.0.1:" + std::to_string(port_); }
  std::string initRef() const { return "NameService=" + url(); }

  // A loopback port nothing listens on at the moment of the call.
  static int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("NamingService: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(fd);
      throw std::runtime_error("NamingService: cannot find a free port");
    }
    close(fd);
    return ntohs(addr.sin_port);
  }

 private:
  // fork + exec with the argument vector built beforehand: the child only calls
  // async-signal-safe functions.
  static pid_t spawn(const std::vector<std::string>& args, const std::string& out,
                     bool dieWithParent) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      if (dieWithParent) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
      }
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int devnull = open("/dev/null", O_RDONLY);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      if (devnull >= 0) dup2(devnull, 0);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  void launch() {
    std::string port = std::to_string(port_);
    pid_ = spawn({"omniNames", "-start", port, "-always", "-datadir", dir_.string(),
                  "-errlog", (dir_ / "omniNames.err").string(), "-ORBendPoint",
                  "giop:tcp:127.0.0.1:" + port},
                 (dir_ / "omniNames.out").string(), true);
  }

  // Ready once a real client lists the root context; not ready if omniNames ended.
  bool waitReady() {
    if (pid_ <= 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      pid_t probe = spawn({"nameclt", "-ORBInitRef", initRef(), "list"},
                          (dir_ / "probe.out").string(), false);
      if (probe > 0 && waitpid(probe, &status, 0) == probe && WIFEXITED(status) &&
          WEXITSTATUS(status) == 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void stopProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The naming path of a controller published on this host, kel.kel/HOST.Server/NAME.Controller,
// in the string form of a name (a '.', '/' or '\\' in the host name escaped).
inline std::string controllerPath(const std::string& name) {
  return "kel.kel/" + escaped(computerName()) + ".Server/" + name + ".Controller";
}

}  // namespace pelorus_test
