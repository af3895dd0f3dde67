// list [HOST]: the controllers published on every computer, or on one.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "commands.h"
#include "path.h"
#include "publication/naming_path.h"

namespace {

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

// An object that no longer answers is stale; the listing goes on without it.
bool isStale(CORBA::Object_ptr obj) {
  try {
    return obj->_non_existent();
  } catch (const CORBA::SystemException&) {
    // Unreachable, gone, timed out or unusable: whatever the reason, it does not answer.
  }
  return true;
}

struct Entry {
  ControllerPath path;
  bool stale;
};

std::vector<Entry> published(CosNaming::NamingContext_ptr root, const std::string& onlyHost) {
  std::vector<Entry> entries;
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
    if (!onlyHost.empty() && onlyHost != h.id.in()) continue;
    CORBA::Object_var obj = kel->resolve(host.binding_name);
    CosNaming::NamingContext_var server = CosNaming::NamingContext::_narrow(obj);
    if (CORBA::is_nil(server)) continue;
    for (const CosNaming::Binding& leaf : bindingsOf(server)) {
      const CosNaming::NameComponent& c = leaf.binding_name[0];
      if (leaf.binding_type != CosNaming::nobject || std::string(c.kind) != naming::kControllerKind)
        continue;
      CORBA::Object_var controller = server->resolve(leaf.binding_name);
      entries.push_back({{h.id.in(), c.id.in()}, isStale(controller)});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.path.brief() < b.path.brief();
  });
  return entries;
}

}  // namespace

void addListCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("list", "List the published controllers, stale ones marked");
  auto host = std::make_shared<std::string>();
  cmd->add_option("HOST", *host, "Only the controllers of this computer");
  cmd->callback([&ctx, host] {
    std::vector<Entry> entries = remote("list", [&] { return published(ctx.root(), *host); });
    std::string text;
    nlohmann::json doc = nlohmann::json::array();
    for (const Entry& e : entries) {
      text += (text.empty() ? "" : "\n") + e.path.brief() + (e.stale ? "  (stale)" : "");
      doc.push_back({{"host", e.path.host}, {"name", e.path.name},
                     {"path", e.path.full()}, {"stale", e.stale}});
    }
    if (ctx.json || !entries.empty()) ctx.print(text, doc);
  });
}
