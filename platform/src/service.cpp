// The service control manager.
//
// Records live in the registry store under HKLM\SYSTEM\CurrentControlSet\Services\NAME.
// There is no manager daemon: StartServiceA itself starts the service's program and
// hands it two inherited descriptors, named by PELORUS_SERVICE_CHANNEL:
//   - one end of a socket pair, on which the program's dispatcher receives the service
//     name and the start arguments and acknowledges them once the service's main runs;
//   - a listening socket in a directory beside the registry file (mode 0700), on which
//     the dispatcher answers status queries and control requests for as long as it
//     runs.
// The status record lives only in the service's own process: SetServiceStatus is the
// only way to change it, and the sockets offer no way to report one. A service whose
// process is gone no longer answers, so it shows as stopped whatever it last reported.
#include <win/service.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <win/reg_key.h>
#include <win/registry.h>

#include "registry_store.h"

extern char** environ;

namespace {

constexpr std::size_t kMaxServiceName = 256;
// The start packet (service name and arguments, each with its terminator).
constexpr std::size_t kMaxStartPacket = 64 * 1024;
// How long the manager waits for a program to take its start arguments, and a caller
// for the service's answer to a control (its handler runs in between).
constexpr int kStartTimeoutMs = 30000;
constexpr int kControlTimeoutMs = 30000;
// How long the dispatcher waits for a connected client's request.
constexpr int kRequestTimeoutMs = 2000;
constexpr DWORD kWriteRights = SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK |
                               SC_MANAGER_MODIFY_BOOT_CONFIG | SERVICE_CHANGE_CONFIG | DELETE |
                               0x00040000 /* WRITE_DAC */ | 0x00080000 /* WRITE_OWNER */;

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}
template <class T>
T* failNull(DWORD code) {
  SetLastError(code);
  return nullptr;
}

// ---- handles ----

struct ScHandle {
  bool manager;
  DWORD access;
  std::string name;  // the service's, empty for the manager
};

struct HandleTable {
  std::mutex mutex;
  std::set<ScHandle*> live;
};
HandleTable& handleTable() {
  static auto* table = new HandleTable;  // never destroyed: closed from destructors too
  return *table;
}

SC_HANDLE addHandle(ScHandle handle) {
  auto* made = new ScHandle(std::move(handle));
  HandleTable& table = handleTable();
  std::lock_guard lock(table.mutex);
  table.live.insert(made);
  return reinterpret_cast<SC_HANDLE>(made);
}

// A copy of the handle's data when it is live and of the kind asked for.
std::optional<ScHandle> findHandle(SC_HANDLE handle, bool manager) {
  HandleTable& table = handleTable();
  std::lock_guard lock(table.mutex);
  auto it = table.live.find(reinterpret_cast<ScHandle*>(handle));
  if (it == table.live.end() || (*it)->manager != manager) return std::nullopt;
  return **it;
}

// ---- records ----

bool validName(LPCSTR name) {
  if (!name) return false;
  std::size_t length = std::strlen(name);
  return length > 0 && length <= kMaxServiceName && !std::strpbrk(name, "/\\");
}

std::string recordPath(const std::string& name) { return std::string(PELORUS_SERVICES_KEY) + "\\" + name; }

std::string parentOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool writable(const std::string& path) { return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

// Whether this process may change the registry store: its file and the directory that
// holds its journal, or the nearest directory that exists when there is no file yet.
bool storeWritable() {
  std::string path;
  try {
    path = platform::reg::databasePath();
  } catch (const platform::reg::Failure&) {
    return false;
  }
  if (faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) == 0)
    return writable(path) && writable(parentOf(path));
  for (std::string dir = parentOf(path);; dir = parentOf(dir)) {
    if (faccessat(AT_FDCWD, dir.c_str(), F_OK, AT_EACCESS) == 0) return writable(dir);
    if (dir == "/" || dir == ".") return false;
  }
}

LSTATUS readText(HKEY key, LPCSTR name, std::string& text) {
  DWORD type = REG_NONE, size = 0;
  LSTATUS rc = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_BADKEY;
  text.assign(size, '\0');
  rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size);
  if (rc != ERROR_SUCCESS) return rc;
  text.resize(std::strlen(text.c_str()));
  return ERROR_SUCCESS;
}

