/*
 * Keeps a JSON picture of the plant current from a background thread, and hands out references to
 * controllers and monitors. Each round of run() calls examineOnce(), which walks the naming
 * service, examines the entries, asks vouched monitors for their status and publishes the result
 * under mutex_. Remote calls are made with that mutex released, so a slow gateway does not hold up
 * snapshot(). controller() tries the references of the last good round before it asks the naming
 * service, while monitor() asks it on each call.
 */
#include "plant.h"

#include <omniORB4/minorCode.h>

#include <memory>

#include "bridge/exception_text.h"
#include "tools/pelorusctl/context.h"
#include "tools/pelorusctl/listing.h"
#include "tools/pelorusctl/monitor_client.h"
#include "tools/pelorusctl/reference.h"
#include "tools/pelorusctl/wide.h"
#include "reads.h"

namespace {

// Without a status, "session" and "counts" stay null but are present, so a reader of the entry
// finds the same keys either way.
nlohmann::json entry(const Listed& e, const PelorusMonitor::GatewayStatus* status) {
  nlohmann::json doc = entryJson(e);
  doc["id"] = e.path.brief();
  doc["address"] = e.address;
  const std::optional<double>& ms = e.evidence.ping.latencyMs;
  doc["latency_ms"] = ms ? nlohmann::json(*ms) : nullptr;
  doc["session"] = nullptr;
  doc["counts"] = nullptr;
  if (!status) return doc;
  const PelorusMonitor::GatewayStatus& s = *status;
  const std::string who = fromWide(s.sessionIdentity.in());
  doc["session"] = {{"connected", static_cast<bool>(s.connected)},
                    {"identity", who.empty() ? nlohmann::json(nullptr) : nlohmann::json(who)},
                    {"since", s.connected && s.connectedSince ? nlohmann::json(s.connectedSince) : nullptr}};
  doc["counts"] = {{"calls", s.calls},       {"failures", s.failures},
                   {"messages", s.messages}, {"observers", s.observers},
                   {"live_objects", s.liveObjects}};
  return doc;
}

// The status of each controller whose monitor vouched for it, asked of all at once, each
// call bounded by the timeout; null where there is none or it did not answer.
std::vector<std::unique_ptr<PelorusMonitor::GatewayStatus>> statuses(const std::vector<Listed>& entries,
                                                        double timeoutSeconds) {
  // Sized before the calls start: each parallel call writes its own out[i], so no lock is needed,
  // and out[i] stays matched to entries[i].
  std::vector<std::unique_ptr<PelorusMonitor::GatewayStatus>> out(entries.size());
  inParallel(entries.size(), [&](size_t i) {
    const Listed& e = entries[i];
    if (CORBA::is_nil(e.monitor) || e.vouching.outcome != Vouching::kVouched) return;
    try {
      // The unchecked narrow makes no remote type check, which would otherwise run before the
      // timeout below is set.
      PelorusMonitor::Monitor_var m = PelorusMonitor::Monitor::_unchecked_narrow(e.monitor);
      // A result of 0 from timeoutMs leaves the reference without a timeout of its own.
      if (const CORBA::ULong ms = timeoutMs(timeoutSeconds)) omniORB::setClientCallTimeout(m, ms);
      out[i].reset(m->status());
    } catch (const CORBA::Exception&) {
      // shown as none; the next examination asks again
    }
  });
  return out;
}

}  // namespace

Plant::Plant(CORBA::ORB_ptr orb, double periodSeconds, double timeoutSeconds)
    : orb_(CORBA::ORB::_duplicate(orb)), period_(periodSeconds), timeout_(timeoutSeconds) {
  // Filled before the thread starts, so snapshot() has its full set of keys even before the first
  // round ends.
  snapshot_ = {{"naming", nullptr},         {"updated", nullptr},
               {"period_seconds", period_}, {"error", nullptr},
               {"controllers", nlohmann::json::array()}, {"sites", nlohmann::json::array()}};
  thread_ = std::thread([this] { run(); });
}

Plant::~Plant() {
  {
    // Set under the mutex, so that run() cannot test stopping_, miss the notification and then
    // sleep a whole period. The join still waits for an examination in progress, as run() looks at
    // stopping_ only between rounds.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

nlohmann::json Plant::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

bool Plant::waitFirst(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // A round that ended in a Failure counts too, so true means that an examination ended, not that
  // it found the plant.
  return changed_.wait_for(lock, timeout, [&] { return rounds_ > 0; });
}

void Plant::run() {
  for (;;) {
    examineOnce();
    std::unique_lock<std::mutex> lock(mutex_);
    ++rounds_;
    changed_.notify_all();
    // The wait releases the mutex and starts after the examination: with a period of 10 s and an
    // examination of 3 s, rounds begin about 13 s apart.
    if (changed_.wait_for(lock, std::chrono::duration<double>(period_), [&] { return stopping_; }))
      return;
  }
}

// Returns the cached context or resolves it with the mutex released, since that may wait on the
// network. Two callers may resolve at the same time; the later one's result stays cached. The
// caller owns the returned reference.
CosNaming::NamingContext_ptr Plant::root() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!CORBA::is_nil(root_)) return CosNaming::NamingContext::_duplicate(root_);
  }
  CosNaming::NamingContext_var found;
  try {
    CORBA::Object_var obj = orb_->resolve_initial_references("NameService");
    found = CosNaming::NamingContext::_narrow(obj);
  } catch (const CORBA::ORB::InvalidName&) {
    throw Failure("no naming service configured",
                  "Give -ORBInitRef NameService=corbaname::1.2@HOST:PORT, or set ORBInitRef.",
                  "NAMING");
  } catch (const CORBA::Exception& e) {
    throw Failure("the naming service cannot be reached (" + exceptionText(e) + ")",
                  "Is omniNames running where -ORBInitRef or ORBInitRef points?", "NAMING");
  }
  if (CORBA::is_nil(found))
    throw Failure("the NameService reference is not a naming context", "", "NAMING");
  std::lock_guard<std::mutex> lock(mutex_);
  root_ = CosNaming::NamingContext::_duplicate(found);
  return found._retn();
}

