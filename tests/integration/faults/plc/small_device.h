#pragma once
// The device of the fault cases: a few tags of V memory polled every 200 ms
// with a time-out and idle close of one second, and the PLC memory behind it
// before and after a restart. The PLC numbers its reads in V12 (tag seq), so
// each data point tells which read it came from.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

namespace plcfaults {

using nlohmann::json;

inline constexpr int64_t kPeriodMs = 200;
inline constexpr int kTimeoutS = 1;               // the device's exchange time-out, and its idle close
inline constexpr size_t kSeqAt = 12;              // the PLC's read counter, V12..V15
inline constexpr uint32_t kRestartSeq = 1000000;  // where a restarted PLC counts from

// Bits of V0, an INT, a REAL, a DWORD and the read counter: one read request
// a poll (one block range, V0..V15).
inline std::string memoryWith(const char* fields, uint32_t seqFrom) {
  return fmt::format("v:\n  0: [{}, {}, {}, {}, {}]\nplc:\n  readCounters: [{}]\n", fields, seqFrom >> 24,
                     (seqFrom >> 16) & 0xFF, (seqFrom >> 8) & 0xFF, seqFrom & 0xFF, kSeqAt);
}
inline std::string MemoryA(uint32_t seqFrom = 0) {
  return memoryWith("0x05, 0x00, 0x04, 0xD2, 0x3F, 0xC0, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF", seqFrom);
}
inline std::string MemoryB(uint32_t seqFrom = 0) {
  return memoryWith("0x0A, 0x00, 0xFF, 0xFE, 0x40, 0x20, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04", seqFrom);
}
// The published values besides seq.
inline const json kFieldsA = json::parse(R"({"b0":1,"b1":0,"b2":1,"b3":0,"i":1234,"r":1.5,"dw":3735928559})");
inline const json kFieldsB = json::parse(R"({"b0":0,"b1":1,"b2":0,"b3":1,"i":-2,"r":2.5,"dw":16909060})");

inline json config(int port) {
  json tags = json::array();
  for (int bit = 0; bit < 4; ++bit)
    tags.push_back(
        {{"id", fmt::format("b{}", bit)}, {"area", 132}, {"dataType", "BOOL"}, {"start", 0}, {"bitIndex", bit}});
  tags.push_back({{"id", "i"}, {"area", 132}, {"dataType", "INT"}, {"start", 2}});
  tags.push_back({{"id", "r"}, {"area", 132}, {"dataType", "REAL"}, {"start", 4}});
  tags.push_back({{"id", "dw"}, {"area", 132}, {"dataType", "DWORD"}, {"start", 8}});
  tags.push_back({{"id", "seq"}, {"area", 132}, {"dataType", "DWORD"}, {"start", kSeqAt}});
  const json settings{{"ip", "127.0.0.1"},
                      {"port", port},
                      {"localTsap", "0101"},
                      {"remoteTsap", "0201"},
                      {"interval", kPeriodMs / 1000.0},
                      {"timeout", kTimeoutS},
                      {"idleTimeout", kTimeoutS}};
  return {{"id", "inst"},
          {"tables",
           json::array(
               {{{"id", "t"},
                 {"devices", json::array({{{"id", "d"}, {"device", {{"settings", settings}, {"tags", tags}}}}})}}})}};
}

}  // namespace plcfaults
