// The bare server of pelorus_bench_system: a KelProv::Controller of the same IDL as the
// gateway's, answering from memory with the ORB's own types. A variable keeps what is
// written to it, execute returns a copy of its param, getVariable and getRobot activate
// a new servant per call, and execute("raise COUNT THREADS") calls the connected
// client's onMessage from THREADS threads, a message object of its own per call.
#include <omniORB4/Naming.hh>
#include <signal.h>
#include <unistd.h>

#include <cwchar>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "system_bench.h"

namespace system_bench {

// The static is set up once, even when threads race to the first call. ORB_init with no arguments
// gives back the ORB the process already has, so runBare makes its own with the command line's
// options before it comes here. The pointer returned is borrowed from the static: callers must not
// release it.
PortableServer::POA_ptr rootPoa() {
  static PortableServer::POA_var poa = [] {
    int argc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
    CORBA::Object_var o = orb->resolve_initial_references("RootPOA");
    return PortableServer::POA::_narrow(o);
  }();
  return poa.in();
}

namespace {

// Expands to a whole function body, so an operation declared with it answers the client with a
// NO_IMPLEMENT system exception.
#define NOPE(...) \
  { throw CORBA::NO_IMPLEMENT(); }

// A value kept in memory, shared by every variable object of one name.
struct Stored {
  // Guards value alone: the ORB may run calls on several servants of one name in different threads
  // at once.
  std::mutex mutex;
  KelProv::Variant value;
};

// Activates a servant for the caller's one reference; the POA owns it from then on.
template <class Interface>
typename Interface::_ptr_type handOut(PortableServer::ServantBase* servant) {
  // The POA takes its own reference here, so the creator's can be dropped on the next line;
  // deactivation then frees the servant. The id is one the POA generates, so two calls for the
  // same name give two distinct objects.
  PortableServer::ObjectId_var id = rootPoa()->activate_object(servant);
  servant->_remove_ref();
  CORBA::Object_var ref = rootPoa()->id_to_reference(id);
  // _narrow returns a new reference, which passes to the caller, while ref releases the untyped
  // one.
  return Interface::_narrow(ref);
}

class BareVariable : public POA_KelProv::Variable {
 public:
  explicit BareVariable(std::shared_ptr<Stored> stored) : stored_(std::move(stored)) {}
  CORBA::WChar* name() override NOPE();
  CORBA::Long type() override NOPE();
  CORBA::WChar* help() override NOPE();
  KelProv::Variant* dateTime() override NOPE();
  CORBA::Long microsecond() override NOPE();
  KelProv::Variant* id() override NOPE();
  void id(const KelProv::Variant&) override NOPE();
  KelProv::Variant* value() override {
    std::lock_guard lock(stored_->mutex);
    // The copy is made under the lock, so a concurrent write cannot tear it, and the ORB frees it
    // after sending. Before the first write this is a default-constructed Variant.
    return new KelProv::Variant(stored_->value);
  }
  void value(const KelProv::Variant& v) override {
    std::lock_guard lock(stored_->mutex);
    stored_->value = v;
  }

 private:
  std::shared_ptr<Stored> stored_;
};

class BareRobot : public POA_KelProv::Robot {
 public:
  explicit BareRobot(std::shared_ptr<Stored> position) : position_(std::move(position)) {}
  KelProv::Variant* getVariableNames(const CORBA::WChar*) override NOPE();
  KelProv::Variable_ptr getVariable(const CORBA::WChar*, const CORBA::WChar*) override NOPE();
  KelProv::Variant* execute(const CORBA::WChar*, const KelProv::Variant&) override NOPE();
  void accelerate(CORBA::Long, CORBA::Float, CORBA::Float) override NOPE();
  void change(const CORBA::WChar*) override NOPE();
  void chuck(const CORBA::WChar*) override NOPE();
  void drive(CORBA::Long, CORBA::Float, const CORBA::WChar*) override NOPE();
  void goHome() override NOPE();
  void halt(const CORBA::WChar*) override NOPE();
  void hold(const CORBA::WChar*) override NOPE();
  void rotate(const KelProv::Variant&, CORBA::Float, const KelProv::Variant&,
              const CORBA::WChar*) override NOPE();
  void speed(CORBA::Long, CORBA::Float) override NOPE();
  void unchuck(const CORBA::WChar*) override NOPE();
  void unhold(const CORBA::WChar*) override NOPE();
  CORBA::WChar* name() override NOPE();
  CORBA::Long type() override NOPE();
  CORBA::WChar* help() override NOPE();
  KelProv::Variant* id() override NOPE();
  void id(const KelProv::Variant&) override NOPE();
  // Keeps the target and returns at once; the first and last arguments have no effect.
  void move(CORBA::Long, const KelProv::Variant& data, const CORBA::WChar*) override {
    std::lock_guard lock(position_->mutex);
    position_->value = data;
  }

