/*
 * Appends log lines to one file and, before a line would push it past the limit, renames that file
 * to a backup whose name carries a UTC millisecond stamp. The writing thread queues the backup's
 * path in jobs_, and a worker thread compresses it and then deletes backups by count and age.
 * Scans rebuild the list of backups from the file names in the directory. writeMu_ guards the
 * descriptor and size, jobMu_ the queue and its flags. A rotation takes jobMu_ while holding
 * writeMu_, so taking them in the reverse order could deadlock.
 */
#include "sdk/logger/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

namespace logger {
namespace fs = std::filesystem;

namespace {

constexpr size_t kStampLen = 23;  // YYYY-MM-DDTHH-MM-SS.mmm
constexpr std::string_view kGz = ".gz";

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Parses a UTC stamp of kStampLen characters into Unix milliseconds.
bool parseStamp(std::string_view s, int64_t* millis) {
  // Must come first: the loop below indexes s up to kStampLen.
  if (s.size() != kStampLen) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLen; ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    // A 'd' in the shape accepts any digit; every other character must match exactly.
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  // tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  *millis = static_cast<int64_t>(timegm(&tm)) * 1000 + num(20, 3);
  return true;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may accept only part of the data; the rest goes out in the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

RotatingWriter::RotatingWriter(RotationOptions opts) : opts_(std::move(opts)) {
  if (opts_.maxBytes <= 0) opts_.maxBytes = kDefaultMaxBytes;
  fs::path p(opts_.path);
  // A bare name such as app.log has no parent; without the dot, backup paths would start at the
  // root directory.
  dir_ = p.parent_path().empty() ? std::string(".") : p.parent_path().string();
  stem_ = p.stem().string();
  ext_ = p.extension().string();
}

core::Result<std::shared_ptr<RotatingWriter>> RotatingWriter::Open(RotationOptions opts) {
  if (opts.path.empty()) return core::New("empty log file path");
  std::shared_ptr<RotatingWriter> w(new RotatingWriter(std::move(opts)));
  std::error_code ec;
  fs::create_directories(w->dir_, ec);
  if (core::Error err = w->openFile()) return err;
  // Backups left uncompressed by an earlier process are finished now.
  for (const Backup& b : w->scanBackups()) {
    // The scan also returns backups of which only the archive remains; those need no job.
    if (exists(b.path)) w->jobs_.push_back(b.path);
  }
  w->millPending_ = true;
  // The thread gets a raw pointer because a shared one would keep the writer alive and its
  // destructor, which joins the thread, would not run.
  w->thread_ = std::thread([raw = w.get()] { raw->worker(); });
  return w;
}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lock(jobMu_);
    // Set under the lock so that the worker cannot miss it between testing its condition and going
    // to sleep.
    stopping_ = true;
  }
  jobCv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

core::Error RotatingWriter::openFile() {
  fd_ = ::open(opts_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return core::Errorf("open {}: {}", opts_.path, std::strerror(errno));
  struct stat st;
  // An existing file is appended to, so its present length counts towards the limit.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return {};
}

void RotatingWriter::WriteLine(std::string_view line) {
  std::lock_guard lock(writeMu_);
  // A line longer than the limit still goes whole into a fresh file.
  if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > opts_.maxBytes) rotateLocked();
  // After a failed reopen each line tries again, and is dropped if that fails too.
  if (fd_ < 0 && openFile()) return;
  if (writeAll(fd_, line)) size_ += static_cast<int64_t>(line.size());
}

void RotatingWriter::rotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Stamps only move forward so that names stay unique and sort in order.
  int64_t millis = std::max(nowMillis(), lastMillis_ + 1);
  std::string backup = BackupName(millis);
  while (exists(backup) || exists(backup + std::string(kGz))) backup = BackupName(++millis);
  // Keeps the stamp actually used: a second rotation within the same millisecond gets at least one
  // more.
  lastMillis_ = millis;
  bool renamed = ::rename(opts_.path.c_str(), backup.c_str()) == 0;
  (void)openFile();
  if (renamed) {
    std::lock_guard lock(jobMu_);
    jobs_.push_back(std::move(backup));
    jobCv_.notify_all();
  }
}

std::string RotatingWriter::BackupName(int64_t unixMillis) const {
  // For app.log, 1700000000123 splits into 1700000000 seconds and 123 ms, giving
  // app-2023-11-14T22-13-20.123.log.
  std::time_t secs = static_cast<std::time_t>(unixMillis / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}/{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", dir_, stem_, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, unixMillis % 1000, ext_);
}

std::vector<RotatingWriter::Backup> RotatingWriter::scanBackups() const {
  std::vector<Backup> out;
  std::string prefix = stem_ + "-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    std::string name = entry.path().filename().string();
    std::string_view n(name);
    if (n.ends_with(kGz)) n.remove_suffix(kGz.size());
    // The exact length keeps out files of a longer stem: for app.log a backup name has 4 + 23 + 4
    // = 31 characters.
    if (!n.starts_with(prefix) || !n.ends_with(ext_) || n.size() != prefix.size() + kStampLen + ext_.size()) continue;
    int64_t millis = 0;
    if (!parseStamp(n.substr(prefix.size(), kStampLen), &millis)) continue;
    std::string path = dir_ + "/" + std::string(n);
    // A backup whose compression finished but whose original survived counts once.
    if (std::none_of(out.begin(), out.end(), [&](const Backup& b) { return b.path == path; }))
      out.push_back(Backup{std::move(path), millis});
  }
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    return a.millis != b.millis ? a.millis < b.millis : a.path < b.path;
  });
  return out;
}

