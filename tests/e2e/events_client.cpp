// A client in a process of its own: connects the controller whose IOR is argv[1] with a
// ControllerEvents of its own, says "connected" on standard output and serves until it is
// killed, so a test can make a client vanish while it is subscribed.
#include <KelProv.hh>

#include <cstdio>

namespace {

class Events : public POA_KelProv::ControllerEvents {
 public:
  void onMessage(KelProv::Message_ptr, CORBA::Long) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int orbArgc = 3;
  const char* orbArgv[] = {"events_client", "-ORBendPoint", "giop:tcp:127.0.0.1:", nullptr};
  CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, const_cast<char**>(orbArgv));
  CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(object);
  PortableServer::POAManager_var manager = poa->the_POAManager();
  manager->activate();

  PortableServer::Servant_var<Events> events = new Events;
  KelProv::ControllerEvents_var reference = events->_this();
  object = orb->string_to_object(argv[1]);
  KelProv::Controller_var controller = KelProv::Controller::_narrow(object);
  controller->connect(L"client", L"", reference);
  std::printf("connected\n");
  std::fflush(stdout);
  orb->run();
  return 0;
}
