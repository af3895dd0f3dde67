// What the benchmarks share: a process's figures as the kernel gives them, whole reads
// and writes of a descriptor, a forked child that answers through a pipe, servers in
// processes of their own, ORBs made from a list of options, and the Variants they send.
#pragma once

#include <omniORB4/CORBA.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <KelProv.hh>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <win/oleauto.h>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- what the kernel says of a process ----------------------------------------------------

// CPU seconds of the process, all its threads (those that ended included), from its
// CPU-time clock: nanoseconds, where /proc/PID/stat counts 10 ms ticks. 0 once it is gone.
inline double cpuSeconds(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A line of /proc/PID/status in bytes ("VmRSS", "VmHWM"); 0 when it is not there.
inline double statusBytes(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, name.size() + 1, name + ":") == 0)
      return std::stod(line.substr(name.size() + 1)) * 1024;
  return 0;
}

// Starts the peak resident size (VmHWM) again from what is resident now.
inline void resetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// ---- descriptors and forked children --------------------------------------------------------

// Exactly `length` bytes; false when the peer ends or fails first.
inline bool readExactly(int fd, char* into, std::size_t length) {
  for (std::size_t got = 0; got < length;) {
    ssize_t n = read(fd, into + got, length - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}
inline bool writeAll(int fd, const char* from, std::size_t length) {
  for (std::size_t put = 0; put < length;) {
    ssize_t n = write(fd, from + put, length - put);
    if (n <= 0) return false;
    put += static_cast<std::size_t>(n);
  }
  return true;
}
// Everything until the writers close their end.
inline std::string readToEnd(int fd) {
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    all.append(buffer, static_cast<std::size_t>(n));
  return all;
}

struct Forked {
  pid_t pid;
  std::string answer;  // what the child wrote to its pipe
};

// Forks a child that runs `child(fd)` and ends with `_exit` of what it returns; it
// answers by writing to fd, and may go on (serve) once it has closed it. The parent
// waits for the answer, not for the child.
template <class Child>
Forked forkAnswering(Child child) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    _exit(child(fds[1]));
  }
  close(fds[1]);
  std::string answer = readToEnd(fds[0]);
  close(fds[0]);
  return {pid, std::move(answer)};
}

// ---- ORBs and servers -------------------------------------------------------------------------

// An ORB with these options, `name` standing in for the program.
inline CORBA::ORB_ptr initOrb(const char* name, std::vector<const char*> options) {
  options.insert(options.begin(), name);
  int argc = static_cast<int>(options.size());
  options.push_back(nullptr);
  return CORBA::ORB_init(argc, const_cast<char**>(options.data()));
}

// A server of a benchmark: a child process with an ORB of its own on loopback that
// serves the objects `make` activates and runs until it is stopped. Start servers
// before the benchmark process makes its own ORB (a forked ORB is not usable).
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
  Forked forked = forkAnswering([&](int answer) {
    std::vector<const char*> options = {"-ORBendPoint", "giop:tcp:127.0.0.1:"};
    options.insert(options.end(), orbOptions);
    CORBA::ORB_var orb = initOrb("bench-server", options);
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
    if (!writeAll(answer, iors.data(), iors.size())) return 1;
    close(answer);
    orb->run();
    return 0;
  });
  ServerProcess server;
  server.pid = forked.pid;
  const std::string& all = forked.answer;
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

// ---- the Variants the benchmarks send ---------------------------------------------------------

inline KelProv::Variant i4(CORBA::Long n) {
  KelProv::Variant v;
  v.vt = VT_I4;
  v.value <<= n;
  return v;
}
inline KelProv::Variant r8(CORBA::Double x) {
  KelProv::Variant v;
  v.vt = VT_R8;
  v.value <<= x;
  return v;
}
// n doubles: 0, step, 2 step, ...
inline KelProv::Variant r8Array(CORBA::ULong n, CORBA::Double step = 0.5) {
  KelProv::Variant v;
  v.vt = VT_ARRAY | VT_R8;
  v.array.length(n);
  for (CORBA::ULong i = 0; i < n; ++i) v.array[i] = r8(i * step);
  return v;
}
// n strings of 10 characters.
inline KelProv::Variant bstrArray(CORBA::ULong n) {
  KelProv::Variant v;
  v.vt = VT_ARRAY | VT_BSTR;
  v.array.length(n);
  for (CORBA::ULong i = 0; i < n; ++i) {
    v.array[i].vt = VT_BSTR;
    v.array[i].value <<= CORBA::Any::from_wstring(L"element 10", 0);
  }
  return v;
}

}  // namespace bench
