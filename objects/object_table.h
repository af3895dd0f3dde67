// The servants handed out under one connection of the controller: its children, their
// children and the message objects of its events. They are deactivated together when
// the connection ends, and one by one when no client has called them for the idle
// time; a deactivated object answers OBJECT_NOT_EXIST, and its servant (with its
// provider object) goes once the calls still inside it have returned. A connection
// holds at most a set number of them at once.
#pragma once

#include <omniORB4/CORBA.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The calls of one servant: how many are in progress, and when the last one ended. A
// member of its servant; the table that holds the servant's object finds it through its
// entry until the servant goes (ObjectTable::forget).
class Usage {
 public:
  using Clock = std::chrono::steady_clock;

  Usage() : last_(Clock::now().time_since_epoch().count()) {}
  Usage(const Usage&) = delete;
  Usage& operator=(const Usage&) = delete;
  void begin() { ++calls_; }
  void end() {
    last_.store(Clock::now().time_since_epoch().count());
    --calls_;
  }
  // No call in progress, and none ended after `since`.
  bool idleSince(Clock::time_point since) const {
    return calls_.load() == 0 && last_.load() <= since.time_since_epoch().count();
  }

 private:
  friend class ObjectTable;
  std::atomic<int> calls_{0};
  std::atomic<Clock::rep> last_;
  // Where the table that took the object keeps its entry (the table's mutex guards it);
  // past the end, or another's entry, once the entry is gone.
  std::size_t slot_ = static_cast<std::size_t>(-1);
};

// Counts one call of a servant for as long as it lives.
class CallInProgress {
 public:
  explicit CallInProgress(Usage* usage) : usage_(usage) {
    if (usage_) usage_->begin();
  }
  CallInProgress(CallInProgress&& other) noexcept : usage_(std::exchange(other.usage_, nullptr)) {}
  CallInProgress(const CallInProgress&) = delete;
  CallInProgress& operator=(const CallInProgress&) = delete;
  CallInProgress& operator=(CallInProgress&&) = delete;
  ~CallInProgress() {
    if (usage_) usage_->end();
  }

 private:
  Usage* usage_;
};

class ObjectTable {
 public:
  // Where the table's log lines go; format holds one %s, filled from arg. Set once by
  // the host before it serves; until then the lines go to standard error.
  using Log = std::function<void(const char* format, const char* arg)>;
  static void setLog(Log log);

  // idle 0: objects are reclaimed only with the table; most 0: no bound on their number;
  // owner: the identity whose session the table serves (null under the open rules).
  explicit ObjectTable(std::chrono::seconds idle, std::size_t most = 0,
                       std::shared_ptr<const std::string> owner = nullptr)
      : idle_(idle), most_(most), owner_(std::move(owner)) {}
  ObjectTable(const ObjectTable&) = delete;
  ObjectTable& operator=(const ObjectTable&) = delete;

  // Takes in an object activated on `poa` whose servant holds `usage` (and this table),
  // unless the table is closed or holds its most; the caller then deactivates it itself.
  // The first refusal of a full table is logged, the next only once it has had room again.
  enum class Added { yes, closed, full };
  Added add(PortableServer::POA_ptr poa, const PortableServer::ObjectId& id, Usage& usage);
  // Called by a servant that goes, first thing: its entry no longer reads `usage`.
  void forget(Usage& usage);
  // Deactivates every object and refuses later ones. Abandoning instead forgets them
  // without touching the POA or the servants, in one release of the table's memory: for
  // an ORB that is being destroyed with its servants (which release their providers).
  void close();
  void abandon();
  // Deactivates the objects idle longer than the idle time; the scan runs at most every
  // quarter of it, so it costs nothing on most calls.
  void sweepIfDue();

  std::size_t size() const;
  const std::shared_ptr<const std::string>& owner() const { return owner_; }

 private:
  // An object's id, kept in the entry itself when it has the hand-outs' 16 bytes: a table
  // of many objects is a few blocks, not one for each.
  class Key {
   public:
    explicit Key(const PortableServer::ObjectId& id);
    // The id as the POA takes it; it refers to this key's bytes.
    PortableServer::ObjectId id() const;

   private:
    static constexpr CORBA::ULong kInline = 16;
    CORBA::ULong length_ = 0;
    CORBA::Octet bytes_[kInline] = {};
    std::unique_ptr<CORBA::Octet[]> longer_;  // an id of another length
  };
  struct Entry {
    PortableServer::POA_ptr poa;  // one of poas_
    Key key;
    Usage* usage;  // null once its servant has gone
  };
  // The POA of `poa`'s object as kept by the table (there is one for every ORB).
  PortableServer::POA_ptr keptPoa(PortableServer::POA_ptr poa);
  // Deactivates the objects whose servants are still there and frees the entries, and
  // gives the memory back after many.
  static void deactivate(std::vector<Entry> entries);
  void logFull() const;

  const std::chrono::seconds idle_;
  const std::size_t most_;
  const std::shared_ptr<const std::string> owner_;
  std::atomic<Usage::Clock::rep> nextSweep_{0};
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<PortableServer::POA_var> poas_;
  bool closed_ = false;
  bool fullLogged_ = false;
};