DWORD readNumber(HKEY key, LPCSTR name, DWORD fallback) {
  DWORD value = 0, type = REG_NONE, size = sizeof value;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD)
    return fallback;
  return value;
}

// ---- the channel between manager and service ----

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

std::string hexHash(const std::string& text) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// The directory of the running services' sockets, beside the registry file.
std::optional<std::string> runtimeDirectory() {
  try {
    return platform::reg::databasePath() + ".services";
  } catch (const platform::reg::Failure&) {
    return std::nullopt;
  }
}

std::optional<sockaddr_un> socketAddress(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + hexHash(platform::reg::fold(name)) + ".sock";
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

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

void setTimeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct Answer {
  bool running = false;  // something answered
  Reply reply{};
};

// Asks the running instance of `name`; not running when nothing answers at its socket.
Answer ask(const std::string& name, std::uint32_t op, std::uint32_t code) {
  Answer answer;
  std::optional<std::string> dir = runtimeDirectory();
  if (!dir) return answer;
  std::optional<sockaddr_un> address = socketAddress(*dir, name);
  if (!address) return answer;
  Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return answer;
  setTimeouts(fd.get(), kControlTimeoutMs);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0)
    return answer;
  Request request{kMagic, op, code, {}};
  std::snprintf(request.name, sizeof request.name, "%s", name.c_str());
  if (send(fd.get(), &request, sizeof request, MSG_NOSIGNAL) != sizeof request) return answer;
  ssize_t got = recv(fd.get(), &answer.reply, sizeof answer.reply, 0);
  if (got == static_cast<ssize_t>(sizeof answer.reply) && answer.reply.magic == kMagic) {
    answer.running = true;
  } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // Running, but its handler did not come back in time.
    answer.running = true;
    answer.reply.error = ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  return answer;
}

// The status of a service that no process serves.
SERVICE_STATUS stoppedStatus(const std::string& name) {
  RegKey key;
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  if (key.open(HKEY_LOCAL_MACHINE, recordPath(name).c_str(), KEY_READ) == ERROR_SUCCESS)
    type = readNumber(key.get(), "Type", type);
  return {type, SERVICE_STOPPED, 0, 0, 0, 0, 0};
}

// The program and its arguments from an image path: a quoted path and arguments, a path
// that names a file as a whole, or else a path up to the first space and arguments.
std::vector<std::string> imageArguments(const std::string& image) {
  std::vector<std::string> argv;
  std::string rest;
  if (!image.empty() && image[0] == '"') {
    std::size_t end = image.find('"', 1);
    if (end == std::string::npos) return {};
    argv.push_back(image.substr(1, end - 1));
    rest = image.substr(end + 1);
  } else if (access(image.c_str(), F_OK) == 0) {
    argv.push_back(image);
  } else {
    std::size_t space = image.find(' ');
    argv.push_back(image.substr(0, space));
    if (space != std::string::npos) rest = image.substr(space);
  }
  for (std::size_t at = 0; at < rest.size();) {
    std::size_t start = rest.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    std::size_t end = rest.find(' ', start);
    argv.push_back(rest.substr(start, end - start));
    at = end == std::string::npos ? rest.size() : end;
  }
  return argv;
}

int aboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// ---- the service side ----

struct Dispatcher {
  std::mutex mutex;
  bool active = false;
  std::string serviceName;
  LPHANDLER_FUNCTION handler = nullptr;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
};
Dispatcher& dispatcher() {
  static auto* d = new Dispatcher;
  return *d;
}
SERVICE_STATUS_HANDLE statusToken() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(&dispatcher()); }

