// A tool run as an unprivileged user: as ourselves unless we are root, then as nobody
// (through setpriv). The build may sit under a folder nobody cannot enter (a checkout in
// a private temporary folder), so the tool and the platform library run from a copy in
// a folder of their own that nobody can reach; `unavailable` says why none could be
// made, for a test to skip with.
#pragma once

#include <unistd.h>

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
    pelorus_test::ProcessResult probe = pelorus_test::runProcess(command({"test", "-x", exe_}));
    if (probe.exitCode != 0)
      unavailable = "user nobody cannot run " + exe_ +
                    " (a folder above it closed to other users? TMPDIR picks another)";
  }

  pelorus_test::ProcessResult run(std::vector<std::string> args,
                                  std::vector<std::string> env) const {
    args.insert(args.begin(), exe_);
    env.push_back("LD_LIBRARY_PATH=" + dir_.path().string());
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
};
