// MessageBoxA answers, the event log file, and the service seam, called directly.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <optional>
#include <string>

#include <win/log.h>
#include <win/service.h>
#include <win/thread.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using pelorus_test::ScopedEnv;

TEST(MessageBox, AnswerFromTheEnvironment) {
  struct Case {
    const char* choice;
    UINT style;
    int answer;
  };
  // The words ok and cancel answer directly; another value is run as a program, whose exit status
  // 0 means OK and 1 means Cancel. Cancel needs a Cancel button: with MB_OK the same answers come
  // back as IDOK.
  const Case cases[] = {
      {"ok", MB_OKCANCEL, IDOK},
      {"cancel", MB_OKCANCEL | MB_TASKMODAL | MB_TOPMOST, IDCANCEL},
      {"cancel", MB_OK | MB_ICONERROR, IDOK},  // a box with OK only can only say OK
      {"/bin/true", MB_OKCANCEL, IDOK},
      {"false", MB_OKCANCEL, IDCANCEL},        // found on PATH, exit status 1
      {"false", MB_OK | MB_ICONWARNING, IDOK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.choice) + " style " + std::to_string(c.style));
    // Set inside the loop, so that the variable gets a new value for each case and is restored
    // after it.
    ScopedEnv env("PELORUS_MESSAGEBOX", c.choice);
    EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", c.style), c.answer);
  }
}

TEST(MessageBox, RefusesWhatItCannotShow) {
  // With this setting a proper box would succeed, so the failures below come from the arguments
  // alone.
  ScopedEnv env("PELORUS_MESSAGEBOX", "ok");
  auto window = reinterpret_cast<HWND>(static_cast<LONG_PTR>(0x10));
  EXPECT_EQ(MessageBoxA(window, "t", "c", MB_OK), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  // MB_YESNO is a real style that is not supported here, while 0x0F names no set of buttons at
  // all. The two get different error codes.
  EXPECT_EQ(MessageBoxA(nullptr, "t", "c", MB_YESNO), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_EQ(MessageBoxA(nullptr, "t", "c", 0x0F), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MSGBOX_STYLE));
}

TEST(MessageBox, AProgramThatCannotRunFailsTheBox) {
  pelorus_test::TempDir dir;
  ScopedEnv env("PELORUS_MESSAGEBOX", dir.file("no-such-program").string());
  testing::internal::CaptureStderr();
  // 0 is the failure result, distinct from IDOK and IDCANCEL, so a caller can tell a box that was
  // never shown from an answer.
  EXPECT_EQ(MessageBoxA(nullptr, "lost?", "Pelorus", MB_OKCANCEL), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Pelorus: lost?\n");  // not lost
  // The reason must still be readable after the text went to standard error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(EventLog, RecordsAreSingleLinesInTheFile) {
  pelorus_test::TempDir dir;
  ScopedEnv env("PELORUS_EVENTLOG", dir.file("events").string());
  HANDLE source = RegisterEventSourceA(nullptr, "Src");
  ASSERT_NE(source, nullptr);
  // Line breaks are written as escapes, which keeps a record on one line. The backslash is
  // doubled, so that a literal one cannot be taken for the start of an escape.
  LPCSTR strings[] = {"two\nlines\r", "back\\slash"};
  EXPECT_TRUE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 3, 42, nullptr, 2, 0, strings, nullptr));
  // No strings at all is allowed: a count of 0 with a null array still writes a record, whose text
  // after the colon is empty.
  EXPECT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_TRUE(DeregisterEventSource(source));

  std::string text = dir.read("events");
  auto split = text.find('\n');
  ASSERT_NE(split, std::string::npos);
  std::string first = text.substr(0, split);
  EXPECT_NE(first.find(" Src["), std::string::npos) << first;
  // 3 is the category and 42 the event ID, in the order of the call, and the two strings are
  // joined by one space.
  EXPECT_NE(first.find("] warning 3 42: two\\nlines\\r back\\\\slash"), std::string::npos) << first;
  // The search starts at the end of the first record, so it can match only in the second.
  EXPECT_NE(text.find("] error 0 1: \n", split), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST(EventLog, BadHandlesAndArguments) {
  EXPECT_EQ(RegisterEventSourceA(nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Another machine is refused, while a null or an empty server name means the local one, as the
  // calls in this file show.
  EXPECT_EQ(RegisterEventSourceA("otherhost", "Src"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));

  HANDLE source = RegisterEventSourceA("", "Src");
  ASSERT_NE(source, nullptr);
  // The null entry matters only when the count is 2; with a count of 1 it is not part of the call.
  LPCSTR strings[] = {"x", nullptr};
  // Each call has one fault: a type that is not an event type, a count that reaches the null
  // string, and 4 bytes of raw data with a null pointer. The error code is checked after the last
  // one.
  EXPECT_FALSE(ReportEventA(source, 0x7, 0, 0, nullptr, 1, 0, strings, nullptr));
  EXPECT_FALSE(ReportEventA(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 2, 0, strings, nullptr));
  EXPECT_FALSE(ReportEventA(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 1, 4, strings, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(DeregisterEventSource(source));

  // A handle is good for one deregistration only. The report below has proper arguments, so it
  // fails on the closed handle.
  EXPECT_FALSE(DeregisterEventSource(source));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ReportEventA(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 1, 0, strings, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(ServiceSeam, NoServiceManagerNoService) {
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("Pelorus"), [](DWORD, LPSTR*) {}},
                                  {nullptr, nullptr}};
  // The channel variable is tried both unset and with a value that has no service manager behind
  // it; both must end in the same error.
  for (std::optional<std::string> channel : {std::optional<std::string>{}, std::optional<std::string>{"3"}}) {
    ScopedEnv env(PELORUS_SERVICE_CHANNEL_ENV, channel);
    // Cleared in each round, so that the code read below was set by this round's call.
    SetLastError(0);
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  }
  // A null table is a mistake of the caller and gets its own code, different from the missing
  // service manager.
  EXPECT_FALSE(StartServiceCtrlDispatcherA(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Without a running dispatcher the process hosts no service, so there is nothing to attach the
  // handler to, even under the name used in the table above.
  EXPECT_EQ(RegisterServiceCtrlHandlerA("Pelorus", [](DWORD) {}), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_IN_EXE));
}

TEST(ServiceSeam, StatusWithNullHandleTouchesNothing) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  const SERVICE_STATUS before = status;
  SetLastError(0);
  EXPECT_FALSE(SetServiceStatus(nullptr, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // SERVICE_STATUS is seven DWORDs without padding, so comparing the bytes is exact: the refused
  // call must not write to the caller's structure.
  EXPECT_EQ(std::memcmp(&status, &before, sizeof status), 0);
}

}  // namespace
