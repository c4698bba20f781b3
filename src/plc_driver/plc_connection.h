#pragma once
// One open PLC connection shared by every device of its connection key. The
// lock serialises whole conversations (a poll read, a command write), so the
// batches of one device are never interleaved with another's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "plc_driver/areas.h"
#include "plc_driver/read_plan.h"
#include "s7/client.h"
#include "s7/errors.h"
#include "s7/tcp_client_handler.h"
#include "sdk/core/context.h"
#include "sdk/core/mutex.h"
#include "sdk/core/result.h"

namespace plc_driver {

// What one read cost, for the poll's metrics.
struct ReadStats {
  uint64_t requests = 0;
};

class PlcConnection {
 public:
  // `transport` is absent for a client without one (tests).
  PlcConnection(std::unique_ptr<s7::Client> client, std::shared_ptr<s7::TCPClientHandler> transport);

  bool hasTransport() const { return transport_ != nullptr; }

  // Reads a compiled plan's items in the batches the plan lays out for this
  // connection's PDU and `batchLimit` (counters and timers one at a time,
  // the rest grouped by area, DB number and amount, sorted by start, and
  // packed across groups into batches whose request and reply fit the PDU,
  // an item too large for any reply alone with the area read), then its
  // block ranges. A block range
  // the PLC refused is split into its tags for good and they are read at
  // once, in the same conversation. An item the PLC refuses fails its tags
  // only; an error ends the read (transport, protocol). Returns the layout
  // the results are in.
  core::Result<const ReadPlan::Layout*> read(const core::Context& ctx, ReadPlan& plan, int batchLimit,
                                             const std::string& deviceId, ReadStats* stats = nullptr) EXCLUDES(mu_);
  // The PDU length the PLC granted this connection.
  int PDULength() const;
  // Writes the items in consecutive multi-item jobs of `jobSizes` items, in
  // order, in one conversation; per-item results land in their Error. On a
  // failed job `itemsAnswered` is the count of items of the jobs before it,
  // whose results stand; nothing later was sent.
  core::Error write(std::vector<s7::S7DataItem>& items, const std::vector<size_t>& jobSizes, size_t* itemsAnswered)
      EXCLUDES(mu_);
  // Closes the transport once the conversation in progress has ended, so
  // the PLC gets its connection slot back at once.
  void closeAfterConversation() EXCLUDES(mu_);
  // Closes the transport at once (a restart, whose aborts end every exchange).
  core::Error closeNow();

 private:
  core::Error readLayout(const core::Context& ctx, ReadPlan& plan, ReadPlan::Layout& layout,
                         const std::string& deviceId, ReadStats* stats) REQUIRES(mu_);
  core::Error readCounterOrTimer(s7::S7DataItem& item) REQUIRES(mu_);
  core::Error readAlone(s7::S7DataItem& item) REQUIRES(mu_);

  // Serialises whole conversations (a poll read, a command write).
  core::Mutex mu_;
  const std::unique_ptr<s7::Client> client_;
  const std::shared_ptr<s7::TCPClientHandler> transport_;
};

// The transport to ip:port with the given TSAPs, not connected yet; the
// time-outs replace the transport's defaults. `abort`, when given, cuts the
// connect and every later exchange short; `idleQueue` runs the transport's
// idle close (absent: the process's shared queue).
std::shared_ptr<s7::TCPClientHandler> NewPlcTransport(const std::string& ip, int port, int localTsap, int remoteTsap,
                                                      std::chrono::seconds timeout, std::chrono::seconds idleTimeout,
                                                      std::shared_ptr<s7::AbortSignal> abort = nullptr,
                                                      std::shared_ptr<core::TimerQueue> idleQueue = nullptr);
// NewPlcTransport, connected, with its client.
core::Result<std::shared_ptr<PlcConnection>> OpenPlcConnection(const std::string& ip, int port, int localTsap,
                                                               int remoteTsap, std::chrono::seconds timeout,
                                                               std::chrono::seconds idleTimeout,
                                                               std::shared_ptr<s7::AbortSignal> abort = nullptr,
                                                               std::shared_ptr<core::TimerQueue> idleQueue = nullptr);
// The connection over a transport that has connected.
std::shared_ptr<PlcConnection> PlcConnectionOver(std::shared_ptr<s7::TCPClientHandler> transport);

// True for an S7 result that means success.
inline bool isOk(const core::Error& err) { return s7::IsSuccess(err); }

}  // namespace plc_driver
