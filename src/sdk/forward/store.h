#pragma once
// The disk store of bus messages that could not be sent: exact payload bytes
// with their topic, oldest first, bounded in bytes and age. SQLite in WAL mode
// with full sync, so a process kill or a power cut neither loses a committed
// append nor leaves a torn record; many messages share one transaction, which
// is what makes the fsync per commit affordable.
//
// Not thread-safe: one owner (the forwarder) serialises every call.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/core/error.h"
#include "sdk/core/result.h"
#include "sdk/core/value.h"

struct sqlite3;

namespace forward {

struct Limits {
  uint64_t maxBytes = 256ull << 20;  // payload and topic bytes of the kept messages
  std::chrono::milliseconds maxAge = std::chrono::hours(24);
};

struct Message {
  std::vector<std::string> topic;
  core::Bytes payload;
};

struct Kept {
  int64_t id = 0;      // grows with every append: the order of keeping
  int64_t keptMs = 0;  // Unix milliseconds when it was kept
  Message message;
};

// What a limit (or a full disk) pushed out, oldest first.
struct Dropped {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  Dropped& operator+=(const Dropped& o) {
    messages += o.messages;
    bytes += o.bytes;
    return *this;
  }
};

struct Stats {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  int64_t oldestMs = 0;  // 0 when empty
};

// The bytes a message counts for against maxBytes.
uint64_t SizeOf(const Message& m);
// Whether an extended SQLite result code says the disk had no room.
bool NoRoom(int sqliteCode);

class Store {
 public:
  // Creates the folder when missing and opens (or creates) its database. The
  // error names the path and the system's reason.
  static core::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& dir, Limits limits);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Keeps the batch in one transaction, then drops the oldest beyond the
  // limits. A disk without room (too small, or filled by others) frees the
  // store's reserve, drops the oldest kept messages and tries once more; the
  // error, when it still fails, names the path and reason, and nothing of the
  // batch is kept (what was dropped on the way shows in droppedTotal).
  core::Result<Dropped> Append(const std::vector<Message>& batch, int64_t nowMs);
  // Up to n messages kept after `afterId`, oldest first.
  core::Result<std::vector<Kept>> Oldest(size_t n, int64_t afterId = 0);
  // Forgets messages the bus has accepted; unknown ids are ignored.
  core::Error Remove(const std::vector<int64_t>& ids);
  // Drops messages kept longer than maxAge before nowMs.
  core::Result<Dropped> Expire(int64_t nowMs);

  Stats stats() const { return stats_; }
  // Everything a limit or a full disk pushed out since Open, also by calls
  // that then failed.
  Dropped droppedTotal() const { return droppedTotal_; }
  // maxBytes as given, or lower when the filesystem has less room.
  uint64_t maxBytes() const { return limits_.maxBytes; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Store(sqlite3* db, std::filesystem::path path, Limits limits);
  core::Error exec(const char* sql);
  core::Error fail(const char* what);  // notes the result code in lastRc_
  core::Error insert(const std::vector<Message>& batch, int64_t nowMs);
  core::Result<Dropped> dropOldestBeyond(uint64_t maxBytes);
  // Drops the oldest messages, one after the other, while `more` says so for
  // the next one (its kept time, what was dropped before it).
  core::Result<Dropped> dropOldestWhile(const std::function<bool(int64_t keptMs, const Dropped&)>& more);
  core::Error refreshStats();
  void fitToDisk();
  std::filesystem::path reservePath() const;
  void holdReserve();
  void releaseReserve();

  sqlite3* db_;
  std::filesystem::path path_;
  Limits limits_;
  Stats stats_;
  Dropped droppedTotal_;
  int lastRc_ = 0;  // extended result code of the last failure
  uint64_t reserveBytes_ = 0;
  bool reserveHeld_ = false;
};

}  // namespace forward
