// The run's figures and health over HTTP, for a plant's monitoring:
//
//   PELORUS_METRICS=ADDRESS:PORT   serve /metrics, /healthz and /readyz there (unset: off)
//
// ADDRESS is an IPv4 address or an IPv6 one in brackets ([::1]:9464). With it set, every
// request is also counted and timed. See docs/metrics.md.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace http {
class Server;
}

class MetricsEndpoint {
 public:
  // Where the endpoint's lines go: format holds one %s, filled from arg.
  using Log = std::function<void(const char* format, const char* arg)>;

  MetricsEndpoint();
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Names the controller the checks ask for and, when the setting is there, serves;
  // false, logged, when the setting is wrong or nothing can listen there.
  bool start(const char* controllerName, Log log);

 private:
  std::unique_ptr<http::Server> server_;
};

// ADDRESS:PORT of the setting as address and port; false when it is not that.
bool parseListenAddress(const std::string& text, std::string& address, unsigned& port);
