// TcpRelay: a loopback TCP relay that keeps what passes through it, for tests that look
// at the bytes on the wire without privileges. It listens on a free loopback port of its
// own, so a server can be told to publish that port before it starts; each connection it
// accepts is joined to the loopback port that the process given to forwardTo listens on
// at that moment, and every byte is passed on unchanged and recorded per direction.
//
//   TcpRelay relay;
//   Process server({..., "publish 127.0.0.1:" + std::to_string(relay.port())});
//   relay.forwardTo(server.pid());
//   ... let a client call ...
//   EXPECT_EQ(relay.toServer().find("secret"), std::string::npos);
//
// The destructor closes every socket and joins its threads.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelorus_test {

// The loopback TCP port that process pid listens on (the first one found), or 0 while it
// listens on none: its socket descriptors matched with the kernel's table of sockets.
inline int listeningPort(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string link = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && inodes.count(inode) && local.rfind("0100007F:", 0) == 0)
      return std::stoi(local.substr(9), nullptr, 16);
  }
  return 0;
}

class TcpRelay {
 public:
  TcpRelay() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
      if (listen_ >= 0) close(listen_);
      throw std::runtime_error("TcpRelay: cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TcpRelay() {
    // The wake pipe stays readable once written: every loop sees it and ends.
    char byte = 0;
    (void)!write(wake_[1], &byte, 1);
    acceptor_.join();
    for (auto& pump : pumps_) pump.join();
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  // The process whose listening port takes the connections accepted from now on; until
  // one is given they are closed at once.
  void forwardTo(pid_t pid) { target_.store(pid); }
  // Everything passed so far from the connecting side to the target, and back.
  std::string toServer() const {
    std::lock_guard lock(mutex_);
    return toServer_;
  }
  std::string toClient() const {
    std::lock_guard lock(mutex_);
    return toClient_;
  }

 private:
  static constexpr size_t kMaxConnections = 64;

  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || fds[1].revents) return;
      int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      pid_t target = target_.load();
      sockaddr_in addr = loopback(target > 0 ? listeningPort(target) : 0);
      if (pumps_.size() >= kMaxConnections || server < 0 ||
          connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (server >= 0) close(server);
        close(client);
        continue;
      }
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  // Passes bytes both ways until either side closes or the relay ends.
  void pump(int client, int server) {
    char buffer[16384];
    for (bool open = true; open;) {
      pollfd fds[] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 3, -1) < 0 || fds[2].revents) break;
      for (int side = 0; side < 2 && open; ++side) {
        if (!fds[side].revents) continue;
        ssize_t n = read(fds[side].fd, buffer, sizeof buffer);
        open = n > 0 && sendAll(fds[1 - side].fd, buffer, static_cast<size_t>(n));
        if (n > 0) {
          std::lock_guard lock(mutex_);
          (side == 0 ? toServer_ : toClient_).append(buffer, static_cast<size_t>(n));
        }
      }
    }
    close(client);
    close(server);
  }

  static bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  std::atomic<pid_t> target_{0};
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // touched by the acceptor only, until it is joined
  mutable std::mutex mutex_;
  std::string toServer_;
  std::string toClient_;
};

}  // namespace pelorus_test
