/*
 * Formats one request's record as a JSON line and appends it to a descriptor, moving the file
 * aside when the next line would pass its limit. open() takes the existing file's size as the
 * starting count; write() builds the line without the lock, then rotates, writes and counts under
 * it. The acl functions keep the current log in an atomic shared pointer, so a thread still
 * holding a replaced log can finish with it before its destructor closes the file. Installing a
 * log also sets the flag that enforcing() reads.
 */
#include "access/audit.h"

#include "access/rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

void appendJsonEscaped(std::string& out, std::string_view text) {
  // The byte is taken as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be
  // negative and fall under the 0x20 test below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", c);
          out += code;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

void ArgumentSummary::add(std::string_view text) {
  if (cut_) return;
  if (!text_.empty()) text_ += ", ";
  // The separator may already have pushed text_ past the bound, and min keeps the subtraction from
  // wrapping: 299 bytes and ", " make 301, so room is 0.
  std::size_t room = kMaxBytes - std::min(text_.size(), kMaxBytes);
  if (text.size() <= room) {
    text_ += text;
    return;
  }
  // Cut on a character boundary: UTF-8 continuation bytes are 10xxxxxx.
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text_.append(text.substr(0, cut));
  text_ += "...";
  cut_ = true;
}

namespace {

std::string timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return text;
}

void field(std::string& out, const char* name, std::string_view value) {
  // A size of 1 means only the opening brace is there, so the first field gets no comma.
  out += out.size() > 1 ? ",\"" : "\"";
  out += name;
  out += "\":\"";
  appendJsonEscaped(out, value);
  out += '"';
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or a descriptor that accepts nothing would keep the loop going
    // forever.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int openAppend(const std::string& path) {
  // O_APPEND puts each write at the file's current end; the mode 0600 applies only when the file
  // is created here.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

std::string AuditLog::line(const AuditRecord& r) {
  std::string out = "{";
  field(out, "time", timestamp());
  field(out, "identity", r.caller.identity());
  field(out, "address", r.caller.address);
  field(out, "controller", r.controller);
  field(out, "path", r.path);
  field(out, "operation", r.operation);
  field(out, "arguments", r.arguments);
  field(out, "result", r.result);
  out += "}\n";
  return out;
}

std::unique_ptr<AuditLog> AuditLog::open(const std::string& target, std::uint64_t maxBytes,
                                         std::string& error) {
  // The empty path marks standard output: write() never rotates it and the destructor leaves it
  // open.
  if (target == "-") return std::unique_ptr<AuditLog>(new AuditLog("", STDOUT_FILENO, 0, 0));
  int fd = openAppend(target);
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0) {
    // The message is built before close(), which may change errno.
    error = target + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<AuditLog>(
      new AuditLog(target, fd, maxBytes, static_cast<std::uint64_t>(st.st_size)));
}

AuditLog::AuditLog(std::string path, int fd, std::uint64_t maxBytes, std::uint64_t size)
    : path_(std::move(path)), maxBytes_(maxBytes), fd_(fd), size_(size) {}

AuditLog::~AuditLog() {
  if (!path_.empty() && fd_ >= 0) ::close(fd_);
}

void AuditLog::write(const AuditRecord& record) {
  const std::string text = line(record);
  std::lock_guard lock(mutex_);
  // With a limit of 1000 and 900 bytes written, a line of 100 still fits and one of 101 rotates. A
  // limit of 0 turns rotation off, and an empty file takes even a line longer than the limit.
  if (!path_.empty() && maxBytes_ != 0 && size_ + text.size() > maxBytes_ && size_ != 0) rotate();
  if (fd_ < 0 || !writeAll(fd_, text)) return;  // a full disk loses lines, never the call
  size_ += text.size();
}

// The caller holds mutex_. After the rename fd_ still refers to the moved file, so it is closed
// only once its replacement is open.
void AuditLog::rotate() {
  const std::string previous = path_ + ".1";
  if (std::rename(path_.c_str(), previous.c_str()) != 0) return;  // keep appending
  int fd = openAppend(path_);
  if (fd < 0) return;
  ::close(fd_);
  fd_ = fd;
  size_ = 0;
}

namespace acl {
namespace {
std::atomic<std::shared_ptr<AuditLog>> installed;
std::atomic<bool> reads{false};
}  // namespace

std::shared_ptr<AuditLog> auditLog() { return installed.load(); }
void installAuditLog(std::unique_ptr<AuditLog> log, bool auditReads) {
  // Taken before the move below, which leaves log null.
  const bool on = log != nullptr;
  installed.store(std::shared_ptr<AuditLog>(std::move(log)));
  reads.store(auditReads);
  setAuditing(on);
}
bool auditReads() { return reads.load(); }

namespace {
std::string controller;  // set once before the first request
}  // namespace
// controllerName() returns a reference to this unguarded string, so it must not change while other
// threads may read it.
void setControllerName(std::string name) { controller = std::move(name); }
const std::string& controllerName() { return controller; }
}  // namespace acl
