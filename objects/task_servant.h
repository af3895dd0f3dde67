/*
 * Passes each task operation to one provider call; none declared here carries a Variant, so the
 * inherited variantOp is enough and these take the generated path, with failing HRESULTs raised by
 * the frame.
 */
#pragma once

#include "variable_owner_servant.h"

class TaskServant : public VariableOwnerServant<TaskServant, POA_KelProv::Task, IKelTask> {
  using P = IKelTask;
  using W = const CORBA::WChar*;

 public:
  void deleteTask(W option) override { invoke(&P::Delete, option); }
  void start(CORBA::Long mode, W option) override { invoke(&P::Start, mode, option); }
  void stop(CORBA::Long mode, W option) override { invoke(&P::Stop, mode, option); }
  CORBA::WChar* fileName() override { return stringResult(&P::get_FileName); }
};

template <>
struct ChildServant<IKelTask> {
  using type = TaskServant;
  static constexpr const char* kind = "task";  // in an object's path
};
