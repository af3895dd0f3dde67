// Requests counted by interface, operation and result, and timed, for /metrics.
#pragma once

#include <omniORB4/CORBA.h>

#include <chrono>
#include <vector>

#include <win/types.h>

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
  const int i = idlOperationIndex<Skeleton>(op);  // the sites are in the IDL's order
  return i < 0 ? sites->find(op) : sites->site(static_cast<std::size_t>(i));
}

// How a request ended: S_OK, the HRESULT a BAD_OPERATION carries, or (name set) the
// name of the system exception, "UNKNOWN" for anything else.
struct CallOutcome {
  HRESULT hr = S_OK;
  const char* name = nullptr;
};

// Runs `serve` and hands `done` how it ended, also when it raised; what it raised goes on.
template <class Serve, class Done>
CORBA::Boolean withOutcome(Serve serve, Done done) {
  try {
    CORBA::Boolean served = serve();
    done(CallOutcome{});
    return served;
  } catch (const CORBA::BAD_OPERATION& e) {
    done(CallOutcome{static_cast<HRESULT>(e.minor())});
    throw;
  } catch (const CORBA::SystemException& e) {
    done(CallOutcome{S_OK, e._name()});
    throw;
  } catch (...) {
    done(CallOutcome{S_OK, "UNKNOWN"});
    throw;
  }
}

// Runs `serve` and counts its end at `site`, with the time it took.
template <class Serve>
CORBA::Boolean countedCall(metrics::CallSite& site, Serve serve) {
  auto start = std::chrono::steady_clock::now();
  return withOutcome(serve, [&](CallOutcome o) {
    site.record(o.name ? metrics::Result::named(o.name)
                : o.hr == S_OK ? metrics::Result::ok()
                               : metrics::Result::hresult(static_cast<std::int32_t>(o.hr)),
                std::chrono::steady_clock::now() - start);
  });
}
