/*
 * Turns environment settings into the access rules and audit trail a run works under. SIGHUP is
 * blocked first, then start prepares both and installs them only once both are usable. With a
 * rules file, a thread then waits for SIGHUP and replaces the rules after each successful load.
 * Destruction ends that thread before it puts back open rules and no trail.
 */
#include "access_setup.h"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include "access/audit.h"
#include "access/rules.h"

#include <win/trace.h>

namespace {

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

sigset_t reloadSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

std::uint64_t auditLimit() {
  const std::string text = setting("PELORUS_AUDIT_MAX_BYTES");
  char* end = nullptr;
  unsigned long long value = text.empty() ? 0 : std::strtoull(text.c_str(), &end, 10);
  // The whole text must be a nonzero number: "4096" is taken, while "4096k" stops at the k and
  // gives the default, as do "0" and an unset variable.
  return value != 0 && end && *end == '\0' ? value : AuditLog::kDefaultMaxBytes;
}

}  // namespace

void AccessSetup::blockReloadSignal() {
  if (setting("PELORUS_ACCESS").empty()) return;
  sigset_t set = reloadSignal();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool AccessSetup::start(const char* controllerName, Log log) {
  log_ = std::move(log);
  acl::setControllerName(controllerName ? controllerName : "");
  file_ = setting("PELORUS_ACCESS");
  std::shared_ptr<const AccessRules> rules;
  if (file_.empty()) {
    // Said on the trace, not the log: the run's log keeps the lines it always had.
    TRACE_WARNING("access is open: every caller may operate (PELORUS_ACCESS is not set)");
    rules = std::make_shared<const AccessRules>(AccessRules::open());
  } else {
    std::string error;
    auto loaded = AccessRules::load(file_, error);
    if (!loaded) {
      log_("The access rules cannot be used. : %s", error.c_str());
      return false;
    }
    rules = std::make_shared<const AccessRules>(std::move(*loaded));
  }

  std::unique_ptr<AuditLog> audit;
  if (const std::string target = setting("PELORUS_AUDIT"); !target.empty()) {
    std::string error;
    audit = AuditLog::open(target, auditLimit(), error);
    if (!audit) {
      log_("The audit trail cannot be opened. : %s", error.c_str());
      return false;
    }
  }
  acl::installAuditLog(std::move(audit), setting("PELORUS_AUDIT_READS") == "1");
  acl::installRules(std::move(rules));
  if (!file_.empty()) reloader_ = std::thread([this] { watchReloads(); });
  return true;
}

void AccessSetup::watchReloads() {
  const sigset_t set = reloadSignal();
  for (;;) {
    int signal = 0;
    // Relies on SIGHUP being blocked in every thread; one that left it unblocked could receive it
    // instead, and its default action ends the process.
    if (sigwait(&set, &signal) != 0) continue;
    if (ending_) return;
    std::string error;
    auto loaded = AccessRules::load(file_, error);
    if (!loaded) {
      log_("The access rules were not read again; the rules in force stay. : %s", error.c_str());
      continue;
    }
    acl::installRules(std::make_shared<const AccessRules>(std::move(*loaded)));
    log_("The access rules were read again. : %s", file_.c_str());
  }
}

AccessSetup::~AccessSetup() {
  if (reloader_.joinable()) {
    // Set before the signal: a thread woken first could find the flag clear, reload and wait
    // again, and the join would hang.
    ending_ = true;
    pthread_kill(reloader_.native_handle(), SIGHUP);
    reloader_.join();
  }
  acl::installAuditLog(nullptr, false);
  acl::installRules(std::make_shared<const AccessRules>(AccessRules::open()));
}
