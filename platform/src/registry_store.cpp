// The registry's SQLite store.
//
// Two tables: reg_key (one row per key, the roots at fixed ids, parent 0 for a root) and
// reg_value (one row per value of a key). Names keep the case they were first written
// in; lookups and ordering use the folded copy beside them. Every statement binds its
// inputs.
#include "registry_store.h"
#include "registry_query.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <tuple>

namespace platform::reg {
namespace {

// Marks a database as ours, so a foreign SQLite file is refused instead of altered.
constexpr int kApplicationId = 0x50524547;
constexpr int kSchemaVersion = 1;
// How long a writer keeps waiting for another process's write to end.
constexpr auto kBusyLimit = std::chrono::seconds(60);
// Lookups, and bytes of values, the read cache keeps before it starts again empty; a
// larger value is read afresh each time.
constexpr std::size_t kCacheLimit = 4096;
constexpr std::size_t kCacheBytes = 1 << 20;
constexpr std::size_t kCacheValueMax = 64 << 10;

constexpr const char* kSchema = R"(
CREATE TABLE reg_key(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  class TEXT NOT NULL DEFAULT '',
  written INTEGER NOT NULL DEFAULT 0,
  UNIQUE(parent, folded));
CREATE TABLE reg_value(
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, folded)) WITHOUT ROWID;
INSERT INTO reg_key(id, parent, name, folded) VALUES
  (1, 0, 'HKEY_CLASSES_ROOT', 'hkey_classes_root'),
  (2, 0, 'HKEY_CURRENT_USER', 'hkey_current_user'),
  (3, 0, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine');
PRAGMA application_id = 1347568967;
PRAGMA user_version = 1;
)";
static_assert(kApplicationId == 1347568967);

// Set while the log is emptied after a commit, which never waits for another process.
thread_local bool emptyingLog = false;

// Short sleeps so that writers of several processes take turns; gives up only after
// kBusyLimit of waiting for one lock.
int onBusy(void*, int attempt) {
  if (emptyingLog) return 0;
  thread_local std::chrono::steady_clock::time_point since;
  auto now = std::chrono::steady_clock::now();
  if (attempt == 0) since = now;
  if (now - since > kBusyLimit) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? attempt + 1 : 10));
  return 1;
}

// After each commit: the write-ahead log goes into the database file and is cut to
// nothing, so the file holds the registry and a process that opens it first has no log to
// read back (the log of a process that never closes its connection, as ours do not, would
// otherwise only be folded in at SQLite's 1,000 pages). While another process reads, the
// log stays as it is; from 1,000 pages on, what may be folded in is, as SQLite would.
int afterCommit(void*, sqlite3* db, const char* name, int pages) {
  emptyingLog = true;
  int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  emptyingLog = false;
  if (rc == SQLITE_BUSY && pages >= 1000)
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;  // the commit stands whatever the checkpoint did
}

// SQLite's settings for the process, before its first connection: no page cache made up
// front (a connection's first 20 pages, written through at once, cost a start as many
// page faults); pages are allocated as they are read.
void configureSqlite() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);  // refused once SQLite is in use
    return true;
  }();
  (void)configured;
}

// Counts the forks this process came out of: a connection opened in another generation is
// the parent's. Cheaper than asking for the process id at every registry call.
std::atomic<unsigned> forkGeneration{0};

unsigned generation() {
  static const bool counting =
      pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); }) == 0;
  return counting ? forkGeneration.load(std::memory_order_relaxed)
                  : static_cast<unsigned>(getpid());
}

std::uint64_t fileTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;  // 1970 in ticks since 1601
  return kUnixEpoch + static_cast<std::uint64_t>(ts.tv_sec) * 10000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
}

// Creates the missing directories above the database file, closed to other writers.
void makeParents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384u, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir == '/')
    return found->pw_dir;
  return {};
}

// The database file, opened for writing where we may, for reading otherwise. Created
// (with its folders) only for a write, and then with a mode that never lets other users
// write, which the journal files SQLite derives from it inherit. -1 with errno set when
// it cannot be opened.
int openFile(const std::string& path, bool create) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EROFS))
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    makeParents(path);
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  }
  return fd;
}

