#include "plant.h"

#include <omniORB4/minorCode.h>

#include "bridge/exception_text.h"
#include "tools/pelorusctl/context.h"
#include "tools/pelorusctl/listing.h"
#include "tools/pelorusctl/reference.h"
#include "reads.h"

namespace {

nlohmann::json entry(const Listed& e) {
  nlohmann::json doc = entryJson(e);
  doc["id"] = e.path.brief();
  doc["address"] = e.address;
  const std::optional<double>& ms = e.evidence.ping.latencyMs;
  doc["latency_ms"] = ms ? nlohmann::json(*ms) : nullptr;
  // What the monitor will tell: the session's identity and the message counts.
  doc["session"] = nullptr;
  doc["counts"] = nullptr;
  return doc;
}

}  // namespace

Plant::Plant(CORBA::ORB_ptr orb, double periodSeconds, double timeoutSeconds)
    : orb_(CORBA::ORB::_duplicate(orb)), period_(periodSeconds), timeout_(timeoutSeconds) {
  snapshot_ = {{"naming", nullptr},         {"updated", nullptr},
               {"period_seconds", period_}, {"error", nullptr},
               {"controllers", nlohmann::json::array()}, {"sites", nlohmann::json::array()}};
  thread_ = std::thread([this] { run(); });
}

Plant::~Plant() {
  {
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
  return changed_.wait_for(lock, timeout, [&] { return rounds_ > 0; });
}

void Plant::run() {
  for (;;) {
    examineOnce();
    std::unique_lock<std::mutex> lock(mutex_);
    ++rounds_;
    changed_.notify_all();
    if (changed_.wait_for(lock, std::chrono::duration<double>(period_), [&] { return stopping_; }))
      return;
  }
}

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
      std::lock_guard<std::mutex> lock(mutex_);
      root_ = CosNaming::NamingContext::_nil();  // resolved anew next time
      throw Failure("the naming service at " + naming + " does not answer (" + exceptionText(e) +
                        ")",
                    "Check that omniNames runs there.", "NAMING");
    }
    examineAll(fed.entries, timeout_);
    for (const Listed& e : fed.entries) {
      controllers.push_back(entry(e));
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
  snapshot_["updated"] = epochMs();
  snapshot_["error"] = error;
  if (error.is_null()) {  // a naming service that failed keeps the last list, marked by error
    snapshot_["controllers"] = std::move(controllers);
    snapshot_["sites"] = std::move(sites);
    references_ = std::move(references);
  }
}

KelProv::Controller_ptr Plant::controller(const ControllerPath& path) {
  CORBA::Object_var obj;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = references_.find(path.brief());
    if (it != references_.end()) obj = CORBA::Object::_duplicate(it->second);
  }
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
    KelProv::Controller_var c = KelProv::Controller::_narrow(obj);
    if (CORBA::is_nil(c))
      throw Failure(path.full() + " is not a controller", "", "NOT_CONTROLLER");
    return c._retn();
  } catch (const CORBA::Exception& e) {
    throw describeFailure(path.brief().c_str(), e);
  }
}
