// An HTTP server for Pelorus programs: routes by method and path prefix, every request
// bounded (connections, header and body size, idle time), TLS when a key and a
// certificate are given, and streams for responses that last (Server-Sent Events).
//
//   http::Server server({.address = "127.0.0.1", .port = 8470});
//   server.route("GET", "/api/", [](const http::Request& r) { return http::json(200, "{}"); });
//   server.start();   // throws std::runtime_error when it cannot listen
//   ...
//   server.stop();    // ends every stream and waits for the connections
//
// Handlers run on the connection's own thread: a slow client holds only its connection,
// and a handler builds its whole answer before any of it is sent.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace http {

struct Options {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 address to bind
  unsigned port = 0;                   // 0: any free port (see Server::port)
  std::string tlsKeyPem;               // both given: HTTPS
  std::string tlsCertPem;
  unsigned maxConnections = 64;     // beyond this, new connections are closed at once
  unsigned maxPerAddress = 32;      // connections from one client address
  size_t maxHeaderBytes = 16384;    // request line and headers; more is refused by the library
  size_t maxBodyBytes = 4096;       // a larger body is refused with 413
  unsigned idleTimeoutSeconds = 30;  // a connection silent this long is closed
};

struct Request {
  std::string method;
  std::string path;                           // decoded, without the query
  std::map<std::string, std::string> query;   // decoded arguments
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const;
};

// The body of a response that lasts. next() waits at most `wait` for more and gives it,
// "" when nothing came (asked again), or nullopt at the end. Runs on the connection's
// thread; destroyed when the connection ends.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::optional<std::string> next(std::chrono::milliseconds wait) = 0;
};

struct Response {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<Stream> stream;  // when set, the body comes from it
};

Response text(unsigned status, std::string body);
Response json(unsigned status, std::string body);
// {"error": {"code": CODE, "message": TEXT, "hint": TEXT or null}}: the one error shape.
Response error(unsigned status, const std::string& code, const std::string& message,
               const std::string& hint = {});

using Handler = std::function<Response(const Request&)>;

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The longest prefix that matches wins; "/" catches the rest. Add before start().
  void route(const std::string& method, const std::string& prefix, Handler handler);
  void start();
  void stop();
  unsigned port() const { return port_; }  // the bound port, once started
  bool tls() const { return !options_.tlsKeyPem.empty(); }

  struct Connection;  // a request in progress

 private:
  friend struct Dispatcher;
  Response dispatch(const Request& request) const;

  Options options_;
  struct Route {
    std::string method, prefix;
    Handler handler;
  };
  std::vector<Route> routes_;
  void* daemon_ = nullptr;
  unsigned port_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace http
