// The registry file between processes: what one writes another reads, the file and its
// folders closed to other writers, files that are not a registry refused unchanged, and
// several processes writing at once.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "registry_fixture.h"
#include "tests/support/unprivileged_tool.h"

namespace {

using namespace reg_test;
using pelorus_test::Process;
using pelorus_test::ProcessResult;
using pelorus_test::TempDir;

using Store = RegistryTest;

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

std::string hex(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(n));
  return text;
}

TEST_F(Store, WhatOneProcessWritesAnotherReads) {
  Key sub;
  ASSERT_EQ(setText(base(), "", "root"), ERROR_SUCCESS);
  ASSERT_EQ(set(base(), "Count", REG_DWORD, {7, 0, 0, 0}), ERROR_SUCCESS);
  ASSERT_EQ(create(base(), "Sub", sub), ERROR_SUCCESS);
  ASSERT_EQ(set(sub.get(), "List", REG_MULTI_SZ, bytes(std::string_view("a\0b\0\0", 5))),
            ERROR_SUCCESS);

  ProcessResult r = tool({"query", toolPath(), "/s"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string key = "HKEY_LOCAL_MACHINE\\" + path_;
  EXPECT_EQ(r.out, "\n" + key +
                       "\n    (Default)    REG_SZ    root\n    Count    REG_DWORD    0x7\n"
                       "\n" +
                       key + "\\Sub\n    List    REG_MULTI_SZ    a\\0b\n");

  r = tool({"add", toolPath("Sub"), "/v", "FromTool", "/d", "hi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(read(sub.get(), "fromtool").data, bytes(std::string_view("hi", 3)));

  // A handle stays on its key while another process deletes it.
  r = tool({"delete", toolPath("Sub"), "/f"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(read(sub.get(), "FromTool").status, ERROR_KEY_DELETED);
  EXPECT_TRUE(subKeys(base()).empty());
}

// Reads answered from the cache still see every change made since, by another process,
// by this one, and not one a discarded transaction made.
TEST_F(Store, RepeatedReadsSeeEveryChangeAtOnce) {
  auto text = [&](const char* name) {
    Read r = read(base(), name);
    return r.status == ERROR_SUCCESS ? std::string(r.data.begin(), r.data.end() - 1) : "<none>";
  };
  ASSERT_EQ(setText(base(), "v", "mine"), ERROR_SUCCESS);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text("v"), "mine");

  ASSERT_EQ(tool({"add", toolPath(), "/v", "v", "/d", "theirs", "/f"}).exitCode, 0);
  EXPECT_EQ(text("v"), "theirs");
  ASSERT_EQ(tool({"delete", toolPath(), "/v", "v", "/f"}).exitCode, 0);
  EXPECT_EQ(text("v"), "<none>");
  ASSERT_EQ(setText(base(), "v", "again"), ERROR_SUCCESS);
  EXPECT_EQ(text("v"), "again");

  ASSERT_EQ(PelorusRegBeginTransaction(), ERROR_SUCCESS);
  ASSERT_EQ(setText(base(), "v", "discarded"), ERROR_SUCCESS);
  EXPECT_EQ(text("v"), "discarded");
  ASSERT_EQ(PelorusRegEndTransaction(FALSE), ERROR_SUCCESS);
  EXPECT_EQ(text("v"), "again");

  // A path walked before resolves anew once another process has replaced its key.
  Key sub;
  ASSERT_EQ(create(base(), "Sub", sub), ERROR_SUCCESS);
  ASSERT_EQ(setText(sub.get(), "w", "old"), ERROR_SUCCESS);
  sub.reset();
  ASSERT_EQ(open(base(), "Sub", sub), ERROR_SUCCESS);
  ASSERT_EQ(tool({"delete", toolPath("Sub"), "/f"}).exitCode, 0);
  EXPECT_EQ(read(sub.get(), "w").status, ERROR_KEY_DELETED);
  ASSERT_EQ(tool({"add", toolPath("Sub"), "/v", "w", "/d", "new"}).exitCode, 0);
  Key again;
  ASSERT_EQ(open(base(), "Sub", again), ERROR_SUCCESS);
  EXPECT_EQ(read(again.get(), "w").data, bytes(std::string_view("new", 4)));
}

// The change count that callers key their caches on stays while only reads come and moves
// with every write: this process's, the tool's, and one made by SQLite alone, which our
// check for changes must see as well as any other commit.
TEST_F(Store, TheChangeCountMovesWithEveryWriteOfAnyProcess) {
  const std::filesystem::path db = std::getenv("PELORUS_REGISTRY");
  auto text = [&] {
    Read r = read(base(), "counted");
    return r.status == ERROR_SUCCESS ? std::string(r.data.begin(), r.data.end() - 1) : "<none>";
  };
  ASSERT_EQ(setText(base(), "counted", "one"), ERROR_SUCCESS);
  const ULONGLONG first = PelorusRegChangeCount();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(text(), "one");
  EXPECT_EQ(PelorusRegChangeCount(), first);

  ASSERT_EQ(setText(base(), "counted", "two"), ERROR_SUCCESS);
  const ULONGLONG own = PelorusRegChangeCount();
  EXPECT_NE(own, first);
  EXPECT_EQ(text(), "two");
  EXPECT_EQ(PelorusRegChangeCount(), own);

  ASSERT_EQ(tool({"add", toolPath(), "/v", "counted", "/d", "three", "/f"}).exitCode, 0);
  const ULONGLONG tools = PelorusRegChangeCount();
  EXPECT_NE(tools, own);
  EXPECT_EQ(text(), "three");

  ProcessResult r = pelorus_test::runProcess(
      {"sqlite3", db.string(), "UPDATE reg_value SET data = x'666f757200' WHERE folded = 'counted';"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(PelorusRegChangeCount(), tools);
  EXPECT_EQ(text(), "four");
}

std::uintmax_t sizeOf(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

// Every commit folds the write-ahead log into the file and empties it, so the file alone
// holds the registry and no process opening it has a log to read back; a reader of
// another process leaves the log as it is, and the write neither waits for it nor fails.
TEST_F(Store, TheFileAloneHoldsWhatWasWritten) {
  const std::filesystem::path db = std::getenv("PELORUS_REGISTRY");
  const std::filesystem::path log = db.string() + "-wal";
  ASSERT_EQ(setText(base(), "mine", "1"), ERROR_SUCCESS);
  ASSERT_EQ(tool({"add", toolPath(), "/v", "theirs", "/d", "2"}).exitCode, 0);
  ASSERT_EQ(setText(base(), "mine", "3"), ERROR_SUCCESS);
  EXPECT_EQ(sizeOf(log), 0u);

  TempDir copy("pelorus-reg-copy");
  // Copied by another process: a descriptor on the file closed here would drop this
  // process's own locks on it.
  ASSERT_EQ(
      pelorus_test::runProcess({"cp", db.string(), copy.file("registry.db").string()}).exitCode, 0);
  ProcessResult r =
      tool({"query", toolPath()}, {"PELORUS_REGISTRY=" + copy.file("registry.db").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("mine    REG_SZ    3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("theirs    REG_SZ    2"), std::string::npos) << r.out;

  // A child that holds a read snapshot until told to end.
  int ready[2], end[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(end), 0);
  pid_t reader = fork();
  if (reader == 0) {
    ::close(end[1]);  // so that the parent's close ends the wait
    sqlite3* conn = nullptr;
    char c = 0;
    bool held = sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                sqlite3_exec(conn, "BEGIN; SELECT count(*) FROM reg_key;", nullptr, nullptr,
                             nullptr) == SQLITE_OK;
    (void)!write(ready[1], held ? "y" : "n", 1);
    (void)!read(end[0], &c, 1);
    _exit(0);
  }
  ASSERT_GT(reader, 0);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  EXPECT_EQ(held, 'y');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(setText(base(), "mine", "4"), ERROR_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // no waiting
  EXPECT_GT(sizeOf(log), 0u);
  ::close(end[1]);
  int status = 0;
  waitpid(reader, &status, 0);
  for (int fd : {ready[0], ready[1], end[0]}) ::close(fd);
  EXPECT_EQ(read(base(), "mine").data, bytes(std::string_view("4", 2)));
  ASSERT_EQ(setText(base(), "mine", "5"), ERROR_SUCCESS);  // the reader gone: emptied again
  EXPECT_EQ(sizeOf(log), 0u);
}

// Whether another process holds a lock on the file that a writer would wait for: the
// check runs in a forked child, since closing a descriptor on the file here would drop
// this process's own locks on it.
bool lockedByThisProcess(const std::filesystem::path& file) {
  pid_t self = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    bool held = fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK &&
                probe.l_pid == self;
    _exit(held ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Another SQLite user opening and closing the file while this process has it open must
// not take the file for itself (it would delete the write-ahead log under our
// connection, which then goes on reading a stale copy).
TEST_F(Store, AnotherSqliteUserLeavesOurConnectionCurrent) {
  const std::filesystem::path db = std::getenv("PELORUS_REGISTRY");
  ASSERT_EQ(setText(base(), "v", "before"), ERROR_SUCCESS);
  ASSERT_EQ(read(base(), "v").data, bytes(std::string_view("before", 7)));
  EXPECT_TRUE(lockedByThisProcess(db));

  ProcessResult r =
      pelorus_test::runProcess({"sqlite3", db.string(), "SELECT count(*) FROM reg_key;"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(db.string() + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(db.string() + "-shm"));
  EXPECT_TRUE(lockedByThisProcess(db));

  r = tool({"add", toolPath(), "/v", "v", "/d", "after", "/f"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(read(base(), "v").data, bytes(std::string_view("after", 6)));
}

TEST(StoreFile, CreatedWithItsFoldersClosedToOtherWriters) {
  TempDir dir("pelorus-reg-file");
  const auto db = dir.file("state/nested/registry.db");
  ProcessResult r =
      tool({"add", "HKLM\\Software\\X", "/v", "v", "/d", "1"}, {"PELORUS_REGISTRY=" + db.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const auto& path : {db, db.parent_path(), db.parent_path().parent_path(),
                           std::filesystem::path(db.string() + "-wal")}) {
    SCOPED_TRACE(path.string());
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(modeOf(path) & 0022, 0u);
  }
}

// Reads find an empty registry while the file does not exist, and leave no trace.
TEST(StoreFile, ReadingCreatesNeitherTheFileNorItsFolders) {
  TempDir dir("pelorus-reg-absent");
  const auto db = dir.file("state/registry.db");
  const std::string env = "PELORUS_REGISTRY=" + db.string();
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string error;
  };
  const std::vector<Case> reads = {
      {{"query", "HKLM"}, 0, ""},
      {{"query", "HKLM\\Software\\X", "/s"}, 1, "(error 2)"},
      {{"export", "HKLM\\Software\\X", dir.file("out.reg").string()}, 1, "(error 2)"},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ProcessResult r = tool(c.args, {env});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(db.parent_path()));
  ASSERT_EQ(tool({"add", "HKLM\\Software\\X"}, {env}).exitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(db));
  EXPECT_EQ(tool({"query", "HKLM\\Software\\X"}, {env}).exitCode, 0);
}

// A file that others may write could make every reader load a library of their
// choosing: it is refused for reading and writing alike, and left as it is.
TEST(StoreFile, AFileOthersMayWriteIsRefused) {
  TempDir dir("pelorus-reg-mode");
  const auto db = dir.file("registry.db");
  const std::string env = "PELORUS_REGISTRY=" + db.string();
  ASSERT_EQ(tool({"add", "HKLM\\Software\\X", "/v", "v", "/d", "mine"}, {env}).exitCode, 0);
  struct Case {
    mode_t mode;
    bool refused;
  };
  for (const Case& c : {Case{0666, true}, Case{0646, true}, Case{0664, true}, Case{0620, true},
                        Case{0644, false}, Case{0600, false}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(db.c_str(), c.mode), 0);
    for (const char* command : {"query", "add"}) {
      ProcessResult r = tool({command, "HKLM\\Software\\X"}, {env});
      EXPECT_EQ(r.exitCode, c.refused ? 1 : 0) << r.err;
      if (!c.refused) continue;
      const std::string why = "pelorus-reg: the registry database " + db.string() +
                              " is writable by users other than its owner";
      EXPECT_EQ(r.err.rfind(why, 0), 0u) << r.err;
      EXPECT_EQ(r.err.find(why, 1), std::string::npos) << r.err;  // said once
      EXPECT_NE(r.err.find("access is denied (error 5)"), std::string::npos) << r.err;
    }
    EXPECT_EQ(modeOf(db), c.mode);
  }
}

TEST(StoreFile, DefaultPathOfAUserIsUnderItsStateFolder) {
  struct Case {
    std::vector<std::string> env;
    std::string file;
  };
  const std::vector<Case> cases = {
      {{"XDG_STATE_HOME=@"}, "pelorus/registry.db"},
      {{"XDG_STATE_HOME", "HOME=@"}, ".local/state/pelorus/registry.db"},
      {{"XDG_STATE_HOME=relative/is/ignored", "HOME=@"}, ".local/state/pelorus/registry.db"},
  };
  UnprivilegedTool other(PELORUS_REG_EXE);
  if (!other.unavailable.empty()) GTEST_SKIP() << other.unavailable;
  for (const Case& c : cases) {
    TempDir dir("pelorus-reg-home");
    SCOPED_TRACE(c.file);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    }
    std::vector<std::string> env = {"PELORUS_REGISTRY"};
    for (std::string e : c.env) {
      if (auto at = e.find('@'); at != std::string::npos) e.replace(at, 1, dir.path().string());
      env.push_back(e);
    }
    ProcessResult r = other.run({"add", "HKCU\\Software\\X"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file(c.file)));
  }
}

// What the file mode means: another user may read the registry but not change it.
TEST(StoreFile, AnotherUserReadsButCannotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  UnprivilegedTool other(PELORUS_REG_EXE);
  if (!other.unavailable.empty()) GTEST_SKIP() << other.unavailable;
  TempDir dir("pelorus-reg-shared");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string env = "PELORUS_REGISTRY=" + dir.file("registry.db").string();
  ASSERT_EQ(tool({"add", "HKLM\\Software\\X", "/v", "v", "/d", "mine"}, {env}).exitCode, 0);

  ProcessResult r = other.run({"query", "HKLM\\Software\\X", "/v", "v"}, {env});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("    v    REG_SZ    mine"), std::string::npos) << r.out;
  r = other.run({"add", "HKLM\\Software\\X", "/v", "v", "/d", "theirs"}, {env});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("access is denied (error 5)"), std::string::npos) << r.err;
  EXPECT_NE(tool({"query", "HKLM\\Software\\X", "/v", "v"}, {env}).out.find("mine"),
            std::string::npos);
}

TEST(StoreFile, FilesThatAreNotARegistryAreRefusedUnchanged) {
  TempDir dir("pelorus-reg-bad");
  dir.write("garbage.db", std::string(4096, 'x'));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("foreign.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(text TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  dir.write("plain-file", "a file where a folder should be");
  struct Case {
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"garbage.db", "(error 1009)"},
      {"foreign.db", "(error 1009)"},
      {"plain-file/registry.db", "(error 1011)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string before = dir.read(c.file);
    for (const char* command : {"query", "add"}) {
      ProcessResult r =
          tool({command, "HKLM\\Software\\X"}, {"PELORUS_REGISTRY=" + dir.file(c.file).string()});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err.rfind("pelorus-reg: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    EXPECT_EQ(dir.read(c.file), before);
  }
}

// Tool processes import into one key at once, each value in a transaction of its own.
TEST_F(Store, ProcessesWritingAtOnceLoseNothing) {
  constexpr int kWriters = 4, kValues = 300;
  TempDir files("pelorus-reg-files");
  const std::string key = "HKEY_LOCAL_MACHINE\\" + path_ + "\\Shared";
  std::vector<std::unique_ptr<Process>> running;
  for (int w = 0; w < kWriters; ++w) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[" + key + "]\r\n";
    for (int i = 0; i < kValues; ++i)
      text += "\"w" + std::to_string(w) + "-" + std::to_string(i) + "\"=dword:" + hex(i) + "\r\n";
    auto file = files.write("w" + std::to_string(w) + ".reg", text);
    running.push_back(std::make_unique<Process>(
        std::vector<std::string>{PELORUS_REG_EXE, "import", file.string()}));
  }
  for (auto& p : running) {
    ProcessResult r = p->wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  Key shared;
  ASSERT_EQ(open(base(), "Shared", shared), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(shared.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &values, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, static_cast<DWORD>(kWriters * kValues));
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kValues; ++i) {
      std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
      Read r = read(shared.get(), name.c_str());
      ASSERT_EQ(r.status, ERROR_SUCCESS) << name;
      ASSERT_EQ(r.data, Bytes({BYTE(i & 0xff), BYTE(i >> 8), 0, 0})) << name;
    }
}

// A forked child leaves its parent's connection alone and opens its own on the same file.
TEST_F(Store, AForkedChildOpensItsOwnConnection) {
  ASSERT_EQ(setText(base(), "parent", "before"), ERROR_SUCCESS);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = read(base(), "parent").status == ERROR_SUCCESS;
    for (int i = 0; i < 20 && ok; ++i)
      ok = setText(base(), ("child" + std::to_string(i)).c_str(), "x") == ERROR_SUCCESS;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(valueNames(base()).size(), 21u);
  EXPECT_EQ(setText(base(), "parent", "after"), ERROR_SUCCESS);
}

// Tool processes that all start on a file that does not exist yet: one of them makes the
// tables, the others wait for it.
TEST(StoreFile, ProcessesStartingOnANewFileAllSucceed) {
  constexpr int kProcesses = 8;
  TempDir dir("pelorus-reg-race");
  const std::string env = "PELORUS_REGISTRY=" + dir.file("registry.db").string();
  std::vector<std::unique_ptr<Process>> running;
  for (int i = 0; i < kProcesses; ++i) {
    std::string n = std::to_string(i);
    running.push_back(std::make_unique<Process>(
        std::vector<std::string>{PELORUS_REG_EXE, "add", "HKLM\\Software\\Race", "/v", "P" + n,
                                 "/t", "REG_DWORD", "/d", n},
        pelorus_test::ProcessOptions{.env = {env}}));
  }
  for (auto& p : running) {
    ProcessResult r = p->wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  ProcessResult r = tool({"query", "HKLM\\Software\\Race"}, {env});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (int i = 0; i < kProcesses; ++i)
    EXPECT_NE(
        r.out.find("    P" + std::to_string(i) + "    REG_DWORD    0x" + std::to_string(i) + "\n"),
        std::string::npos)
        << r.out;
}

}  // namespace
