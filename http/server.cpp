/*
 * Serves HTTP through libmicrohttpd with one thread per connection. The library calls
 * Dispatcher::onRequest repeatedly for a request: the first call gathers its head, later ones its
 * body, and the last has dispatch() pick a route and queue() hand over the answer. A plain body is
 * copied into the response, while a stream is pulled piece by piece through readStream. The
 * stopping_ flag is shared with the streams, so that stop() can end them before it waits for the
 * connection threads.
 */
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "library.h"

namespace http {

std::string Request::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

Response text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response json(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.contentType = "application/json";
  r.body = std::move(body);
  return r;
}

Response error(unsigned status, const std::string& code, const std::string& message,
               const std::string& hint) {
  nlohmann::json doc = {{"error",
                         {{"code", code},
                          {"message", message},
                          {"hint", hint.empty() ? nlohmann::json(nullptr) : nlohmann::json(hint)}}}};
  // The replace handler substitutes invalid UTF-8, which dump would otherwise throw on; messages
  // can hold raw request text such as the path.
  return json(status, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// What one connection's request gathered between the library's calls.
struct Server::Connection {
  Request request;
  bool refused = false;  // its body grew beyond the limit
};

namespace {

// A stream's body in flight: the piece not yet handed to the library.
struct StreamHolder {
  std::shared_ptr<Stream> stream;
  // Points at the server's own flag, which outlives the holder because stop() waits for the
  // connections.
  const std::atomic<bool>* stopping;
  int fd = -1;  // the connection's socket, to notice a client that went away
  std::string pending;
  size_t offset = 0;
};

// Whether the client closed its end: a quiet stream writes nothing that would fail.
bool peerGone(int fd) {
  if (fd < 0) return false;
  // A zero timeout makes this a look at the socket's present state, not a wait.
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// How long a stream waits for its next piece before it looks at the stop flag again.
constexpr std::chrono::milliseconds kStreamPoll{250};

ssize_t readStream(void* cls, uint64_t, char* buffer, size_t max) {
  auto* h = static_cast<StreamHolder*>(cls);
  // Loops until there are bytes to give, since next() may return an empty piece. Each pass checks
  // the stop flag and the client first, so a quiet stream still notices both. A piece of 10000
  // bytes with max at 4096 leaves in calls of 4096, 4096 and 1808.
  while (h->offset == h->pending.size()) {
    if (h->stopping->load()) return MHD_CONTENT_READER_END_OF_STREAM;
    if (peerGone(h->fd)) return MHD_CONTENT_READER_END_WITH_ERROR;
    std::optional<std::string> more = h->stream->next(kStreamPoll);
    if (!more) return MHD_CONTENT_READER_END_OF_STREAM;
    h->pending = std::move(*more);
    h->offset = 0;
  }
  size_t n = std::min(max, h->pending.size() - h->offset);
  std::memcpy(buffer, h->pending.data() + h->offset, n);
  h->offset += n;
  return static_cast<ssize_t>(n);
}

void freeStream(void* cls) { delete static_cast<StreamHolder*>(cls); }

// A name given more than once keeps its last value, and a null value, as in a query argument
// without "=", becomes empty text.
MHD_Result collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
  std::string name = key ? key : "";
  auto* into = static_cast<std::map<std::string, std::string>*>(cls);
  (*into)[name] = value ? value : "";
  return MHD_YES;
}

MHD_Result queue(MHD_Connection* c, const Response& r, const std::atomic<bool>& stopping) {
  const library::Functions& mhd = library::get();
  MHD_Response* response = nullptr;
  if (r.stream) {
    const MHD_ConnectionInfo* info = mhd.connectionInfo(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    auto* holder = new StreamHolder{r.stream, &stopping, info ? info->connect_fd : -1, {}, 0};
    response = mhd.responseFromCallback(MHD_SIZE_UNKNOWN, 4096, &readStream, holder,
                                                 &freeStream);
    // The library calls freeStream only for a response it created, so on failure the holder is
    // still ours to free.
    if (!response) delete holder;
  } else {
    // The copy is needed because the Response is gone once onRequest returns, while the library
    // may still be sending.
    response = mhd.responseFromBuffer(r.body.size(), const_cast<char*>(r.body.data()),
                                               MHD_RESPMEM_MUST_COPY);
  }
  if (!response) return MHD_NO;
  mhd.addHeader(response, "Content-Type", r.contentType.c_str());
  mhd.addHeader(response, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : r.headers)
    mhd.addHeader(response, name.c_str(), value.c_str());
  MHD_Result result = mhd.queueResponse(c, r.status, response);
  // Drops only our reference; a queued response keeps its own, so a stream's holder lives until
  // the sending is over.
  mhd.destroyResponse(response);
  return result;
}

// The socket address of "ADDRESS" and port; throws for text that is not an address.
struct Bound {
  sockaddr_storage storage{};
  bool v6 = false;
};
Bound bindAddress(const std::string& address, unsigned port) {
  Bound b;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&b.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&b.storage);
  // IPv4 is tried first, then IPv6. Only numeric addresses pass, so a host name such as
  // "localhost" ends in the throw.
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    b.v6 = true;
  } else {
    throw std::runtime_error(address + ": not an IPv4 or IPv6 address");
  }
  return b;
}

}  // namespace

// The library's calls, with access to the server.
struct Dispatcher {
  static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                              const char*, const char* upload, size_t* uploadSize, void** state) {
    auto* server = static_cast<Server*>(cls);
    auto* conn = static_cast<Server::Connection*>(*state);
    // A null state marks the first call for a request. It answers only if the announced body is
    // too large; otherwise it returns and waits for the calls that follow.
    if (!conn) {
      const library::Functions& mhd = library::get();
      conn = new Server::Connection;
      *state = conn;
      Request& r = conn->request;
      r.method = method ? method : "";
      r.path = url ? url : "";
      mhd.connectionValues(c, MHD_HEADER_KIND, &collect, &r.headers);
      mhd.connectionValues(c, MHD_GET_ARGUMENT_KIND, &collect, &r.query);
      std::map<std::string, std::string> lower;
      // Lookups use lower-case names, so the map is rebuilt. Names that differ only in case fall
      // together, and the one later in the map's order wins.
      for (auto& [name, value] : r.headers) {
        std::string n = name;
        std::transform(n.begin(), n.end(), n.begin(), [](unsigned char ch) { return std::tolower(ch); });
        lower[n] = value;
      }
      r.headers = std::move(lower);
      const std::string length = r.header("content-length");
      // Refuses by the announced length before any body is gathered. The cap of 18 digits keeps
      // the number below 10^18, so strtoull cannot overflow.
      if (!length.empty() &&
          (length.size() > 18 || std::strtoull(length.c_str(), nullptr, 10) > server->options_.maxBodyBytes))
        return tooLarge(server, c, conn);
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      if (conn->refused) return MHD_NO;
      // Catches bodies sent without a Content-Length. The check comes before the append: with a
      // limit of 4096 and 4000 bytes held, 96 more are taken and 97 are refused.
      if (conn->request.body.size() + *uploadSize > server->options_.maxBodyBytes)
        return tooLarge(server, c, conn);
      // Setting the size to zero afterwards tells the library that the piece was consumed;
      // otherwise it would offer the bytes again.
      conn->request.body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    if (conn->refused) return MHD_YES;  // its answer is queued
    return queue(c, server->dispatch(conn->request), server->stopping_);
  }

  static MHD_Result tooLarge(Server* server, MHD_Connection* c, Server::Connection* conn) {
    // Marks the request so that onRequest's later calls neither gather more body nor run a handler
    // for it.
    conn->refused = true;
    Response r = error(413, "TOO_LARGE",
                       "the request's body is larger than " +
                           std::to_string(server->options_.maxBodyBytes) + " bytes");
    r.headers.emplace_back("Connection", "close");
    return queue(c, r, server->stopping_);
  }

  static void onCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    // The library calls this when a request ends, however it ended, so the Connection made in
    // onRequest is freed here.
    delete static_cast<Server::Connection*>(*state);
    *state = nullptr;
  }
};

Server::Server(Options options) : options_(std::move(options)) {}

Server::~Server() { stop(); }

// Connection threads read routes_ without a lock and dispatch() holds a pointer into it, so adding
// a route while serving could move the entries under them.
void Server::route(const std::string& method, const std::string& prefix, Handler handler) {
  routes_.push_back({method, prefix, std::move(handler)});
}

Response Server::dispatch(const Request& request) const {
  const Route* best = nullptr;
  bool pathKnown = false;
  // HEAD is answered as GET; the library sends the headers alone.
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  // With "/" and "/api/" registered, "/api/x" goes to "/api/" but "/api" goes to "/". Between
  // equal prefixes the first one added stays. pathKnown separates a wrong method (405) from an
  // unknown path (404).
  for (const Route& r : routes_) {
    if (request.path.compare(0, r.prefix.size(), r.prefix) != 0) continue;
    pathKnown = true;
    if (r.method == method && (!best || r.prefix.size() > best->prefix.size())) best = &r;
  }
  if (!best) {
    if (pathKnown) {
      Response r = error(405, "METHOD", request.method + " is not served here");
      r.headers.emplace_back("Allow", "GET");
      return r;
    }
    return error(404, "NOT_FOUND", request.path + ": nothing is served here");
  }
  try {
    // A handler's exception becomes a 500 here, because it must not unwind through the C library
    // that called us.
    return best->handler(request);
  } catch (const std::exception& e) {
    return error(500, "INTERNAL", e.what());
  }
}

void Server::start() {
  if (daemon_) return;
  // tls() looks at the key alone, so this check is what makes it imply a certificate too.
  if (options_.tlsKeyPem.empty() != options_.tlsCertPem.empty())
    throw std::runtime_error("TLS needs both a key and a certificate");
  Bound bound = bindAddress(options_.address, options_.port);
  const library::Functions& mhd = library::get();  // throws when it is missing
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  if (bound.v6) flags |= MHD_USE_IPv6;
  if (tls()) flags |= MHD_USE_TLS;
  // The items point into bound and options_, so both must stay in place while the daemon starts.
  // The list is read up to MHD_OPTION_END, which therefore goes in last, after the TLS items.
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_SOCK_ADDR, 0, &bound.storage},
      {MHD_OPTION_CONNECTION_LIMIT, options_.maxConnections, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, options_.maxPerAddress, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options_.maxHeaderBytes), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, options_.idleTimeoutSeconds, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Dispatcher::onCompleted), nullptr},
  };
  if (tls()) {
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(options_.tlsKeyPem.c_str())});
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(options_.tlsCertPem.c_str())});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});
  // Cleared for a start after a stop; left set, it would end every new stream at once.
  stopping_ = false;
  auto* d = mhd.startDaemon(flags, static_cast<uint16_t>(options_.port), nullptr, nullptr,
                             &Dispatcher::onRequest, this, MHD_OPTION_ARRAY, items.data(),
                             MHD_OPTION_END);
  if (!d)
    throw std::runtime_error("cannot listen on " + options_.address + ":" +
                             std::to_string(options_.port) +
                             (tls() ? " (or the TLS key and certificate were refused)" : ""));
  daemon_ = d;
  const MHD_DaemonInfo* info = mhd.daemonInfo(d, MHD_DAEMON_INFO_BIND_PORT);
  // With port 0 the system picks one, so the real number is asked from the daemon.
  port_ = info ? info->port : options_.port;
}

void Server::stop() {
  if (!daemon_) return;
  // Must come before stopDaemon, which waits for the connection threads: a stream would otherwise
  // keep looping in readStream and hold up the stop.
  stopping_ = true;  // streams end within their poll
  library::get().stopDaemon(static_cast<MHD_Daemon*>(daemon_));
  daemon_ = nullptr;
}

}  // namespace http
