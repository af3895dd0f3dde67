// wstrings inside an any use the ORB's code sets, so the conversion tests run with an
// initialised ORB, as the gateway does. It opens no endpoint.
#include <omniORB4/CORBA.h>

#include <gtest/gtest.h>

namespace {

class OrbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    int argc = 1;
    char name[] = "conversion_tests";
    char* argv[] = {name, nullptr};
    orb_ = CORBA::ORB_init(argc, argv);
  }
  void TearDown() override {
    orb_->destroy();
    CORBA::release(orb_);
  }

 private:
  CORBA::ORB_ptr orb_ = CORBA::ORB::_nil();
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new OrbEnvironment);

}  // namespace