// Any user who may write the file could point a class at a library of their choosing,
// which every program reading the registry would then load: such a file is not used.
void refuseIfOthersMayWrite(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw Failure{ERROR_CANTOPEN};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
  static std::once_flag said;
  std::call_once(said, [&] {
    std::fprintf(stderr,
                 "%s: the registry database %s is writable by users other than its owner "
                 "(mode %04o) and is not used; make it writable by its owner only "
                 "(chmod go-w)\n",
                 program_invocation_short_name, path.c_str(),
                 static_cast<unsigned>(st.st_mode & 07777));
  });
  throw Failure{ERROR_ACCESS_DENIED};
}

}  // namespace

LONG errorFor(int rc) {
  switch (rc & 0xff) {
    case SQLITE_CANTOPEN:
      return ERROR_CANTOPEN;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_ERROR:  // a statement that does not fit the file: not our schema
      return ERROR_BADDB;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_TOOBIG:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

namespace {
char foldChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string fold(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = foldChar(c);
  return folded;
}

std::string databasePath() {
  if (const char* path = std::getenv("PELORUS_REGISTRY"); path && *path) return path;
  if (geteuid() == 0) return "/var/lib/pelorus/registry.db";
  std::string base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
    base = state;
  } else {
    std::string home = homeDirectory();
    if (home.empty()) throw Failure{ERROR_CANTOPEN};
    base = home + "/.local/state";
  }
  return base + "/pelorus/registry.db";
}

// The cache key of a name under a key id: the id's bytes, then the folded name.
static std::string nameKey(KeyId key, std::string_view name) {
  std::string k(sizeof key + name.size(), '\0');
  std::memcpy(k.data(), &key, sizeof key);
  for (std::size_t i = 0; i < name.size(); ++i) k[sizeof key + i] = foldChar(name[i]);
  return k;
}

Store::~Store() {
  if (owner_ == generation()) close();
}

void Store::close() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
  empty_ = false;
  depth_ = 0;
  writing_ = deferred_ = false;
  logIndex_ = nullptr;
  walMode_ = false;
  forget();
  // Only now that SQLite holds no lock on the file for us.
  if (file_ >= 0) ::close(file_);
  file_ = -1;
}

void Store::open(bool write) {
  if (db_ && owner_ != generation()) {
    // A forked child must neither use nor close its parent's connection or descriptor
    // (closing that would drop the child's own locks on the file); it keeps the
    // parent's path and opens its own.
    struct Inherited {
      sqlite3* db;
      int file;
    };
    static auto* abandoned = new std::vector<Inherited>;
    abandoned->push_back({db_, file_});
    db_ = nullptr;
    file_ = -1;
    empty_ = false;
    depth_ = 0;
    writing_ = deferred_ = false;
    statements_.clear();
    logIndex_ = nullptr;
    walMode_ = false;
    forget();
  }
  if (db_ && !empty_) return;
  if (path_.empty()) path_ = databasePath();

  int fd = openFile(path_, write);
  if (fd < 0) {
    if (errno == ENOENT && !write) return openEmpty();
    throw Failure{ERROR_CANTOPEN};
  }
  if (db_) close();  // the empty stand-in gives way to the file
  file_ = fd;
  owner_ = generation();
  try {
    refuseIfOthersMayWrite(file_, path_);
    // Two processes must never set up a new file at once: the switch to WAL needs the
    // file to itself, and SQLite refuses one of two such processes rather than letting
    // it wait. flock locks leave the fcntl locks of SQLite alone.
    ::flock(file_, LOCK_EX);
    configureSqlite();
    check(sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                          nullptr));
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, onBusy, nullptr);
    prepareSchema();
    sqlite3_wal_hook(db_, afterCommit, nullptr);
    ::flock(file_, LOCK_UN);
  } catch (...) {
    close();  // the flock goes with the descriptor
    throw;
  }
}