std::vector<std::string> RotatingWriter::ListBackups() const {
  std::vector<std::string> out;
  for (const Backup& b : scanBackups()) out.push_back(exists(b.path + std::string(kGz)) ? b.path + ".gz" : b.path);
  return out;
}

void RotatingWriter::worker() {
  std::unique_lock lock(jobMu_);
  for (;;) {
    jobCv_.wait(lock, [&] { return stopping_ || !jobs_.empty() || millPending_; });
    // Stopping alone does not end the loop: queued backups are still compressed first.
    if (jobs_.empty() && !millPending_) return;
    std::deque<std::string> jobs;
    jobs.swap(jobs_);
    millPending_ = false;
    // Set under the same lock that emptied the queue, so WaitIdle cannot take a batch in progress
    // for idle.
    busy_ = true;
    lock.unlock();
    for (const std::string& path : jobs) compress(path);
    prune();
    lock.lock();
    busy_ = false;
    jobCv_.notify_all();
  }
}

void RotatingWriter::WaitIdle() {
  std::unique_lock lock(jobMu_);
  jobCv_.wait(lock, [&] { return jobs_.empty() && !millPending_ && !busy_; });
}

void RotatingWriter::compress(const std::string& path) {
  std::string gz = path + std::string(kGz);
  if (exists(gz)) {  // finished before, only the original was left behind
    ::unlink(path.c_str());
    return;
  }
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return;  // pruned meanwhile
  // scanBackups does not match this suffix, so a half-written archive is not counted as a backup.
  std::string tmp = gz + ".tmp";
  gzFile out = gzopen(tmp.c_str(), "wb");
  bool ok = out != nullptr;
  char buf[64 * 1024];
  while (ok) {
    size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n > 0 && gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
    // A short read means end of file or an error; only ferror tells them apart.
    if (n < sizeof buf) {
      ok = ok && !std::ferror(in);
      break;
    }
  }
  std::fclose(in);
  // gzclose writes out what is still buffered, so its failure also spoils the archive.
  if (out && gzclose(out) != Z_OK) ok = false;
  // The original is removed only once a complete archive exists.
  if (ok && ::rename(tmp.c_str(), gz.c_str()) == 0) {
    ::unlink(path.c_str());
  } else {
    ::unlink(tmp.c_str());
  }
}

void RotatingWriter::prune() {
  std::vector<Backup> backups = scanBackups();
  auto remove = [](const Backup& b) {
    ::unlink(b.path.c_str());
    ::unlink((b.path + std::string(kGz)).c_str());
  };
  size_t first = 0;
  if (opts_.maxBackups > 0 && backups.size() > opts_.maxBackups) {
    // Oldest come first: with 5 backups and a limit of 3, indices 0 and 1 go and the age check
    // starts at 2.
    first = backups.size() - opts_.maxBackups;
    std::for_each(backups.begin(), backups.begin() + static_cast<ptrdiff_t>(first), remove);
  }
  if (opts_.maxAgeDays > 0) {
    // Age is judged by the stamp in the name, not by file times; 7 days are 604,800,000 ms.
    int64_t cutoff = nowMillis() - opts_.maxAgeDays * 86'400'000;
    for (size_t i = first; i < backups.size(); ++i) {
      if (backups[i].millis < cutoff) remove(backups[i]);
    }
  }
}

}  // namespace logger
