// Publication and naming with the real pelorus process: the path it binds, the force
// flag, the removal at stop and by "/UnregName", and the failures it reports.
#include <KelProv.hh>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <thread>

#include "gateway.h"
#include "tests/support/variant_builders.h"

namespace e2e {
namespace {


using Publication = Gateway;

// Lists one naming context as sorted "id|kind" strings, for example "A|Controller". The path is
// taken from the root and must name a bound context, as resolve_str() throws for a name that is
// not there.
std::vector<std::string> boundIn(CosNaming::NamingContextExt_ptr root, const std::string& path) {
  CORBA::Object_var obj = root->resolve_str(path.c_str());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(obj);
  CosNaming::BindingList_var list;
  CosNaming::BindingIterator_var rest;
  // Up to 100 entries come back in the list itself and any others would wait in the iterator,
  // which is not read. The tests bind four names at most in a context they list.
  context->list(100, list.out(), rest.out());
  std::vector<std::string> names;
  for (CORBA::ULong i = 0; i < list->length(); ++i)
    names.push_back(std::string(list[i].binding_name[0].id) + "|" +
                    list[i].binding_name[0].kind.in());
  // The naming service promises no order, so the names are sorted to be compared with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Publication, FirstInstanceCreatesBothContextsAndASecondReusesThem) {
  ASSERT_FALSE(bound("kel.kel"));
  auto a = publish("A");
  ASSERT_TRUE(waitBound(leafPath("A"), *a)) << a->out();
  std::string kel = ior("kel.kel"), server = ior(serverPath());
  // Guards the comparison below: two failed lookups would both be empty and would pass as equal.
  ASSERT_NE(server, "");

  auto b = publish("B");
  ASSERT_TRUE(waitBound(leafPath("B"), *b)) << b->out();
  // An unchanged reference means that B joined the contexts it found. Fresh contexts in their
  // place would have cut A off from its path.
  EXPECT_EQ(ior("kel.kel"), kel);
  EXPECT_EQ(ior(serverPath()), server);
  CosNaming::NamingContextExt_var context = root();
  EXPECT_EQ(boundIn(context, "kel.kel"),
            std::vector<std::string>{computerName() + "|Server"});
  EXPECT_EQ(boundIn(context, serverPath()),
            (std::vector<std::string>{"A|Controller", "A|Monitor", "B|Controller", "B|Monitor"}));

  for (Process* p : {a.get(), b.get()}) {
    ProcessResult r = stop(*p);
    EXPECT_EQ(r.exitCode, 0);
    // The starting text alone is expected, so any complaint during the removal of the names would
    // show here.
    EXPECT_EQ(r.out, kStarting);
  }
}

TEST_F(Publication, SameNameIsRefusedWithoutForceAndTakenOverWithIt) {
  auto first = publish("A");
  ASSERT_TRUE(waitBound(leafPath("A"), *first)) << first->out();
  const std::string original = ior(leafPath("A"));

  // No stop() is needed: the refused instance ends by itself, and wait() collects its exit code
  // and output.
  ProcessResult refused = publish("A")->wait();
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, kStarting + "The specified name was already registered. : A\n");
  EXPECT_EQ(ior(leafPath("A")), original);
  EXPECT_TRUE(first->running());

  auto forced = publish("A", {"/Force"});
  // The name is bound all along, so waiting for a binding would return at once. The wait is for a
  // different reference, or for the end of the new process, which the next line tells apart.
  ASSERT_TRUE(waitUntil([&] { return ior(leafPath("A")) != original || !forced->running(); }));
  ASSERT_TRUE(forced->running()) << forced->out();
  // Goes through the name to the controller behind it, which shows that the new reference is
  // served and not merely registered.
  EXPECT_EQ(ctl({"connect", "A"}).exitCode, 0);

  const std::string taken = ior(leafPath("A"));
  // The first instance lost its name to the second: its stop leaves the binding alone,
  // and says no failure, since there was none.
  ProcessResult r = stop(*first);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kStarting);
  EXPECT_EQ(ior(leafPath("A")), taken);
  EXPECT_EQ(ctl({"connect", "A"}).exitCode, 0);