// An in-memory registry with the roots alone: what a read sees before the file exists.
void Store::openEmpty() {
  if (db_) return;
  owner_ = generation();
  try {
    configureSqlite();
    check(sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                          nullptr));
    empty_ = true;
    exec(kSchema);
  } catch (...) {
    close();
    throw;
  }
}

void Store::prepareSchema() {
  auto state = [this] {
    Query q(*this,
            "SELECT (SELECT application_id FROM pragma_application_id),"
            " (SELECT user_version FROM pragma_user_version),"
            " (SELECT count(*) FROM sqlite_schema)");
    q.step();
    return std::tuple(q.integer(0), q.integer(1), q.integer(2));
  };
  auto [id, version, objects] = state();
  if (id != kApplicationId && (id != 0 || objects != 0)) throw Failure{ERROR_BADDB};
  if (id == kApplicationId && version > kSchemaVersion) throw Failure{ERROR_BADDB};

  try {
    Query q(*this, "PRAGMA journal_mode=WAL");
    walMode_ = q.step() && q.text(0) == "wal";
  } catch (const Failure&) {
    // Someone else's database that we may only read keeps its journal mode.
    if (sqlite3_db_readonly(db_, "main") != 1) throw;
  }
  if (id == kApplicationId) return;

  Transaction t(*this, true);
  std::tie(id, version, objects) = state();  // another process may have been first
  if (id == 0 && objects == 0)
    exec(kSchema);
  else if (id != kApplicationId)
    throw Failure{ERROR_BADDB};
  t.commit();
}

sqlite3_stmt* Store::prepared(const char* sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw Failure{errorFor(rc)};
  }
  statements_.emplace(sql, stmt);
  return stmt;
}

void Store::exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }

// What a cached lookup's result holds in bytes beyond its entry.
static std::size_t weight(const std::optional<ValueRecord>& v) {
  return v ? v->name.size() + v->data.size() : 0;
}
template <class T>
static std::size_t weight(const T&) {
  return 0;
}

void Store::clearCache() {
  keys_.clear();
  children_.clear();
  values_.clear();
  cacheBytes_ = 0;
}

template <class Map, class Make>
auto Store::cached(Map& map, const typename Map::key_type& key, Make&& make) {
  if (caching()) {
    if (auto it = map.find(key); it != map.end()) {
      served_ = true;
      return it->second;
    }
  }
  auto result = make();
  std::size_t bytes = weight(result);
  if (caching() && bytes <= kCacheValueMax) {
    if (keys_.size() + children_.size() + values_.size() >= kCacheLimit ||
        cacheBytes_ + bytes > kCacheBytes)
      clearCache();
    if (map.emplace(key, result).second) cacheBytes_ += bytes;
  }
  return result;
}


bool Store::exists(KeyId key) {
  return cached(keys_, key, [&] {
    Query q(*this, "SELECT 1 FROM reg_key WHERE id = ?");
    return q.bind(key).step();
  });
}

std::optional<KeyId> Store::child(KeyId parent, std::string_view name) {
  return cached(children_, nameKey(parent, name), [&]() -> std::optional<KeyId> {
    Query q(*this, "SELECT id FROM reg_key WHERE parent = ? AND folded = ?");
    if (!q.bind(parent).bind(fold(name)).step()) return std::nullopt;
    return q.integer(0);
  });
}

KeyId Store::addChild(KeyId parent, std::string_view name, std::string_view keyClass) {
  std::int64_t now = static_cast<std::int64_t>(fileTimeNow());
  Query q(*this,
          "INSERT INTO reg_key(parent, name, folded, class, written) VALUES (?, ?, ?, ?, ?)");
  q.bind(parent).bind(name).bind(fold(name)).bind(keyClass).bind(now).run();
  KeyId id = q.lastId();
  touch(parent);
  return id;
}

bool Store::hasChildren(KeyId key) {
  Query q(*this, "SELECT 1 FROM reg_key WHERE parent = ? LIMIT 1");
  return q.bind(key).step();
}

