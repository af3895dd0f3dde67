// The class factory of EventSink, which the program registers while a run is active.
#pragma once

#include <win/com_object.h>

class EventSinkFactory final : public ComObject<IClassFactory> {
 public:
  // A new factory, as the class-object table makes them.
  static HRESULT make(ComPtr<IUnknown>& factory);

  // A plain sink, or with an outer object (which must ask for IUnknown) an aggregated
  // one whose interfaces hand their IUnknown calls to the outer object.
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, void** object) override;
  // Raises or lowers the module's lock count; nothing ends the process on it.
  STDMETHOD(LockServer)(BOOL lock) override;
};