  r = stop(*forced);
  EXPECT_EQ(r.out, kStarting);
  // The second instance still holds the name, so its stop does remove it, unlike the stop of the
  // first.
  EXPECT_FALSE(bound(leafPath("A")));
}

TEST_F(Publication, NormalStopRemovesTheLeafAndKeepsTheContexts) {
  auto p = publish("A");
  ASSERT_TRUE(waitBound(leafPath("A"), *p)) << p->out();
  ProcessResult r = stop(*p);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kStarting);
  EXPECT_FALSE(bound(leafPath("A")));
  // Only the instance's own name goes. The contexts are shared between instances, so a stop leaves
  // them for others even when it was the last.
  EXPECT_TRUE(bound(serverPath()));
  EXPECT_TRUE(bound("kel.kel"));
}

TEST_F(Publication, UnregNameResults) {
  struct Case {
    std::vector<std::string> args;
    // These are Win32 error numbers: 5 is ERROR_ACCESS_DENIED and 0x57 (87) is
    // ERROR_INVALID_PARAMETER. A name that isn't bound gives 5 with or without /Force, while a
    // missing or malformed name gives 0x57.
    int exitCode;
    std::string out;
  } cases[] = {
      {{"/UnregName", "Nobody"}, 5, "Failed to unregister the name. : Nobody\n"},
      {{"/UnregName"}, 0x57, ""},
      {{"/UnregName", "a/b"}, 0x57, "Invalid name : a/b\n"},
      {{"/Force", "/UnregName", "Nobody"}, 5, "Failed to unregister the name. : Nobody\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {PELORUS_EXE, "/L:0"};
    // Keeps the order of the row, because /Force counts only when it stands before /UnregName.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = run(argv);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }
}

TEST_F(Publication, UnregNameRemovesABindingAKilledRunLeft) {
  auto p = publish("A");
  ASSERT_TRUE(waitBound(leafPath("A"), *p)) << p->out();
  // SIGKILL can't be caught, so the process has no chance to remove its name. The wait() after it
  // makes sure that the process is gone before /UnregName looks for a running controller.
  p->signal(SIGKILL);
  p->wait();
  ASSERT_TRUE(bound(leafPath("A")));

  ProcessResult r = run({PELORUS_EXE, "/L:0", "/UnregName", "A"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(bound(leafPath("A")));
  EXPECT_TRUE(bound(serverPath()));
}

// A live instance would bind its name again anyway: "/UnregName" refuses to remove it,
// unless "/Force" comes first.
TEST_F(Publication, UnregNameRefusesARunningControllerUnlessForced) {
  auto p = publish("A");
  ASSERT_TRUE(waitBound(leafPath("A"), *p)) << p->out();

  ProcessResult r = run({PELORUS_EXE, "/L:0", "/UnregName", "A"});
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(r.out,
            "The name's controller is still running: stop it instead (/Force removes the name "
            "anyway). : A\n");
  EXPECT_TRUE(bound(leafPath("A")));

  r = run({PELORUS_EXE, "/L:0", "/Force", "/UnregName", "A"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(bound(leafPath("A")));
  // The name is already gone when the instance stops, and that is no failure: it still ends with
  // exit code 0.
  EXPECT_EQ(stop(*p).exitCode, 0);
}

TEST_F(Publication, NameWithSlashIsRefusedAndNothingIsBound) {
  ProcessResult r = publish("a/b")->wait();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, kStarting + "Invalid name : a/b\n");
  // Not even the outer context exists, so the name is checked before anything is created in the
  // naming service.
  EXPECT_FALSE(bound("kel.kel"));
}

TEST_F(Publication, DottedNameIsPublishedAsItIs) {
  auto p = publish("cell.1");
  ASSERT_TRUE(waitBound(leafPath("cell.1"), *p)) << p->out();
  CosNaming::NamingContextExt_var context = root();
  // In a naming path a dot separates id and kind, so the dot of "cell.1" has to be escaped there.
  // The listing reads the stored fields, where the id is plain "cell.1" and the kind is separate.
  EXPECT_EQ(boundIn(context, serverPath()),
            (std::vector<std::string>{"cell.1|Controller", "cell.1|Monitor"}));
  EXPECT_EQ(stop(*p).out, kStarting);
  EXPECT_FALSE(bound(leafPath("cell.1")));
}

TEST_F(Publication, UnreachableNamingServiceEndsTheRun) {
  // A port that was just found free has no listener, so the first call to the naming service
  // fails.
  std::string nowhere =
      "ORBInitRef=NameService=corbaname::127.0.0.1:" +
      std::to_string(pelorus_test::NamingService::freePort());
  // An entry without "=" names a variable that the run must not have, so a PELORUS_TRACE set in
  // the tester's shell can't change the output.
  ProcessResult r = publish("A", {}, {nowhere, "PELORUS_TRACE"})->wait();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, kStarting + "Caught exception.\n");
  EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;  // no trace unless asked
  EXPECT_FALSE(bound("kel.kel"));

  // Traced, the run says what it caught; what it logs stays the same.
  r = publish("A", {}, {nowhere, "PELORUS_TRACE=1"})->wait();
  EXPECT_EQ(r.out, kStarting + "Caught exception.\n");
  // The text stops after "TRANSIENT_" because the detail behind it depends on how the connection
  // failed.
  EXPECT_NE(r.err.find("] error: publication of A failed: TRANSIENT (TRANSIENT_"), std::string::npos)
      << r.err;
}

// The naming service named only on the command line: the run binds there, and its stop
// removes the name from that same service although the removal's ORB takes no options.
TEST_F(Publication, OrbOptionsOnTheCommandLineReachTheOrb) {
  // ORBInitRef is taken out of the environment, which leaves the command line as the only place
  // that names the service.
  auto p = publish("A", {"-ORBInitRef", naming.initRef()}, {"ORBInitRef"});
  ASSERT_TRUE(waitBound(leafPath("A"), *p)) << p->out();
  ProcessResult connect = ctl({"connect", "A"});
  EXPECT_EQ(connect.exitCode, 0) << connect.err;
  ProcessResult r = stop(*p);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kStarting);
  EXPECT_FALSE(bound(leafPath("A")));
}

TEST_F(Publication, ContextLevelThatIsNotAContextIsRefused) {
  // Any object that is not a naming context will do: a controller of another naming
  // service's gateway.
  pelorus_test::NamingService other;
  auto elsewhere = publish("X", {}, {"ORBInitRef=" + other.initRef()});
  const std::string url =
      "corbaname::127.0.0.1:" + std::to_string(other.port()) + "#" + leafPath("X");
  CORBA::Object_var controller;
  ASSERT_TRUE(waitUntil([&] {
    try {
      controller = clientOrb()->string_to_object(url.c_str());
      return true;
    } catch (const CORBA::Exception&) {
      // Ends the wait early when the gateway has died. The controller is then still nil, and the
      // check after the loop fails with that process's output.
      return !elsewhere->running();
    }
  }));
  ASSERT_FALSE(CORBA::is_nil(controller)) << elsewhere->out();
  // The passes build on each other. The first binds the controller as kel.kel itself; the second
  // removes that, makes kel.kel a real context and puts the controller one level down, in the
  // host's place.
  for (bool atServerLevel : {false, true}) {
    CosNaming::NamingContextExt_var context = root();
    CosNaming::Name_var kelName = context->to_name("kel.kel");
    if (atServerLevel) {
      context->unbind(kelName.in());
      CosNaming::NamingContext_var kel = context->bind_new_context(kelName.in());
      // The host name is escaped because a dot in it would otherwise be read as the start of the
      // kind, which has to be "Server".
      CosNaming::Name_var hostName =
          context->to_name((escaped(computerName()) + ".Server").c_str());
      kel->bind(hostName.in(), controller);
    } else {
      context->bind(kelName.in(), controller);
    }
    ProcessResult r = publish("B")->wait();
    EXPECT_EQ(r.exitCode, 1) << atServerLevel;
    EXPECT_EQ(r.out, kStarting + "Failed to narrow naming context.\n"
                                 "The specified name was already registered. : B\n")
        << atServerLevel;
  }
  stop(*elsewhere);
}

TEST_F(Publication, ClientResolvingWhileTheGatewayStartsWaitsAndSucceeds) {
  // Lets the client thread end when the gateway never appears; without it the thread would look
  // for the name forever and join() would not return.
  std::atomic<bool> giveUp{false};
  // Written by the client thread and read only after join(), so they need no lock.
  std::string name, failure;
  std::thread client([&] {
    while (!giveUp) {
      CORBA::Object_var obj = resolve(leafPath("A"));
      if (CORBA::is_nil(obj)) continue;
      try {
        KelProv::Controller_var controller = KelProv::Controller::_narrow(obj);
        controller->connect(L"", L"", KelProv::ControllerEvents::_nil());
        CORBA::WString_var w = controller->name();
        name.assign(w.in(), w.in() + std::wcslen(w.in()));
      } catch (const CORBA::Exception& e) {
        failure = e._name();
      }
      // Only the lookup is repeated. Once the name resolves, the calls get a single try, so a name
      // bound before its controller can answer shows up as a failure.
      return;
    }
  });
  auto p = publish("A");
  bool found = waitBound(leafPath("A"), *p);
  if (!found) giveUp = true;
  // The join comes before the ASSERT, since leaving the test with a joinable thread would
  // terminate the whole program.
  client.join();
  ASSERT_TRUE(found) << p->out();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(name, "Simulator");
  EXPECT_EQ(stop(*p).out, kStarting);
}

TEST_F(Publication, StopWhileClientsAreCallingEndsInOrder) {
  auto p = publish("A");
  ASSERT_TRUE(waitBound(leafPath("A"), *p)) << p->out();
  CORBA::Object_var obj = resolve(leafPath("A"));
  KelProv::Controller_var controller = KelProv::Controller::_narrow(obj);
  controller->connect(L"", L"", KelProv::ControllerEvents::_nil());

  // Each client calls until the gateway has gone; every call before that is answered
  // correctly, and the end is one of the exceptions of a server that went away.
  constexpr int kClients = 4;
  std::atomic<int> calls{0};
  // Each thread writes only the element of its own index, and the test reads them after the joins,
  // so no lock is needed.
  std::vector<std::string> endings(kClients), wrong(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (CORBA::Long n = 0;; ++n) {
        try {
          KelProv::Variant_var result = controller->execute(L"echo", pelorus_test::number(n));
          CORBA::Long echoed = -1;
          // Each call sends a new number, so an answer meant for another call would show. If the
          // result holds no long, the extraction returns false and counts as wrong too.
          if (!(result->value >>= echoed) || echoed != n) wrong[i] = "wrong echo";
          ++calls;
        } catch (const CORBA::TRANSIENT&) {
          return;
        } catch (const CORBA::COMM_FAILURE&) {
          return;
        } catch (const CORBA::OBJECT_NOT_EXIST&) {
          return;
        } catch (const CORBA::OBJ_ADAPTER&) {  // arrived while the POA was going down
          return;
        } catch (const CORBA::Exception& e) {
          endings[i] = e._name();
          return;
        }
      }
    });
  }
  // Forty answered calls in total show that the clients are busy when the stop comes. This is an
  // EXPECT because a return here would leave the threads unjoined.
  EXPECT_TRUE(waitUntil([&] { return calls >= kClients * 10; }));
  ProcessResult r = stop(*p);
  // The stop has to come first: the clients loop until a call throws, so joining them before the
  // gateway goes would wait forever.
  for (auto& c : clients) c.join();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kStarting);
  // Four empty strings: no client ended with an exception outside the expected ones.
  EXPECT_EQ(endings, std::vector<std::string>(kClients));
  EXPECT_EQ(wrong, std::vector<std::string>(kClients));
  EXPECT_FALSE(bound(leafPath("A")));
}

}  // namespace
}  // namespace e2e
