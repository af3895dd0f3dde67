// The stop request: controlHandler's stop code and the stop signals of process mode.
#include <gtest/gtest.h>

#include <csignal>

#include <win/thread.h>

#include "host/service_module.h"
#include "host/stop_signals.h"

namespace {

// A module whose run thread is this thread, with its queue.
class RunThread : public testing::Test {
 protected:
  void SetUp() override {
    CoInitialize(nullptr);
    module.mainThreadId = GetCurrentThreadId();
    module.logMode = 4;
  }
  void TearDown() override { CoUninitialize(); }

  ServiceModule module;
};

TEST_F(RunThread, StopReportsPendingAndPostsQuit) {
  module.controlHandler(SERVICE_CONTROL_STOP);
  EXPECT_EQ(module.status.dwCurrentState, SERVICE_STOP_PENDING);
  MSG msg;
  ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 0u);
  EXPECT_EQ(msg.lParam, 0);
}

TEST_F(RunThread, PauseContinueInterrogateShutdownChangeNothing) {
  module.setServiceState(SERVICE_RUNNING);
  for (DWORD code : {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE,
                     SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_SHUTDOWN}) {
    module.controlHandler(code);
    EXPECT_EQ(module.status.dwCurrentState, SERVICE_RUNNING);
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  }
}

TEST_F(RunThread, StopSignalsEndTheMessageLoop) {
  for (int sig : {SIGTERM, SIGINT}) {
    StopSignals signals(module);
    ASSERT_EQ(kill(getpid(), sig), 0);  // taken by the signals' thread, not a handler
    MSG msg;
    EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(module.status.dwCurrentState, SERVICE_STOP_PENDING);
  }
}

}  // namespace
