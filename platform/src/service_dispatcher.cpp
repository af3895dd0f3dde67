// The service side: the dispatcher that a service's program runs, its control handler
// and the status reports the manager reads back through the channel.
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <win/service.h>

#include "service_channel.h"

using namespace service_channel;

namespace {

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
  // A service still starting may be stopped when it says it accepts the stop: one whose
  // start hangs is not left beyond reach. Nothing else reaches a pending service.
  if (status.dwCurrentState == SERVICE_START_PENDING && control == SERVICE_CONTROL_STOP &&
      (status.dwControlsAccepted & SERVICE_ACCEPT_STOP))
    return ERROR_SUCCESS;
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

// The start packet: the service name and its arguments, each ended by a zero. Empty
// when none came in time or it is malformed.
std::vector<std::string> receiveStart(int channel) {
  std::vector<char> packet(kMaxStartPacket + 1);
  if (!waitReadable(channel, kStartTimeoutMs)) return {};
  ssize_t got = recv(channel, packet.data(), kMaxStartPacket, 0);
  if (got <= 0 || packet[static_cast<std::size_t>(got) - 1] != '\0') return {};
  std::vector<std::string> args;
  for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(args.back().size()) + 1)
    args.emplace_back(packet.data() + at);
  return args;
}

// The table's entry for `name`; with one entry, that one whatever its name.
const SERVICE_TABLE_ENTRYA* entryFor(const SERVICE_TABLE_ENTRYA* table, const std::string& name) {
  if (!table[1].lpServiceName) return table;
  const SERVICE_TABLE_ENTRYA* entry = table;
  while (entry->lpServiceName && strcasecmp(entry->lpServiceName, name.c_str()) != 0) ++entry;
  return entry->lpServiceName ? entry : nullptr;
}

// Controls run on this thread, one at a time, until `ended` is signalled.
void serveControls(int ended, Fd& listener) {
  for (;;) {
    pollfd fds[] = {{ended, POLLIN, 0}, {listener.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) serveClient(listener.get());
    else if (fds[1].revents) listener.reset();  // broken: no more controls, nor a spin
  }
}

}  // namespace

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

  std::vector<std::string> args = receiveStart(channel.get());
  if (args.empty()) return refuse(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  const SERVICE_TABLE_ENTRYA* entry = entryFor(table, args[0]);
  if (!entry) return refuse(ERROR_SERVICE_NOT_IN_EXE);
  {
    std::lock_guard lock(d.mutex);
    d.serviceName = args[0];
    d.handler = nullptr;
    d.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    saveStatus(d.serviceName, d.status);  // an end before any report shows as one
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

  serveControls(ended.get(), listener);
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
  saveStatus(d.serviceName, d.status);
  return TRUE;
}
