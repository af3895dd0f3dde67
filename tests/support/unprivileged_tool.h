// A tool run as an unprivileged user: as ourselves unless we are root, then as nobody
// (through setpriv). The build may sit under a folder nobody cannot enter (a checkout in
// a private temporary folder), so the tool and the platform library run from a copy in
// a folder of their own that nobody can reach; `unavailable` says why none could be
// made, for a test to skip with.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

class UnprivilegedTool {
 public:
  explicit UnprivilegedTool(const std::filesystem::path& tool)
      : dir_("pelorus-unprivileged"), exe_(dir_.file(tool.filename()).string()) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::permissions(dir_.path(), fs::perms(0755), error);
    for (const fs::path& file : {tool, fs::path(PELORUS_PLATFORM_LIB)})
      if (!error) fs::copy_file(file, dir_.file(file.filename()), error);
    if (error) {
      unavailable = "cannot copy " + tool.filename().string() + " into " +
                    dir_.path().string() + ": " + error.message();
      return;
    }
    // A sanitizer build's suppression files sit in the checkout too: the tool reads copies.
    for (const char* name : {"LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      if (!value) continue;
      std::string options = value;
      std::size_t at = options.find("suppressions=");
      if (at == std::string::npos) continue;
      at += std::strlen("suppressions=");
      std::size_t end = options.find(':', at);
      fs::path file = options.substr(at, end == std::string::npos ? end : end - at);
      fs::path copy = dir_.file(std::string(name) + ".supp");
      fs::copy_file(file, copy, error);
      if (error) break;
      options.replace(at, file.string().size(), copy.string());
      env_.push_back(std::string(name) + "=" + options);
    }
    if (error) {
      unavailable = "cannot copy a sanitizer suppression file into " + dir_.path().string();
      return;
    }
    pelorus_test::ProcessResult probe = pelorus_test::runProcess(command({"test", "-x", exe_}));
    if (probe.exitCode != 0)
      unavailable = "user nobody cannot run " + exe_ +
                    " (a folder above it closed to other users? TMPDIR picks another)";
  }

  pelorus_test::ProcessResult run(std::vector<std::string> args,
                                  std::vector<std::string> env) const {
    args.insert(args.begin(), exe_);
    env.push_back("LD_LIBRARY_PATH=" + dir_.path().string());
    env.insert(env.end(), env_.begin(), env_.end());
    return pelorus_test::runProcess(command(std::move(args)), {.env = std::move(env)});
  }

  std::string unavailable;

 private:
  static std::vector<std::string> command(std::vector<std::string> args) {
    if (geteuid() == 0)
      args.insert(args.begin(),
                  {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return args;
  }

  pelorus_test::TempDir dir_;
  std::string exe_;
  std::vector<std::string> env_;  // the sanitizer options naming the copies
};
