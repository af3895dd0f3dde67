// A peer that takes the connection and never answers: a listening socket nobody accepts
// on (the kernel completes the connection all the same). Made with kDropConnections, its
// listen queue is full instead: the kernel drops new connection requests, as a firewall
// or an address of another network does, so a connection never opens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace pelorus_test {

class SilentPeer {
 public:
  static constexpr bool kDropConnections = true;

  explicit SilentPeer(bool dropConnections = false) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        listen(fd_, dropConnections ? 0 : 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
    for (int i = 0; dropConnections && i < 2; ++i) {
      int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // fills the queue
      fillers_[i] = filler;
    }
  }
  ~SilentPeer() {
    for (int filler : fillers_)
      if (filler >= 0) close(filler);
    close(fd_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  std::string initRef() const {
    return "ORBInitRef=NameService=corbaname::1.2@127.0.0.1:" + std::to_string(port_);
  }
  // A connection waits in the backlog: the gateway is inside its first naming call.
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  int fillers_[2] = {-1, -1};
};

}  // namespace pelorus_test
