// The Debian package as an operator gets it: made by CPack from this build tree (its
// install rules, nothing rebuilt), unpacked into a directory of the test's own and used
// from there alone: register, publish the simulator against a naming service of the
// test's own, list and call it with the packaged pelorusctl, stop, unregister, remove.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host_name.h"
#include "tests/support/naming_service.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using pelorus_test::computerName;
using pelorus_test::Process;
using pelorus_test::ProcessOptions;
using pelorus_test::ProcessResult;
using pelorus_test::runProcess;

template <class Ready>
bool waitUntil(Ready ready) {  // a hang guard, not a speed check
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < guard) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Package, RunsFromAnUnpackedTreeAndLeavesNothingRegistered) {
  pelorus_test::TempDir dir("pelorus-deb");
  ProcessResult pack = runProcess({"cpack", "-G", "DEB", "-B", dir.file("out").string()},
                                  ProcessOptions().inDir(PELORUS_BINARY_DIR));
  ASSERT_EQ(pack.exitCode, 0) << pack.out << pack.err;
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(dir.file("out")))
    if (entry.path().extension() == ".deb") deb = entry.path();
  ASSERT_FALSE(deb.empty()) << pack.out;

  // The libraries the programs need are the package's dependencies.
  ProcessResult depends = runProcess({"dpkg-deb", "-f", deb.string(), "Depends"});
  for (const char* library : {"libomniorb4", "libsqlite3", "libsystemd0", "adduser"})
    EXPECT_NE(depends.out.find(library), std::string::npos) << library << ": " << depends.out;

  const fs::path root = dir.file("root");
  ASSERT_EQ(runProcess({"dpkg-deb", "-x", deb.string(), root.string()}).exitCode, 0);
  const fs::path usr = root / "usr";
  for (const char* file :
       {"bin/pelorus", "bin/pelorusctl", "bin/pelorus-reg", "bin/pelorus-regsvr", "bin/pelorus-sc",
        "lib/libpelorus_platform.so", "lib/pelorus/libpelorus_simulator.so",
        "include/kel/kel_provider.h", "include/win/com.h", "share/idl/pelorus/KelProv.idl",
        "lib/systemd/system/pelorus@.service", "share/bash-completion/completions/pelorus-sc"})
    EXPECT_TRUE(fs::exists(usr / file)) << file;
  // The documents in the source tree's layout, so that their links work installed.
  for (const char* doc : {"README.md", "docs/tls.md", "docs/systemd.md", "docs/deployment.md",
                          "host/README.md", "tools/pelorusctl/README.md",
                          "tools/pelorus-reg/README.md", "tools/pelorus-sc/README.md",
                          "tools/pelorus-regsvr/README.md", "sdk/README.md", "cell1.env"})
    EXPECT_TRUE(fs::exists(usr / "share/doc/pelorus" / doc)) << doc;
  // The man pages, where the build made them (it needs help2man).
  for (const std::string tool :
       {"pelorus", "pelorusctl", "pelorus-reg", "pelorus-regsvr", "pelorus-sc"}) {
    const std::string page = "man1/" + tool + ".1";
    if (fs::exists(fs::path(PELORUS_BINARY_DIR) / "man" / page)) {
      EXPECT_TRUE(fs::exists(usr / "share/man" / page)) << page;
    }
  }
  // The ORB configuration and the example access rules, kept by upgrades as the
  // administrator's.
  EXPECT_TRUE(fs::exists(root / "etc/pelorus/omniORB.cfg"));
  EXPECT_TRUE(fs::exists(root / "etc/pelorus/access.conf"));
  ProcessResult control = runProcess({"dpkg-deb", "-I", deb.string(), "conffiles"});
  EXPECT_EQ(control.out, "/etc/pelorus/omniORB.cfg\n/etc/pelorus/access.conf\n") << control.err;
  // The maintainer scripts: the system user that owns the state directory, systemd told
  // of the unit, running gateways stopped before removal, the state gone on purge.
  auto script = [&](const char* name) {
    ProcessResult r = runProcess({"dpkg-deb", "-I", deb.string(), name});
    EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
    EXPECT_EQ(runProcess({"sh", "-n", "-c", r.out}).exitCode, 0) << name << " does not parse";
    return r.out;
  };
  const std::string postinst = script("postinst");
  for (const char* part : {"adduser --system --group --home \"$state\" --no-create-home pelorus",
                           "install -d -o pelorus -g pelorus -m 0750 \"$state\"",
                           "chown -R pelorus:pelorus \"$state\"", "/usr/bin/pelorus /RegServer",
                           "systemctl daemon-reload"})
    EXPECT_NE(postinst.find(part), std::string::npos) << part << " in\n" << postinst;
  EXPECT_NE(script("prerm").find("systemctl stop 'pelorus@*.service'"), std::string::npos);
  const std::string postrm = script("postrm");
  EXPECT_NE(postrm.find("if [ \"$1\" = purge ]; then\n    rm -rf /var/lib/pelorus\n"),
            std::string::npos)
      << postrm;
  EXPECT_NE(postrm.find("systemctl daemon-reload"), std::string::npos) << postrm;

  // The unit names the programs and settings where the package puts them.
  const std::string unit = pelorus_test::readFile(usr / "lib/systemd/system/pelorus@.service");
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/pelorus "), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nEnvironmentFile=/etc/pelorus/%i.env\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nUser=pelorus\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("file:///usr/share/doc/pelorus/docs/systemd.md"), std::string::npos) << unit;

  // Only the unpacked tree: no build directory on any path, a registry of the test's own.
  pelorus_test::NamingService naming;
  const std::vector<std::string> env = {
      "PATH=" + (usr / "bin").string() + ":/usr/bin:/bin", "LD_LIBRARY_PATH",
      "PELORUS_REGISTRY=" + dir.file("state/registry.db").string(),
      "PELORUS_SIMULATOR_FILES=" + dir.file("state/files").string(),
      "ORBInitRef=" + naming.initRef(), "OMNIORB_CONFIG", "PELORUS_MESSAGEBOX", "PELORUS_EVENTLOG"};
  // A program of the tree, by its path (the search of PATH is the test's own).
  auto program = [&](std::vector<std::string> argv) {
    argv[0] = (usr / "bin" / argv[0]).string();
    return argv;
  };
  auto run = [&](std::vector<std::string> argv) { return runProcess(program(std::move(argv)), env); };
  const std::string simulator = (usr / "lib/pelorus/libpelorus_simulator.so").string();

  ProcessResult r = run({"pelorus", "/RegServer"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  r = run({"pelorus-regsvr", simulator});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  Process gateway(program({"pelorus", "/L:0", "cell1", "Pelorus.Simulator"}), env);
  // Listed once it answers: a row "HOST/cell1  answers  ADDRESS  LATENCY" under the header.
  auto answers = [&] {
    std::istringstream rows(run({"pelorusctl", "list"}).out);
    for (std::string controller, state, rest; rows >> controller >> state && std::getline(rows, rest);)
      if (controller == computerName() + "/cell1" && state == "answers") return true;
    return false;
  };
  ASSERT_TRUE(waitUntil([&] { return answers() || !gateway.running(); }));
  ASSERT_TRUE(gateway.running()) << gateway.out() << gateway.err();
  r = run({"pelorusctl", "connect", "cell1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(run({"pelorusctl", "get", "cell1", "name"}).out, "Simulator\n");

  gateway.signal(SIGTERM);
  r = gateway.wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Service starting...\n");
  EXPECT_EQ(run({"pelorusctl", "list"}).out.find("/cell1 "), std::string::npos);  // unbound

  // Purge: both registrations go, then the files.
  ProcessResult key = run({"pelorus-reg", "appid"});
  ASSERT_EQ(key.exitCode, 0) << key.err;
  key.out.pop_back();
  r = run({"pelorus-regsvr", "-u", simulator});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  r = run({"pelorus", "/UnregServer"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(run({"pelorus-reg", "query", key.out}).exitCode, 0);
  EXPECT_NE(run({"pelorus-reg", "query", "HKCR\\Pelorus.Simulator"}).exitCode, 0);
  fs::remove_all(root);
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
