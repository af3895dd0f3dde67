// The floor of pelorus_bench_system: what moving a scenario's requests and replies over
// loopback TCP costs with no ORB at all, a thread per connection as the servers have.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "system_bench.h"

namespace system_bench {
namespace {

using bench::readExactly;
using bench::writeAll;

// Turns off Nagle's algorithm on both ends of a connection; otherwise a small write could wait for
// the acknowledgement of earlier data and inflate the round trip.
void noDelay(int s) {
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// Answers one connection's requests until the peer closes it.
void answer(int peer) {
  noDelay(peer);
  std::vector<char> in, out;
  // The header is two uint32_t in host byte order: the size of the body that follows, then that of
  // the reply wanted.
  for (uint32_t sizes[2]; readExactly(peer, reinterpret_cast<char*>(sizes), sizeof sizes);) {
    in.resize(sizes[0]);
    out.resize(sizes[1]);
    if (!readExactly(peer, in.data(), in.size()) || !writeAll(peer, out.data(), out.size()))
      break;
  }
  close(peer);
}

}  // namespace

// The listener is ready before the fork, so a caller can connect as soon as this returns and waits
// in the backlog until the child accepts. The child never returns from its loop: it has to be
// ended through the pid.
Floor startFloor() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  listen(listener, 128);
  Floor floor{fork(), ntohs(address.sin_port)};
  if (floor.pid == 0) {
    for (;;) {
      int peer = accept(listener, nullptr, nullptr);
      if (peer >= 0) std::thread(answer, peer).detach();
    }
  }
  close(listener);
  return floor;
}

// Header and body are laid out once and sent unchanged by each call: a request of 96 goes out as
// 104 bytes.
FloorCaller::FloorCaller(int port, std::size_t request, std::size_t reply)
    : port_(port), request_(request + 8), reply_(reply) {
  uint32_t sizes[2] = {static_cast<uint32_t>(request), static_cast<uint32_t>(reply)};
  std::memcpy(request_.data(), sizes, sizeof sizes);
}

FloorCaller::~FloorCaller() {
  if (socket_ >= 0) close(socket_);
}

void FloorCaller::operator()() {
  // Connecting waits for the first call, so a warm-up call keeps it out of the measured window.
  if (socket_ < 0) {
    socket_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port_);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      std::abort();
    noDelay(socket_);
  }
  if (!writeAll(socket_, request_.data(), request_.size()) ||
      !readExactly(socket_, reply_.data(), reply_.size()))
    std::abort();
}

}  // namespace system_bench