// Whether a service in `status` takes `control` now, as ControlService answers it.
DWORD acceptance(const SERVICE_STATUS& status, DWORD control) {
  if (control == 0 || control > 255) return ERROR_INVALID_PARAMETER;
  if (status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (status.dwCurrentState == SERVICE_START_PENDING || status.dwCurrentState == SERVICE_STOP_PENDING)
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  DWORD accepted = status.dwControlsAccepted;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return accepted & SERVICE_ACCEPT_STOP ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return accepted & SERVICE_ACCEPT_PAUSE_CONTINUE ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
    case SERVICE_CONTROL_INTERROGATE:
      return ERROR_SUCCESS;
    case SERVICE_CONTROL_SHUTDOWN:
      return accepted & SERVICE_ACCEPT_SHUTDOWN ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
    default:
      return control >= 128 ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
  }
}

// One client of the listening socket: a query, or a control run on this thread.
void serveClient(int listener) {
  Fd client(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (client.get() < 0) return;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      (peer.uid != geteuid() && peer.uid != 0))
    return;
  setTimeouts(client.get(), kRequestTimeoutMs);
  Request request{};
  if (recv(client.get(), &request, sizeof request, 0) != sizeof request || request.magic != kMagic)
    return;
  request.name[kMaxServiceName] = '\0';
  Dispatcher& d = dispatcher();
  Reply reply{kMagic, ERROR_SUCCESS, {}, static_cast<std::uint32_t>(getpid())};
  LPHANDLER_FUNCTION handler = nullptr;
  {
    std::lock_guard lock(d.mutex);
    if (strcasecmp(request.name, d.serviceName.c_str()) != 0) {
      reply.error = ERROR_SERVICE_DOES_NOT_EXIST;
    } else if (request.op == opControl) {
      reply.error = static_cast<std::int32_t>(acceptance(d.status, request.code));
      if (reply.error == ERROR_SUCCESS && !d.handler) reply.error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      handler = reply.error == ERROR_SUCCESS ? d.handler : nullptr;
    } else if (request.op != opQuery) {
      reply.error = ERROR_INVALID_PARAMETER;
    }
  }
  if (handler) handler(request.code);  // outside the lock: it reports a status itself
  {
    std::lock_guard lock(d.mutex);
    reply.status = d.status;
  }
  send(client.get(), &reply, sizeof reply, MSG_NOSIGNAL);
}

bool parseChannel(const char* text, int& channel, int& listener) {
  if (!text) return false;
  char* end = nullptr;
  long a = std::strtol(text, &end, 10);
  if (end == text || *end != ',') return false;
  const char* second = end + 1;
  long b = std::strtol(second, &end, 10);
  if (end == second || *end || a < 3 || b < 3 || a > 65535 || b > 65535 || a == b) return false;
  int type = 0, listening = 0;
  socklen_t size = sizeof type;
  if (getsockopt(static_cast<int>(a), SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET)
    return false;
  size = sizeof listening;
  if (getsockopt(static_cast<int>(b), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
    return false;
  channel = static_cast<int>(a);
  listener = static_cast<int>(b);
  return true;
}

bool waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

}  // namespace

// ---- the manager side ----

extern "C" SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD access) {
  if (machineName && *machineName) return failNull<SC_HANDLE__>(RPC_S_SERVER_UNAVAILABLE);
  if (databaseName && *databaseName && strcasecmp(databaseName, "ServicesActive") != 0)
    return failNull<SC_HANDLE__>(ERROR_DATABASE_DOES_NOT_EXIST);
  if ((access & kWriteRights) && !storeWritable()) return failNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);
  return addHandle({true, access, {}});
}

