/*
 * Turns each robot operation into one provider call through the frame's invoke, which raises when
 * the HRESULT fails. A client's move or rotate goes by variantOp from the request stream straight
 * to the provider, so their overrides serve calls made in the process itself.
 */
#pragma once

#include "variable_owner_servant.h"

class RobotServant : public VariableOwnerServant<RobotServant, POA_KelProv::Robot, IKelRobot> {
  using P = IKelRobot;
  using W = const CORBA::WChar*;
  using V = const KelProv::Variant&;
  using F = CORBA::Float;

 public:
  // A name not listed here falls to the base table, which still finds execute and
  // getVariableNames.
  static VariantRun<RobotServant> variantOp(const char* op) {
    return findVariantOp<RobotServant>(op,
                                       {{"move", variantCall<RobotServant, &P::Move>},
                                        {"rotate", variantCall<RobotServant, &P::Rotate>}},
                                       &VariableOwnerServant::variantOp);
  }

  void accelerate(CORBA::Long number, F value1, F value2) override {
    invoke(&P::Accelerate, number, value1, value2);
  }
  void change(W option) override { invoke(&P::Change, option); }
  void chuck(W option) override { invoke(&P::Chuck, option); }
  void drive(CORBA::Long number, F value, W option) override {
    invoke(&P::Drive, number, value, option);
  }
  void goHome() override { invoke(&P::GoHome); }
  void halt(W option) override { invoke(&P::Halt, option); }
  void hold(W option) override { invoke(&P::Hold, option); }
  void move(CORBA::Long number, V data, W option) override {
    invoke(&P::Move, number, data, option);
  }
  // Both Variants are converted before the lease is taken: if data2 fails, the provider is not
  // called and the holder of data1 clears it.
  void rotate(V data1, F value, V data2, W option) override {
    invoke(&P::Rotate, data1, value, data2, option);
  }
  void speed(CORBA::Long number, F value) override { invoke(&P::Speed, number, value); }
  void unchuck(W option) override { invoke(&P::Unchuck, option); }
  void unhold(W option) override { invoke(&P::Unhold, option); }
};

// childResult picks the servant class by the provider interface a method returns.
template <>
struct ChildServant<IKelRobot> {
  using type = RobotServant;
  static constexpr const char* kind = "robot";  // in an object's path
};
