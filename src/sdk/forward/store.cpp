#include "sdk/forward/store.h"

#include "sdk/forward/topic_codec.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace forward {
namespace {

constexpr const char* kFileName = "kept.sqlite";
// Disk space the store holds back for the day the disk is full: freed, it
// lets the deletion of the oldest be written.
constexpr const char* kReserveName = "kept.reserve";
constexpr uint64_t kMaxReserve = 4ull << 20;

// Columns read while walking the oldest rows come before the payload, so the
// walk never loads a payload's overflow pages.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS kept("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, kept_ms INTEGER NOT NULL, size INTEGER NOT NULL, "
    "topic TEXT NOT NULL, payload BLOB NOT NULL)";

// A prepared statement, finalised on every path.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

}  // namespace

bool NoRoom(int rc) {
  // A full disk shows as SQLITE_FULL when the library sees ENOSPC itself, and
  // as a failed write or sync when the filesystem refuses later.
  return (rc & 0xff) == SQLITE_FULL || rc == SQLITE_IOERR_WRITE || rc == SQLITE_IOERR_FSYNC;
}

uint64_t SizeOf(const Message& m) {
  uint64_t n = m.payload.size();
  for (const auto& s : m.topic) n += s.size();
  return n;
}

Store::Store(sqlite3* db, std::filesystem::path path, Limits limits)
    : db_(db), path_(std::move(path)), limits_(limits) {}

Store::~Store() { sqlite3_close_v2(db_); }

core::Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& dir, Limits limits) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::Errorf("转存: 创建目录 {} 失败: {}", dir.string(), ec.message());
  const auto path = dir / kFileName;
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The library's last system error is often a later lookup's; creating a
    // file in the folder tells the real reason (read-only, no permission).
    const auto probe = dir / ".probe";
    const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      if (int sysErr = db ? sqlite3_system_errno(db) : 0) why += fmt::format(" ({})", std::strerror(sysErr));
    } else {
      why += fmt::format(" ({})", std::strerror(errno));
    }
    sqlite3_close_v2(db);
    return core::Errorf("转存: 打开 {} 失败: {}", path.string(), why);
  }
  std::unique_ptr<Store> s(new Store(db, path, limits));
  sqlite3_busy_timeout(db, 5000);
  // WAL with a sync at every commit: a committed batch survives a power cut,
  // and a torn write at the end of the log is discarded on the next open.
  if (auto err = s->exec("PRAGMA journal_mode=WAL")) return err;
  {
    Stmt q(db, "PRAGMA journal_mode");
    if (!q.ok() || sqlite3_step(q.get()) != SQLITE_ROW ||
        std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0)), "wal") != 0) {
      return core::Errorf("转存: 打开 {} 失败: 文件系统不支持WAL日志", path.string());
    }
  }
  for (const char* sql : {"PRAGMA synchronous=FULL", "PRAGMA journal_size_limit=8388608", kSchema}) {
    if (auto err = s->exec(sql)) return err;
  }
  if (auto err = s->refreshStats()) return err;
  s->fitToDisk();
  s->holdReserve();
  return s;
}

std::filesystem::path Store::reservePath() const { return path_.parent_path() / kReserveName; }

void Store::holdReserve() {
  if (reserveHeld_ || reserveBytes_ == 0) return;
  const auto p = reservePath();
  const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const auto size = static_cast<off_t>(reserveBytes_);
  // Allocated, not a sparse file: its blocks are what freeing it gives back.
  const bool held = posix_fallocate(fd, 0, size) == 0 && ftruncate(fd, size) == 0;
  ::close(fd);
  if (held) {
    reserveHeld_ = true;
  } else {
    ::unlink(p.c_str());
  }
}

void Store::releaseReserve() {
  ::unlink(reservePath().c_str());
  reserveHeld_ = false;
}

void Store::fitToDisk() {
  // A folder on a filesystem smaller than maxBytes would fill it before the
  // limit drops anything, and a full disk cannot even take the deletion that
  // would free it. A quarter of the room the store may take (its files and
  // what is free) is for messages; the rest is for the write-ahead log, its
  // index, the pages' overhead and the other users of the disk.
  struct statvfs fs {};
  if (statvfs(path_.parent_path().c_str(), &fs) != 0) return;
  uint64_t files = 0;
  for (const auto& p : {path_, std::filesystem::path(path_.string() + "-wal"), reservePath()}) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    if (!ec) files += n;
  }
  const uint64_t room = files + static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  limits_.maxBytes = std::min(limits_.maxBytes, room / 4);
  reserveBytes_ = std::min(kMaxReserve, room / 16) / 4096 * 4096;
  // The log is folded into the database after this many pages; on a small
  // disk it must stay a fraction of the room.
  const uint64_t pages = std::clamp<uint64_t>(room / 4096 / 32, 4, 1000);
  exec(fmt::format("PRAGMA wal_autocheckpoint={}", pages).c_str());
}

