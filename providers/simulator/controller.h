// The simulated controller: connection state, name lists and the objects they name,
// attributes, the id, Execute with the test commands, and a connection point for
// IKelEvents. Safe on any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <kel/kel_provider.h>
#include <win/holders.h>

#include "events.h"
#include "object.h"
#include "script.h"
#include "world.h"

namespace sim {

class Controller final : public Object<IKelController, IConnectionPointContainer> {
 public:
  Controller();

  STDMETHOD(get_Name)(BSTR* name) override;
  STDMETHOD(get_Type)(LONG* type) override;
  STDMETHOD(GetExtensionNames)(BSTR option, VARIANT* names) override;
  STDMETHOD(GetFileNames)(BSTR option, VARIANT* names) override;
  STDMETHOD(get_Help)(BSTR* help) override;
  STDMETHOD(GetRobotNames)(BSTR option, VARIANT* names) override;
  STDMETHOD(GetTaskNames)(BSTR option, VARIANT* names) override;
  STDMETHOD(GetVariableNames)(BSTR option, VARIANT* names) override;
  STDMETHOD(GetCommandNames)(BSTR option, VARIANT* names) override;
  STDMETHOD(get_Id)(VARIANT* id) override;
  STDMETHOD(put_Id)(VARIANT id) override;
  STDMETHOD(Connect)(BSTR name, BSTR option) override;
  STDMETHOD(Disconnect)() override;
  STDMETHOD(GetExtension)(BSTR name, BSTR option, IKelExtension** extension) override;
  STDMETHOD(GetFile)(BSTR name, BSTR option, IKelFile** file) override;
  STDMETHOD(GetRobot)(BSTR name, BSTR option, IKelRobot** robot) override;
  STDMETHOD(GetTask)(BSTR name, BSTR option, IKelTask** task) override;
  STDMETHOD(GetVariable)(BSTR name, BSTR option, IKelVariable** variable) override;
  STDMETHOD(GetCommand)(BSTR name, BSTR option, IKelCommand** command) override;
  STDMETHOD(Execute)(BSTR command, VARIANT param, VARIANT* result) override;

  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** points) override;
  STDMETHOD(FindConnectionPoint)(REFIID iid, IConnectionPoint** point) override;

 private:
  bool connected();
  HRESULT names(MethodName method, BSTR option, VARIANT* out,
                const std::function<std::vector<std::u16string>()>& list);
  // Hands out a new object of kind Made for the part of the world called name.
  template <class Made, class I, class Parts>
  HRESULT child(MethodName method, BSTR name, BSTR option, I** out, Parts& parts);

  std::mutex mutex_;
  bool connected_ = false;
  IdSlot id_;
  EventPoint events_;
  std::shared_ptr<World> world_;
};

}  // namespace sim
