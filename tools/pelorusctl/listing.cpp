/*
 * Walks the naming service and the site contexts bound in it, collects the controllers found, and
 * probes them. walkFederation reads the root's tree first, then the sites level by level, and
 * returns entries and sites sorted. examineAll then fills in the evidence, diagnosis and vouching
 * of each entry, so it has to run before entryJson can show a probed state. Both use inParallel,
 * whose workers need no lock because each writes only to the slot of its own index.
 */
#include "listing.h"

#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "context.h"
#include "publication/naming_path.h"
#include "reference.h"
#include "bridge/exception_text.h"

namespace {

// Pings in flight at once: enough that a plant's frozen gateways cost one timeout
// together, few enough to stay light on the naming service host's descriptors.
constexpr size_t kMaxPingThreads = 64;

std::vector<CosNaming::Binding> bindingsOf(CosNaming::NamingContext_ptr context) {
  CosNaming::BindingList_var list;
  CosNaming::BindingIterator_var rest;
  context->list(1000, list.out(), rest.out());
  std::vector<CosNaming::Binding> out(list->length());
  for (CORBA::ULong i = 0; i < list->length(); ++i) out[i] = list[i];
  // The iterator is nil when the first 1000 bindings were all. Otherwise 2500 bindings arrive as
  // 1000 from list, then 1000 and 500 from next_n.
  if (!CORBA::is_nil(rest)) {
    CosNaming::BindingList_var more;
    while (rest->next_n(1000, more.out()))
      for (CORBA::ULong i = 0; i < more->length(); ++i) out.push_back(more[i]);
    // The iterator is an object living in the naming service; releasing the reference alone would
    // not free it there.
    rest->destroy();
  }
  return out;
}

// Each NAME.Monitor leaf belongs to the NAME.Controller beside it, never an entry of its own.
void attachMonitors(CosNaming::NamingContext_ptr server, const std::vector<CosNaming::Binding>& leaves,
                    std::vector<Listed>& out, size_t firstEntry) {
  for (const CosNaming::Binding& leaf : leaves) {
    const CosNaming::NameComponent& c = leaf.binding_name[0];
    if (leaf.binding_type != CosNaming::nobject || std::string(c.kind) != naming::kMonitorKind)
      continue;
    // Starts at firstEntry because the same controller name may be listed under another host or
    // site. A monitor whose controller was filtered out finds no match and is dropped.
    for (size_t i = firstEntry; i < out.size(); ++i) {
      if (out[i].path.name != c.id.in()) continue;
      try {
        out[i].monitor = server->resolve(leaf.binding_name);
      } catch (const CosNaming::NamingContext::NotFound&) {
      }
    }
  }
}

// The controllers of one tree's kel.kel below context, those the filter lets through.
void controllersBelow(CosNaming::NamingContext_ptr context, const std::vector<std::string>& sites,
                      const ListFilter& filter, std::vector<Listed>& out) {
  CosNaming::NamingContext_var kel;
  try {
    CORBA::Object_var obj =
        context->resolve(naming::component(naming::kRootId, naming::kRootKind));
    kel = CosNaming::NamingContext::_narrow(obj);
  } catch (const CosNaming::NamingContext::NotFound&) {
    return;  // nothing published yet
  }
  // _narrow gives nil when the object bound there is not a naming context.
  if (CORBA::is_nil(kel)) return;
  for (const CosNaming::Binding& host : bindingsOf(kel)) {
    const CosNaming::NameComponent& h = host.binding_name[0];
    if (host.binding_type != CosNaming::ncontext || std::string(h.kind) != naming::kServerKind)
      continue;
    // Filtered before resolve, so the hosts left out cost no further remote calls.
    if (!filter.host.empty() && filter.host != h.id.in()) continue;
    CORBA::Object_var obj = kel->resolve(host.binding_name);
    CosNaming::NamingContext_var server = CosNaming::NamingContext::_narrow(obj);
    if (CORBA::is_nil(server)) continue;
    const auto leaves = bindingsOf(server);
    // Marks where this host's entries begin, for attachMonitors. An index stays valid when
    // push_back moves the vector's storage; a pointer or iterator would not.
    const size_t firstEntry = out.size();
    for (const CosNaming::Binding& leaf : leaves) {
      const CosNaming::NameComponent& c = leaf.binding_name[0];
      if (leaf.binding_type != CosNaming::nobject || std::string(c.kind) != naming::kControllerKind)
        continue;
      // A shell wildcard matched against the whole name: "press*" lets press1 through but not
      // oldpress1. fnmatch returns 0 for a match.
      if (!filter.namePattern.empty() && fnmatch(filter.namePattern.c_str(), c.id.in(), 0) != 0)
        continue;
      Listed entry;
      entry.path = {h.id.in(), c.id.in(), sites};
      try {
        entry.reference = server->resolve(leaf.binding_name);
      } catch (const CosNaming::NamingContext::NotFound&) {
        continue;  // unbound between the listing and now
      }
      entry.address = publishedAddress(entry.reference);
      out.push_back(std::move(entry));
    }
    attachMonitors(server, leaves, out, firstEntry);
  }
}

// One tree: its controllers, and the site contexts bound in it (to walk next).
struct Tree {
  std::vector<Listed> entries;
  std::vector<std::pair<std::vector<std::string>, CosNaming::NamingContext_var>> sites;
};

Tree walkTree(CosNaming::NamingContext_ptr context, const std::vector<std::string>& path,
              const ListFilter& filter) {
  Tree tree;
  controllersBelow(context, path, filter, tree.entries);
  // A tree at the greatest depth is still listed, but its sites are not followed. This also ends
  // the walk when sites are bound in a circle, for instance one that leads back to the root.
  if (path.size() >= kMaxSiteDepth) return tree;
  for (const CosNaming::Binding& b : bindingsOf(context)) {
    const CosNaming::NameComponent& c = b.binding_name[0];
    if (b.binding_type != CosNaming::ncontext || std::string(c.kind) != kSiteKind) continue;
    CORBA::Object_var obj = context->resolve(b.binding_name);
    // Bound as a context, so no need to ask the site (which may be down: that is found on
    // its own thread).
    CosNaming::NamingContext_var site = CosNaming::NamingContext::_unchecked_narrow(obj);
    if (CORBA::is_nil(site)) continue;
    std::vector<std::string> sitePath = path;
    sitePath.push_back(c.id.in());
    // _retn passes ownership to the _var in the pair, which keeps the site's reference alive until
    // its own walk.
    tree.sites.emplace_back(std::move(sitePath), site._retn());
  }
  return tree;
}

// Paths compare element by element, and a shorter one sorts before those it begins: {} comes
// first, then {a}, {a, b}, {b}. The root's own controllers therefore lead the list.
bool bySitePath(const Listed& a, const Listed& b) {
  if (a.path.sites != b.path.sites) return a.path.sites < b.path.sites;
  return a.path.brief() < b.path.brief();
}

}  // namespace

