// StartServiceA: starts the service's program with a control channel and hands it the
// service name and the start arguments.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <win/reg_key.h>

#include "service_channel.h"
#include "service_manager.h"

extern char** environ;

using namespace service_channel;
using namespace service_manager;

namespace {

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

// The program to run from the record: a service deleted meanwhile, or a disabled one,
// does not start. ERROR_SUCCESS or the code to fail with.
DWORD programOf(const std::string& name, std::vector<std::string>& argv) {
  std::string image;
  {
    RegKey key;
    LSTATUS rc = key.open(HKEY_LOCAL_MACHINE, recordPath(name).c_str(), KEY_READ);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    if (readNumber(key.get(), "Start", SERVICE_DEMAND_START) == SERVICE_DISABLED)
      return ERROR_SERVICE_DISABLED;
    if ((rc = readText(key.get(), "ImagePath", image)) != ERROR_SUCCESS)
      return rc == ERROR_FILE_NOT_FOUND ? ERROR_BAD_EXE_FORMAT : static_cast<DWORD>(rc);
  }
  argv = imageArguments(image);
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return ERROR_BAD_EXE_FORMAT;
  if (access(argv[0].c_str(), X_OK) != 0)
    return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// What a service's program is started with: its channel's descriptors and the
// environment and arguments that name them. All made before fork, so that the children
// only make async-signal-safe calls.
struct Launch {
  Fd listener, ours, theirs, pidRead, pidWrite;
  std::string channel;
  std::vector<char*> envp, argv;
};

// The listening socket at `address` and the socket pair; ERROR_SUCCESS or the failure.
DWORD makeChannel(const sockaddr_un& address, Launch& l) {
  unlink(address.sun_path);  // a socket left by a service that died
  l.listener.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (l.listener.get() < 0) return ERROR_NOT_ENOUGH_MEMORY;
  if (bind(l.listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(l.listener.get(), 8) != 0)
    return ERROR_ACCESS_DENIED;
  l.listener.reset(aboveStdio(l.listener.release()));
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  l.ours.reset(aboveStdio(pair[0]));
  l.theirs.reset(aboveStdio(pair[1]));
  int pidPipe[2];
  if (pipe2(pidPipe, O_CLOEXEC) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  l.pidRead.reset(pidPipe[0]);
  l.pidWrite.reset(pidPipe[1]);
  if (l.listener.get() < 0 || l.ours.get() < 0 || l.theirs.get() < 0) return ERROR_NOT_ENOUGH_MEMORY;
  return ERROR_SUCCESS;
}

// The program gets the starter's environment and the channel variable.
void prepareExec(std::vector<std::string>& program, Launch& l) {
  l.channel = std::string(PELORUS_SERVICE_CHANNEL_ENV) + "=" + std::to_string(l.theirs.get()) + "," +
              std::to_string(l.listener.get());
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, PELORUS_SERVICE_CHANNEL_ENV "=", sizeof PELORUS_SERVICE_CHANNEL_ENV) != 0)
      l.envp.push_back(*e);
  l.envp.push_back(l.channel.data());
  l.envp.push_back(nullptr);
  for (std::string& a : program) l.argv.push_back(a.data());
  l.argv.push_back(nullptr);
}

// Forked twice, so that the service belongs to no caller's process group or session
// and no caller has to reap it. False when it could not fork; `servicePid` is -1 when
// the service's pid did not come back.
bool launch(Launch& l, pid_t& servicePid) {
  const int keep[] = {l.theirs.get(), l.listener.get()};
  pid_t middle = fork();
  if (middle < 0) return false;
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
      execve(l.argv[0], l.argv.data(), l.envp.data());
      _exit(127);
    }
    ssize_t written = write(l.pidWrite.get(), &service, sizeof service);
    _exit(written == sizeof service ? 0 : 1);
  }
  int status = 0;
  waitpid(middle, &status, 0);
  if (read(l.pidRead.get(), &servicePid, sizeof servicePid) != sizeof servicePid) servicePid = -1;
  l.theirs.reset();
  l.listener.reset();
  return true;
}

// Hands the start packet over and waits for the dispatcher to take it; a program that
// does not is ended. ERROR_SUCCESS or the failure.
DWORD handOver(pid_t servicePid, const std::string& packet, const sockaddr_un& address, Launch& l) {
  bool taken = false;
  if (servicePid > 0 && send(l.ours.get(), packet.data(), packet.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(packet.size())) {
    if (!waitReadable(l.ours.get(), kStartTimeoutMs)) {
      kill(servicePid, SIGKILL);
      unlink(address.sun_path);
      return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    char ack[8] = {};
    taken = recv(l.ours.get(), ack, sizeof ack, 0) > 0 && std::strcmp(ack, "ok") == 0;
  }
  if (!taken) {
    // The program ended, or is no service of this name, before it took its arguments.
    if (servicePid > 0) kill(servicePid, SIGKILL);
    unlink(address.sun_path);
    return ERROR_PROCESS_ABORTED;
  }
  return ERROR_SUCCESS;
}

// The runtime directory, made when missing; ERROR_SUCCESS or the failure.
DWORD makeRuntimeDirectory(std::optional<std::string>& dir) {
  dir = runtimeDirectory();
  if (!dir) return ERROR_PATH_NOT_FOUND;
  if (mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST)
    return errno == EACCES || errno == EPERM || errno == EROFS ? ERROR_ACCESS_DENIED
                                                                : ERROR_PATH_NOT_FOUND;
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" BOOL StartServiceA(SC_HANDLE service, DWORD argCount, LPCSTR* args) {
  std::optional<HandleData> handle = findHandle(service, false);
  if (!handle) return fail(ERROR_INVALID_HANDLE);
  if (!(handle->access & SERVICE_START)) return fail(ERROR_ACCESS_DENIED);
  if (argCount && !args) return fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> program;
  if (DWORD rc = programOf(handle->name, program); rc != ERROR_SUCCESS) return fail(rc);

  std::string packet = handle->name + '\0';
  for (DWORD i = 0; i < argCount; ++i) {
    if (!args[i]) return fail(ERROR_INVALID_PARAMETER);
    packet.append(args[i]).push_back('\0');
  }
  if (packet.size() > kMaxStartPacket) return fail(ERROR_INVALID_PARAMETER);

  std::optional<std::string> dir;
  if (DWORD rc = makeRuntimeDirectory(dir); rc != ERROR_SUCCESS) return fail(rc);
  std::optional<sockaddr_un> address = socketAddress(*dir, handle->name);
  if (!address) return fail(ERROR_FILENAME_EXCED_RANGE);
  // One start at a time per manager directory, so two starters never both bind.
  Fd lockFile(open((*dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lockFile.get() < 0 || flock(lockFile.get(), LOCK_EX) != 0) return fail(ERROR_ACCESS_DENIED);
  if (ask(handle->name, opQuery, 0).running) return fail(ERROR_SERVICE_ALREADY_RUNNING);

  Launch l;
  if (DWORD rc = makeChannel(*address, l); rc != ERROR_SUCCESS) return fail(rc);
  forgetStatus(handle->name);  // the last run's end is no longer the news
  prepareExec(program, l);
  pid_t servicePid = -1;
  if (!launch(l, servicePid)) return fail(ERROR_NOT_ENOUGH_MEMORY);
  if (DWORD rc = handOver(servicePid, packet, *address, l); rc != ERROR_SUCCESS) return fail(rc);
  return TRUE;
}
