// Thread message queues, thread ids, threads and COM apartment counts.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include <win/thread.h>

namespace {

// A thread that initialises COM, reports its id, and then runs `body`.
template <class Body>
std::thread comThread(std::atomic<DWORD>& id, Body body) {
  // The body is copied because comThread may return before the thread runs it. The id is held by
  // reference, so the caller's atomic must outlive the thread.
  return std::thread([&id, body] {
    CoInitialize(nullptr);
    // The id is published only after CoInitialize, which makes the queue. Swapping the two would
    // let a caller post before there is a queue, and the post would fail.
    id = GetCurrentThreadId();
    body();
    CoUninitialize();
  });
}

// Zero stands for "not started yet", which works because a thread id is never zero, as the
// ThreadIds test checks.
void waitForId(const std::atomic<DWORD>& id) {
  while (id == 0) std::this_thread::yield();
}

TEST(ThreadMessages, PostingNeedsAQueue) {
  std::atomic<DWORD> id{0};
  std::atomic<bool> release{false};
  std::thread plain([&] {
    id = GetCurrentThreadId();  // an id alone makes no queue
    while (!release) std::this_thread::yield();
  });
  waitForId(id);
  SetLastError(0);
  // The thread is held alive by `release`, so the post fails for want of a queue and not because
  // the thread has ended.
  EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  release = true;
  plain.join();

  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageA(0xFFFFFFF0u, WM_QUIT, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

TEST(ThreadMessages, QuitPostedRightAfterCoInitializeIsNotLost) {
  std::atomic<DWORD> id{0};
  std::atomic<bool> posted{false};
  std::vector<UINT> received;
  // Starts at a value that is neither a message (above 0), WM_QUIT (0) nor an error (-1), so the
  // final check shows that the loop really ran to its quit.
  BOOL last = -2;
  std::thread loop = comThread(id, [&] {
    while (!posted) std::this_thread::yield();  // everything is queued before the loop
    MSG msg;
    // WM_QUIT makes GetMessageA return 0 and so never reaches `received`; an error would end the
    // loop too, but leave -1 in `last`.
    while ((last = GetMessageA(&msg, nullptr, 0, 0)) > 0) {
      received.push_back(msg.message);
      EXPECT_EQ(msg.hwnd, nullptr);
      EXPECT_EQ(msg.wParam, 7u);
      // A thread message has no window to go to, so dispatching it gives 0.
      EXPECT_EQ(DispatchMessageA(&msg), 0);
    }
  });
  waitForId(id);
  EXPECT_TRUE(PostThreadMessageA(id, WM_USER, 7, 0));
  EXPECT_TRUE(PostThreadMessageA(id, WM_USER + 1, 7, 0));
  EXPECT_TRUE(PostThreadMessageA(id, WM_QUIT, 0, 0));
  posted = true;
  loop.join();
  EXPECT_EQ(last, 0);
  EXPECT_EQ(received, (std::vector<UINT>{WM_USER, WM_USER + 1}));
}

TEST(ThreadMessages, GetMessageBlocksUntilAPostArrives) {
  std::atomic<DWORD> id{0};
  MSG got{};
  // The post may come before or after the thread starts to wait, and must be delivered either way.
  // `got` is read only after the join, so it needs no lock.
  std::thread waiter = comThread(id, [&] { GetMessageA(&got, nullptr, 0, 0); });
  waitForId(id);
  ASSERT_TRUE(PostThreadMessageA(id, WM_USER + 5, 1, -2));
  waiter.join();
  EXPECT_EQ(got.message, WM_USER + 5);
  EXPECT_EQ(got.wParam, 1u);
  EXPECT_EQ(got.lParam, -2);
}

TEST(ThreadMessages, QueueGoesWithItsThread) {
  std::atomic<DWORD> id{0};
  std::thread ended = comThread(id, [] {});
  // After the join the id has been set and the thread is gone, so there is no need for waitForId,
  // and the post can only find that the queue went with it.
  ended.join();
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageA(id, WM_QUIT, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

TEST(ThreadMessages, PeekRemovesOnlyWhenAskedAndHonoursTheFilter) {
  MSG msg;
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));  // creates the queue
  DWORD self = GetCurrentThreadId();
  ASSERT_TRUE(PostThreadMessageA(self, WM_USER, 1, 0));
  ASSERT_TRUE(PostThreadMessageA(self, WM_USER + 10, 2, 0));

  // PM_NOREMOVE leaves WM_USER at the head, so the filtered peek that follows has to reach past it
  // to WM_USER + 10.
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER);
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_USER + 5, WM_USER + 20, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 10);
  // WM_USER is still queued but lies outside the range, so the filter finds nothing; the
  // unfiltered peek below then takes it, known by its wParam of 1.
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_USER + 5, WM_USER + 20, PM_REMOVE));
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 1u);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));

  // WM_QUIT passes any filter.
  ASSERT_TRUE(PostThreadMessageA(self, WM_QUIT, 3, 0));
  EXPECT_EQ(GetMessageA(&msg, nullptr, WM_USER, WM_USER), 0);
  EXPECT_EQ(msg.wParam, 3u);
}