std::string Site::name() const { return siteText(path); }

bool Federation::anySiteDown() const {
  return std::any_of(sites.begin(), sites.end(), [](const Site& s) { return !s.answers; });
}

nlohmann::json entryJson(const Listed& e) {
  const Diagnosis& d = e.diagnosis;
  // Null rather than "" marks a controller in the root's own tree; problem does the same when
  // nothing is wrong.
  return {{"site", e.path.sites.empty() ? nlohmann::json(nullptr) : nlohmann::json(e.path.site())},
          {"host", e.path.host},
          {"name", e.path.name},
          {"path", e.path.full()},
          {"state", d.state},
          {"monitor", vouchingName(e.vouching)},
          {"problem", d.problem.empty() ? nlohmann::json(nullptr) : nlohmann::json(d.problem)}};
}

std::string siteDownText(const Site& site) {
  return "site " + site.name() + ": its naming service does not answer (" + site.why +
         "): its controllers are not listed; check the site's omniNames and the network to it.";
}

Federation walkFederation(CosNaming::NamingContext_ptr root, const ListFilter& filter) {
  Federation fed;
  Tree top = walkTree(root, {}, filter);  // the root's failures are the command's
  fed.entries = std::move(top.entries);
  auto pending = std::move(top.sites);
  // Level by level, the sites of one level side by side: a dead site costs one timeout.
  while (!pending.empty()) {
    // Sized before the threads start, so that no worker makes the vectors grow while others write
    // to them.
    std::vector<Tree> trees(pending.size());
    std::vector<Site> met(pending.size());
    inParallel(pending.size(), [&](size_t i) {
      met[i].path = pending[i].first;
      // Caught inside the worker, since an exception leaving a std::thread ends the whole process.
      // trees[i] is assigned only when walkTree returns, so a site that fails halfway contributes
      // no entries, just its Site record with the reason.
      try {
        trees[i] = walkTree(pending[i].second, pending[i].first, filter);
      } catch (const CORBA::Exception& e) {
        met[i].answers = false;
        met[i].why = exceptionText(e);
      }
    });
    // The workers read pending, so it may be emptied only now that inParallel has joined them; it
    // is then refilled with the next level.
    pending.clear();
    for (size_t i = 0; i < trees.size(); ++i) {
      fed.sites.push_back(std::move(met[i]));
      for (Listed& entry : trees[i].entries) fed.entries.push_back(std::move(entry));
      for (auto& next : trees[i].sites) pending.push_back(std::move(next));
    }
  }
  std::sort(fed.entries.begin(), fed.entries.end(), bySitePath);
  std::sort(fed.sites.begin(), fed.sites.end(),
            [](const Site& a, const Site& b) { return a.path < b.path; });
  return fed;
}

