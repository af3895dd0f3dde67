// A plain HTTP/1.1 client over a loopback socket, byte for byte what the test writes: for
// requests no ordinary client would send (oversized ones) and for streams held open.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace console_test {

struct Reply {
  int status = 0;  // 0: no status line came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class Connection {
 public:
  // receiveBuffer: a small one makes a reader that stops reading hold the server's writes.
  explicit Connection(int port, int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool open() const { return fd_ >= 0; }
  bool send(const std::string& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return fd_ >= 0;
  }
  // Reads until the text has come, the peer closed, or the wait ran out; what came so far.
  const std::string& readUntil(const std::string& text, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    size_t from = 0;  // where the text may begin: what came before was searched already
    while (fd_ >= 0 && (text.empty() || received_.find(text, from) == std::string::npos)) {
      from = received_.size() > text.size() ? received_.size() - text.size() : 0;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[8192];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
    }
    return received_;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

// Status line, headers and the body that follows them (chunks left as they came).
inline Reply parseReply(const std::string& raw) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    size_t next = raw.find("\r\n", line);
    std::string h = raw.substr(line, next - line);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string name = h.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = h.substr(h.find_first_not_of(' ', colon + 1));
    }
    line = next + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// One request on a connection of its own, read to its end (the console closes it).
inline Reply request(int port, const std::string& method, const std::string& path,
                     const std::string& extra = {}, const std::string& body = {}) {
  Connection c(port);
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra;
  if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  c.send(head + "\r\n" + body);
  return parseReply(c.readUntil("", std::chrono::seconds(30)));
}

inline Reply get(int port, const std::string& path) { return request(port, "GET", path); }

// The Server-Sent Events in what a stream sent so far (chunk framing skipped: each event
// the console writes fits one chunk).
struct SseEvent {
  std::string id, name, data;
};
inline std::vector<SseEvent> sseEvents(const std::string& raw) {
  std::vector<SseEvent> out;
  SseEvent e;
  size_t at = raw.find("\r\n\r\n");
  at = at == std::string::npos ? 0 : at + 4;
  while (at < raw.size()) {
    size_t end = raw.find('\n', at);
    if (end == std::string::npos) break;
    std::string line = raw.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') continue;  // a chunk's size, or its end
    if (line.empty()) {
      if (!e.name.empty()) out.push_back(e);
      e = {};
    } else if (line.rfind("id: ", 0) == 0) {
      e.id = line.substr(4);
    } else if (line.rfind("event: ", 0) == 0) {
      e.name = line.substr(7);
    } else if (line.rfind("data: ", 0) == 0) {
      e.data += line.substr(6);
    }
  }
  return out;
}

}  // namespace console_test
