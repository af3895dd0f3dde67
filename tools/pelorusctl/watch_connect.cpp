// watch --connect: connects with a ControllerEvents of the tool's own and prints each
// message as it arrives, until Ctrl+C (or N messages); then disconnects. This replaces
// the controller's session.
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>

#include <kel/client/variant_call.h>

#include "objects.h"
#include "value.h"
#include "watch_common.h"
#include "wide.h"

namespace {

// Messages waiting to be shown; more are dropped (and counted) rather than held without
// bound when they arrive faster than they are shown.
constexpr size_t kMaxWaiting = 1000;

struct Arrival {
  KelProv::Message_var message;
  CORBA::Long option;
};

class Events : public POA_KelProv::ControllerEvents {
 public:
  // Only queues the message: the upcall returns at once, and the reads of the message
  // (calls back into the gateway) run on the main thread.
  void onMessage(KelProv::Message_ptr message, CORBA::Long option) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (waiting_.size() >= kMaxWaiting) {
        ++dropped_;
      } else {
        waiting_.push_back({KelProv::Message::_duplicate(message), option});
      }
    }
    WakePipe::wake();
  }

  std::deque<Arrival> take(size_t& dropped) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped = dropped_;
    dropped_ = 0;
    return std::exchange(waiting_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<Arrival> waiting_;
  size_t dropped_ = 0;
};

// Prints one message: TIME #NUMBER SOURCE -> DESTINATION: DESCRIPTION (VALUE).
void show(Context& ctx, const Arrival& a) {
  KelProv::Message_ptr m = a.message.in();
  KelProv::Variant_var time = remote("dateTime", [&] { return m->dateTime(); });
  CORBA::Long number = remote("number", [&] { return m->number(); });
  auto text = [&](const char* what, auto get) {
    CORBA::WString_var w = remote(what, get);
    return fromWide(w.in());
  };
  std::string source = text("source", [&] { return m->source(); });
  std::string destination = text("destination", [&] { return m->destination(); });
  std::string description = text("description", [&] { return m->description(); });
  KelProv::Variant_var value = remote("value", [&] { return m->value(); });
  MessageLine line = messageLine(time.in(), number, source, destination, description, value.in());
  line.json["option"] = a.option;
  ctx.print(line.text, line.json, true);
}

// Replies to and clears the message as asked; a failure is reported and the watch goes on.
bool answer(const WatchOptions& o, const std::optional<VariantVar>& reply,
            const Arrival& a) {
  bool ok = true;
  auto attempt = [&](const char* what, auto call) {
    try {
      remote(what, call);
    } catch (const Failure& e) {
      std::cerr << "pelorusctl: " << e.what() << '\n';
      ok = false;
    }
  };
  if (reply)
    attempt("reply", [&] { kel::client::call(a.message.in(), "reply", {*reply->get()}, nullptr); });
  if (o.clear) attempt("clear", [&] { a.message->clear(); });
  return ok;
}

}  // namespace

void watchConnected(Context& ctx, const WatchOptions& o) {
  std::optional<VariantVar> reply;
  if (!o.reply.empty()) reply = valueArgument(o.reply);
  WakePipe pipe;

  KelProv::Controller_var controller = ctx.controller(o.path);
  PortableServer::POA_ptr poa = ctx.poa();
  PortableServer::Servant_var<Events> events = new Events;
  ctx.keep(events.in());
  PortableServer::ObjectId_var id = poa->activate_object(events);
  CORBA::Object_var obj = poa->id_to_reference(id.in());
  KelProv::ControllerEvents_var ref = KelProv::ControllerEvents::_narrow(obj);

  CORBA::WString_var name = toWide(o.name), option = toWide(o.option);
  remote("connect", [&] { controller->connect(name.in(), option.in(), ref.in()); });
  std::cerr << "watching " << parseObjectPath(o.path, thisComputer()).controller.brief()
            << " (connected); Ctrl+C stops\n";

  bool ok = true;
  unsigned seen = 0;
  while (!WakePipe::stopRequested() && (o.count == 0 || seen < o.count)) {
    pipe.wait(-1);
    size_t dropped = 0;
    for (const Arrival& a : events->take(dropped)) {
      if (WakePipe::stopRequested() || (o.count && seen == o.count)) break;
      ++seen;
      try {
        show(ctx, a);
        ok = answer(o, reply, a) && ok;
      } catch (const Failure& e) {
        std::cerr << "pelorusctl: message: " << e.what() << '\n';
        ok = false;
      }
    }
    if (dropped) {
      std::cerr << "pelorusctl: " << dropped << " messages dropped (arriving faster than shown)\n";
      ok = false;
    }
  }

  // Disconnect first, so that no event is on its way when the servant goes.
  std::optional<Failure> failed;
  try {
    remote("disconnect", [&] { controller->disconnect(); });
  } catch (const Failure& e) {
    failed = e;
  }
  poa->deactivate_object(id.in());
  if (failed) throw *failed;
  if (!ok) throw Failure("watch: some messages could not be shown or answered");
}
