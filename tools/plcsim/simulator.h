#pragma once
// In-process S7-200 SMART simulator: a TCP server speaking TPKT/COTP/S7 on one
// port, with a memory image, request statistics and switchable faults so tests
// can see how a client copes with a misbehaving PLC.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "memory.h"
#include "s7_job.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace plcsim {

enum class FaultKind {
  None,
  Latency,         // the reply is sent after `delay`
  NoAnswer,        // the request is consumed and never answered
  Drop,            // the connection is closed instead of answering
  Truncate,        // the reply is cut to `keepBytes` (TPKT length patched to match)
  Garbage,         // everything after the TPKT header is replaced by noise
  CotpFrames,      // `cotpFrames` COTP-only frames go out ahead of the reply
  HeaderError,     // the reply header carries `errorWord` as error class and code
  WrongItemCount,  // the reply's item count is off by `itemCountDelta`
  ItemCode,        // the first item's return code becomes `itemCode`
  DropMidReply,    // the first `keepBytes` of the reply go out, then the connection closes
  WrongPduRef,     // the reply carries the request's PDU reference plus `pduRefDelta`
};

// Requests a fault applies to.
enum class FaultTarget { Connect, Setup, Read, Write, ReadWrite, Any };

struct Fault {
  FaultKind kind = FaultKind::None;
  FaultTarget on = FaultTarget::ReadWrite;
  int times = -1;  // replies it hits before clearing itself; -1: until replaced
  int after = 0;   // matching replies it lets pass first (a later request of several fails)
  std::chrono::milliseconds delay{0};
  size_t keepBytes = 20;
  int cotpFrames = 1;
  uint16_t errorWord = kErrNoFunction;
  int itemCountDelta = 1;
  uint8_t itemCode = 0x00;
  int pduRefDelta = 1;
};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;   // 0: a free port, see PlcSimulator::port()
  uint16_t pdu = 240;  // largest PDU granted in the setup communication
  // Connections served at once; an S7-200 SMART has a handful of connection
  // resources and drops a client beyond them. 0: no limit.
  size_t maxConnections = 8;
  Memory memory;
};

// One read counter (PlcState::readCounters) as the reads took it: the value
// the next read carries, the values whose reply is still on its way, and the
// ones whose reply a fault changed, held or swallowed or that could not be
// sent (the newest PlcSimulator::kItemHistory). Every other value a read
// took below `next` went out as answered.
struct ReadCounterLog {
  size_t at = 0;
  uint32_t next = 0;
  std::vector<uint32_t> sending;
  std::deque<uint32_t> spoilt;
};

struct Stats {
  uint64_t connects = 0;  // COTP connection requests
  uint64_t setup = 0;
  uint64_t read = 0;
  uint64_t write = 0;
  uint64_t other = 0;  // any other S7 PDU, malformed ones included
  uint64_t openConnections = 0;
  uint64_t refusedConnections = 0;  // closed at once: every connection resource was taken
  // Item counts of the most recent read and write requests, oldest first.
  std::deque<size_t> readItems;
  std::deque<size_t> writeItems;
  // When each of those requests was handled, paired with readItems and
  // writeItems: shows how a client's requests cluster in time (a poll's span,
  // the gap between polls, where a write spends its time).
  std::deque<std::chrono::steady_clock::time_point> readTimes;
  std::deque<std::chrono::steady_clock::time_point> writeTimes;
  // Bytes on the wire of each of those reads, TPKT headers included: the
  // request's frames as received and the reply's frame as answered (before
  // any fault changes it). What a client's plan of its traffic is held to.
  std::deque<size_t> readRequestBytes;
  std::deque<size_t> readReplyBytes;
  std::vector<ReadCounterLog> readCounters;  // in the order of the memory's list
};

class PlcSimulator {
 public:
  static constexpr uint16_t kMinPdu = plcsim::kMinPdu;
  static constexpr uint16_t kMaxPdu = 960;
  static constexpr size_t kItemHistory = 1024;

  explicit PlcSimulator(Options options = {});
  ~PlcSimulator();
  PlcSimulator(const PlcSimulator&) = delete;
  PlcSimulator& operator=(const PlcSimulator&) = delete;

  core::Error Start();
  // Closes the listener and every connection, waiting for their threads.
  void Stop();
  uint16_t port() const { return port_; }
  const std::string& host() const { return options_.host; }

  // Memory access for tests, atomic with respect to requests.
  core::Result<Bytes> ReadBytes(uint8_t area, uint16_t db, size_t start, size_t n) const;
  core::Error WriteBytes(uint8_t area, uint16_t db, size_t start, std::span<const uint8_t> data);
  core::Result<bool> ReadBit(uint8_t area, uint16_t db, size_t byte, unsigned bit) const;
  core::Error WriteBit(uint8_t area, uint16_t db, size_t byte, unsigned bit, bool on);
  core::Result<Counter> ReadCounter(size_t index) const;
  core::Error WriteCounter(size_t index, Counter value);
  core::Result<Timer> ReadTimer(size_t index) const;
  core::Error WriteTimer(size_t index, Timer value);

  void SetFault(Fault fault);
  void ClearFault() { SetFault(Fault{}); }

  Stats GetStats() const;
  void ResetStats();
  // Blocks until pred holds for the statistics or the timeout passes; returns
  // whether it held. Statistics change before a reply is sent.
  bool WaitFor(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds timeout) const;

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void acceptLoop();
  void serve(Connection& c);
  void reapLocked();
  // Sends a reply frame through the fault in force; false: close the
  // connection. `asBuilt` tells whether the frame went out whole, unchanged
  // and without delay.
  bool deliver(int fd, FaultTarget target, Bytes frame, bool* asBuilt = nullptr);
  // Waits `d` unless Stop comes first; false: stopping.
  bool pause(std::chrono::microseconds d);
  bool takeFault(FaultTarget target, Fault& out, uint64_t& seed);
  // A job handled: its kind, items and the bytes of its request and reply frames.
  void record(JobKind kind, size_t items, size_t requestBytes, size_t replyBytes);
  void settleCounted(const std::vector<CountedRead>& counted, bool asBuilt);
  void bumpStats(const std::function<void(Stats&)>& change);

  Options options_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  std::mutex connMu_;
  std::list<std::unique_ptr<Connection>> conns_;

  mutable std::mutex memMu_;  // options_.memory

  std::mutex faultMu_;
  Fault fault_;
  uint64_t garbageSeed_ = 1;

  mutable std::mutex statsMu_;
  mutable std::condition_variable statsCv_;
  Stats stats_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
};

}  // namespace plcsim
