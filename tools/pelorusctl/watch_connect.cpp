// watch CONTROLLER [NAME [OPTION]]: connects with a ControllerEvents of the tool's own
// and prints each message as it arrives, until Ctrl+C (or N messages); then disconnects.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>

#include "commands.h"
#include "objects.h"
#include "value.h"
#include "wide.h"

namespace {

// Messages waiting to be shown; more are dropped (and counted) rather than held without
// bound when they arrive faster than they are shown.
constexpr size_t kMaxWaiting = 1000;

// The self-pipe: the event servant and the signal handler wake the main loop through it.
int wakeFd = -1;
std::atomic<bool> stopRequested{false};

extern "C" void onStopSignal(int) {
  if (stopRequested.exchange(true)) _exit(130);  // a second Ctrl+C while stopping
  char byte = 0;
  [[maybe_unused]] ssize_t n = write(wakeFd, &byte, 1);
}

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
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &byte, 1);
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

struct Options {
  std::string path, name, option, reply;
  bool clear = false;
  unsigned count = 0;  // 0: until Ctrl+C
};

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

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

  std::string when = formatValue(time.in());
  if (when.rfind("date:", 0) == 0) when.erase(0, 5);
  ctx.print(when + " #" + std::to_string(number) + " " + orDash(source) + " -> " +
                orDash(destination) + ": " + description + " (" + formatValue(value.in()) + ")",
            {{"dateTime", valueJson(time.in())},
             {"number", number},
             {"source", source},
             {"destination", destination},
             {"description", description},
             {"value", valueJson(value.in())},
             {"option", a.option}},
            true);
}

// Replies to and clears the message as asked; a failure is reported and the watch goes on.
bool answer(const Options& o, const std::optional<KelProv::Variant>& reply, const Arrival& a) {
  bool ok = true;
  auto attempt = [&](const char* what, auto call) {
    try {
      remote(what, call);
    } catch (const Failure& e) {
      std::cerr << "pelorusctl: " << e.what() << '\n';
      ok = false;
    }
  };
  if (reply) attempt("reply", [&] { a.message->reply(*reply); });
  if (o.clear) attempt("clear", [&] { a.message->clear(); });
  return ok;
}

class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction sa = {};
    sa.sa_handler = onStopSignal;  // no SA_RESTART: a wait in poll ends at once
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~SignalGuard() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  struct sigaction oldInt_ = {}, oldTerm_ = {};
};

void watch(Context& ctx, const Options& o) {
  std::optional<KelProv::Variant> reply;
  if (!o.reply.empty()) reply = valueArgument(o.reply);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw Failure("watch: no pipe");
  wakeFd = fds[1];
  SignalGuard signals;

  KelProv::Controller_var controller = ctx.controller(o.path);
  PortableServer::POA_ptr poa = ctx.poa();
  PortableServer::Servant_var<Events> events = new Events;
  PortableServer::ObjectId_var id = poa->activate_object(events);
  CORBA::Object_var obj = poa->id_to_reference(id.in());
  KelProv::ControllerEvents_var ref = KelProv::ControllerEvents::_narrow(obj);

  CORBA::WString_var name = toWide(o.name), option = toWide(o.option);
  remote("connect", [&] { controller->connect(name.in(), option.in(), ref.in()); });
  std::cerr << "watching " << parseObjectPath(o.path, thisComputer()).controller.brief()
            << "; Ctrl+C stops\n";

  bool ok = true;
  unsigned seen = 0;
  while (!stopRequested && (o.count == 0 || seen < o.count)) {
    pollfd p = {fds[0], POLLIN, 0};
    poll(&p, 1, -1);
    char buf[256];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
    size_t dropped = 0;
    for (const Arrival& a : events->take(dropped)) {
      if (stopRequested || (o.count && seen == o.count)) break;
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
  close(fds[0]);
  close(fds[1]);
  wakeFd = -1;
  if (failed) throw *failed;
  if (!ok) throw Failure("watch: some messages could not be shown or answered");
}

}  // namespace

void addWatchCommand(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand(
      "watch", "Connect with an event handler of this tool's own and print each message");
  cmd->footer(
      "Each message prints as TIME #NUMBER SOURCE -> DESTINATION: DESCRIPTION (VALUE);\n"
      "with --json, one JSON object per line. Ctrl+C (or --count) disconnects the controller\n"
      "and ends the watch. The gateway calls this tool back: give -ORBendPoint\n"
      "giop:tcp:ADDRESS: before the command when the default address does not reach it.");
  auto o = std::make_shared<Options>();
  addControllerArgument(cmd, o->path);
  cmd->add_option("NAME", o->name, "The name the provider connects to");
  cmd->add_option("OPTION", o->option, "The provider's connection option");
  cmd->add_option("--reply", o->reply, "Reply to each message with this typed value");
  cmd->add_flag("--clear", o->clear, "Clear each message (after any reply)");
  cmd->add_option("--count", o->count, "Stop after this many messages");
  cmd->callback([&ctx, o] { watch(ctx, *o); });
}
