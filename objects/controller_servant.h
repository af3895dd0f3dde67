// The published root object: loads and connects the provider, lists and hands out its
// objects, and subscribes the client's ControllerEvents to the provider's messages.
#pragma once

#include <kel/kel_provider.h>
#include <win/holders.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "event_sink.h"
#include "name_field.h"
#include "variable_owner_servant.h"

// What the controller gives each connection, handed down by the host (the defaults are a
// gateway's without settings). A connection keeps the values it started with.
struct ControllerSettings {
  CallbackTimeouts callbacks{5000, 5000};
  std::chrono::seconds idle{3600};  // a handed-out object nobody called this long goes
  // Live handed-out objects of one connection; 0 for no bound. The default holds about
  // 80 MB of objects, which one client fills in seconds.
  std::size_t maxObjects = 100000;
};

class ControllerServant
    : public VariableOwnerServant<ControllerServant, POA_KelProv::Controller, IKelController> {
  using P = IKelController;
  using W = const CORBA::WChar*;

 public:
  static VariantRun<ControllerServant> variantOp(const char* op) {
    return findVariantOp<ControllerServant>(
        op,
        {{"getExtensionNames", variantCall<ControllerServant, &P::GetExtensionNames>},
         {"getFileNames", variantCall<ControllerServant, &P::GetFileNames>},
         {"getRobotNames", variantCall<ControllerServant, &P::GetRobotNames>},
         {"getTaskNames", variantCall<ControllerServant, &P::GetTaskNames>},
         {"getCommandNames", variantCall<ControllerServant, &P::GetCommandNames>}},
        &VariableOwnerServant::variantOp);
  }

  ControllerServant();
  ~ControllerServant() override;

  void init(const char* progId, const ControllerSettings& settings = {});

  struct Connection;
  // The connection one call uses, kept alive by the lease while the call runs: connect
  // and disconnect may replace it meanwhile, and its provider is released only when the
  // last lease on it ends.
  class Lease {
   public:
    explicit Lease(std::shared_ptr<Connection> connection);
    IKelController* get() const;
    const std::shared_ptr<ObjectTable>& objects() const;

   private:
    std::shared_ptr<Connection> connection_;
  };
  Lease lease();
  // Reclaims the current connection's idle objects if their sweep is due: for a client
  // that calls nothing at all, whose objects no call of its own would reclaim.
  void sweepIdle();

  // What the monitor shows of the current session.
  struct SessionFacts {
    bool connected = false;
    std::chrono::system_clock::time_point since{};
    std::size_t liveObjects = 0;
    std::string identity;  // who connected, when the access rules record it
  };
  SessionFacts sessionFacts();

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
  std::shared_ptr<Connection> current();
  // Makes `next` the current connection, giving the one it replaces.
  std::shared_ptr<Connection> exchange(std::shared_ptr<Connection> next);
  // Makes `next` current unless the current one is a session the caller may not replace;
  // `previous` gets the one replaced.
  bool replace(std::shared_ptr<Connection> next, std::shared_ptr<Connection>& previous);
  bool clearIf(const std::shared_ptr<Connection>& expected);

  char progId[kNameFieldSize] = {};
  BstrVar progIdText_;           // progId as the resolver takes it, made once by init
  ControllerSettings settings_;  // set by init, before any call
  std::mutex mutex;  // held only to read or swap `connection`, never across a call out
  std::shared_ptr<Connection> connection;
};
