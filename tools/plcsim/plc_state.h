#pragma once
// What an S7-200 SMART tells about itself besides its memory: run state,
// clock, identity (the system status lists), program blocks and the password
// that protects it. Set up from the memory file's "plc" section.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plcsim {

using PlcBytes = std::vector<uint8_t>;

// Block type letters of the block functions.
namespace block {
inline constexpr uint8_t kOB = '8';
inline constexpr uint8_t kDB = 'A';
inline constexpr uint8_t kSDB = 'B';
inline constexpr uint8_t kFC = 'C';
inline constexpr uint8_t kSFC = 'D';
inline constexpr uint8_t kFB = 'E';
inline constexpr uint8_t kSFB = 'F';
}  // namespace block

struct Block {
  uint8_t type = block::kOB;  // letter
  uint16_t number = 1;
  uint8_t language = 1;  // 1 STL, 2 LAD, 3 FBD, 4 SCL, 5 DB, 6 GRAPH
  int size = -1;         // MC7 bytes; -1: a DB's memory size, else 0
  uint16_t localData = 0;
  std::string author = "SIMATIC";
  std::string family = "S7-200";
  std::string name;
  uint8_t version = 0x01;
  uint16_t checksum = 0;
  uint16_t codeDays = 0;  // days since 1984-01-01
  uint16_t interfaceDays = 0;
};

struct Identity {
  std::string orderCode = "6ES7 288-1ST40-0AA1";
  uint8_t firmware[3] = {2, 7, 1};
  std::string asName = "S7-200 SMART";
  std::string moduleName = "CPU ST40";
  std::string plantId;
  std::string copyright = "Original Siemens Equipment";
  std::string serialNumber = "SZVC2WAB000001";
  std::string moduleTypeName = "CPU ST40 DC/DC/DC";
  uint16_t maxConnections = 8;
  uint32_t mpiRate = 187500;  // bit/s
  uint32_t busRate = 187500;
};

struct PlcState {
  bool running = true;
  // PLC time = host UTC time + offset; a frozen clock stays at `frozenAt`.
  std::chrono::system_clock::duration clockOffset{0};
  bool clockFrozen = false;
  std::chrono::system_clock::time_point frozenAt{};
  // Time the CPU takes to answer each S7 job (setup, read, write, userdata).
  // It serves one job of a connection at a time, so the next waits for it.
  std::chrono::microseconds replyDelay{0};
  // V offsets of double words that number the reads: each read request
  // whose items take a byte of one adds one to it once its reply is built,
  // as a program that stamps every answer it serves would. A client tells
  // one answer from another by it, so a test can account for every read.
  std::vector<size_t> readCounters;
  std::string password;          // empty: no protection
  uint16_t protectionLevel = 3;  // in force without the session password
  Identity identity;
  std::vector<Block> blocks = {
      {.type = block::kOB,
       .number = 1,
       .language = 2,
       .size = 146,
       .name = "MAIN",
       .checksum = 0x6A1B,
       .codeDays = 14687,
       .interfaceDays = 14687},
      {.type = block::kDB, .number = 1, .language = 5, .name = "V_MEMORY", .codeDays = 14687, .interfaceDays = 14687},
      {.type = block::kSDB,
       .number = 0,
       .language = 0,
       .size = 304,
       .name = "SYSTEM",
       .codeDays = 14687,
       .interfaceDays = 14687},
  };

  std::chrono::system_clock::time_point Now() const {
    return clockFrozen ? frozenAt : std::chrono::system_clock::now() + clockOffset;
  }
  void SetClock(std::chrono::system_clock::time_point t) {
    if (clockFrozen) {
      frozenAt = t;
    } else {
      clockOffset = t - std::chrono::system_clock::now();
    }
  }
};

// Per-connection state of the userdata functions.
struct ControlSession {
  bool authorised = false;  // the session password was given
  // Rest of a list sent in fragments, asked for with the sequence number.
  PlcBytes pending;
  uint8_t pendingGroup = 0;
  uint8_t pendingSub = 0;
  uint8_t seq = 0;
};

}  // namespace plcsim
