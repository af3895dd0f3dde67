// The audit trail: one JSON line for each act and each refusal, appended to a file
// (or standard output, "-", which under systemd is the journal). The file is bounded:
// past its size limit it moves to FILE.1, replacing the one before, and a new FILE
// begins. A line goes out in one write, so lines from several threads never mix.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "access/caller.h"

struct AuditRecord {
  const Caller& caller;
  std::string_view controller;  // the controller's name
  std::string_view path;        // from the controller: "robot/R1/variable/position"
  std::string_view operation;   // as it travels: "move", "_set_value"
  std::string_view arguments;   // a bounded summary
  std::string_view result;      // "S_OK", an HRESULT's name, "NO_PERMISSION"
};

class AuditLog {
 public:
  static constexpr std::uint64_t kDefaultMaxBytes = 16u << 20;

  // Opens `target` for appending ("-": standard output); nothing and the reason in
  // `error` when it cannot be opened.
  static std::unique_ptr<AuditLog> open(const std::string& target, std::uint64_t maxBytes,
                                        std::string& error);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  void write(const AuditRecord& record);
  // The line write() appends for `record`, stamped with the current time.
  static std::string line(const AuditRecord& record);

 private:
  AuditLog(std::string path, int fd, std::uint64_t maxBytes, std::uint64_t size);
  void rotate();

  const std::string path_;  // empty: standard output, never rotated
  const std::uint64_t maxBytes_;
  std::mutex mutex_;  // held for one write (and a rotation), never across a call out
  int fd_;
  std::uint64_t size_;
};

// Appends `text` to `out` as the inside of a JSON string.
void appendJsonEscaped(std::string& out, std::string_view text);

// A summary of a call's arguments that stops growing at its bound: what comes after
// is replaced by "...".
class ArgumentSummary {
 public:
  static constexpr std::size_t kMaxBytes = 300;
  // Appends one argument, comma-separated from the one before.
  void add(std::string_view text);
  bool full() const { return cut_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool cut_ = false;
};

// The trail in force (none: nothing is audited), whether reads are audited too, and the
// controller's name the lines carry.
namespace acl {
std::shared_ptr<AuditLog> auditLog();
void installAuditLog(std::unique_ptr<AuditLog> log, bool reads);
bool auditReads();
void setControllerName(std::string name);
const std::string& controllerName();
}  // namespace acl
