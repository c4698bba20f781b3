#pragma once
// Store and forward in front of the bus: a message the bus does not take is
// kept on disk, and kept messages go out again, oldest first and at a bounded
// rate, beside the live ones once the bus takes messages again.
//
// Two threads of its own: a writer that commits the messages of concurrent
// publishers in one transaction (each publisher waits for the commit that
// holds its message), and a replayer that sends kept messages and removes
// each only after the bus accepted it. A replay slice (a tenth of a second's
// worth of messages, at most kMaxSlice) is sent at once, each message
// waiting for its own report, so a bus that confirms every message after a
// round trip (Kafka) still reaches the rate. A restart between the bus
// accepting a replayed message and its removal sends it once more: the
// window is one replay slice. A removal that fails is retried, with the
// replay paused, rather than sending the same slice again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/core/context.h"
#include "sdk/core/error.h"
#include "sdk/forward/store.h"
#include "sdk/mq/mq.h"

namespace forward {

struct Options {
  std::filesystem::path dir;
  Limits limits;
  int64_t replayRate = 500;  // messages a second
  // Deadline of one replayed send (the bus time-out).
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  // Unix milliseconds; the system clock when empty.
  std::function<int64_t()> nowMs;
  // How often messages past maxAge are looked for while nothing is appended.
  std::chrono::milliseconds expireEvery = std::chrono::seconds(10);
};

// Kept messages sent in one replay slice at most, whatever the rate.
inline constexpr size_t kMaxSlice = 500;

struct Counters {
  bool storeOpen = false;
  uint64_t messages = 0;  // kept now
  uint64_t bytes = 0;
  int64_t oldestMs = 0;   // 0 when nothing is kept
  uint64_t kept = 0;      // ever kept
  uint64_t replayed = 0;  // kept, accepted by the bus, then removed
  uint64_t dropped = 0;   // pushed out by a limit or a full disk
  uint64_t keepFailures = 0;
};

class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  // Opens the store (a failure is logged with path and reason, and opening
  // is tried again when a message needs keeping) and starts the threads.
  static std::shared_ptr<Forwarder> Start(Options opts, std::shared_ptr<mq::MQ> bus);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  struct Outcome {
    bool attempted = false;  // false: the bus is known down and the live send was skipped
    core::Error busErr;      // the live send's failure
    bool kept = false;       // committed to the store
    core::Error keepErr;
  };
  // Sends live unless the bus is known down with messages already kept;
  // otherwise, or when the send fails, keeps the message before returning.
  Outcome Publish(const core::Context& ctx, const std::vector<std::string>& topic, const core::Bytes& payload);

  // Ends both threads after committing what is waiting, and ends a run of
  // drops with its count; idempotent.
  void Stop();
  Counters counters() const;

  // Bus connection events (also the watch registered by Start).
  void BusUp();
  void BusDown();

 private:
  struct Group;
  Forwarder(Options opts, std::shared_ptr<mq::MQ> bus);
  int64_t now() const;
  core::Error keep(const std::vector<std::string>& topic, const core::Bytes& payload);
  void writeLoop();
  void replayLoop();
  bool ensureStore();  // storeMu_ held
  // Counts what the store dropped since the last look; true when it did.
  bool noteDrops();   // storeMu_ held
  void endDropRun();  // storeMu_ held
  void noteStats();   // storeMu_ held
  void noteKeepFailure(const core::Error& err, size_t messages);
  struct SliceResult {
    size_t read = 0;      // kept messages read for the slice
    size_t accepted = 0;  // of those, taken by the bus
    bool failed = false;  // the bus refused one
  };
  SliceResult replaySlice(size_t n);
  // Removes replayed messages; on failure keeps them for removeAccepted.
  void removeAccepted(std::vector<int64_t> ids);
  bool waitStop(std::chrono::steady_clock::time_point until);  // true when stopping
  void markDown(const core::Error& err);

  Options opts_;
  std::shared_ptr<mq::MQ> bus_;

  std::mutex mu_;                   // open_, stopping_
  std::condition_variable cv_;      // the writer waits for messages, the replayer for work
  std::condition_variable doneCv_;  // publishers wait for their group's commit
  std::shared_ptr<Group> open_;
  bool stopping_ = false;
  bool wake_ = false;  // replayer: something was kept

  std::mutex storeMu_;  // the store is not thread-safe
  std::unique_ptr<Store> store_;
  std::chrono::steady_clock::time_point lastOpenAttempt_{};
  bool openTried_ = false;
  bool openFailing_ = false;
  core::Error openErr_;
  Dropped droppedSeen_;  // the store's droppedTotal when last looked at
  bool dropRun_ = false;
  uint64_t dropRunCount_ = 0;
  bool droppedSinceExpire_ = false;

  // Replayer only: messages the bus accepted whose removal failed; no slice
  // is sent while there are any, and their removal is tried again later.
  std::vector<int64_t> unremoved_;
  std::chrono::steady_clock::duration removeBackoff_{};
  std::chrono::steady_clock::time_point removeRetryAt_{};

  std::atomic<bool> stopRequested_{false};  // stopping_, readable without mu_
  std::atomic<bool> up_{true};
  std::atomic<bool> downLogged_{false};
  std::atomic<bool> writeFailing_{false};
  std::atomic<bool> storeOpen_{false};
  std::atomic<uint64_t> messages_{0}, bytes_{0}, kept_{0}, replayed_{0}, dropped_{0}, keepFailures_{0};
  std::atomic<int64_t> oldestMs_{0};

  std::thread writer_, replayer_;
};

}  // namespace forward