 private:
  std::shared_ptr<Stored> position_;
};

// Holds no state and answers no operation: it exists so that onMessage has a real object reference
// to carry.
class BareMessage : public POA_KelProv::Message {
 public:
  void clear() override NOPE();
  void reply(const KelProv::Variant&) override NOPE();
  KelProv::Variant* dateTime() override NOPE();
  CORBA::WChar* description() override NOPE();
  CORBA::WChar* destination() override NOPE();
  CORBA::Long number() override NOPE();
  CORBA::WChar* source() override NOPE();
  KelProv::Variant* value() override NOPE();
};

// The bare controller: name and execute from memory, a variable or robot object handed
// out per get; execute("raise COUNT THREADS") calls the connected client's onMessage
// COUNT times from each of THREADS threads, a message object of its own each time.
class BareController : public POA_KelProv::Controller {
 public:
  KelProv::Variant* getExtensionNames(const CORBA::WChar*) override NOPE();
  KelProv::Variant* getFileNames(const CORBA::WChar*) override NOPE();
  KelProv::Variant* getRobotNames(const CORBA::WChar*) override NOPE();
  KelProv::Variant* getTaskNames(const CORBA::WChar*) override NOPE();
  KelProv::Variant* getVariableNames(const CORBA::WChar*) override NOPE();
  KelProv::Variant* getCommandNames(const CORBA::WChar*) override NOPE();
  KelProv::Extension_ptr getExtension(const CORBA::WChar*, const CORBA::WChar*) override NOPE();
  KelProv::File_ptr getFile(const CORBA::WChar*, const CORBA::WChar*) override NOPE();
  KelProv::Task_ptr getTask(const CORBA::WChar*, const CORBA::WChar*) override NOPE();
  KelProv::Command_ptr getCommand(const CORBA::WChar*, const CORBA::WChar*) override NOPE();
  CORBA::Long type() override NOPE();
  CORBA::WChar* help() override NOPE();
  KelProv::Variant* id() override NOPE();
  void id(const KelProv::Variant&) override NOPE();

  void connect(const CORBA::WChar*, const CORBA::WChar*,
               KelProv::ControllerEvents_ptr events) override {
    std::lock_guard lock(mutex_);
    // The argument belongs to the ORB for the length of the call, so keeping it takes a duplicate.
    // The assignment releases the previous sink: a second connect replaces the first.
    events_ = KelProv::ControllerEvents::_duplicate(events);
  }
  void disconnect() override {
    std::lock_guard lock(mutex_);
    // A raise already running goes on with its own duplicate of the sink; a later one finds nil
    // and throws BAD_INV_ORDER.
    events_ = KelProv::ControllerEvents::_nil();
  }
  KelProv::Variable_ptr getVariable(const CORBA::WChar* name, const CORBA::WChar*) override {
    return handOut<KelProv::Variable>(new BareVariable(stored(variables_, name)));
  }
  KelProv::Robot_ptr getRobot(const CORBA::WChar* name, const CORBA::WChar*) override {
    return handOut<KelProv::Robot>(new BareRobot(stored(robots_, name)));
  }
  KelProv::Variant* execute(const CORBA::WChar* command, const KelProv::Variant& param) override {
    int count = 0, threads = 0;
    // Both numbers must be read for this to count as a raise: "raise 100 4" makes 400 calls, while
    // "raise 100" converts one number and is echoed like other commands. A count or thread number
    // of zero makes no calls.
    if (std::swscanf(command, L"raise %d %d", &count, &threads) != 2)
      return new KelProv::Variant(param);
    KelProv::ControllerEvents_var events;
    {
      // The lock is held only to duplicate the sink. Holding it through the remote calls would
      // block connect, disconnect and the object getters until they ended.
      std::lock_guard lock(mutex_);
      events = KelProv::ControllerEvents::_duplicate(events_);
    }
    if (CORBA::is_nil(events)) throw CORBA::BAD_INV_ORDER();
    std::vector<std::thread> raising;
    for (int t = 0; t < threads; ++t)
      raising.emplace_back([&] {
        for (int i = 0; i < count; ++i) {
          auto* message = new BareMessage;
          PortableServer::ObjectId_var id = rootPoa()->activate_object(message);
          message->_remove_ref();
          CORBA::Object_var ref = rootPoa()->id_to_reference(id);
          KelProv::Message_var m = KelProv::Message::_narrow(ref);
          // An exception leaving a thread's function would end the process. Caught here, a failed
          // delivery costs one message and the deactivation below still runs.
          try {
            events->onMessage(m, 0);
          } catch (const CORBA::Exception&) {
          }
          // Drops the POA's reference, the last one after _remove_ref, so the message is freed
          // once no request is using it. Without this each delivery would leave an object active.
          rootPoa()->deactivate_object(id);
        }
      });
    // The threads use count and events from this frame, so they must end before it does. It also
    // means execute replies only after the last onMessage has returned or failed.
    for (auto& t : raising) t.join();
    return new KelProv::Variant;
  }
  CORBA::WChar* name() override { return CORBA::wstring_dup(L"Bench"); }

