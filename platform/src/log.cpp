// Message boxes, the event log and debugger output, for a process without a desktop.
#include <win/log.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <win/process.h>
#include <win/thread.h>

extern char** environ;

namespace {

int answer(UINT buttons, bool cancelled) {
  return buttons == MB_OKCANCEL && cancelled ? IDCANCEL : IDOK;
}

void printToStderr(const char* caption, const char* text) {
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
}

// Runs the program directly (no shell) with the caption and the text as its two
// arguments and the style in PELORUS_MESSAGEBOX_STYLE (so it can show the right
// buttons); it shows the box, and its exit status is the answer. 0 when it cannot run.
int askProgram(const char* program, const char* caption, const char* text, UINT type) {
  const UINT buttons = type & MB_TYPEMASK;
  constexpr char kStyle[] = "PELORUS_MESSAGEBOX_STYLE=";
  char style[sizeof kStyle + 16];
  std::snprintf(style, sizeof style, "%s0x%X", kStyle, type);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, kStyle, sizeof kStyle - 1) != 0) env.push_back(*e);
  }
  env.push_back(style);
  env.push_back(nullptr);

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return 0;
  // The host blocks SIGTERM and SIGINT in its threads; the program must not inherit that.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(caption),
                  const_cast<char*>(text), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program, nullptr, &attr, argv, env.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    SetLastError(platform::errorFromErrno(rc));
    return 0;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return answer(buttons, !(WIFEXITED(status) && WEXITSTATUS(status) == 0));
}

std::string trimmedLower(const char* line) {
  std::string word;
  for (const char* p = line; *p; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)))
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  return word;
}

// A WM_QUIT posted to the thread ends its box as it ends a modal loop, and stays queued
// for the thread's own loop.
bool quitPosted() {
  MSG msg;
  return PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != FALSE;
}

// Waits for input on the terminal; false when a WM_QUIT came first.
bool waitForLine() {
  for (;;) {
    if (quitPosted()) return false;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    int n = poll(&in, 1, 100);
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
  }
}

// The box on a terminal: caption, text and a prompt until a valid answer; end of input
// closes the box, which is Cancel where there is a Cancel button, and so does a WM_QUIT.
int askTerminal(const char* caption, const char* text, UINT buttons) {
  static std::mutex terminal;
  std::lock_guard lock(terminal);
  std::fprintf(stderr, "\n%s\n\n%s\n\n", caption, text);
  const bool withCancel = buttons == MB_OKCANCEL;
  for (;;) {
    std::fputs(withCancel ? "[O]K or [C]ancel? " : "[O]K? ", stderr);
    std::fflush(stderr);
    char line[64];
    if (!waitForLine() || !std::fgets(line, sizeof line, stdin)) return answer(buttons, true);
    if (!std::strchr(line, '\n')) {  // skip the rest of an over-long line
      int c;
      while ((c = std::getchar()) != EOF && c != '\n') {
      }
    }
    std::string word = trimmedLower(line);
    if (word.empty() || word == "o" || word == "ok") return IDOK;
    if (withCancel && (word == "c" || word == "cancel")) return IDCANCEL;
  }
}

// Event sources: a handle is a pointer to one of these, checked against the live set.
struct EventSource {
  std::string name;
};
std::mutex sourcesMutex;
std::set<EventSource*>& liveSources() {
  static auto* sources = new std::set<EventSource*>;
  return *sources;
}

const char* typeName(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS: return "success";
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    case EVENTLOG_INFORMATION_TYPE: return "information";
    case EVENTLOG_AUDIT_SUCCESS: return "audit-success";
    case EVENTLOG_AUDIT_FAILURE: return "audit-failure";
    default: return nullptr;
  }
}

int syslogPriority(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE: return LOG_NOTICE;
    default: return LOG_INFO;
  }
}

// One record is one line: line ends and other control bytes are escaped.
void appendEscaped(std::string& out, const std::string& text) {
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
}

bool appendRecord(const char* file, const std::string& source, WORD type, WORD category,
                  DWORD eventId, const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string line = std::string(stamp) + ' ';
  appendEscaped(line, source);
  line += '[' + std::to_string(getpid()) + "] " + typeName(type) + ' ' +
          std::to_string(category) + ' ' + std::to_string(eventId) + ": ";
  appendEscaped(line, text);
  line += '\n';

  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastError(platform::errorFromErrno(errno));
    return false;
  }
  // One write per record, so records of several processes do not interleave.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastError(platform::errorFromErrno(errno));
      close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return true;
}

void writeSyslog(const std::string& source, WORD type, const std::string& text) {
  // openlog keeps one identity per process: hold it for the whole record.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  openlog(source.c_str(), LOG_PID, LOG_DAEMON);
  syslog(syslogPriority(type), "%s", text.c_str());
  closelog();
}

}  // namespace

extern "C" int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  if (owner) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  const UINT buttons = type & MB_TYPEMASK;
  if (buttons > MB_CANCELTRYCONTINUE) {
    SetLastError(ERROR_INVALID_MSGBOX_STYLE);
    return 0;
  }
  if (buttons != MB_OK && buttons != MB_OKCANCEL) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  if (!text) text = "";
  if (!caption) caption = "Error";  // the Windows default caption

  const char* choice = std::getenv("PELORUS_MESSAGEBOX");
  if (choice && *choice) {
    if (std::strcmp(choice, "ok") == 0) return IDOK;
    if (std::strcmp(choice, "cancel") == 0) return answer(buttons, true);
    int result = askProgram(choice, caption, text, type);
    if (result == 0) printToStderr(caption, text);  // the box could not be shown
    return result;
  }
  if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) return askTerminal(caption, text, buttons);
  printToStderr(caption, text);
  return IDOK;
}

extern "C" HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source) {
  if (!source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (server && *server) {  // only the local computer has an event log here
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  auto* handle = new EventSource{source};
  std::lock_guard lock(sourcesMutex);
  liveSources().insert(handle);
  return handle;
}

extern "C" BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId,
                             PSID, WORD stringCount, DWORD dataSize, LPCSTR* strings,
                             LPVOID rawData) {
  std::string source;
  {
    std::lock_guard lock(sourcesMutex);
    auto it = liveSources().find(static_cast<EventSource*>(eventLog));
    if (it == liveSources().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    source = (*it)->name;
  }
  if (!typeName(type) || (stringCount > 0 && !strings) || (dataSize > 0 && !rawData)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Without message files the record's text is its insertion strings; raw data is not kept.
  std::string text;
  for (WORD i = 0; i < stringCount; ++i) {
    if (!strings[i]) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (i > 0) text += ' ';
    text += strings[i];
  }
  const char* file = std::getenv("PELORUS_EVENTLOG");
  if (file && *file) return appendRecord(file, source, type, category, eventId, text) ? TRUE : FALSE;
  writeSyslog(source, type, text);
  return TRUE;
}

extern "C" BOOL DeregisterEventSource(HANDLE eventLog) {
  auto* source = static_cast<EventSource*>(eventLog);
  {
    std::lock_guard lock(sourcesMutex);
    if (liveSources().erase(source) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  delete source;
  return TRUE;
}

extern "C" void OutputDebugStringA(LPCSTR text) {
  if (!text) return;
  std::fputs(text, stderr);
  std::fflush(stderr);
}
