// The channel between the service manager and a service's dispatcher.
//
// There is no manager daemon: StartServiceA itself starts the service's program and
// hands it two inherited descriptors, named by PELORUS_SERVICE_CHANNEL:
//   - one end of a socket pair, on which the program's dispatcher receives the service
//     name and the start arguments and acknowledges them once the service's main runs;
//   - a listening socket in a directory beside the registry file (mode 0700), on which
//     the dispatcher answers status queries and control requests for as long as it
//     runs.
// The status record lives in the service's own process: SetServiceStatus is the only
// way to change it, and the sockets offer no way to report one. Each report is also
// kept in a file beside the socket, so that a service whose process is gone shows how
// it ended: as it reported its stop, or, when it never did, as a process that ended
// without it (ERROR_PROCESS_ABORTED).
#pragma once

#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <win/service.h>

namespace service_channel {

constexpr std::size_t kMaxServiceName = 256;
// The start packet (service name and arguments, each with its terminator).
constexpr std::size_t kMaxStartPacket = 64 * 1024;
// How long the manager waits for a program to take its start arguments, and a caller
// for the service's answer to a control (its handler runs in between).
constexpr int kStartTimeoutMs = 30000;
constexpr int kControlTimeoutMs = 30000;
// How long the dispatcher waits for a connected client's request.
constexpr int kRequestTimeoutMs = 2000;

constexpr std::uint32_t kMagic = 0x50534331;  // "PSC1"
enum : std::uint32_t { opQuery = 1, opControl = 2 };

struct Request {
  std::uint32_t magic;
  std::uint32_t op;
  std::uint32_t code;
  char name[kMaxServiceName + 1];
};
struct Reply {
  std::uint32_t magic;
  std::int32_t error;
  SERVICE_STATUS status;
  std::uint32_t pid;
};

inline BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}
template <class T>
T* failNull(DWORD code) {
  SetLastError(code);
  return nullptr;
}

// A descriptor, closed when the holder goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The directory of the running services' sockets, beside the registry file.
std::optional<std::string> runtimeDirectory();
// The socket of the service `name` in `dir`; none when the path does not fit.
std::optional<sockaddr_un> socketAddress(const std::string& dir, const std::string& name);
void setTimeouts(int fd, int ms);

// The last status the service `name` reported: kept by its dispatcher, read by the
// manager once nothing answers, forgotten when the service starts again or is created.
void saveStatus(const std::string& name, const SERVICE_STATUS& status);
std::optional<SERVICE_STATUS> lastStatus(const std::string& name);
void forgetStatus(const std::string& name);
bool waitReadable(int fd, int ms);

struct Answer {
  bool running = false;  // something answered
  Reply reply{};
};
// Asks the running instance of `name`; not running when nothing answers at its socket.
Answer ask(const std::string& name, std::uint32_t op, std::uint32_t code);

}  // namespace service_channel
