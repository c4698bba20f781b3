#pragma once
// Memory image of a simulated S7-200 SMART: byte areas (I, Q, M, V = DB 1, SM,
// AI, AQ ...), counters and timers. Not synchronised: PlcSimulator guards it with
// one mutex so every request sees and leaves a consistent image.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "plc_state.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace plcsim {

using Bytes = std::vector<uint8_t>;

// Area codes as they appear in request items.
namespace area {
inline constexpr uint8_t kSysInfo = 0x03;     // system information of the 200 family
inline constexpr uint8_t kS = 0x04;           // sequence control relays (S)
inline constexpr uint8_t kSM = 0x05;          // system flags (SM)
inline constexpr uint8_t kAI = 0x06;          // analog inputs (AIW)
inline constexpr uint8_t kAQ = 0x07;          // analog outputs (AQW)
inline constexpr uint8_t kCounter = 0x1C;     // classic counters: 2-byte value
inline constexpr uint8_t kTimer = 0x1D;       // classic timers: 2-byte value
inline constexpr uint8_t kCounter200 = 0x1E;  // 200 counters: status byte + 2-byte value
inline constexpr uint8_t kTimer200 = 0x1F;    // 200 timers: status byte + 4-byte value
inline constexpr uint8_t kInputs = 0x81;
inline constexpr uint8_t kOutputs = 0x82;
inline constexpr uint8_t kFlags = 0x83;
inline constexpr uint8_t kDB = 0x84;
}  // namespace area

bool IsCounterArea(uint8_t a);
bool IsTimerArea(uint8_t a);

struct Counter {
  uint16_t value = 0;
  bool done = false;  // the counter's status bit
};
struct Timer {
  uint32_t value = 0;
  bool done = false;
};

class Memory {
 public:
  static constexpr uint16_t kVMemoryDB = 1;  // V memory is served as DB 1

  // Sizes of a CPU with the largest memory of the family, contents zeroed.
  Memory();

  // Storage of a byte-addressed area; `db` counts only for area::kDB. Null when
  // the area or the DB does not exist.
  Bytes* Find(uint8_t area, uint16_t db);
  const Bytes* Find(uint8_t area, uint16_t db) const;
  // Sets the size of a byte area (creating a DB when needed); kept bytes stay.
  core::Error Resize(uint8_t area, uint16_t db, size_t size);
  void ResizeCounters(size_t n) { counters_.resize(n); }
  void ResizeTimers(size_t n) { timers_.resize(n); }

  core::Result<Bytes> Read(uint8_t area, uint16_t db, size_t start, size_t n) const;
  core::Error Write(uint8_t area, uint16_t db, size_t start, std::span<const uint8_t> data);
  core::Result<bool> ReadBit(uint8_t area, uint16_t db, size_t byte, unsigned bit) const;
  core::Error WriteBit(uint8_t area, uint16_t db, size_t byte, unsigned bit, bool on);

  std::vector<Counter>& Counters() { return counters_; }
  const std::vector<Counter>& Counters() const { return counters_; }
  std::vector<Timer>& Timers() { return timers_; }
  const std::vector<Timer>& Timers() const { return timers_; }
  PlcState& Plc() { return plc_; }
  const PlcState& Plc() const { return plc_; }

 private:
  static uint32_t key(uint8_t area, uint16_t db) {
    return static_cast<uint32_t>(area) << 16 | (area == area::kDB ? db : 0);
  }
  std::map<uint32_t, Bytes> bytes_;
  std::vector<Counter> counters_;
  std::vector<Timer> timers_;
  PlcState plc_;
};

}  // namespace plcsim
