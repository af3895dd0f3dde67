// The registry store's transactions and its read cache: which reads may answer from
// memory, and when what the cache holds stops being true.
#include "registry_query.h"

namespace platform::reg {

void Store::forget() {
  clearCache();
  version_ = -1;
  ++epoch_;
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
  checkVersion();
  if (groupDepth > 0) groupChecked = true;
}

void Store::checkVersion() {
  std::int64_t now = 0;
  {
    Query q(*this, "PRAGMA data_version");
    q.step();
    now = q.integer(0);
  }
  if (now == version_) return;
  forget();
  version_ = now;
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
