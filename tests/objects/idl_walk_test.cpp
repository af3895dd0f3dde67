// The servants against the IDL itself (the operation list generated from KelProv.idl):
// every operation that carries a Variant is served by its servant's codec table and no
// other is, so a forgotten or misspelt entry fails here rather than let the ORB decode a
// client's Variant.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "objects/command_servant.h"
#include "objects/controller_servant.h"
#include "objects/extension_servant.h"
#include "objects/file_servant.h"
#include "objects/message_servant.h"
#include "objects/operation_classes.h"
#include "objects/robot_servant.h"
#include "objects/task_servant.h"
#include "objects/variable_servant.h"

namespace {

using Servants = std::tuple<ControllerServant, ExtensionServant, FileServant, RobotServant,
                            TaskServant, VariableServant, CommandServant, MessageServant>;

template <class Servant>
void expectTableMatchesIdl(std::set<std::string>& served) {
  using Idl = IdlInterface<typename Servant::Interface>;
  served.insert(Idl::name);
  for (const IdlOperation& op : Idl::operations)
    EXPECT_EQ(Servant::variantOp(op.name) != nullptr, op.carriesVariant)
        << Idl::name << "::" << op.name
        << (op.carriesVariant ? " carries a Variant but no table names it"
                              : " is named by a table but carries no Variant");
}

TEST(IdlWalk, EveryVariantOperationIsServedByTheCodec) {
  std::set<std::string> served;
  [&]<class... S>(std::tuple<S...>*) { (expectTableMatchesIdl<S>(served), ...); }(
      static_cast<Servants*>(nullptr));

  // Every interface has its servant, but the one the client implements.
  std::set<std::string> interfaces(std::begin(idlInterfaceNames), std::end(idlInterfaceNames));
  interfaces.erase("KelProv::ControllerEvents");
  EXPECT_EQ(served, interfaces);
}

TEST(IdlWalk, TheGeneratedListKnowsAttributesAndArguments) {
  // A read-write Variant attribute travels as both accessors; a Variant argument counts.
  const IdlOperation* set = idlOperation<POA_KelProv::Variable>("_set_value");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->kind, IdlKind::Set);
  EXPECT_TRUE(set->carriesVariant);
  EXPECT_EQ(idlOperation<POA_KelProv::Message>("_set_value"), nullptr);  // read-only
  EXPECT_TRUE(idlCarriesVariant<POA_KelProv::Robot>("rotate"));
  EXPECT_FALSE(idlCarriesVariant<POA_KelProv::Robot>("goHome"));
  EXPECT_FALSE(idlCarriesVariant<POA_KelProv::Controller>("connect"));
}

// The frame finds a request's operation through the index: each operation at its own
// place, and nothing for a name that is not one (a prefix, a longer name, the ORB's own).
template <class Servant>
void expectIndexFindsEachOperation() {
  using Skeleton = typename Servant::Interface;
  using Idl = IdlInterface<Skeleton>;
  for (std::size_t i = 0; i < std::size(Idl::operations); ++i) {
    const std::string name = Idl::operations[i].name;
    EXPECT_EQ(idlOperationIndex<Skeleton>(name.c_str()), static_cast<int>(i))
        << Idl::name << "::" << name;
    for (const std::string& miss : {name.substr(0, name.size() - 1), name + "x", "x" + name})
      EXPECT_EQ(idlOperationIndex<Skeleton>(miss.c_str()), -1) << Idl::name << "::" << miss;
  }
  for (const char* orbOwn : {"_is_a", "_non_existent", "_interface", ""})
    EXPECT_EQ(idlOperationIndex<Skeleton>(orbOwn), -1) << Idl::name << " " << orbOwn;
}

TEST(IdlWalk, TheIndexFindsEveryOperationAndNoOther) {
  [&]<class... S>(std::tuple<S...>*) { (expectIndexFindsEachOperation<S>(), ...); }(
      static_cast<Servants*>(nullptr));
}

template <class Servant>
void expectEveryOperationClassified(std::set<std::string>& classified) {
  using Idl = IdlInterface<typename Servant::Interface>;
  for (const IdlOperation& op : Idl::operations) {
    EXPECT_NE(operationClass<typename Servant::Interface>(op.name), nullptr)
        << Idl::name << "::" << op.name << " has no class for the access rules";
    classified.insert(std::string(Idl::name) + "::" + op.name);
  }
}

TEST(IdlWalk, EveryOperationHasAnAccessClass) {
  std::set<std::string> classified;
  [&]<class... S>(std::tuple<S...>*) { (expectEveryOperationClassified<S>(classified), ...); }(
      static_cast<Servants*>(nullptr));
  // And the table names nothing the IDL does not have.
  for (const OperationClassRow& row : kOperationClasses)
    for (std::string_view op : row.operations)
      EXPECT_TRUE(classified.count(std::string(row.interface) + "::" + std::string(op)))
          << row.interface << "::" << op << " is not in the IDL";
  EXPECT_EQ(*operationClass<POA_KelProv::Robot>("move"), OperationClass::act);
  EXPECT_EQ(*operationClass<POA_KelProv::Robot>("_get_name"), OperationClass::read);
  EXPECT_EQ(*operationClass<POA_KelProv::Controller>("connect"), OperationClass::session);
  EXPECT_EQ(operationClass<POA_KelProv::Robot>("_non_existent"), nullptr);
}

}  // namespace
