// The registry store's transactions and its read cache: which reads may answer from
// memory, and when what the cache holds stops being true.
#include "registry_query.h"

#include <cstring>

namespace platform::reg {

void Store::forget() {
  clearCache();
  version_ = -1;
  seen_.known = false;
  ++epoch_;
}

namespace {
// The wal-index as SQLite lays it out in the -shm file: its first region, and in it two
// copies of the header, written one after the other so that a reader who finds them equal
// has read a whole one.
constexpr int kLogIndexRegion = 32768;
constexpr std::size_t kLogHeader = 48;
constexpr std::size_t kLogHeaderIsInit = 12;
}  // namespace

// SQLite's own mapping of the wal-index, asked of the file through the VFS once a read has
// opened the log. None for a connection that may not write: SQLite may then keep the index
// in private memory that other processes' commits do not reach.
const volatile unsigned char* Store::mapLogIndex() {
  if (!walMode_ || empty_ || version_ < 0 || sqlite3_db_readonly(db_, "main") != 0) return nullptr;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
    return nullptr;
  void volatile* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kLogIndexRegion, 0, &region) != SQLITE_OK) return nullptr;
  return static_cast<const volatile unsigned char*>(region);
}

Store::LogHeader Store::logHeader() {
  LogHeader header;
  if (!logIndex_) logIndex_ = mapLogIndex();
  if (!logIndex_) return header;
  // Word by word, as SQLite reads it: another process may be writing it meanwhile. The
  // first copy's loads come before the second's.
  constexpr std::size_t kWords = kLogHeader / sizeof(std::uint32_t);
  auto* words = reinterpret_cast<const volatile std::uint32_t*>(logIndex_);
  std::uint32_t first[kWords], second[kWords];
  for (std::size_t i = 0; i < kWords; ++i) first[i] = __atomic_load_n(&words[i], __ATOMIC_ACQUIRE);
  for (std::size_t i = 0; i < kWords; ++i) second[i] = words[kWords + i];
  std::memcpy(header.bytes, first, kLogHeader);
  header.known = header.bytes[kLogHeaderIsInit] != 0 && std::memcmp(first, second, kLogHeader) == 0;
  return header;
}

namespace {
// This thread's read group: how deep, and whether its version check has run.
thread_local int groupDepth = 0;
thread_local bool groupChecked = false;
}  // namespace

void Store::beginReadGroup() {
  if (groupDepth++ == 0) groupChecked = false;
}

void Store::endReadGroup() { --groupDepth; }

// A cache hit within a group is served as of the group's check (or a later one, made by
// any thread); a miss still begins a snapshot that checks again.
void Store::checkVersionOnce() {
  if (groupDepth > 0 && groupChecked) return;
  LogHeader now = seen_.known ? logHeader() : LogHeader{};
  if (!now.known || std::memcmp(now.bytes, seen_.bytes, kLogHeader) != 0) checkVersion();
  if (groupDepth > 0) groupChecked = true;
}

void Store::checkVersion() {
  // Read before the version: a commit that comes between the two shows at the next check.
  LogHeader before = logHeader();
  std::int64_t now = 0;
  {
    Query q(*this, "PRAGMA data_version");
    q.step();
    now = q.integer(0);
  }
  if (now != version_) {
    forget();
    version_ = now;
  }
  seen_ = before;
}

void Store::snapshot() {
  deferred_ = false;
  Query(*this, "BEGIN").run();
  std::int64_t checked = version_;
  checkVersion();  // the first read of the transaction: its snapshot's version
  if (version_ != checked && served_) throw Outdated{};
}

std::uint64_t Store::epoch() {
  if (writing_) forget();  // a batch under way changes what it reads at every call
  else if (depth_ == 0) checkVersionOnce();
  return epoch_;
}

Store::Transaction::Transaction(Store& store, bool write, bool cached) : store_(store) {
  if (store.depth_ == 0) {
    store.writing_ = write;
    store.served_ = false;
    if (cached && !write) {
      store.checkVersionOnce();
      store.deferred_ = true;
    } else {
      Query(store, write ? "BEGIN IMMEDIATE" : "BEGIN").run();
      if (write)
        store.forget();
      else
        store.checkVersion();
    }
  } else {
    // SQLite ends the outer transaction by itself on some errors; what follows must not
    // then be committed piecemeal.
    if (sqlite3_get_autocommit(store.db_)) throw Failure{ERROR_REGISTRY_IO_FAILED};
    Query(store, "SAVEPOINT nested").run();
  }
  ++store.depth_;
}

Store::Transaction::~Transaction() {
  if (!open_) return;
  --store_.depth_;
  bool outer = store_.depth_ == 0;
  if (outer && store_.deferred_) {
    store_.deferred_ = false;  // it never began
    return;
  }
  const char* undo = outer ? "ROLLBACK" : "ROLLBACK TO nested; RELEASE nested";
  sqlite3_exec(store_.db_, undo, nullptr, nullptr, nullptr);
  if (outer) end();
}

void Store::Transaction::commit() {
  bool outer = store_.depth_ == 1;
  if (outer && store_.deferred_) {
    store_.deferred_ = false;
  } else {
    if (outer && sqlite3_get_autocommit(store_.db_)) throw Failure{ERROR_REGISTRY_IO_FAILED};
    Query(store_, outer ? "COMMIT" : "RELEASE nested").run();
  }
  open_ = false;
  --store_.depth_;
  if (outer) end();
}

// Our own commits leave the data version as it was: what a write saw goes with it.
void Store::Transaction::end() {
  if (!store_.writing_) return;
  store_.writing_ = false;
  store_.forget();
}

}  // namespace platform::reg
