// The controllers a naming service holds under kel.kel, and their pings: shared by
// list and doctor.
#pragma once

#include <omniORB4/CORBA.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "path.h"

struct ListFilter {
  std::string host;         // only this computer's, when not empty
  std::string namePattern;  // an fnmatch pattern, when not empty
};

struct Listed {
  ControllerPath path;
  CORBA::Object_var reference;
  std::string address;               // host:port its reference publishes, "" when none
  std::string state = "unchecked";   // answers, stale, frozen, unchecked
  std::optional<double> latencyMs;   // of a ping that was answered
};

// Raises what the naming service raises.
std::vector<Listed> publishedControllers(CosNaming::NamingContext_ptr root,
                                         const ListFilter& filter);

// Pings every entry with _non_existent, many at once, each bounded by the timeout (the
// opening of its connection included); fills in state and latency.
void pingAll(std::vector<Listed>& entries, double timeoutSeconds);

// Calls each(i) for every i below count, on a bounded pool of threads.
void inParallel(size_t count, const std::function<void(size_t)>& each);

// Rows under a header, each column as wide as its widest cell, two spaces apart.
std::string alignedColumns(const std::vector<std::string>& header,
                           const std::vector<std::vector<std::string>>& rows);
