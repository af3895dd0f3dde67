#include "metrics_endpoint.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "host/self_check.h"
#include "http/server.h"
#include "metrics/metrics.h"

namespace {

// How long /readyz waits for the naming service and the controller together.
constexpr std::chrono::milliseconds kReadyBound{2000};

// pelorus_build_info{version="..."} 1: the version as a label, as is usual.
class BuildInfo : public metrics::Family {
 public:
  BuildInfo() : Family("pelorus_build_info", "The gateway's version, as a label; always 1.", "gauge") {}
  void samples(std::string& out) const override {
    out += std::string(name()) + "{version=\"" + metrics::escapeLabel(PELORUS_VERSION) + "\"} 1\n";
  }
};
BuildInfo buildInfo;

// The handler for `path` itself; the server's routes match by prefix.
http::Handler exactly(std::string path, http::Response (*answer)()) {
  return [path = std::move(path), answer](const http::Request& r) {
    return r.path == path ? answer() : http::text(404, "not found\n");
  };
}

http::Response scrape() {
  http::Response r = http::text(200, metrics::exposition());
  r.contentType = "text/plain; version=0.0.4; charset=utf-8";
  return r;
}

http::Response readiness() {
  self_check::Verdict v = self_check::ready(kReadyBound);
  return http::text(v.ok ? 200 : 503, (v.ok ? "ready: " : "not ready: ") + v.why + "\n");
}

}  // namespace

bool parseListenAddress(const std::string& text, std::string& address, unsigned& port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  address = text.substr(0, colon);
  if (address.front() == '[') {
    if (address.size() < 3 || address.back() != ']') return false;
    address = address.substr(1, address.size() - 2);
  } else if (address.find(':') != std::string::npos) {
    return false;  // an IPv6 address goes in brackets
  }
  const std::string digits = text.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  port = static_cast<unsigned>(std::stoul(digits));
  return port <= 65535;  // 0: any free port, which the log line names
}

MetricsEndpoint::MetricsEndpoint() = default;
// The endpoint lives for the run: its end is the stop's end.
MetricsEndpoint::~MetricsEndpoint() {
  if (server_) server_->stop();
  self_check::tellStopped();
}

bool MetricsEndpoint::start(const char* controllerName, Log log) {
  self_check::setControllerName(controllerName);
  self_check::setStoryLog(log);
  const char* setting = std::getenv("PELORUS_METRICS");
  if (!setting || !*setting) return true;
  http::Options options;
  if (!parseListenAddress(setting, options.address, options.port)) {
    log("PELORUS_METRICS is not ADDRESS:PORT : %s", setting);
    return false;
  }
  if (const char* tls = std::getenv("PELORUS_METRICS_TLS"); tls && *tls && std::string(tls) != "0") {
    log("PELORUS_METRICS_TLS is not supported yet; the endpoint serves plain HTTP only : %s", tls);
    return false;
  }
  // A scraper and a probe or two: few connections, small requests, short idle times.
  options.maxConnections = 16;
  options.maxPerAddress = 8;
  options.maxBodyBytes = 0;
  options.idleTimeoutSeconds = 10;
  auto server = std::make_unique<http::Server>(options);
  server->route("GET", "/metrics", exactly("/metrics", scrape));
  server->route("GET", "/healthz", exactly("/healthz", [] { return http::text(200, "ok\n"); }));
  server->route("GET", "/readyz", exactly("/readyz", readiness));
  server->route("GET", "/", [](const http::Request&) {
    return http::text(404, "not found: /metrics, /healthz and /readyz are served\n");
  });
  try {
    server->start();
  } catch (const std::exception& e) {
    log("The metrics endpoint cannot listen : %s", e.what());
    return false;
  }
  metrics::enable(true);
  server_ = std::move(server);
  std::string where = options.address + ":" + std::to_string(server_->port());
  log("Metrics served at %s", where.c_str());
  return true;
}
