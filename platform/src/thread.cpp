// Thread message queues and COM apartment counts, one of each per thread.
#include <win/thread.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {

// Windows keeps a quota of posted messages per queue; so do we, so that a thread that
// stops reading cannot make its posters grow memory without end.
constexpr std::size_t kPostedLimit = 10000;

struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<MSG> messages;
};

class QueueTable {
 public:
  void add(DWORD id, std::shared_ptr<Queue> queue) {
    std::lock_guard lock(mutex_);
    queues_[id] = std::move(queue);
  }
  void remove(DWORD id) {
    std::lock_guard lock(mutex_);
    queues_.erase(id);
  }
  std::shared_ptr<Queue> find(DWORD id) {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(id);
    return it == queues_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<DWORD, std::shared_ptr<Queue>> queues_;
};

// Never destroyed: threads end, and leave the table, during static destruction too.
QueueTable& queueTable() {
  static auto* table = new QueueTable;
  return *table;
}

// Trivially destructible, so it stays usable while the thread's destructors run.
struct ThreadState {
  DWORD id;
  int comCount;
  DWORD comModel;
  Queue* queue;  // owned by the table while the thread lives
};
thread_local ThreadState state{};

ThreadState& self() {
  if (state.id == 0) {
    static std::atomic<DWORD> last{0};
    do {
      state.id = last.fetch_add(1) + 1;
    } while (state.id == 0);
  }
  return state;
}

// Removes the thread's queue from the table when the thread ends.
struct QueueOwner {
  ~QueueOwner() {
    queueTable().remove(state.id);
    state.queue = nullptr;
  }
};

Queue& ownQueue() {
  ThreadState& s = self();
  if (!s.queue) {
    thread_local QueueOwner owner;
    auto queue = std::make_shared<Queue>();
    s.queue = queue.get();
    queueTable().add(s.id, std::move(queue));
  }
  return *s.queue;
}

DWORD tickCount() {
  using namespace std::chrono;
  return static_cast<DWORD>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool matches(const MSG& msg, UINT filterMin, UINT filterMax) {
  if (msg.message == WM_QUIT || (filterMin == 0 && filterMax == 0)) return true;
  return msg.message >= filterMin && msg.message <= filterMax;
}

// hwnd -1 asks for thread messages only, which is all there is.
bool threadMessagesOnly(HWND hwnd) {
  return hwnd == nullptr || hwnd == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));
}

// Takes the first message that passes the filter; waits for one when asked to.
bool take(LPMSG msg, UINT filterMin, UINT filterMax, bool remove, bool wait) {
  Queue& queue = ownQueue();
  std::unique_lock lock(queue.mutex);
  for (;;) {
    auto it = std::find_if(queue.messages.begin(), queue.messages.end(),
                           [&](const MSG& m) { return matches(m, filterMin, filterMax); });
    if (it != queue.messages.end()) {
      *msg = *it;
      if (remove) queue.messages.erase(it);
      return true;
    }
    if (!wait) return false;
    queue.ready.wait(lock);
  }
}

struct ThreadStart {
  void (*start)(void*);
  void* arg;
};

void* threadMain(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.start(start.arg);
  return nullptr;
}

}  // namespace

extern "C" BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (!threadMessagesOnly(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  take(msg, filterMin, filterMax, true, true);
  return msg->message == WM_QUIT ? 0 : 1;
}

extern "C" BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax,
                             UINT removeMsg) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!threadMessagesOnly(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return take(msg, filterMin, filterMax, (removeMsg & PM_REMOVE) != 0, false) ? TRUE : FALSE;
}

// Thread messages have no window procedure to go to.
extern "C" LRESULT DispatchMessageA(const MSG*) { return 0; }

extern "C" BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam,
                                   LPARAM lParam) {
  std::shared_ptr<Queue> queue = queueTable().find(threadId);
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  {
    std::lock_guard lock(queue->mutex);
    if (queue->messages.size() >= kPostedLimit) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return FALSE;
    }
    queue->messages.push_back(MSG{nullptr, message, wParam, lParam, tickCount(), {0, 0}});
  }
  queue->ready.notify_all();
  return TRUE;
}

extern "C" DWORD GetCurrentThreadId() { return self().id; }

extern "C" void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

extern "C" std::uintptr_t _beginthread(void (*start)(void*), unsigned stackSize, void* arg) {
  constexpr auto failed = static_cast<std::uintptr_t>(-1);
  if (!start) {
    errno = EINVAL;
    return failed;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    errno = EAGAIN;
    return failed;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = 0;
  if (stackSize != 0) {
    // The system's minimum stands in for sizes below it, as Windows rounds sizes up.
    std::size_t size = std::max<std::size_t>(stackSize, PTHREAD_STACK_MIN);
    rc = pthread_attr_setstacksize(&attr, size);
  }
  pthread_t thread{};
  auto* context = new ThreadStart{start, arg};
  if (rc == 0) rc = pthread_create(&thread, &attr, threadMain, context);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete context;
    errno = rc == EPERM ? EACCES : rc;
    return failed;
  }
  return static_cast<std::uintptr_t>(thread);
}

extern "C" HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
  constexpr DWORD known = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE |
                          COINIT_SPEED_OVER_MEMORY;
  if (reserved || (coInit & ~known) != 0) return E_INVALIDARG;
  ThreadState& s = self();
  DWORD model = coInit & COINIT_APARTMENTTHREADED;
  if (s.comCount > 0 && s.comModel != model) return RPC_E_CHANGED_MODE;
  if (s.comCount == INT_MAX) return E_UNEXPECTED;
  ownQueue();
  s.comModel = model;
  return s.comCount++ == 0 ? S_OK : S_FALSE;
}

extern "C" HRESULT CoInitialize(LPVOID reserved) {
  return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

extern "C" void CoUninitialize() {
  ThreadState& s = self();
  if (s.comCount > 0) --s.comCount;
}

int platform::comInitCount() { return self().comCount; }
