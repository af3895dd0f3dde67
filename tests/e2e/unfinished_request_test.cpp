// Requests that never finish, from a client of the test's own: one whose header claims
// more bytes than it sends, and one that sends a byte at a time, too slowly to finish.
// Each must lose its connection within the period the configuration gives, while the
// gateway serves everyone else. The periods are set short so the test runs in seconds.
#include <poll.h>

#include <chrono>
#include <functional>
#include <thread>

#include "raw_giop.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The shipped configuration closes such a connection once it has carried no whole
// request for inConScanPeriod (30 s, scanned every 5 s); here 2 s, scanned every second.
class UnfinishedRequests : public RawGateway {
 protected:
  std::vector<std::string> gatewayEnv() const override {
    return {"ORBscanGranularity=1", "ORBinConScanPeriod=2"};
  }
};

// A raw connection that writes what it is given and notices when the gateway ends it.
class Client {
 public:
  explicit Client(const Endpoint& e) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(e.port);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return ok_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // True once the gateway has closed its side (what it sent before is read); waits at
  // most `wait`.
  bool closedWithin(std::chrono::milliseconds wait) {
    for (auto until = Clock::now() + wait; Clock::now() < until;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buffer[256];
      if (recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::string echoRequest(const Endpoint& target) {
  return request(target, 2, true, 9, "execute", executeWith([](cdrStream& s) {
                   i4Array(s, {1, 2});
                 }));
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Both kinds at once, each on a connection of its own, while a well-behaved client is
// served on another; each is closed within a few scan periods (with the ORB's own
// settings it would be held for minutes).
TEST_F(UnfinishedRequests, LoseTheirConnectionWithinTheScanPeriod) {
  const std::string whole = echoRequest(target);
  struct Case {
    const char* what;
    std::function<bool(Client&)> send;  // false once the gateway has ended the connection
  } cases[] = {
      {"a header that claims 8 bytes more than are sent",
       [&](Client& c) {
         return c.send(std::string_view(whole).substr(0, whole.size() - 8)) &&
                !c.closedWithin(std::chrono::seconds(20));
       }},
      {"a byte every half second",
       [&](Client& c) {
         for (std::size_t at = 0; at + 1 < whole.size(); ++at)
           if (!c.send(std::string_view(whole).substr(at, 1)) ||
               c.closedWithin(std::chrono::milliseconds(500)))
             return false;
         return true;
       }},
  };
  std::vector<std::thread> clients;
  std::vector<double> held(std::size(cases));
  std::vector<char> finished(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    clients.emplace_back([&, i] {
      Client c(target);
      auto began = Clock::now();
      finished[i] = !c.ok() || cases[i].send(c);
      held[i] = secondsSince(began);
    });
  Connection other(target);
  expectServing(other);
  for (std::thread& t : clients) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_FALSE(finished[i]) << cases[i].what << ": still open after " << held[i] << " s";
    EXPECT_LT(held[i], 10.0) << cases[i].what;
  }
  Connection after(target);
  expectServing(after);
}

}  // namespace
}  // namespace e2e
