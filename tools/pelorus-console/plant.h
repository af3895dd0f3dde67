// The plant as the console shows it: every controller of the naming service and of every
// site below it, examined as `pelorusctl list` examines them, by one thread of its own at
// a steady pace. Pages and API calls read the last snapshot, so any number of browsers
// costs the gateways one examination per period.
#pragma once

#include <KelProv.hh>
#include <PelorusMonitor.hh>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tools/pelorusctl/path.h"

class Plant {
 public:
  // orb: the console's ORB, for the naming service; examined every periodSeconds, each
  // ping and connection bounded by timeoutSeconds.
  Plant(CORBA::ORB_ptr orb, double periodSeconds, double timeoutSeconds);
  ~Plant();  // stops the thread
  Plant(const Plant&) = delete;
  Plant& operator=(const Plant&) = delete;

  // {"naming", "updated", "period_seconds", "error", "controllers": [...], "sites": [...]}
  nlohmann::json snapshot() const;
  // Waits (at most timeout) for the first examination to end; false when it did not.
  bool waitFirst(std::chrono::milliseconds timeout) const;

  // The controller at the path: the reference the last examination found, else resolved
  // anew. Throws Failure (NOT_FOUND, NAMING, NOT_CONTROLLER).
  KelProv::Controller_ptr controller(const ControllerPath& path);
  // The monitor bound beside it, resolved anew, its calls bounded by the timeout. Throws
  // Failure (NO_MONITOR, NAMING).
  PelorusMonitor::Monitor_ptr monitor(const ControllerPath& path);
  double timeoutSeconds() const { return timeout_; }

 private:
  void run();
  void examineOnce();
  CosNaming::NamingContext_ptr root();  // duplicated; throws Failure

  CORBA::ORB_var orb_;
  const double period_, timeout_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  unsigned rounds_ = 0;
  nlohmann::json snapshot_;
  std::map<std::string, CORBA::Object_var> references_;  // by HOST/NAME with its sites
  CosNaming::NamingContext_var root_;
  std::thread thread_;
};