// Calls each once for every index below count, from several threads at a time, and returns when
// all are done. So each must bear concurrent calls and must not throw, while what it captures by
// reference stays valid throughout.
void inParallel(size_t count, const std::function<void(size_t)>& each) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment hands an index to one worker only, and a worker that finishes early
    // takes the next one. With 200 items, 64 threads share the work; with 0 no thread starts.
    for (size_t i = next++; i < count; i = next++) each(i);
  };
  std::vector<std::thread> pool(std::min(count, kMaxPingThreads));
  for (std::thread& t : pool) t = std::thread(work);
  for (std::thread& t : pool) t.join();
}

void examineAll(std::vector<Listed>& entries, double timeoutSeconds, bool noPing) {
  // The timeout covers opening the connection too: an address nobody answers at costs
  // no more than a frozen gateway.
  if (const CORBA::ULong timeout = timeoutMs(timeoutSeconds))
    omniORB::setClientConnectTimeout(timeout);
  inParallel(entries.size(), [&](size_t i) {
    Listed& entry = entries[i];
    entry.evidence = examine(entry.path, entry.reference, timeoutSeconds, noPing);
    entry.diagnosis = diagnose(entry.evidence, timeoutSeconds);
    // The monitor is asked only about a controller found fully in order; any other state keeps its
    // diagnosis and costs no second call.
    if (entry.diagnosis.state != kAnswers) return;
    entry.vouching = vouchingOf(entry.monitor, entry.reference, timeoutMs(timeoutSeconds));
    if (entry.vouching.outcome == Vouching::kForeign) {
      // Replaces "answers", so failing() becomes true for an entry whose ping succeeded.
      entry.diagnosis.state = kForeign;
      entry.diagnosis.problem = entry.path.brief() +
                                ": the object bound as the controller is not the one its gateway "
                                "serves: " + entry.vouching.why +
                                "; remove that binding, and ask who bound it.";
    }
  });
}

bool anyMonitor(const std::vector<Listed>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const Listed& e) { return !CORBA::is_nil(e.monitor); });
}

// Each row needs exactly as many cells as the header, as both loops index by column without a
// check. Widths count bytes, so text with multibyte characters lines up less well.
std::string alignedColumns(const std::vector<std::string>& header,
                           const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width(header.size());
  for (size_t c = 0; c < header.size(); ++c) {
    width[c] = header[c].size();
    for (const auto& row : rows) width[c] = std::max(width[c], row[c].size());
  }
  std::string text;
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t c = 0; c < cells.size(); ++c) {
      out += cells[c];
      // Pads to the column's width plus two spaces: in a column 5 wide, "ab" gets 5 - 2 + 2 = 5
      // spaces. The last cell gets none, so lines carry no padding at their end.
      if (c + 1 < cells.size()) out += std::string(width[c] - cells[c].size() + 2, ' ');
    }
    // The line break goes before each line but the first, so the text does not end with one.
    text += (text.empty() ? "" : "\n") + out;
  };
  line(header);
  for (const auto& row : rows) line(row);
  return text;
}
