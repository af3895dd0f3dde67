// A site's naming service bound as a context under a plant's: the site's root context
// is bound in the plant's root as SITE.Site, so every path of the site is reachable as
// SITE.Site/PATH through the plant, and a client or gateway that takes
// corbaname::1.2@PLANT:PORT#SITE.Site as its naming service works on the site itself.
#include <KelProv.hh>
#include <nlohmann/json.hpp>

#include "tests/e2e/gateway.h"

namespace e2e {
namespace {

class Federation : public Gateway {
 protected:
  // The site (the fixture's own naming service) bound under the plant, as an operator
  // does it with nameclt.
  void SetUp() override {
    Gateway::SetUp();
    if (HasFatalFailure()) return;
    ProcessResult r = runProcess({"nameclt", "-advanced", "-ORBInitRef", plant.initRef(),
                                  "bind_context", "site1.Site",
                                  "corbaloc::1.2@127.0.0.1:" + std::to_string(naming.port()) +
                                      "/NameService"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  // The site as seen through the plant: the value of ORBInitRef for a client or gateway.
  std::string siteThroughPlant() const {
    return "ORBInitRef=NameService=" + plant.url() + "#site1.Site";
  }
  ProcessResult ctlThroughPlant(std::vector<std::string> args) const {
    args.insert(args.begin(), PELORUSCTL_EXE);
    return runProcess(std::move(args), env({siteThroughPlant()}));
  }

  CosNaming::NamingContextExt_ptr plantRoot() const {
    CORBA::Object_var obj = clientOrb()->string_to_object(
        ("corbaloc::1.2@127.0.0.1:" + std::to_string(plant.port()) + "/NameService").c_str());
    return CosNaming::NamingContextExt::_narrow(obj);
  }

  pelorus_test::NamingService plant;
};

// A gateway publishing to its site's naming service is found, listed and called through
// the plant's.
TEST_F(Federation, GatewayOfASiteIsReachedThroughThePlant) {
  auto gateway = publish("Sim");
  ASSERT_TRUE(waitBound(leafPath("Sim"), *gateway)) << gateway->out();

  CosNaming::NamingContextExt_var root = plantRoot();
  CORBA::Object_var obj = root->resolve_str(("site1.Site/" + leafPath("Sim")).c_str());
  KelProv::Controller_var controller = KelProv::Controller::_narrow(obj);
  ASSERT_FALSE(CORBA::is_nil(controller));
  EXPECT_FALSE(controller->_non_existent());
  EXPECT_TRUE(controller->_is_equivalent(CORBA::Object_var(resolve(leafPath("Sim")))));

  ProcessResult r = ctlThroughPlant({"--json", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  nlohmann::json doc = nlohmann::json::parse(r.out)["result"];
  ASSERT_EQ(doc.size(), 1u) << r.out;
  EXPECT_EQ(doc[0]["name"], "Sim");
  EXPECT_EQ(doc[0]["host"], computerName());
  EXPECT_EQ(doc[0]["path"], leafPath("Sim"));

  r = ctlThroughPlant({"connect", "Sim"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = ctlThroughPlant({"set", "Sim", "id", "bstr:site 1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ctl({"get", "Sim", "id"}).out, "bstr:site 1\n");  // the site's own view

  EXPECT_EQ(stop(*gateway).exitCode, 0);
  EXPECT_FALSE(bound(leafPath("Sim")));
}

// A gateway given the site through the plant binds in the site's own naming service
// (the plant holds only the site's context), and its stop removes the name there.
TEST_F(Federation, GatewayGivenTheSiteThroughThePlantBindsInTheSite) {
  auto gateway = publish("Via", {}, {siteThroughPlant()});
  ASSERT_TRUE(waitBound(leafPath("Via"), *gateway)) << gateway->out();

  CosNaming::NamingContextExt_var root = plantRoot();
  CosNaming::BindingList_var bindings;
  CosNaming::BindingIterator_var rest;
  root->list(10, bindings.out(), rest.out());
  ASSERT_EQ(bindings->length(), 1u);  // the plant holds the site, nothing else
  EXPECT_STREQ(bindings[0].binding_name[0].id, "site1");

  EXPECT_EQ(stop(*gateway).exitCode, 0);
  EXPECT_FALSE(bound(leafPath("Via")));
}

}  // namespace
}  // namespace e2e
