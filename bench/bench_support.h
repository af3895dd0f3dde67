// A benchmark's server: a child process with an ORB of its own on loopback that serves
// the objects `make` activates and runs until it is stopped. Start servers before the
// benchmark process makes its own ORB (a forked ORB is not usable).
#pragma once

#include <omniORB4/CORBA.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

struct ServerProcess {
  pid_t pid = -1;
  std::vector<std::string> iors;  // of the objects `make` returned, in order

  // The references, narrowed, through the benchmark's ORB.
  template <class Interface>
  typename Interface::_ptr_type object(CORBA::ORB_ptr orb, std::size_t i) const {
    CORBA::Object_var ref = orb->string_to_object(iors.at(i).c_str());
    return Interface::_narrow(ref);
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// `make` runs in the child once its root POA exists and returns the references to
// publish; `orbOptions` are added to the child's ORB arguments.
template <class Make>
ServerProcess startServer(Make make, std::initializer_list<const char*> orbOptions = {}) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  ServerProcess server;
  server.pid = fork();
  if (server.pid == 0) {
    close(fds[0]);
    std::vector<const char*> argv = {"bench-server", "-ORBendPoint", "giop:tcp:127.0.0.1:"};
    argv.insert(argv.end(), orbOptions);
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    CORBA::ORB_var orb = CORBA::ORB_init(argc, const_cast<char**>(argv.data()));
    CORBA::Object_var poaObject = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(poaObject);
    std::string iors;
    for (CORBA::Object_ptr ref : make()) {
      CORBA::String_var ior = orb->object_to_string(ref);
      CORBA::release(ref);
      iors += ior.in();
      iors += '\n';
    }
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
    if (write(fds[1], iors.data(), iors.size()) != static_cast<ssize_t>(iors.size())) _exit(1);
    close(fds[1]);
    orb->run();
    _exit(0);
  }
  close(fds[1]);
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, n);
  close(fds[0]);
  for (std::size_t from = 0, end; (end = all.find('\n', from)) != std::string::npos; from = end + 1)
    server.iors.push_back(all.substr(from, end - from));
  return server;
}

// A bare servant activated on the root POA, its reference handed over.
template <class Servant>
CORBA::Object_ptr activateBare(Servant* servant) {
  CORBA::Object_ptr ref = servant->_this();
  servant->_remove_ref();
  return ref;
}