void Store::removeTree(KeyId key, bool withKey) {
  std::optional<KeyId> parent;
  {
    Query q(*this, "SELECT parent FROM reg_key WHERE id = ?");
    if (q.bind(key).step()) parent = q.integer(0);
  }
  Query(*this,
        "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
        " SELECT k.id FROM reg_key k JOIN tree t ON k.parent = t.id)"
        " DELETE FROM reg_value WHERE key IN tree")
      .bind(key)
      .run();
  Query(*this,
        "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
        " SELECT k.id FROM reg_key k JOIN tree t ON k.parent = t.id)"
        " DELETE FROM reg_key WHERE id IN tree AND id <> ?2")
      .bind(key)
      .bind(withKey ? KeyId{0} : key)
      .run();
  touch(withKey && parent ? *parent : key);
}

void Store::touch(KeyId key) {
  Query(*this, "UPDATE reg_key SET written = ? WHERE id = ?")
      .bind(static_cast<std::int64_t>(fileTimeNow()))
      .bind(key)
      .run();
}

std::optional<ValueRecord> Store::value(KeyId key, std::string_view name) {
  return cached(values_, nameKey(key, name), [&]() -> std::optional<ValueRecord> {
    Query q(*this, "SELECT name, type, data FROM reg_value WHERE key = ? AND folded = ?");
    if (!q.bind(key).bind(fold(name)).step()) return std::nullopt;
    return ValueRecord{q.text(0), static_cast<DWORD>(q.integer(1)), q.bytes(2)};
  });
}

void Store::setValue(KeyId key, std::string_view name, DWORD type, const BYTE* data, DWORD size) {
  // The name keeps the case it was first written in.
  Query(*this,
        "INSERT INTO reg_value(key, name, folded, type, data) VALUES (?, ?, ?, ?, ?)"
        " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data")
      .bind(key)
      .bind(name)
      .bind(fold(name))
      .bind(std::int64_t{type})
      .bindBytes(data, size)
      .run();
  touch(key);
}

bool Store::removeValue(KeyId key, std::string_view name) {
  Query q(*this, "DELETE FROM reg_value WHERE key = ? AND folded = ?");
  q.bind(key).bind(fold(name)).run();
  if (q.changes() == 0) return false;
  touch(key);
  return true;
}

std::optional<KeyRecord> Store::subKeyAt(KeyId key, DWORD index) {
  Query q(*this,
          "SELECT name, class, written FROM reg_key WHERE parent = ?"
          " ORDER BY folded LIMIT 1 OFFSET ?");
  if (!q.bind(key).bind(std::int64_t{index}).step()) return std::nullopt;
  return KeyRecord{q.text(0), q.text(1), static_cast<std::uint64_t>(q.integer(2))};
}

std::optional<ValueRecord> Store::valueAt(KeyId key, DWORD index) {
  Query q(*this,
          "SELECT name, type, data FROM reg_value WHERE key = ?"
          " ORDER BY folded LIMIT 1 OFFSET ?");
  if (!q.bind(key).bind(std::int64_t{index}).step()) return std::nullopt;
  return ValueRecord{q.text(0), static_cast<DWORD>(q.integer(1)), q.bytes(2)};
}

KeyInfo Store::info(KeyId key) {
  KeyInfo info;
  auto dword = [](const Query& q, int col) { return static_cast<DWORD>(q.integer(col)); };
  {
    Query q(*this, "SELECT class, written FROM reg_key WHERE id = ?");
    if (q.bind(key).step()) {
      info.keyClass = q.text(0);
      info.written = static_cast<std::uint64_t>(q.integer(1));
    }
  }
  {
    Query q(*this,
            "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0),"
            " coalesce(max(length(CAST(class AS BLOB))), 0) FROM reg_key WHERE parent = ?");
    q.bind(key).step();
    info.subKeys = dword(q, 0);
    info.maxSubKeyLen = dword(q, 1);
    info.maxClassLen = dword(q, 2);
  }
  {
    Query q(*this,
            "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0),"
            " coalesce(max(length(data)), 0) FROM reg_value WHERE key = ?");
    q.bind(key).step();
    info.values = dword(q, 0);
    info.maxValueNameLen = dword(q, 1);
    info.maxValueLen = dword(q, 2);
  }
  return info;
}

}  // namespace platform::reg
