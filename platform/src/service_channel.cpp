// The channel's addresses and the manager's questions to a running service.
#include "service_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "registry_store.h"

namespace service_channel {
namespace {

// Derives a service's file paths from a fixed-length hash of its name, keeps its last status in
// one of those files, and puts single questions to its socket. Both sides reach the same files
// because each path goes through basePath, under runtimeDirectory. Failures come back as an empty
// result or are dropped, not thrown, so a caller of ask or lastStatus only has to handle "nothing
// there".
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

// dir/HASH: a service's files in the runtime directory, named by its folded name.
std::string basePath(const std::string& dir, const std::string& name) {
  return dir + "/" + hexHash(platform::reg::fold(name));
}

// Written and read as raw bytes, so writer and reader must share this layout. The magic lets
// lastStatus reject a file of the right length but other content.
struct StatusRecord {
  std::uint32_t magic;
  SERVICE_STATUS status;
};

std::optional<std::string> statusPath(const std::string& name) {
  std::optional<std::string> dir = runtimeDirectory();
  if (!dir) return std::nullopt;
  return basePath(*dir, name) + ".status";
}

}  // namespace

void saveStatus(const std::string& name, const SERVICE_STATUS& status) {
  std::optional<std::string> path = statusPath(name);
  if (!path) return;
  // Written aside and renamed, so that a reader finds the old record or the new one.
  std::string aside = *path + ".new";
  Fd fd(open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return;
  StatusRecord record{kMagic, status};
  bool written = write(fd.get(), &record, sizeof record) == static_cast<ssize_t>(sizeof record);
  fd.reset();
  // A short write counts as failure too, so a truncated record never replaces the good one; the
  // leftover is removed.
  if (!written || rename(aside.c_str(), path->c_str()) != 0) unlink(aside.c_str());
}

// A missing, short or foreign file gives no status, which stoppedStatus takes as a service that
// never ran.
std::optional<SERVICE_STATUS> lastStatus(const std::string& name) {
  std::optional<std::string> path = statusPath(name);
  if (!path) return std::nullopt;
  Fd fd(open(path->c_str(), O_RDONLY | O_CLOEXEC));
  StatusRecord record{};
  if (fd.get() < 0 || read(fd.get(), &record, sizeof record) != static_cast<ssize_t>(sizeof record) ||
      record.magic != kMagic)
    return std::nullopt;
  return record.status;
}

void forgetStatus(const std::string& name) {
  if (std::optional<std::string> path = statusPath(name)) unlink(path->c_str());
}

std::optional<std::string> runtimeDirectory() {
  try {
    return platform::reg::databasePath() + ".services";
  } catch (const platform::reg::Failure&) {
    return std::nullopt;
  }
}

std::optional<sockaddr_un> socketAddress(const std::string& dir, const std::string& name) {
  std::string path = basePath(dir, name) + ".sock";
  sockaddr_un address{};
  // The size must stay below the array's, because the copy includes the terminating zero.
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Zero would
// mean waiting without limit.
void setTimeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// False covers both a timeout and a poll error. True can also mean that the peer hung up, so the
// following read may find no data.
bool waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

Answer ask(const std::string& name, std::uint32_t op, std::uint32_t code) {
  Answer answer;
  std::optional<std::string> dir = runtimeDirectory();
  if (!dir) return answer;
  std::optional<sockaddr_un> address = socketAddress(*dir, name);
  if (!address) return answer;
  Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return answer;
  // Set before connect, since the send timeout also bounds a connect that waits on a full backlog.
  setTimeouts(fd.get(), kControlTimeoutMs);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0)
    return answer;
  Request request{kMagic, op, code, {}};
  std::snprintf(request.name, sizeof request.name, "%s", name.c_str());
  if (send(fd.get(), &request, sizeof request, MSG_NOSIGNAL) != sizeof request) return answer;
  // SOCK_SEQPACKET keeps message boundaries, so one recv takes the whole reply and any other
  // length is no valid answer.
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

}  // namespace service_channel