core::Error Store::fail(const char* what) {
  lastRc_ = sqlite3_extended_errcode(db_);
  std::string why = sqlite3_errmsg(db_);
  if (int sysErr = sqlite3_system_errno(db_)) why += fmt::format(" ({})", std::strerror(sysErr));
  return core::Errorf("转存: {} {} 失败: {}", what, path_.string(), why);
}

core::Error Store::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail("写入");
  return {};
}

core::Error Store::refreshStats() {
  Stmt q(db_, "SELECT count(*), coalesce(sum(size), 0) FROM kept");
  if (!q.ok() || sqlite3_step(q.get()) != SQLITE_ROW) return fail("读取");
  stats_.messages = static_cast<uint64_t>(sqlite3_column_int64(q.get(), 0));
  stats_.bytes = static_cast<uint64_t>(sqlite3_column_int64(q.get(), 1));
  Stmt o(db_, "SELECT kept_ms FROM kept ORDER BY id LIMIT 1");
  if (!o.ok()) return fail("读取");
  const int rc = sqlite3_step(o.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail("读取");
  stats_.oldestMs = rc == SQLITE_ROW ? sqlite3_column_int64(o.get(), 0) : 0;
  return {};
}

core::Error Store::insert(const std::vector<Message>& batch, int64_t nowMs) {
  if (auto err = exec("BEGIN IMMEDIATE")) return err;
  {
    Stmt ins(db_, "INSERT INTO kept(kept_ms, size, topic, payload) VALUES(?, ?, ?, ?)");
    if (!ins.ok()) return fail("写入");
    for (const auto& m : batch) {
      const std::string topic = EncodeTopic(m.topic);
      sqlite3_bind_int64(ins.get(), 1, nowMs);
      sqlite3_bind_int64(ins.get(), 2, static_cast<int64_t>(SizeOf(m)));
      sqlite3_bind_text(ins.get(), 3, topic.data(), static_cast<int>(topic.size()), SQLITE_STATIC);
      // An empty vector has no data pointer, which would bind NULL.
      if (m.payload.empty()) {
        sqlite3_bind_zeroblob(ins.get(), 4, 0);
      } else {
        sqlite3_bind_blob(ins.get(), 4, m.payload.data(), static_cast<int>(m.payload.size()), SQLITE_STATIC);
      }
      if (sqlite3_step(ins.get()) != SQLITE_DONE) return fail("写入");
      sqlite3_reset(ins.get());
    }
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("写入");
  return {};
}

core::Result<Dropped> Store::Append(const std::vector<Message>& batch, int64_t nowMs) {
  if (batch.empty()) return Dropped{};
  uint64_t batchBytes = 0;
  for (const auto& m : batch) batchBytes += SizeOf(m);
  Dropped dropped;
  core::Error err;
  // Room is made before the batch goes in: the freed pages take it, so the
  // files do not grow past the bound first. On a full disk that deletion
  // fails like the insert would, and both take the way below.
  if (stats_.bytes + batchBytes > limits_.maxBytes) {
    auto room = dropOldestBeyond(limits_.maxBytes > batchBytes ? limits_.maxBytes - batchBytes : 0);
    if (room) {
      dropped += *room;
    } else {
      err = room.error();
    }
  }
  if (!err) err = insert(batch, nowMs);
  if (err && NoRoom(lastRc_)) {
    // The disk is smaller than maxBytes, or others filled it: make room for
    // the batch at the expense of the oldest, and keep the smaller bound
    // from now on.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // The reserve, and folding the log into the database, give the deletion
    // room to be written.
    releaseReserve();
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    const uint64_t room = stats_.bytes > batchBytes ? stats_.bytes - batchBytes : 0;
    const uint64_t target = std::min(room, stats_.bytes - stats_.bytes / 4);
    auto freed = dropOldestBeyond(target);
    if (freed) {
      dropped += *freed;
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      limits_.maxBytes = std::min(limits_.maxBytes, std::max<uint64_t>(target, batchBytes));
      err = insert(batch, nowMs);
    } else {
      err = freed.error();
    }
  }
  if (err) {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // Whatever was dropped on the way stays dropped; the counts follow the disk.
    refreshStats();
    return err;
  }
  if (stats_.messages == 0) stats_.oldestMs = nowMs;
  stats_.messages += batch.size();
  stats_.bytes += batchBytes;
  auto expired = Expire(nowMs);
  if (!expired) return expired.error();
  dropped += *expired;
  auto over = dropOldestBeyond(limits_.maxBytes);
  if (!over) return over.error();
  dropped += *over;
  // Taken again once the disk has the room (tried after each append).
  holdReserve();
  return dropped;
}

core::Result<Dropped> Store::dropOldestWhile(const std::function<bool(int64_t keptMs, const Dropped&)>& more) {
  Dropped d;
  int64_t lastId = 0;
  {
    Stmt q(db_, "SELECT id, kept_ms, size FROM kept ORDER BY id");
    if (!q.ok()) return fail("读取");
    for (;;) {
      const int rc = sqlite3_step(q.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail("读取");
      if (!more(sqlite3_column_int64(q.get(), 1), d)) break;
      lastId = sqlite3_column_int64(q.get(), 0);
      d.bytes += static_cast<uint64_t>(sqlite3_column_int64(q.get(), 2));
      ++d.messages;
    }
  }
  if (d.messages == 0) return d;
  Stmt del(db_, "DELETE FROM kept WHERE id <= ?");
  if (!del.ok()) return fail("删除");
  sqlite3_bind_int64(del.get(), 1, lastId);
  if (sqlite3_step(del.get()) != SQLITE_DONE) return fail("删除");
  droppedTotal_ += d;
  if (auto err = refreshStats()) return err;
  return d;
}

core::Result<Dropped> Store::dropOldestBeyond(uint64_t maxBytes) {
  if (stats_.bytes <= maxBytes) return Dropped{};
  const uint64_t excess = stats_.bytes - maxBytes;
  return dropOldestWhile([excess](int64_t, const Dropped& d) { return d.bytes < excess; });
}

core::Result<Dropped> Store::Expire(int64_t nowMs) {
  const int64_t cutoff = nowMs - limits_.maxAge.count();
  if (stats_.messages == 0 || stats_.oldestMs >= cutoff) return Dropped{};
  // Kept times grow with the ids unless the clock stepped back; the walk stops
  // at the first young message either way.
  return dropOldestWhile([cutoff](int64_t keptMs, const Dropped&) { return keptMs < cutoff; });
}

core::Result<std::vector<Kept>> Store::Oldest(size_t n, int64_t afterId) {
  Stmt q(db_, "SELECT id, kept_ms, topic, payload FROM kept WHERE id > ? ORDER BY id LIMIT ?");
  if (!q.ok()) return fail("读取");
  sqlite3_bind_int64(q.get(), 1, afterId);
  sqlite3_bind_int64(q.get(), 2, static_cast<int64_t>(n));
  std::vector<Kept> out;
  std::vector<int64_t> unreadable;
  for (;;) {
    const int rc = sqlite3_step(q.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail("读取");
    Kept k;
    k.id = sqlite3_column_int64(q.get(), 0);
    k.keptMs = sqlite3_column_int64(q.get(), 1);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 2));
    auto topic = DecodeTopic(text ? std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(q.get(), 2)))
                                  : std::string_view());
    if (!topic) {
      // Not written by this store: it can never be sent, so it must not block
      // the ones behind it.
      unreadable.push_back(k.id);
      continue;
    }
    k.message.topic = std::move(topic).value();
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(q.get(), 3));
    k.message.payload.assign(p, p + sqlite3_column_bytes(q.get(), 3));
    out.push_back(std::move(k));
  }
  if (!unreadable.empty()) {
    if (auto err = Remove(unreadable)) return err;
  }
  return out;
}

core::Error Store::Remove(const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  if (auto err = exec("BEGIN IMMEDIATE")) return err;
  {
    Stmt del(db_, "DELETE FROM kept WHERE id = ? RETURNING size");
    if (!del.ok()) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return fail("删除");
    }
    for (int64_t id : ids) {
      sqlite3_bind_int64(del.get(), 1, id);
      int rc;
      while ((rc = sqlite3_step(del.get())) == SQLITE_ROW) {
        const auto size = static_cast<uint64_t>(sqlite3_column_int64(del.get(), 0));
        stats_.bytes -= std::min(stats_.bytes, size);
        if (stats_.messages) --stats_.messages;
      }
      if (rc != SQLITE_DONE) {
        auto err = fail("删除");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        refreshStats();
        return err;
      }
      sqlite3_reset(del.get());
    }
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    auto err = fail("删除");
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    refreshStats();
    return err;
  }
  Stmt o(db_, "SELECT kept_ms FROM kept ORDER BY id LIMIT 1");
  stats_.oldestMs = o.ok() && sqlite3_step(o.get()) == SQLITE_ROW ? sqlite3_column_int64(o.get(), 0) : 0;
  return {};
}

}  // namespace forward
