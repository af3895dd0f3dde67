// The base of every simulator object: a plain COM object that also keeps the
// live-object count.
#pragma once

#include <utility>

#include <win/com_object.h>

namespace sim {

void objectCreated();
void objectDestroyed();
long liveObjects();

template <class... Interfaces>
class Object : public ComObject<Interfaces...> {
 protected:
  Object() { objectCreated(); }
  ~Object() override { objectDestroyed(); }
};

// A new object, or null when memory runs out.
template <class T, class... Args>
ComPtr<T> make(Args&&... args) {
  return makeComObject<T>(std::forward<Args>(args)...);
}

}  // namespace sim