extern "C" SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName,
                                    DWORD access, DWORD serviceType, DWORD startType,
                                    DWORD errorControl, LPCSTR binaryPathName, LPCSTR loadOrderGroup,
                                    LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                                    LPCSTR /*password: never stored*/) {
  std::optional<ScHandle> scm = findHandle(manager, true);
  if (!scm) return failNull<SC_HANDLE__>(ERROR_INVALID_HANDLE);
  if (!(scm->access & SC_MANAGER_CREATE_SERVICE)) return failNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);
  if (!validName(serviceName)) return failNull<SC_HANDLE__>(ERROR_INVALID_NAME);
  DWORD kind = serviceType & ~SERVICE_INTERACTIVE_PROCESS;
  if (!binaryPathName || !*binaryPathName || tagId ||
      (kind != SERVICE_WIN32_OWN_PROCESS && kind != SERVICE_WIN32_SHARE_PROCESS) ||
      startType < SERVICE_AUTO_START || startType > SERVICE_DISABLED ||
      errorControl > SERVICE_ERROR_CRITICAL)
    return failNull<SC_HANDLE__>(ERROR_INVALID_PARAMETER);
  // Every service runs as the account of whoever starts it: there is no other to name.
  if (serviceStartName && *serviceStartName && strcasecmp(serviceStartName, "LocalSystem") != 0)
    return failNull<SC_HANDLE__>(ERROR_INVALID_SERVICE_ACCOUNT);

  // The dependency list: names, each ended by a zero, and an empty name at the end.
  std::vector<BYTE> depends;
  for (const char* d = dependencies; d && *d; d += std::strlen(d) + 1)
    depends.insert(depends.end(), d, d + std::strlen(d) + 1);
  depends.push_back(0);
  if (depends.size() == 1) depends.push_back(0);

  RegKey key;
  DWORD disposition = 0;
  LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, recordPath(serviceName).c_str(), 0, nullptr, 0,
                               KEY_ALL_ACCESS, nullptr, key.out(), &disposition);
  if (rc != ERROR_SUCCESS) return failNull<SC_HANDLE__>(static_cast<DWORD>(rc));
  if (disposition != REG_CREATED_NEW_KEY) return failNull<SC_HANDLE__>(ERROR_SERVICE_EXISTS);
  auto setText = [&](LPCSTR name, DWORD type, const char* text) {
    return RegSetValueExA(key.get(), name, 0, type, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>(std::strlen(text) + 1));
  };
  auto setNumber = [&](LPCSTR name, DWORD value) {
    return RegSetValueExA(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
  };
  LSTATUS steps[] = {
      setNumber("Type", serviceType),
      setNumber("Start", startType),
      setNumber("ErrorControl", errorControl),
      setText("ImagePath", REG_EXPAND_SZ, binaryPathName),
      setText("DisplayName", REG_SZ, displayName && *displayName ? displayName : serviceName),
      setText("ObjectName", REG_SZ, "LocalSystem"),
      RegSetValueExA(key.get(), "DependOnService", 0, REG_MULTI_SZ, depends.data(),
                     static_cast<DWORD>(depends.size())),
      loadOrderGroup && *loadOrderGroup ? setText("Group", REG_SZ, loadOrderGroup) : ERROR_SUCCESS,
  };
  for (LSTATUS step : steps) {
    if (step != ERROR_SUCCESS) {
      key.reset();
      RegDeleteTreeA(HKEY_LOCAL_MACHINE, recordPath(serviceName).c_str());
      return failNull<SC_HANDLE__>(static_cast<DWORD>(step));
    }
  }
  return addHandle({false, access, serviceName});
}

extern "C" SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD access) {
  if (!findHandle(manager, true)) return failNull<SC_HANDLE__>(ERROR_INVALID_HANDLE);
  if (!validName(serviceName)) return failNull<SC_HANDLE__>(ERROR_INVALID_NAME);
  if ((access & kWriteRights) && !storeWritable()) return failNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);
  RegKey key;
  LSTATUS rc = key.open(HKEY_LOCAL_MACHINE, recordPath(serviceName).c_str(), KEY_READ);
  if (rc == ERROR_FILE_NOT_FOUND) return failNull<SC_HANDLE__>(ERROR_SERVICE_DOES_NOT_EXIST);
  if (rc != ERROR_SUCCESS) return failNull<SC_HANDLE__>(static_cast<DWORD>(rc));
  return addHandle({false, access, serviceName});
}

