// Servant calls over real IIOP with each BSTR and SAFEARRAY allocation of the serving
// process failing in turn: every call either succeeds or raises BAD_OPERATION with
// E_OUTOFMEMORY, and the server's live counts come back to where they started.
//
// The server is a child process with an ORB of its own that serves fake provider
// objects; the test is its client. Before each call the client names the k of the next
// one through Robot.speed, whose fake reports what the previous call left alive and then
// starts failing every k-th allocation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "objects/robot_servant.h"
#include "objects/variable_servant.h"
#include "tests/objects/fake_provider.h"
#include "tests/support/variant_builders.h"

namespace {

using KelProv::Variant;
using pelorus_test::array;
using pelorus_test::scalar;
using pelorus_test::text;

// More than any call below allocates, so the last run of each succeeds.
constexpr CORBA::Long kLastK = 30;

class SteppedVariable : public fake::Variable {
 public:
  void forget() { received.clear(); }
};

// Speed(k) ends the step before it (failures off, and what a step with failures left
// alive reported) and starts the next: every k-th allocation failing, none for 0.
class SteppedRobot : public fake::Robot {
 public:
  SteppedRobot(int report, SteppedVariable* variable) : report_(report), variable_(variable) {}

  STDMETHOD(Speed)(LONG k, FLOAT) override {
    platform::failAllocations(0);
    received.clear();
    variable_->forget();
    if (!started_) {
      strings_ = platform::liveStrings();
      arrays_ = platform::liveArrays();
      started_ = true;
    } else if (failing_ != 0) {
      // The previous call's thread may still be freeing what it used after its reply.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (alive() != "0 0" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::string line = alive() + "\n";
      if (write(report_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
    }
    failing_ = static_cast<unsigned>(k);
    platform::failAllocations(failing_);
    return S_OK;
  }

 private:
  std::string alive() const {
    return std::to_string(platform::liveStrings() - strings_) + " " +
           std::to_string(platform::liveArrays() - arrays_);
  }

  int report_;
  SteppedVariable* variable_;
  bool started_ = false;
  unsigned failing_ = 0;
  long strings_ = 0, arrays_ = 0;
};

Variant nestedValue() {
  return array(VT_VARIANT,
               {text(L"alpha"), array(VT_BSTR, {text(L"a"), text(L"bb")}),
                array(VT_VARIANT, {text(L"deep"), array(VT_BSTR, {})}),
                scalar(VT_I4, [](CORBA::Any& a) { a <<= CORBA::Long(7); })});
}

// What the server publishes: a robot and a variable, each over a fake whose results
// hold a nested value (so results need allocations too).
struct Server {
  pid_t pid = -1;
  int report = -1;  // the read end of the fakes' reports
  std::string robot, variable;
};

Server startServer() {
  int iors[2], reports[2];
  if (pipe(iors) != 0 || pipe(reports) != 0) std::abort();
  Server server;
  server.pid = fork();
  if (server.pid == 0) {
    close(iors[0]);
    close(reports[0]);
    int argc = 3;
    const char* argv[] = {"faults-server", "-ORBendPoint", "giop:tcp:127.0.0.1:", nullptr};
    CORBA::ORB_var orb = CORBA::ORB_init(argc, const_cast<char**>(argv));
    CORBA::Object_var poaObject = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(poaObject);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();

    // Built by the conversion, so the fakes hold a value as a provider would.
    VariantVar value;
    if (FAILED(toComVariant(nestedValue(), *value.get()))) _exit(2);
    auto* variable = new SteppedVariable;
    auto* robot = new SteppedRobot(reports[1], variable);
    VariantCopy(variable->value.get(), value.get());
    VariantCopy(robot->value.get(), value.get());
    KelProv::Variable_var variableRef =
        VariableServant::handOut(ComPtr<IKelVariable>(variable), nullptr);
    KelProv::Robot_var robotRef = RobotServant::handOut(ComPtr<IKelRobot>(robot), nullptr);
    CORBA::String_var a = orb->object_to_string(robotRef);
    CORBA::String_var b = orb->object_to_string(variableRef);
    std::string both = std::string(a.in()) + "\n" + b.in() + "\n";
    if (write(iors[1], both.data(), both.size()) != static_cast<ssize_t>(both.size())) _exit(1);
    close(iors[1]);
    orb->run();
    _exit(0);
  }
  close(iors[1]);
  close(reports[1]);
  server.report = reports[0];
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = read(iors[0], buffer, sizeof buffer)) > 0;) all.append(buffer, n);
  close(iors[0]);
  std::istringstream lines(all);
  std::getline(lines, server.robot);
  std::getline(lines, server.variable);
  return server;
}

// One line of a fake's report.
std::string nextReport(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(AllocationFailure, ServantCallsFailCleanlyAtEveryAllocation) {
  Server server = startServer();  // before this process has an ORB: a forked ORB is not usable
  ASSERT_GT(server.pid, 0);
  ASSERT_FALSE(server.robot.empty());
  int argc = 1;
  const char* argv[] = {"faults-client", nullptr};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, const_cast<char**>(argv));
  CORBA::Object_var robotObject = orb->string_to_object(server.robot.c_str());
  CORBA::Object_var variableObject = orb->string_to_object(server.variable.c_str());
  KelProv::Robot_var robot = KelProv::Robot::_narrow(robotObject);
  KelProv::Variable_var variable = KelProv::Variable::_narrow(variableObject);
  const Variant value = nestedValue();

  struct Call {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Call> calls = {
      {"Variable.value =", [&] { variable->value(value); }},
      {"Variable.value", [&] { KelProv::Variant_var v = variable->value(); }},
      {"Variable.name", [&] { CORBA::WString_var s = variable->name(); }},
      {"Robot.move", [&] { robot->move(1, value, L"option"); }},
      {"Robot.rotate", [&] { robot->rotate(value, 1.5f, value, L"option"); }},
      {"Robot.execute", [&] { KelProv::Variant_var v = robot->execute(L"command", value); }},
      {"Robot.getVariableNames", [&] { KelProv::Variant_var v = robot->getVariableNames(L"x"); }},
      {"Robot.getVariable", [&] { KelProv::Variable_var v = robot->getVariable(L"P1", L""); }},
  };
  robot->speed(0, 0);  // the counts start here
  unsigned runs = 0;
  for (const Call& call : calls) {
    bool succeeded = false;
    unsigned refused = 0;
    for (CORBA::Long k = 1; k <= kLastK; ++k) {
      SCOPED_TRACE(std::string(call.name) + ", k = " + std::to_string(k));
      robot->speed(k, 0);
      try {
        call.run();
        succeeded = true;
      } catch (const CORBA::BAD_OPERATION& e) {
        EXPECT_EQ(e.minor(), static_cast<CORBA::ULong>(E_OUTOFMEMORY));
        ++refused;
      }
      robot->speed(0, 0);
      EXPECT_EQ(nextReport(server.report), "0 0") << "strings and arrays left alive";
      ++runs;
    }
    EXPECT_TRUE(succeeded) << call.name << " never succeeded";
    std::printf("%s: refused at %u of %d values of k\n", call.name, refused, kLastK);
  }
  std::printf("%u calls with every k-th allocation failing, k = 1..%d each\n", runs, kLastK);

  orb->destroy();
  kill(server.pid, SIGTERM);
  waitpid(server.pid, nullptr, 0);
  close(server.report);
}

}  // namespace
