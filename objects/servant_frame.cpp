// The frame's error rule, out of line so the throw is not repeated in every call
// pattern that raises, and the POA and ids of the objects the frame hands out.
#include "servant_frame.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <win/trace.h>

void raiseHresult(HRESULT hr) {
  throw CORBA::BAD_OPERATION(static_cast<CORBA::ULong>(hr), CORBA::COMPLETED_NO);
}

namespace {

constexpr char kHandOutPoa[] = "HandedOut";
constexpr CORBA::ULong kIdBytes = 16;

// Random bytes from the kernel, taken for many ids at once: one system call per 32 hand-outs
// of a thread instead of one for each. Each id takes bytes no other id took; a forked
// child drops the bytes its parent may still give out.
class RandomBytes {
 public:
  static RandomBytes& ofThread() {
    static std::once_flag forkHandler;
    std::call_once(forkHandler, [] { pthread_atfork(nullptr, nullptr, [] { ofThread().used_ = kBytes; }); });
    thread_local RandomBytes bytes;
    return bytes;
  }
  // False when the kernel gave none.
  bool take(CORBA::Octet* to, std::size_t n) {
    if (kBytes - used_ < n && !refill()) return false;
    std::memcpy(to, bytes_ + used_, n);
    explicit_bzero(bytes_ + used_, n);  // given out once, and not kept
    used_ += n;
    return true;
  }

 private:
  static constexpr std::size_t kBytes = 512;
  bool refill() {
    std::size_t filled = 0;
    while (filled < kBytes) {
      ssize_t got = getrandom(bytes_ + filled, kBytes - filled, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        TRACE_ERROR("no random bytes for an object id: %s", std::strerror(errno));
        return false;
      }
      filled += static_cast<std::size_t>(got);
    }
    used_ = 0;
    return true;
  }
  unsigned char bytes_[kBytes];
  std::size_t used_ = kBytes;
};

PortableServer::ObjectId* unguessableId() {
  PortableServer::ObjectId_var id = new PortableServer::ObjectId(kIdBytes);
  id->length(kIdBytes);
  if (!RandomBytes::ofThread().take(id->get_buffer(), kIdBytes)) raiseHresult(E_FAIL);
  return id._retn();
}

}  // namespace

namespace {

PortableServer::POA_ptr findOrMakeHandOutPoa(PortableServer::POA_ptr root) {
  try {
    return root->find_POA(kHandOutPoa, false);
  } catch (const PortableServer::POA::AdapterNonExistent&) {
  }
  CORBA::PolicyList policies(1);
  policies.length(1);
  policies[0] = root->create_id_assignment_policy(PortableServer::USER_ID);
  PortableServer::POAManager_var manager = root->the_POAManager();
  try {
    return root->create_POA(kHandOutPoa, manager, policies);
  } catch (const PortableServer::POA::AdapterAlreadyExists&) {
    return root->find_POA(kHandOutPoa, false);  // made by another hand-out meanwhile
  }
}

// The POA of the root asked last: every hand-out asks for it, and finding a child POA
// takes the ORB's POA lock and a search by name. Both references are held, so the root
// of a later ORB never has the address of the one kept.
struct HandOutPoaCache {
  std::mutex mutex;
  PortableServer::POA_ptr root = PortableServer::POA::_nil();
  PortableServer::POA_ptr poa = PortableServer::POA::_nil();
};

}  // namespace

PortableServer::POA_ptr handOutPoa(PortableServer::POA_ptr root) {
  static auto* cache = new HandOutPoaCache;  // used by hand-outs until the process ends
  {
    std::lock_guard lock(cache->mutex);
    if (cache->root == root && !CORBA::is_nil(root))
      return PortableServer::POA::_duplicate(cache->poa);
  }
  PortableServer::POA_var poa = findOrMakeHandOutPoa(root);
  PortableServer::POA_ptr oldRoot, oldPoa;
  {
    std::lock_guard lock(cache->mutex);
    oldRoot = std::exchange(cache->root, PortableServer::POA::_duplicate(root));
    oldPoa = std::exchange(cache->poa, PortableServer::POA::_duplicate(poa.in()));
  }
  CORBA::release(oldPoa);
  CORBA::release(oldRoot);
  return poa._retn();
}

PortableServer::ObjectId* activateUnguessable(PortableServer::POA_ptr poa,
                                              PortableServer::Servant servant) {
  PortableServer::ObjectId_var id = unguessableId();
  try {
    poa->activate_object_with_id(id.in(), servant);
  } catch (const PortableServer::POA::ObjectAlreadyActive&) {
    // 128 random bits that repeat a live id: the random source is broken.
    TRACE_ERROR("a random object id was already in use");
    raiseHresult(E_FAIL);
  }
  return id._retn();
}