extern "C" BOOL StartServiceA(SC_HANDLE service, DWORD argCount, LPCSTR* args) {
  std::optional<ScHandle> handle = findHandle(service, false);
  if (!handle) return fail(ERROR_INVALID_HANDLE);
  if (!(handle->access & SERVICE_START)) return fail(ERROR_ACCESS_DENIED);
  if (argCount && !args) return fail(ERROR_INVALID_PARAMETER);

  // The record: a service deleted meanwhile, or a disabled one, does not start.
  std::string image;
  {
    RegKey key;
    LSTATUS rc = key.open(HKEY_LOCAL_MACHINE, recordPath(handle->name).c_str(), KEY_READ);
    if (rc == ERROR_FILE_NOT_FOUND) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (rc != ERROR_SUCCESS) return fail(static_cast<DWORD>(rc));
    if (readNumber(key.get(), "Start", SERVICE_DEMAND_START) == SERVICE_DISABLED)
      return fail(ERROR_SERVICE_DISABLED);
    if ((rc = readText(key.get(), "ImagePath", image)) != ERROR_SUCCESS)
      return fail(rc == ERROR_FILE_NOT_FOUND ? ERROR_BAD_EXE_FORMAT : static_cast<DWORD>(rc));
  }
  std::vector<std::string> argv = imageArguments(image);
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return fail(ERROR_BAD_EXE_FORMAT);
  if (access(argv[0].c_str(), X_OK) != 0)
    return fail(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);

  std::string packet = handle->name + '\0';
  for (DWORD i = 0; i < argCount; ++i) {
    if (!args[i]) return fail(ERROR_INVALID_PARAMETER);
    packet.append(args[i]).push_back('\0');
  }
  if (packet.size() > kMaxStartPacket) return fail(ERROR_INVALID_PARAMETER);

  std::optional<std::string> dir = runtimeDirectory();
  if (!dir) return fail(ERROR_PATH_NOT_FOUND);
  if (mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST)
    return fail(errno == EACCES || errno == EPERM || errno == EROFS ? ERROR_ACCESS_DENIED
                                                                     : ERROR_PATH_NOT_FOUND);
  std::optional<sockaddr_un> address = socketAddress(*dir, handle->name);
  if (!address) return fail(ERROR_FILENAME_EXCED_RANGE);
  // One start at a time per manager directory, so two starters never both bind.
  Fd lockFile(open((*dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lockFile.get() < 0 || flock(lockFile.get(), LOCK_EX) != 0) return fail(ERROR_ACCESS_DENIED);
  if (ask(handle->name, opQuery, 0).running) return fail(ERROR_SERVICE_ALREADY_RUNNING);

  unlink(address->sun_path);  // a socket left by a service that died
  Fd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0 ||
      listen(listener.get(), 8) != 0)
    return fail(ERROR_ACCESS_DENIED);
  listener.reset(aboveStdio(listener.release()));
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
  Fd ours(aboveStdio(pair[0])), theirs(aboveStdio(pair[1]));
  int pidPipe[2];
  if (pipe2(pidPipe, O_CLOEXEC) != 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
  Fd pidRead(pidPipe[0]), pidWrite(pidPipe[1]);
  if (listener.get() < 0 || ours.get() < 0 || theirs.get() < 0) return fail(ERROR_NOT_ENOUGH_MEMORY);

  // Everything the children need is made before fork: they only make async-signal-safe
  // calls. The program gets the starter's environment and the channel variable.
  std::string channel = std::string(PELORUS_SERVICE_CHANNEL_ENV) + "=" + std::to_string(theirs.get()) +
                        "," + std::to_string(listener.get());
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, PELORUS_SERVICE_CHANNEL_ENV "=", sizeof PELORUS_SERVICE_CHANNEL_ENV) != 0)
      envp.push_back(*e);
  envp.push_back(channel.data());
  envp.push_back(nullptr);
  std::vector<char*> programArgs;
  for (std::string& a : argv) programArgs.push_back(a.data());
  programArgs.push_back(nullptr);
  const int keep[] = {theirs.get(), listener.get()};

  // Forked twice, so that the service belongs to no caller's process group or session
  // and no caller has to reap it.
  pid_t middle = fork();
  if (middle < 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
  if (middle == 0) {
    setsid();
    pid_t service = fork();
    if (service == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
      int null = open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
      for (int fd : keep) fcntl(fd, F_SETFD, 0);
      execve(programArgs[0], programArgs.data(), envp.data());
      _exit(127);
    }
    ssize_t written = write(pidPipe[1], &service, sizeof service);
    _exit(written == sizeof service ? 0 : 1);
  }
  int status = 0;
  waitpid(middle, &status, 0);
  pid_t servicePid = -1;
  if (read(pidRead.get(), &servicePid, sizeof servicePid) != sizeof servicePid) servicePid = -1;
  theirs.reset();
  listener.reset();

  bool taken = false;
  if (servicePid > 0 && send(ours.get(), packet.data(), packet.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(packet.size())) {
    if (!waitReadable(ours.get(), kStartTimeoutMs)) {
      kill(servicePid, SIGKILL);
      unlink(address->sun_path);
      return fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    char ack[8] = {};
    taken = recv(ours.get(), ack, sizeof ack, 0) > 0 && std::strcmp(ack, "ok") == 0;
  }
  if (!taken) {
    // The program ended, or is no service of this name, before it took its arguments.
    if (servicePid > 0) kill(servicePid, SIGKILL);
    unlink(address->sun_path);
    return fail(ERROR_PROCESS_ABORTED);
  }
  return TRUE;
}

extern "C" BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  std::optional<ScHandle> handle = findHandle(service, false);
  if (!handle) return fail(ERROR_INVALID_HANDLE);
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  DWORD needs = control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN ? SERVICE_STOP
                : control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE
                    ? SERVICE_PAUSE_CONTINUE
                : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                                                         : SERVICE_USER_DEFINED_CONTROL;
  if (!(handle->access & needs)) return fail(ERROR_ACCESS_DENIED);
  if (control == 0 || control > 255) return fail(ERROR_INVALID_PARAMETER);
  Answer answer = ask(handle->name, opControl, control);
  if (!answer.running) {
    *status = stoppedStatus(handle->name);
    return fail(ERROR_SERVICE_NOT_ACTIVE);
  }
  *status = answer.reply.status;
  if (answer.reply.error != ERROR_SUCCESS) return fail(static_cast<DWORD>(answer.reply.error));
  return TRUE;
}

extern "C" BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer,
                                     DWORD size, LPDWORD needed) {
  std::optional<ScHandle> handle = findHandle(service, false);
  if (!handle) return fail(ERROR_INVALID_HANDLE);
  if (!(handle->access & SERVICE_QUERY_STATUS)) return fail(ERROR_ACCESS_DENIED);
  if (level != SC_STATUS_PROCESS_INFO) return fail(124 /* ERROR_INVALID_LEVEL */);
  if (!needed) return fail(ERROR_INVALID_PARAMETER);
  *needed = sizeof(SERVICE_STATUS_PROCESS);
  if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) return fail(ERROR_INSUFFICIENT_BUFFER);
  Answer answer = ask(handle->name, opQuery, 0);
  SERVICE_STATUS s = answer.running && answer.reply.error == ERROR_SUCCESS ? answer.reply.status
                                                                           : stoppedStatus(handle->name);
  DWORD pid = answer.running && s.dwCurrentState != SERVICE_STOPPED ? answer.reply.pid : 0;
  SERVICE_STATUS_PROCESS out{s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted,
                             s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint,
                             s.dwWaitHint, pid, 0};
  std::memcpy(buffer, &out, sizeof out);
  return TRUE;
}

