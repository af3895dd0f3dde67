// Requests counted by interface, operation and result, and timed, for /metrics.
#pragma once

#include <omniORB4/CORBA.h>

#include <chrono>
#include <vector>

#include "metrics/metrics.h"
#include "objects/idl_operations.h"

// The site of operation `op` of the interface served on `Skeleton`. The sites are made
// on the interface's first request and kept for the life of the process.
template <class Skeleton>
metrics::CallSite& callSite(const char* op) {
  static metrics::InterfaceSites* const sites = [] {
    std::vector<const char*> names;
    for (const IdlOperation& o : IdlInterface<Skeleton>::operations) names.push_back(o.name);
    return new metrics::InterfaceSites(IdlInterface<Skeleton>::name, std::move(names));
  }();
  return sites->find(op);
}

// Runs `serve` and counts its end at `site`: S_OK, the HRESULT a BAD_OPERATION carries,
// or the system exception's name.
template <class Serve>
CORBA::Boolean countedCall(metrics::CallSite& site, Serve serve) {
  auto start = std::chrono::steady_clock::now();
  auto took = [&] { return std::chrono::steady_clock::now() - start; };
  try {
    CORBA::Boolean served = serve();
    site.record(metrics::Result::ok(), took());
    return served;
  } catch (const CORBA::BAD_OPERATION& e) {
    site.record(metrics::Result::hresult(static_cast<std::int32_t>(e.minor())), took());
    throw;
  } catch (const CORBA::SystemException& e) {
    site.record(metrics::Result::named(e._name()), took());
    throw;
  } catch (...) {
    site.record(metrics::Result::named("UNKNOWN"), took());
    throw;
  }
}
