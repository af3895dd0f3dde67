// Process: a real child process for a test, started from an argument vector (never a
// shell), with standard output and error captured in files of its own and standard
// input from /dev/null unless text is given. The destructor kills a child that is still
// running, by its pid, and reaps it.
//
//   Process p({binary, "/L:0", "A", "B"}, {"PELORUS_REGISTRY=" + db});
//   ASSERT_TRUE(p.waitForOutput("Service starting..."));
//   p.signal(SIGTERM);
//   ProcessResult r = p.wait();   // r.exitCode, r.out, r.err
//
// Waits have a generous guard against hangs (the child is killed when it runs out, and
// the result then says so); they assert nothing about speed.
//
// Construct it on the test's own thread: the child is killed when that thread ends, so
// a crashed test leaves no process behind.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

extern char** environ;

namespace pelorus_test {

// This process's environment with `changes` applied: "NAME=VALUE" sets a variable, a
// plain "NAME" removes it.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry;
  }
  for (const auto& change : changes) {
    auto eq = change.find('=');
    if (eq == std::string::npos)
      vars.erase(change);
    else
      vars[change.substr(0, eq)] = change;
  }
  std::vector<std::string> env;
  for (auto& [name, entry] : vars) env.push_back(entry);
  return env;
}

struct ProcessOptions {
  ProcessOptions() = default;
  ProcessOptions(std::initializer_list<std::string> vars) : env(vars) {}
  ProcessOptions(std::vector<std::string> vars) : env(std::move(vars)) {}
  ProcessOptions& withInput(std::string text) {
    input = std::move(text);
    return *this;
  }
  ProcessOptions& inDir(std::filesystem::path dir) {
    workDir = std::move(dir);
    return *this;
  }
  ProcessOptions& onTerminal(std::filesystem::path device) {
    terminal = std::move(device);
    return *this;
  }

  // "NAME=VALUE" sets a variable of the child, a plain "NAME" removes it; the rest of
  // the test's environment is inherited.
  std::vector<std::string> env;
  std::optional<std::string> input;  // standard input; /dev/null when absent
  std::filesystem::path workDir;     // the test's own when empty
  // A terminal device (say a pseudo terminal's slave) for standard input and error,
  // instead of /dev/null and the capture file.
  std::filesystem::path terminal;
};

struct ProcessResult {
  int exitCode = -1;  // the exit status, -1 when the child did not exit normally
  int signal = 0;     // the signal that ended the child, 0 if it exited
  bool timedOut = false;
  std::string out;
  std::string err;
};

class Process {
 public:
  static constexpr std::chrono::seconds kGuard{60};

  explicit Process(std::vector<std::string> argv, ProcessOptions options = {})
      : files_("pelorus-proc") {
    if (argv.empty()) throw std::invalid_argument("Process: no program");
    std::vector<std::string> env = environmentWith(options.env);
    std::string out = files_.file("stdout").string();
    std::string err = files_.file("stderr").string();
    std::string in = options.input ? files_.write("stdin", *options.input).string()
                                   : std::string("/dev/null");
    const bool onTerminal = !options.terminal.empty();
    if (onTerminal) in = err = options.terminal.string();
    std::string dir = options.workDir.string();

    // Everything the child needs is built here: after fork it only makes
    // async-signal-safe calls.
    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = pointers(env);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("Process: fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGTERM, SIG_DFL);
      ::signal(SIGINT, SIG_DFL);
      redirect(in.c_str(), onTerminal ? O_RDWR | O_NOCTTY : O_RDONLY, 0);
      redirect(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 1);
      redirect(err.c_str(), onTerminal ? O_RDWR | O_NOCTTY : O_WRONLY | O_CREAT | O_TRUNC, 2);
      if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
  }

  ~Process() {
    if (!done_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running() { return !reap(false); }
  bool signal(int sig) { return !done_ && kill(pid_, sig) == 0; }

  std::string out() const { return files_.read("stdout"); }
  std::string err() const { return files_.read("stderr"); }

  // True once standard output holds the text; false if the child ended (or the guard
  // ran out) without it.
  bool waitForOutput(const std::string& text) { return waitFor([&] { return contains(out(), text); }); }
  bool waitForError(const std::string& text) { return waitFor([&] { return contains(err(), text); }); }

  // Waits for the end of the child (killing it when the guard runs out) and gives the
  // result with everything it wrote.
  ProcessResult wait() {
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!reap(false)) {
      if (std::chrono::steady_clock::now() > deadline) {
        result_.timedOut = true;
        kill(pid_, SIGKILL);
        reap(true);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result_.out = out();
    result_.err = err();
    return result_;
  }

 private:
  static bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
  }

  template <class Ready>
  bool waitFor(Ready ready) {
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      if (reap(false)) return ready();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  bool reap(bool block) {
    if (done_) return true;
    int status = 0;
    pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r != pid_) return false;
    done_ = true;
    if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    return true;
  }

  static void redirect(const char* path, int flags, int target) {
    int fd = open(path, flags, 0600);
    if (fd < 0 || dup2(fd, target) < 0) _exit(127);
    if (fd != target) close(fd);
  }

  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
  }

  TempDir files_;
  pid_t pid_ = -1;
  bool done_ = false;
  ProcessResult result_;
};

// Runs a program to its end.
inline ProcessResult runProcess(std::vector<std::string> argv, ProcessOptions options = {}) {
  return Process(std::move(argv), std::move(options)).wait();
}

}  // namespace pelorus_test