 private:
  using Table = std::map<std::wstring, std::shared_ptr<Stored>>;
  // Finds or creates the entry under the controller's mutex; the value inside has its own. Entries
  // are not removed, so a value outlasts the servants that showed it, and a later get of the same
  // name sees it again.
  std::shared_ptr<Stored> stored(Table& table, const CORBA::WChar* name) {
    std::lock_guard lock(mutex_);
    auto& slot = table[name];
    if (!slot) slot = std::make_shared<Stored>();
    return slot;
  }
  std::mutex mutex_;
  KelProv::ControllerEvents_var events_;
  Table variables_, robots_;
};
#undef NOPE

// The name kel.kel/HOST.Server/NAME.Controller bound to `controller` (made where it is
// missing, as pelorus publishes its own): the context that holds it, and its last part.
std::pair<CosNaming::NamingContext_var, CosNaming::Name> publish(CORBA::ORB_ptr orb,
                                                                const std::string& name,
                                                                CORBA::Object_ptr controller) {
  CORBA::Object_var nsObject = orb->resolve_initial_references("NameService");
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(nsObject);
  CosNaming::Name path;
  path.length(1);
  for (auto [id, kind] :
       {std::pair<std::string, std::string>{"kel", "kel"}, {computerName(), "Server"}}) {
    path[0].id = id.c_str();
    path[0].kind = kind.c_str();
    CORBA::Object_var next;
    try {
      // Creating first and resolving on AlreadyBound works even when another server makes the same
      // context at that moment; checking first would leave a gap between the two steps.
      next = context->bind_new_context(path);
    } catch (const CosNaming::NamingContext::AlreadyBound&) {
      next = context->resolve(path);
    }
    // Each step goes one level down, so path always holds a single part relative to the current
    // context.
    context = CosNaming::NamingContext::_narrow(next);
  }
  path[0].id = name.c_str();
  path[0].kind = "Controller";
  // rebind replaces a binding left under this name, where bind would throw AlreadyBound.
  context->rebind(path, controller);
  return {context, path};
}

}  // namespace

// SIGTERM unbinds the name and ends the ORB.
int runBare(int argc, char** argv) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Threads inherit the mask, so it is set before ORB_init can start any. A thread with SIGTERM
  // unblocked could take it and end the process with the name still bound.
  pthread_sigmask(SIG_BLOCK, &term, nullptr);  // taken by the thread below alone
  std::string name = argv[2];
  int orbArgc = argc - 2;
  // Puts the program name where the ORB expects it, over NAME, which is already copied. With
  // "--bare NAME -ORBendPoint X" argc is 5, and the ORB gets 3 arguments: program, option, value.
  argv[2] = argv[0];
  CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, argv + 2);
  auto* servant = new BareController;
  PortableServer::ObjectId_var id = rootPoa()->activate_object(servant);
  servant->_remove_ref();
  CORBA::Object_var controller = rootPoa()->id_to_reference(id);
  auto [context, path] = publish(orb, name, controller);
  PortableServer::POAManager_var manager = rootPoa()->the_POAManager();
  // The manager starts out holding requests, so a client that resolves the name before this line
  // waits instead of failing.
  manager->activate();
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&term, &signal);
    // A failed unbind, say with the naming service gone, must not keep the shutdown below from
    // happening.
    try {
      context->unbind(path);
    } catch (const CORBA::Exception&) {
    }
    // Does not wait for requests in progress; it makes run return in the main thread.
    orb->shutdown(false);
  });
  orb->run();
  // The stopper still uses orb and context until it ends, so it is joined before destroy.
  stopper.join();
  orb->destroy();
  return 0;
}

}  // namespace system_bench