void Plant::examineOnce() {
  nlohmann::json controllers = nlohmann::json::array(), sites = nlohmann::json::array();
  // The round collects into locals, so readers see the previous lists whole until the new ones are
  // swapped in at the end.
  std::map<std::string, CORBA::Object_var> references;
  nlohmann::json error = nullptr;
  std::string naming;
  try {
    CosNaming::NamingContext_var ctx = root();
    naming = publishedAddress(ctx);
    Federation fed;
    try {
      fed = walkFederation(ctx, {});
    } catch (const CORBA::Exception& e) {
      // This lock is released as the Failure leaves the block, before the outer handler runs, so
      // the lock further down does not meet a mutex this thread still holds.
      std::lock_guard<std::mutex> lock(mutex_);
      root_ = CosNaming::NamingContext::_nil();  // resolved anew next time
      throw Failure("the naming service at " + naming + " does not answer (" + exceptionText(e) +
                        ")",
                    "Check that omniNames runs there.", "NAMING");
    }
    examineAll(fed.entries, timeout_);
    auto status = statuses(fed.entries, timeout_);
    // entries and status have the same length and order, so index i means the same controller in
    // both.
    for (size_t i = 0; i < fed.entries.size(); ++i) {
      const Listed& e = fed.entries[i];
      controllers.push_back(entry(e, status[i].get()));
      references[e.path.brief()] = CORBA::Object::_duplicate(e.reference);
    }
    for (const Site& s : fed.sites)
      sites.push_back({{"name", s.name()},
                       {"answers", s.answers},
                       {"problem", s.answers ? nlohmann::json(nullptr) : nlohmann::json(siteDownText(s))}});
  } catch (const Failure& f) {
    error = failureJson(f);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_["naming"] = naming.empty() ? nlohmann::json(nullptr) : nlohmann::json(naming);
  // Set after a failed round as well: it tells when the last examination ended, not how old the
  // controller list is.
  snapshot_["updated"] = epochMs();
  snapshot_["error"] = error;
  if (error.is_null()) {  // a naming service that failed keeps the last list, marked by error
    snapshot_["controllers"] = std::move(controllers);
    snapshot_["sites"] = std::move(sites);
    // Replaced under the same lock as the list, so the references match the controllers shown.
    // After a failure both stay as they were.
    references_ = std::move(references);
  }
}

KelProv::Controller_ptr Plant::controller(const ControllerPath& path) {
  CORBA::Object_var obj;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = references_.find(path.brief());
    // Duplicated under the lock, because the next round may replace the map and release its
    // references as soon as the lock is gone.
    if (it != references_.end()) obj = CORBA::Object::_duplicate(it->second);
  }
  // Reached for a name the last good round did not list, such as one published since, or one
  // listed with a nil reference.
  if (CORBA::is_nil(obj)) {
    CosNaming::NamingContext_var ctx = root();
    try {
      obj = ctx->resolve(path.toName());
    } catch (const CosNaming::NamingContext::NotFound&) {
      throw Failure("no controller published as " + path.brief() + " (" + path.full() + ")",
                    "The plant page lists the published names.", "NOT_FOUND");
    } catch (const CORBA::Exception& e) {
      throw Failure(path.brief() + ": the naming service failed (" + exceptionText(e) + ")", "",
                    "NAMING");
    }
  }
  try {
    // The narrow may have to ask the object for its type, so a gateway that is down can show here
    // first; describeFailure turns that into a Failure. The caller owns the result.
    KelProv::Controller_var c = KelProv::Controller::_narrow(obj);
    if (CORBA::is_nil(c))
      throw Failure(path.full() + " is not a controller", "", "NOT_CONTROLLER");
    return c._retn();
  } catch (const CORBA::Exception& e) {
    throw describeFailure(path.brief().c_str(), e);
  }
}

PelorusMonitor::Monitor_ptr Plant::monitor(const ControllerPath& path) {
  CosNaming::NamingContext_var ctx = root();
  CORBA::Object_var obj;
  try {
    obj = ctx->resolve(monitorName(path));
  } catch (const CosNaming::NamingContext::NotFound&) {
    throw Failure(path.brief() + " has no monitor bound beside it", "", "NO_MONITOR");
  } catch (const CORBA::Exception& e) {
    throw Failure(path.brief() + ": the naming service failed (" + exceptionText(e) + ")", "", "NAMING");
  }
  // Narrowed without a remote check, so a monitor that is bound but not running is not noticed
  // here; its first call fails instead.
  PelorusMonitor::Monitor_var m = PelorusMonitor::Monitor::_unchecked_narrow(obj);
  if (CORBA::is_nil(m)) throw Failure(path.brief() + ": its monitor binding is empty", "", "NO_MONITOR");
  if (const CORBA::ULong ms = timeoutMs(timeout_)) omniORB::setClientCallTimeout(m, ms);
  return m._retn();
}
