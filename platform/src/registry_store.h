// The registry's SQLite store: keys and values by key id, names compared folded.
// Not thread-safe: the registry functions hold one lock around every use.
//
// Reads are served from a cache of the keys and values looked up, valid as long as the
// database's data version (bumped by every commit of any other connection, any process)
// and this connection's own writes say nothing changed: a read call costs one version
// check while the registry stays the same, and no system call while the write-ahead log's
// shared header shows no commit since the last check.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <win/registry.h>

struct sqlite3;
struct sqlite3_stmt;

namespace platform::reg {

using KeyId = std::int64_t;

// Ends the current registry call with a Windows error code.
struct Failure {
  LONG code;
};

// The id of a root's key row: HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE.
constexpr KeyId kClassesRoot = 1;
constexpr KeyId kCurrentUser = 2;
constexpr KeyId kLocalMachine = 3;

struct KeyRecord {
  std::string name;
  std::string keyClass;
  std::uint64_t written = 0;  // FILETIME ticks
};

struct ValueRecord {
  std::string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct KeyInfo {
  std::string keyClass;
  std::uint64_t written = 0;
  DWORD subKeys = 0, maxSubKeyLen = 0, maxClassLen = 0;
  DWORD values = 0, maxValueNameLen = 0, maxValueLen = 0;
};

// Every byte with A-Z folded to a-z: the form names are compared and sorted in.
std::string fold(std::string_view name);

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the database on first use (and afresh in a forked child). While the file does
  // not exist, a read finds an empty registry; only a write creates the file and its
  // folders. A file that users other than its owner may write is refused
  // (ERROR_ACCESS_DENIED), said once on standard error.
  void open(bool write);

  // Thrown by a lookup of a cached read that found the registry changed since the check
  // that let earlier lookups of the same call use the cache: the call starts again.
  struct Outdated {};

  // One transaction; rolled back unless committed. Writers take the write lock at once,
  // so a writer never has to upgrade a read snapshot that another process outdated.
  // Inside another transaction it is a savepoint of it: its own changes alone go on
  // failure, and they last only as long as the outer one. A `cached` outer read checks
  // the data version and begins a real transaction only at its first cache miss.
  class Transaction {
   public:
    Transaction(Store& store, bool write, bool cached = false);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

   private:
    void end();
    Store& store_;
    bool open_ = true;
  };

  bool exists(KeyId key);
  std::optional<KeyId> child(KeyId parent, std::string_view name);
  KeyId addChild(KeyId parent, std::string_view name, std::string_view keyClass);
  bool hasChildren(KeyId key);
  // Removes the key's subtree and values; the key itself too when `withKey`.
  void removeTree(KeyId key, bool withKey);
  void touch(KeyId key);

  std::optional<ValueRecord> value(KeyId key, std::string_view name);
  void setValue(KeyId key, std::string_view name, DWORD type, const BYTE* data, DWORD size);
  bool removeValue(KeyId key, std::string_view name);

  // The index-th subkey or value in folded-name order.
  std::optional<KeyRecord> subKeyAt(KeyId key, DWORD index);
  std::optional<ValueRecord> valueAt(KeyId key, DWORD index);
  KeyInfo info(KeyId key);

  // A number that changes whenever what the cache holds may no longer be true: another
  // connection's commit, a write of this one, the database opened afresh. Costs one
  // version check; callers outside a transaction may key caches of their own on it.
  std::uint64_t epoch();

  // Between the two, on the calling thread, cached reads and epoch() check the data
  // version only once, at the first: reads that belong together cost one check. Nested
  // groups are one group.
  static void beginReadGroup();
  static void endReadGroup();

 private:
  friend class Query;
  sqlite3_stmt* prepared(const char* sql);
  void exec(const char* sql);
  void prepareSchema();
  void openEmpty();
  void close();
  // The cache is checked against the database's data version and emptied when it moved.
  void checkVersion();
  void checkVersionOnce();  // checkVersion, unless this thread's read group has
  // SQLite's header of the write-ahead log index, which every connection to the file
  // shares in memory and which changes with every commit of any process: while it reads
  // as it did just before a version check, no commit has come since.
  struct LogHeader {
    unsigned char bytes[48];
    bool known = false;
  };
  LogHeader logHeader();
  const volatile unsigned char* mapLogIndex();
  void forget();
  void clearCache();
  // Begins the deferred read transaction of a cached read before its first query.
  void snapshot();
  bool caching() const { return depth_ > 0 && !writing_; }
  template <class Map, class Make>
  auto cached(Map& map, const typename Map::key_type& key, Make&& make);

  sqlite3* db_ = nullptr;
  // A descriptor on the database file, open exactly as long as the connection is: it
  // serialises the setup of new connections, and closing it earlier would drop the
  // locks SQLite holds on the file for this process (a close drops them all).
  int file_ = -1;
  bool empty_ = false;  // db_ is the empty stand-in for a file that does not exist yet
  int depth_ = 0;       // transactions open, the outer one counted
  bool writing_ = false;   // the outer transaction writes: no cache in or around it
  bool deferred_ = false;  // a cached read whose BEGIN has not been issued yet
  bool served_ = false;    // this cached read has answered a lookup from the cache
  std::int64_t version_ = -1;  // the data version the cache holds, -1 for none
  std::uint64_t epoch_ = 0;
  std::unordered_map<KeyId, bool> keys_;
  std::unordered_map<std::string, std::optional<KeyId>> children_;
  std::unordered_map<std::string, std::optional<ValueRecord>> values_;
  std::size_t cacheBytes_ = 0;  // names and data of the values cached
  unsigned owner_ = 0;          // the fork generation that opened the connection
  bool walMode_ = false;
  const volatile unsigned char* logIndex_ = nullptr;  // SQLite's mapping, null until a read
  LogHeader seen_;
  std::string path_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

// Where the database lives: PELORUS_REGISTRY, else the per-system default.
std::string databasePath();

// The process's registry's Store::epoch(), for caches of what was read from it; 0 (never
// an epoch) when the registry cannot be read.
std::uint64_t changeEpoch();

}  // namespace platform::reg
