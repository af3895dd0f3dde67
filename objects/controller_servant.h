// The published root object: loads and connects the provider, lists and hands out its
// objects, and subscribes the client's ControllerEvents to the provider's messages.
#pragma once

#include <kel/kel_provider.h>

#include <mutex>
#include <shared_mutex>

#include "variable_owner_servant.h"

class EventSink;

class ControllerServant : public VariableOwnerServant<ControllerServant, POA_KelProv::Controller,
                                                      IKelController> {
  using P = IKelController;
  using W = const CORBA::WChar*;

 public:
  static bool variantOps(ControllerServant& s, omniCallHandle& h) {
    return runVariantOp(s, h, {{"getExtensionNames", variantCall<ControllerServant, &P::GetExtensionNames>},
                               {"getFileNames", variantCall<ControllerServant, &P::GetFileNames>},
                               {"getRobotNames", variantCall<ControllerServant, &P::GetRobotNames>},
                               {"getTaskNames", variantCall<ControllerServant, &P::GetTaskNames>},
                               {"getCommandNames", variantCall<ControllerServant, &P::GetCommandNames>}}) ||
           VariableOwnerServant::variantOps(s, h);
  }

  ControllerServant();
  ~ControllerServant() override;

  void init(const char* name, const char* progId);

  // The provider for one call, with the lock that keeps connect and disconnect from
  // changing it meanwhile.
  struct Lease {
    IKelController* get() const { return provider; }
    std::shared_lock<std::shared_mutex> lock;
    IKelController* provider;
  };
  Lease lease();

  void connect(W name, W option, KelProv::ControllerEvents_ptr events) override;
  void disconnect() override;

  KelProv::Variant* getExtensionNames(W option) override {
    return variantResult(&P::GetExtensionNames, option);
  }
  KelProv::Variant* getFileNames(W option) override {
    return variantResult(&P::GetFileNames, option);
  }
  KelProv::Variant* getRobotNames(W option) override {
    return variantResult(&P::GetRobotNames, option);
  }
  KelProv::Variant* getTaskNames(W option) override {
    return variantResult(&P::GetTaskNames, option);
  }
  KelProv::Variant* getCommandNames(W option) override {
    return variantResult(&P::GetCommandNames, option);
  }
  KelProv::Extension_ptr getExtension(W name, W option) override;
  KelProv::File_ptr getFile(W name, W option) override;
  KelProv::Robot_ptr getRobot(W name, W option) override;
  KelProv::Task_ptr getTask(W name, W option) override;
  KelProv::Command_ptr getCommand(W name, W option) override;

 private:
  struct Connection {
    ComPtr<IKelController> provider;
    ComPtr<EventSink> eventSink;
  };
  static void release(Connection& connection);

  char progId[256] = {};
  char publishedName[256] = {};
  std::shared_mutex mutex;  // exclusive for connect and disconnect, shared for the rest
  Connection current;
};
