#include "listing.h"

#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "context.h"
#include "publication/naming_path.h"
#include "reference.h"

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
  if (!CORBA::is_nil(rest)) {
    CosNaming::BindingList_var more;
    while (rest->next_n(1000, more.out()))
      for (CORBA::ULong i = 0; i < more->length(); ++i) out.push_back(more[i]);
    rest->destroy();
  }
  return out;
}

void ping(Listed& entry, CORBA::ULong timeout) {
  if (timeout) omniORB::setClientCallTimeout(entry.reference, timeout);
  auto start = std::chrono::steady_clock::now();
  try {
    bool gone = entry.reference->_non_existent();
    entry.state = gone ? "stale" : "answers";
    if (!gone)
      entry.latencyMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
  } catch (const CORBA::SystemException& e) {
    // A process that is stopped still accepts connections (the kernel does) but never
    // answers; one that is gone refuses them at once. A connection that could not open
    // within the timeout (an address nobody answers at) timed out as well.
    const auto took = std::chrono::steady_clock::now() - start;
    const bool ranOut = timeout && took >= std::chrono::milliseconds(timeout);
    entry.state = isTimeout(e) || ranOut ? "frozen" : "stale";
  }
}

}  // namespace

std::vector<Listed> publishedControllers(CosNaming::NamingContext_ptr root,
                                         const ListFilter& filter) {
  std::vector<Listed> entries;
  CosNaming::NamingContext_var kel;
  try {
    CORBA::Object_var obj = root->resolve(naming::component(naming::kRootId, naming::kRootKind));
    kel = CosNaming::NamingContext::_narrow(obj);
  } catch (const CosNaming::NamingContext::NotFound&) {
    return entries;  // nothing published yet
  }
  if (CORBA::is_nil(kel)) return entries;
  for (const CosNaming::Binding& host : bindingsOf(kel)) {
    const CosNaming::NameComponent& h = host.binding_name[0];
    if (host.binding_type != CosNaming::ncontext || std::string(h.kind) != naming::kServerKind)
      continue;
    if (!filter.host.empty() && filter.host != h.id.in()) continue;
    CORBA::Object_var obj = kel->resolve(host.binding_name);
    CosNaming::NamingContext_var server = CosNaming::NamingContext::_narrow(obj);
    if (CORBA::is_nil(server)) continue;
    for (const CosNaming::Binding& leaf : bindingsOf(server)) {
      const CosNaming::NameComponent& c = leaf.binding_name[0];
      if (leaf.binding_type != CosNaming::nobject || std::string(c.kind) != naming::kControllerKind)
        continue;
      if (!filter.namePattern.empty() && fnmatch(filter.namePattern.c_str(), c.id.in(), 0) != 0)
        continue;
      Listed entry;
      entry.path = {h.id.in(), c.id.in()};
      try {
        entry.reference = server->resolve(leaf.binding_name);
      } catch (const CosNaming::NamingContext::NotFound&) {
        continue;  // unbound between the listing and now
      }
      entry.address = publishedAddress(entry.reference);
      entries.push_back(std::move(entry));
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) {
    return a.path.brief() < b.path.brief();
  });
  return entries;
}

void inParallel(size_t count, const std::function<void(size_t)>& each) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) each(i);
  };
  std::vector<std::thread> pool(std::min(count, kMaxPingThreads));
  for (std::thread& t : pool) t = std::thread(work);
  for (std::thread& t : pool) t.join();
}

void pingAll(std::vector<Listed>& entries, double timeoutSeconds) {
  const CORBA::ULong timeout = timeoutMs(timeoutSeconds);
  // The timeout covers opening the connection too: an address nobody answers at costs
  // no more than a frozen gateway.
  if (timeout) omniORB::setClientConnectTimeout(timeout);
  inParallel(entries.size(), [&](size_t i) { ping(entries[i], timeout); });
}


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
      if (c + 1 < cells.size()) out += std::string(width[c] - cells[c].size() + 2, ' ');
    }
    text += (text.empty() ? "" : "\n") + out;
  };
  line(header);
  for (const auto& row : rows) line(row);
  return text;
}