extern "C" BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  SERVICE_STATUS_PROCESS full{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&full),
                            sizeof full, &needed))
    return FALSE;
  std::memcpy(status, &full, sizeof *status);
  return TRUE;
}

// The record goes at once; a running instance runs on until it is stopped.
extern "C" BOOL DeleteService(SC_HANDLE service) {
  std::optional<ScHandle> handle = findHandle(service, false);
  if (!handle) return fail(ERROR_INVALID_HANDLE);
  if (!(handle->access & DELETE)) return fail(ERROR_ACCESS_DENIED);
  LSTATUS rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, recordPath(handle->name).c_str());
  if (rc == ERROR_FILE_NOT_FOUND) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (rc != ERROR_SUCCESS) return fail(static_cast<DWORD>(rc));
  return TRUE;
}

extern "C" BOOL CloseServiceHandle(SC_HANDLE handle) {
  HandleTable& table = handleTable();
  std::lock_guard lock(table.mutex);
  auto it = table.live.find(reinterpret_cast<ScHandle*>(handle));
  if (it == table.live.end()) return fail(ERROR_INVALID_HANDLE);
  delete *it;
  table.live.erase(it);
  return TRUE;
}

// ---- the service side ----

extern "C" BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) return fail(ERROR_INVALID_PARAMETER);
  int channelFd = -1, listenerFd = -1;
  if (!parseChannel(std::getenv(PELORUS_SERVICE_CHANNEL_ENV), channelFd, listenerFd))
    return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  Dispatcher& d = dispatcher();
  {
    std::lock_guard lock(d.mutex);
    if (d.active) return fail(ERROR_SERVICE_ALREADY_RUNNING);
    d.active = true;
  }
  // The channel is this process's alone: programs it starts inherit neither the
  // descriptors nor the variable.
  unsetenv(PELORUS_SERVICE_CHANNEL_ENV);
  fcntl(channelFd, F_SETFD, FD_CLOEXEC);
  fcntl(listenerFd, F_SETFD, FD_CLOEXEC);
  Fd channel(channelFd), listener(listenerFd);
  auto refuse = [&](DWORD code) {
    std::lock_guard lock(d.mutex);
    d.active = false;
    return fail(code);
  };

  // The start packet: the service name and its arguments, each ended by a zero.
  std::vector<char> packet(kMaxStartPacket + 1);
  if (!waitReadable(channel.get(), kStartTimeoutMs)) return refuse(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  ssize_t got = recv(channel.get(), packet.data(), kMaxStartPacket, 0);
  if (got <= 0 || packet[static_cast<std::size_t>(got) - 1] != '\0')
    return refuse(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  std::vector<std::string> args;
  for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(args.back().size()) + 1)
    args.emplace_back(packet.data() + at);
  const SERVICE_TABLE_ENTRYA* entry = table;
  if (table[1].lpServiceName) {  // several services: the one asked for
    while (entry->lpServiceName && strcasecmp(entry->lpServiceName, args[0].c_str()) != 0) ++entry;
    if (!entry->lpServiceName) return refuse(ERROR_SERVICE_NOT_IN_EXE);
  }
  {
    std::lock_guard lock(d.mutex);
    d.serviceName = args[0];
    d.handler = nullptr;
    d.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  }

  Fd ended(eventfd(0, EFD_CLOEXEC));
  if (ended.get() < 0) return refuse(ERROR_NOT_ENOUGH_MEMORY);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  LPSERVICE_MAIN_FUNCTIONA main = entry->lpServiceProc;
  std::thread serviceThread([&] {
    main(static_cast<DWORD>(args.size()), argv.data());
    std::uint64_t one = 1;
    ssize_t written = write(ended.get(), &one, sizeof one);
    (void)written;
  });
  send(channel.get(), "ok", 3, MSG_NOSIGNAL);
  channel.reset();

  // Controls run on this thread, one at a time, until the service's main returns.
  for (;;) {
    pollfd fds[] = {{ended.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) serveClient(listener.get());
    else if (fds[1].revents) listener.reset();  // broken: no more controls, nor a spin
  }
  listener.reset();  // from here on the service shows as stopped
  serviceThread.join();
  std::lock_guard lock(d.mutex);
  d.active = false;
  d.handler = nullptr;
  return TRUE;
}

extern "C" SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName,
                                                            LPHANDLER_FUNCTION handler) {
  if (!serviceName || !handler) return failNull<SERVICE_STATUS_HANDLE__>(ERROR_INVALID_PARAMETER);
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  // Only a service that this process's dispatcher runs can register.
  if (!d.active || strcasecmp(serviceName, d.serviceName.c_str()) != 0)
    return failNull<SERVICE_STATUS_HANDLE__>(ERROR_SERVICE_NOT_IN_EXE);
  d.handler = handler;
  return statusToken();
}

extern "C" BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  if (!handle || handle != statusToken() || !d.active || !d.handler) return fail(ERROR_INVALID_HANDLE);
  if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
    return fail(ERROR_INVALID_DATA);
  d.status = *status;
  return TRUE;
}
