#pragma once

#include "variable_servant.h"

class RobotServant : public ServantFrame<RobotServant, POA_KelProv::Robot, IKelRobot> {
  using P = IKelRobot;
  using W = const CORBA::WChar*;
  using V = const KelProv::Variant&;

 public:
  KelProv::Variant* getVariableNames(W option) override {
    return variantResult(&P::GetVariableNames, option);
  }
  KelProv::Variable_ptr getVariable(W name, W option) override {
    return childResult(&P::GetVariable, name, option);
  }
  KelProv::Variant* execute(W command, V param) override {
    return variantResult(&P::Execute, command, param);
  }
  void accelerate(CORBA::Long number, CORBA::Float value1, CORBA::Float value2) override {
    invoke(&P::Accelerate, number, value1, value2);
  }
  void change(W option) override { invoke(&P::Change, option); }
  void chuck(W option) override { invoke(&P::Chuck, option); }
  void drive(CORBA::Long number, CORBA::Float value, W option) override {
    invoke(&P::Drive, number, value, option);
  }
  void goHome() override { invoke(&P::GoHome); }
  void halt(W option) override { invoke(&P::Halt, option); }
  void hold(W option) override { invoke(&P::Hold, option); }
  void move(CORBA::Long number, V data, W option) override {
    invoke(&P::Move, number, data, option);
  }
  void rotate(V data1, CORBA::Float value, V data2, W option) override {
    invoke(&P::Rotate, data1, value, data2, option);
  }
  void speed(CORBA::Long number, CORBA::Float value) override {
    invoke(&P::Speed, number, value);
  }
  void unchuck(W option) override { invoke(&P::Unchuck, option); }
  void unhold(W option) override { invoke(&P::Unhold, option); }

  CORBA::WChar* name() override { return stringResult(&P::get_Name); }
  CORBA::Long type() override { return longResult(&P::get_Type); }
  CORBA::WChar* help() override { return stringResult(&P::get_Help); }
  KelProv::Variant* id() override { return variantResult(&P::get_Id); }
  void id(V v) override { invoke(&P::put_Id, v); }
};

template <>
struct ChildServant<IKelRobot> {
  using type = RobotServant;
};
