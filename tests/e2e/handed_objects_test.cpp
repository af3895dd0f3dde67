// The objects a connection hands out, as a client that tries its luck sees them: their
// number is bounded, and their keys give away nothing about the keys of others.
#include <KelProv.hh>

#include <cstdio>
#include <set>

#include "tests/e2e/connected_gateway.h"

namespace e2e {
namespace {

constexpr CORBA::ULong kOutOfMemory = 0x8007000E;

class HandedObjects : public ConnectedGateway {
 protected:
  void start(const std::vector<std::string>& moreEnv = {}) { serve("Sim", L"objects", moreEnv); }

  // The minor code of the BAD_OPERATION a hand-out raises, 0 when it succeeds.
  template <class HandOut>
  static CORBA::ULong refusal(HandOut handOut) {
    try {
      CORBA::Object_var object = handOut();
      return 0;
    } catch (const CORBA::BAD_OPERATION& e) {
      EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO);
      return e.minor();
    }
  }
};


// Children and their children count alike; a refusal costs the objects already out
// nothing, and the next connection starts with its full allowance.
TEST_F(HandedObjects, AConnectionHoldsAtMostItsBound) {
  constexpr int kMost = 6;
  start({"PELORUS_MAX_OBJECTS=" + std::to_string(kMost)});
  const std::string logged =
      "Objects were refused: a connection holds as many as "
      "PELORUS_MAX_OBJECTS allows. : " +
      std::to_string(kMost);
  auto robot = [&] { return controller->getRobot(L"R1", L""); };
  KelProv::Robot_var first = robot();
  auto variable = [&] { return first->getVariable(L"position", L""); };
  std::vector<CORBA::Object_var> held;
  for (int i = 1; i < kMost; ++i) {
    if (i % 2)
      held.emplace_back(variable());
    else
      held.emplace_back(robot());
  }

  EXPECT_EQ(refusal(robot), kOutOfMemory);
  EXPECT_EQ(refusal(variable), kOutOfMemory);
  CORBA::WString_var name = first->name();
  EXPECT_EQ(std::wstring(name.in()), L"R1");
  EXPECT_TRUE(waitUntil([&] { return occurrences(gateway->out() + gateway->err(), logged) > 0; }));
  EXPECT_EQ(occurrences(gateway->out() + gateway->err(), logged), 1u) << gateway->err();

  controller->disconnect();
  controller->connect(L"objects", L"", KelProv::ControllerEvents::_nil());
  EXPECT_THROW(name = first->name(), CORBA::OBJECT_NOT_EXIST);
  first = robot();
  for (int i = 1; i < kMost; ++i) EXPECT_EQ(refusal(variable), 0u) << i;
  EXPECT_EQ(refusal(robot), kOutOfMemory);
  controller->disconnect();
}

// A stop with many objects out, children of children among them, releases every one
// (the sanitizer build's leak check sees to the provider's objects) and ends in order.
TEST_F(HandedObjects, AStopWithManyObjectsOutReleasesThemAndEndsInOrder) {
  start();
  KelProv::Robot_var robot = controller->getRobot(L"R1", L"");
  for (int i = 0; i < 400; ++i) {
    CORBA::Object_var variable = i % 2 ? controller->getVariable(L"counter", L"")
                                       : robot->getVariable(L"position", L"");
  }
  ProcessResult r = stop(*gateway);
  gateway.reset();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A reference to the object at `key` on the gateway's endpoint, made up by the client.
CORBA::Object_ptr forged(const Endpoint& at, const std::string& key) {
  std::string url = "corbaloc::1.2@" + at.host + ":" + std::to_string(at.port) + "/";
  for (unsigned char byte : key) {
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
    url += escaped;
  }
  return clientOrb()->string_to_object(url.c_str());
}

// The key with its last four bytes read as a counter (either byte order) moved by delta.
std::string counted(std::string key, int delta, bool bigEndian) {
  for (std::size_t i = 0; i < 4 && i < key.size() && delta != 0; ++i) {
    std::size_t at = bigEndian ? key.size() - 1 - i : key.size() - 4 + i;
    int sum = static_cast<unsigned char>(key[at]) + delta;
    key[at] = static_cast<char>(sum & 0xFF);
    delta = sum >> 8;  // the carry (or borrow) into the next byte
  }
  return key;
}

TEST_F(HandedObjects, KeysCannotBeGuessedFromAnother) {
  start();
  constexpr int kObjects = 32;
  std::vector<KelProv::Robot_var> robots;
  std::vector<std::string> keys;
  for (int i = 0; i < kObjects; ++i) {
    robots.emplace_back(controller->getRobot(L"R1", L""));
    keys.push_back(endpointOf(robots.back()).key);
    ASSERT_EQ(keys.back().size(), keys.front().size());
  }
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
  // A counter changes in one or two bytes over 32 hand-outs; 128 random bits in all 16.
  std::size_t varying = 0;
  for (std::size_t at = 0; at < keys.front().size(); ++at) {
    std::set<char> values;
    for (const std::string& key : keys) values.insert(key[at]);
    varying += values.size() > 1 ? 1 : 0;
  }
  EXPECT_GE(varying, 16u);

  // Counted on from the controller's key or from a handed-out one, a key reaches
  // nothing; unchanged, both reach their objects (the forging itself works).
  const Endpoint controllerAt = endpointOf(controller), robotAt = endpointOf(robots.front());
  for (const Endpoint& from : {controllerAt, robotAt}) {
    for (int delta : {0, 1, 2, 3, -1, 64, 256}) {
      for (bool bigEndian : {false, true}) {
        CORBA::Object_var object = forged(from, counted(from.key, delta, bigEndian));
        KelProv::Robot_var guess = KelProv::Robot::_unchecked_narrow(object);
        if (delta == 0) {
          EXPECT_NO_THROW(CORBA::WString_var name = guess->name());
        } else {
          EXPECT_THROW(CORBA::WString_var name = guess->name(), CORBA::OBJECT_NOT_EXIST)
              << delta << (bigEndian ? " big-endian" : " little-endian");
        }
      }
    }
  }
  controller->disconnect();
}

}  // namespace
}  // namespace e2e
