#pragma once
// Records returned by the PLC control and system-information operations.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "s7/byte_reader.h"

namespace s7 {

// Run states reported by PLCGetStatus.
inline constexpr int S7CpuStatusUnknown = 0x00;
inline constexpr int S7CpuStatusStop = 0x04;
inline constexpr int S7CpuStatusRun = 0x08;

// Block type letters of the block list and block information requests.
inline constexpr int Block_OB = 0x38;   // '8'
inline constexpr int Block_DB = 0x41;   // 'A'
inline constexpr int Block_SDB = 0x42;  // 'B'
inline constexpr int Block_FC = 0x43;   // 'C'
inline constexpr int Block_SFC = 0x44;  // 'D'
inline constexpr int Block_FB = 0x45;   // 'E'
inline constexpr int Block_SFB = 0x46;  // 'F'
bool IsBlockType(int type);

// The 8 bytes a session password travels as: blank-padded or cut to 8, then
// each byte XOR 0x55 and, from the third on, XOR the encoded byte two before.
std::array<uint8_t, 8> EncodePassword(std::string_view password);

struct S7CpuInfo {
  std::string ModuleTypeName;
  std::string SerialNumber;
  std::string ASName;
  std::string Copyright;
  std::string ModuleName;
};

struct S7CpInfo {
  int64_t MaxPduLength = 0;
  int64_t MaxConnections = 0;
  int64_t MaxMpiRate = 0;
  int64_t MaxBusRate = 0;
};

struct S7OrderCode {
  std::string Code;
  uint8_t V1 = 0;
  uint8_t V2 = 0;
  uint8_t V3 = 0;
};

struct S7Protection {
  unsigned schSchal = 0;
  unsigned schPar = 0;
  unsigned schRel = 0;
  unsigned bartSch = 0;
  unsigned anlSch = 0;
};

struct S7BlockInfo {
  int BlkType = 0;
  int BlkNumber = 0;
  int BlkLang = 0;
  int BlkFlags = 0;
  int MC7Size = 0;
  int64_t LoadSize = 0;
  int LocalData = 0;
  int SBBLength = 0;
  int CheckSum = 0;
  int Version = 0;
  std::string CodeDate;
  std::string IntfDate;
  std::string Author;
  std::string Family;
  std::string Header;
};

struct S7BlocksList {
  std::vector<int> OBList;
  std::vector<int> FBList;
  std::vector<int> FCList;
  std::vector<int> SFBList;
  std::vector<int> SFCList;
  std::vector<int> DBList;
  std::vector<int> SDBList;
};

struct SZLHeader {
  uint16_t LengthHeader = 0;
  uint16_t NumberOfDataRecord = 0;
};

struct S7SZL {
  SZLHeader Header;
  Bytes Data;
};

}  // namespace s7
