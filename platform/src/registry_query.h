// One statement of the registry's store at a time, and SQLite's result codes as the
// registry's errors: what the store's files share.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "registry_store.h"

namespace platform::reg {

// Runs one SQL statement for the store: the constructor fetches it from the store's cache, chained
// binds fill its placeholders from left to right, and step or run executes it. Column readers
// apply to the row step last returned. SQLite failures leave as a Failure carrying a registry
// error code.
LONG errorFor(int rc);

inline void check(int rc) {
  if (rc != SQLITE_OK) throw Failure{errorFor(rc)};
}

// One use of a cached prepared statement; its bindings and state are reset after.
class Query {
 public:
  Query(Store& store, const char* sql) : store_(store), stmt_(prepare(store, sql)) {}
  ~Query() {
    // An unreset SELECT would hold its read snapshot open; bindings outlive a reset, so they are
    // cleared separately.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(std::int64_t v) {
    check(sqlite3_bind_int64(stmt_, ++slot_, v));
    return *this;
  }
  Query& bind(std::string_view v) {
    // A null pointer would bind NULL, which the NOT NULL name columns refuse.
    check(sqlite3_bind_text64(stmt_, ++slot_, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8));
    return *this;
  }
  Query& bindBytes(const BYTE* data, DWORD size) {
    ++slot_;
    check(size == 0 ? sqlite3_bind_zeroblob(stmt_, slot_, 0)
                    : sqlite3_bind_blob64(stmt_, slot_, data, size, SQLITE_TRANSIENT));
    return *this;
  }

  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw Failure{errorFor(rc)};
  }
  void run() {
    while (step()) {
    }
  }
  // Read this before another write such as touch() replaces the count.
  int changes() const { return sqlite3_changes(store_.db_); }
  std::int64_t lastId() const { return sqlite3_last_insert_rowid(store_.db_); }

  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // The byte count is taken after the text call, which may convert the value.
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::vector<BYTE> bytes(int col) const {
    auto* p = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, col));
    return p ? std::vector<BYTE>(p, p + sqlite3_column_bytes(stmt_, col)) : std::vector<BYTE>();
  }

 private:
  static sqlite3_stmt* prepare(Store& store, const char* sql) {
    // A deferred read must begin its transaction before its first query.
    if (store.deferred_) store.snapshot();
    return store.prepared(sql);
  }

  Store& store_;
  // Owned by the store's cache and shared by SQL pointer, so two live queries must not use the
  // same literal.
  sqlite3_stmt* stmt_;
  // SQLite numbers parameters from 1, hence the increment before each bind.
  int slot_ = 0;
};


}  // namespace platform::reg