TEST(ThreadMessages, BadArgumentsFailWithoutBlocking) {
  MSG msg;
  // Any non-null window will do; it is never a real one.
  auto window = reinterpret_cast<HWND>(static_cast<LONG_PTR>(0x1234));
  // Errors give -1, apart from the 0 that means WM_QUIT, so a loop that tests only for non-zero
  // would spin on a bad argument.
  EXPECT_EQ(GetMessageA(nullptr, nullptr, 0, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetMessageA(&msg, window, 0, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(PeekMessageA(&msg, window, 0, 0, PM_REMOVE));
  EXPECT_EQ(DispatchMessageA(nullptr), 0);
}

TEST(ThreadMessages, APostedQueueHasAQuota) {
  MSG msg;
  // The peek makes sure this thread has a queue; without one the first post would fail with a
  // different error and nothing would be counted.
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
  DWORD self = GetCurrentThreadId();
  int accepted = 0;
  while (PostThreadMessageA(self, WM_USER, 0, 0)) ++accepted;
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  // Posts 1 to 10000 are taken and the next one is refused; removing a single message below makes
  // room for one more.
  EXPECT_EQ(accepted, 10000);
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_TRUE(PostThreadMessageA(self, WM_USER, 0, 0));  // room again
  // Empties the queue, since later tests on this same thread expect to find no messages.
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST(ThreadIds, StableNonZeroAndDistinct) {
  DWORD self = GetCurrentThreadId();
  EXPECT_NE(self, 0u);
  EXPECT_EQ(GetCurrentThreadId(), self);
  std::set<DWORD> ids{self};
  for (int i = 0; i < 8; ++i) {
    DWORD other = 0;
    // Each thread is joined before the next starts, so the ids must stay distinct even across
    // threads that have already ended.
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_TRUE(ids.insert(other).second);
  }
}

TEST(BeginThread, RunsDetachedWithItsArgument) {
  std::atomic<int> value{0};
  // The thread is detached and can't be joined, so waiting for the value is what shows that it
  // ran, and also keeps the local alive until it has been written.
  std::uintptr_t handle = _beginthread([](void* p) { *static_cast<std::atomic<int>*>(p) = 42; },
                                       0, &value);
  ASSERT_NE(handle, static_cast<std::uintptr_t>(-1));
  while (value != 42) std::this_thread::yield();

  std::atomic<int> small{0};
  handle = _beginthread([](void* p) { *static_cast<std::atomic<int>*>(p) = 1; }, 1, &small);
  ASSERT_NE(handle, static_cast<std::uintptr_t>(-1));  // a tiny stack is rounded up
  while (small != 1) std::this_thread::yield();

  errno = 0;
  EXPECT_EQ(_beginthread(nullptr, 0, nullptr), static_cast<std::uintptr_t>(-1));
  EXPECT_EQ(errno, EINVAL);
}

TEST(CoInitialize, CountedPerThread) {
  // A thread of its own starts with a count of zero, whatever other tests did on the main thread.
  std::thread([] {
    EXPECT_EQ(platform::comInitCount(), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // S_FALSE is still a success that counts and needs its own CoUninitialize. The refused change
    // of model below does not count, so three calls bring the count from 3 back to 0.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE),
              S_FALSE);
    EXPECT_EQ(platform::comInitCount(), 3);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    std::thread([] { EXPECT_EQ(platform::comInitCount(), 0); }).join();
    CoUninitialize();
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(platform::comInitCount(), 0);
    CoUninitialize();  // one too many changes nothing
    EXPECT_EQ(platform::comInitCount(), 0);
    // Once closed, the apartment may be opened with the other model.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  }).join();
}

TEST(CoInitialize, RefusesReservedAndUnknownFlags) {
  int dummy = 0;
  EXPECT_EQ(CoInitialize(&dummy), E_INVALIDARG);
  EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
  // Refused calls must leave nothing to undo.
  EXPECT_EQ(platform::comInitCount(), 0);
}

}  // namespace
