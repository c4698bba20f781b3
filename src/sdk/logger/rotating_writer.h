#pragma once
// A log file that is renamed to a time-stamped backup once it would grow past
// a size limit. Backups are gzip-compressed and pruned by count and age on a
// background thread, so the write path only renames and reopens.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/result.h"
#include "sdk/logger/sink.h"

namespace logger {

struct RotationOptions {
  std::string path;
  int64_t maxBytes = 0;     // <= 0: kDefaultMaxBytes
  uint64_t maxBackups = 0;  // 0: keep all
  int64_t maxAgeDays = 0;   // <= 0: keep regardless of age
};

class RotatingWriter final : public Sink {
 public:
  static constexpr int64_t kDefaultMaxBytes = int64_t{100} * 1024 * 1024;

  // Creates missing directories and opens `path` for appending.
  static core::Result<std::shared_ptr<RotatingWriter>> Open(RotationOptions opts);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  void WriteLine(std::string_view line) override;
  // Blocks until every backup made so far is compressed and pruned.
  void WaitIdle();

  // Backup name for a rotation at `unixMillis`: dir/name-YYYY-MM-DDTHH-MM-SS.mmm.ext (UTC).
  std::string BackupName(int64_t unixMillis) const;
  // Existing backups (compressed or not), oldest first.
  std::vector<std::string> ListBackups() const;

 private:
  struct Backup {
    std::string path;  // without ".gz"
    int64_t millis;
  };
  explicit RotatingWriter(RotationOptions opts);
  core::Error openFile();
  void rotateLocked();
  void worker();
  void compress(const std::string& path);
  void prune();
  std::vector<Backup> scanBackups() const;

  RotationOptions opts_;
  std::string dir_, stem_, ext_;

  std::mutex writeMu_;
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t lastMillis_ = 0;

  std::mutex jobMu_;
  std::condition_variable jobCv_;
  std::deque<std::string> jobs_;  // backups waiting for compression
  bool millPending_ = false;      // prune requested without a new backup
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace logger
