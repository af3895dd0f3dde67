// The controllers a naming service holds under kel.kel, and under every SITE.Site context
// below it (a plant's naming service with its sites' bound in), each examined: shared by
// list, doctor and prune.
#pragma once

#include <omniORB4/CORBA.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "diagnosis.h"
#include "monitor_client.h"
#include "path.h"

struct ListFilter {
  std::string host;         // only this computer's, when not empty
  std::string namePattern;  // an fnmatch pattern, when not empty
};

struct Listed {
  ControllerPath path;
  CORBA::Object_var reference;
  std::string address;  // host:port its reference publishes, "" when none
  Evidence evidence;
  Diagnosis diagnosis;  // unchecked until examined
  CORBA::Object_var monitor;  // bound beside it as NAME.Monitor; nil when none is
  Vouching vouching;          // what the monitor says of the bound object, once examined
};

// A site context met on the way, and whether its naming service answered.
struct Site {
  std::vector<std::string> path;  // the site ids, outermost first
  std::string name() const;       // "site1", "plant2/site1"
  bool answers = true;
  std::string why;  // when it did not
};

struct Federation {
  std::vector<Listed> entries;  // sorted by site, host and name
  std::vector<Site> sites;      // every site met, in the order of their paths
  bool anySiteDown() const;
};

// Sites nest at most this deep below the root; deeper ones are not walked.
inline constexpr size_t kMaxSiteDepth = 4;

// Walks the root and every site below it, each site on a thread of its own with its calls
// bounded by the ORB's call timeout, so a dead site costs one timeout. Raises what the
// root's naming service raises; a site that fails is marked, not raised.
Federation walkFederation(CosNaming::NamingContext_ptr root, const ListFilter& filter);

// Examines every entry (ping, and the addresses where that decides), many at once, each
// bounded by the timeout (the opening of its connection included).
void examineAll(std::vector<Listed>& entries, double timeoutSeconds, bool noPing = false);

// Whether any entry has a monitor bound beside it: list and doctor show the column then.
bool anyMonitor(const std::vector<Listed>& entries);

// Calls each(i) for every i below count, on a bounded pool of threads.
void inParallel(size_t count, const std::function<void(size_t)>& each);

// Rows under a header, each column as wide as its widest cell, two spaces apart.
std::string alignedColumns(const std::vector<std::string>& header,
                           const std::vector<std::vector<std::string>>& rows);

// An entry for JSON: site (null for the root's own tree), host, name, path, state,
// problem (null for none) and monitor; each command adds what it shows besides.
nlohmann::json entryJson(const Listed& e);

// The sentence for a site that did not answer.
std::string siteDownText(const Site& site);
