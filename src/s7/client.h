#pragma once
// The S7 client: single-area transfers split by the negotiated PDU length and
// multi-item reads and writes, over a ClientHandler.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "s7/address.h"
#include "s7/byte_reader.h"
#include "s7/helper.h"
#include "s7/records.h"
#include "s7/transport.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"
#include "sdk/core/value.h"

namespace s7 {

// Area codes.
inline constexpr int S7AreaPE = 0x81;     // process inputs
inline constexpr int S7AreaPA = 0x82;     // process outputs
inline constexpr int S7AreaMK = 0x83;     // flags
inline constexpr int S7AreaDB = 0x84;     // data blocks
inline constexpr int S7AreaTM = 0x1D;     // timers
inline constexpr int S7AreaCT = 0x1E;     // counters
inline constexpr int S7AreaTM200 = 0x1F;  // timers of the 200 family
inline constexpr int S7AreaS200 = 0x04;   // sequence control relays (S) of the 200 family
inline constexpr int S7AreaSM200 = 0x05;  // system flags (SM) of the 200 family
inline constexpr int S7AreaAI200 = 0x06;  // analog inputs (AIW) of the 200 family
inline constexpr int S7AreaAQ200 = 0x07;  // analog outputs (AQW) of the 200 family

// Word-length codes.
inline constexpr int S7WLBit = 0x01;
inline constexpr int S7WLByte = 0x02;
inline constexpr int S7WLChar = 0x03;
inline constexpr int S7WLWord = 0x04;
inline constexpr int S7WLInt = 0x05;
inline constexpr int S7WLDWord = 0x06;
inline constexpr int S7WLDInt = 0x07;
inline constexpr int S7WLReal = 0x08;
inline constexpr int S7WLTimer = 0x1D;
inline constexpr int S7WLCounter = 0x1E;
inline constexpr int S7WLTimer200 = 0x1F;

// Element size of a word length in bytes; 0 for codes we cannot transfer.
int dataSizeByte(int wordLen);
// Bytes a PLC returns per element of a multi-read item. Mostly the element
// size, but the 200 family's counters (0x1E) come as a status byte and a
// 16-bit value and its timers (0x1F) as a status byte and a 32-bit value.
// Codes without a size count one byte an element.
int replyElementSize(int wordLen);
// Data bytes one request of an area read carries at `pduLength`: a longer
// byte read goes in chunks of this size.
int64_t AreaReadChunkBytes(int pduLength);

// One variable of a multi-item transfer.
struct S7DataItem {
  int Area = 0;
  int WordLen = 0;
  int DBNumber = 0;
  int Start = 0;  // bit address for bits and bytes, element number for timers and counters
  int Amount = 0;
  Bytes Data;         // read: filled in place up to its size; write: the bytes to send
  std::string Error;  // per item: empty on success, else the failure's text
};

// References to items, so that a group can be ordered without moving them.
struct S7DataItemList {
  std::vector<S7DataItem*> Items;
};
// Orders the references by ascending Start (not stable); the items stay put.
void Sort(S7DataItemList& list);

// Both frames of a multi-item read, kept for diagnostics.
struct ReadMultiResult {
  Bytes Request;
  Bytes Reply;
  core::Error Err;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual core::Error AGReadAB(int start, int size, std::span<uint8_t> buffer) = 0;
  virtual core::Error AGReadCT(int start, int amount, std::span<uint8_t> buffer) = 0;
  virtual core::Error AGReadDB(int dbNumber, int start, int size, std::span<uint8_t> buffer) = 0;
  virtual core::Error AGReadEB(int start, int size, std::span<uint8_t> buffer) = 0;
  virtual core::Error AGReadMB(int start, int size, std::span<uint8_t> buffer) = 0;
  virtual ReadMultiResult AGReadMulti(std::span<S7DataItem> items, int itemsCount) = 0;
  // As AGReadMulti, but each reply length is checked against its own item,
  // so items of different sizes can share a request.
  virtual ReadMultiResult AGReadMultiSized(std::span<S7DataItem> items, int itemsCount) {
    return AGReadMulti(items, itemsCount);
  }
  virtual core::Error AGReadTM(int start, int amount, std::span<uint8_t> buffer) = 0;
  // Any area: `amount` elements of `wordLen` from `start` (a byte address, or
  // the element number of timers and counters), split into PDU-sized chunks.
  virtual core::Error AGReadArea(int area, int dbNumber, int start, int amount, int wordLen,
                                 std::span<uint8_t> buffer) = 0;
  virtual core::Error AGWriteAB(int start, int size, std::span<const uint8_t> buffer) = 0;
  virtual core::Error AGWriteCT(int start, int amount, std::span<const uint8_t> buffer) = 0;
  virtual core::Error AGWriteDB(int dbNumber, int start, int size, std::span<const uint8_t> buffer) = 0;
  virtual core::Error AGWriteEB(int start, int size, std::span<const uint8_t> buffer) = 0;
  virtual core::Error AGWriteMB(int start, int size, std::span<const uint8_t> buffer) = 0;
  virtual core::Error AGWriteMulti(std::span<S7DataItem> items, int itemsCount) = 0;
  virtual core::Error AGWriteTM(int start, int amount, std::span<const uint8_t> buffer) = 0;
};

// The operator's side of the client: address-string reads, run control, the
// clock, system status lists, blocks and the session password. Kept apart from
// Client so that the driver and its test doubles depend on transfers only.
class AdminClient : public Client {
 public:
  // Reads one variable in address syntax; see ParseAddress for the forms.
  virtual core::Result<core::Value> Read(std::string_view variable) = 0;
  // The raw bytes of a variable as the PLC sends them.
  virtual core::Result<Bytes> ReadRaw(const Address& address) = 0;
  // Writes the value bytes of a variable (Address::ValueBytes long).
  virtual core::Error WriteRaw(const Address& address, std::span<const uint8_t> value) = 0;

  virtual core::Error PLCHotStart() = 0;
  virtual core::Error PLCColdStart() = 0;
  virtual core::Error PLCStop() = 0;
  virtual core::Result<int> PLCGetStatus() = 0;
  // Reads the PLC clock.
  virtual core::Result<TimePoint> ReadClock() = 0;
  // Sets the PLC clock.
  virtual core::Error SetClock(TimePoint t) = 0;

  virtual core::Result<S7SZL> ReadSZL(int id, int index) = 0;
  virtual core::Result<S7CpuInfo> GetCPUInfo() = 0;
  virtual core::Result<S7CpInfo> GetCPInfo() = 0;
  virtual core::Result<S7OrderCode> GetOrderCode() = 0;
  virtual core::Result<S7Protection> GetProtection() = 0;

  virtual core::Result<S7BlocksList> PGListBlocks() = 0;
  virtual core::Result<std::vector<int>> ListBlocksOfType(int blockType) = 0;
  virtual core::Result<S7BlockInfo> GetAgBlockInfo(int blockType, int blockNumber) = 0;
  // Reads the whole DB into buffer; size is set to the bytes read.
  virtual core::Error DBGet(int dbNumber, std::span<uint8_t> buffer, int& size) = 0;
  virtual core::Error DBFill(int dbNumber, int fillChar) = 0;

  virtual core::Error SetSessionPassword(std::string_view password) = 0;
  virtual core::Error ClearSessionPassword() = 0;
};

// The reply of one exchange and the error judged from it; the reply is kept
// even with an S7Error so that callers can log it.
struct Exchange {
  Bytes Reply;
  core::Error Err;
};

class ClientImpl final : public AdminClient {
 public:
  explicit ClientImpl(std::shared_ptr<ClientHandler> handler) : handler_(std::move(handler)) {}

  core::Error AGReadAB(int start, int size, std::span<uint8_t> buffer) override;
  core::Error AGReadCT(int start, int amount, std::span<uint8_t> buffer) override;
  core::Error AGReadDB(int dbNumber, int start, int size, std::span<uint8_t> buffer) override;
  core::Error AGReadEB(int start, int size, std::span<uint8_t> buffer) override;
  core::Error AGReadMB(int start, int size, std::span<uint8_t> buffer) override;
  ReadMultiResult AGReadMulti(std::span<S7DataItem> items, int itemsCount) override {
    return readMulti(items, itemsCount, false);
  }
  ReadMultiResult AGReadMultiSized(std::span<S7DataItem> items, int itemsCount) override {
    return readMulti(items, itemsCount, true);
  }
  core::Error AGReadTM(int start, int amount, std::span<uint8_t> buffer) override;
  core::Error AGReadArea(int area, int dbNumber, int start, int amount, int wordLen,
                         std::span<uint8_t> buffer) override {
    return readArea(area, dbNumber, start, amount, wordLen, buffer);
  }
  core::Error AGWriteAB(int start, int size, std::span<const uint8_t> buffer) override;
  core::Error AGWriteCT(int start, int amount, std::span<const uint8_t> buffer) override;
  core::Error AGWriteDB(int dbNumber, int start, int size, std::span<const uint8_t> buffer) override;
  core::Error AGWriteEB(int start, int size, std::span<const uint8_t> buffer) override;
  core::Error AGWriteMB(int start, int size, std::span<const uint8_t> buffer) override;
  core::Error AGWriteMulti(std::span<S7DataItem> items, int itemsCount) override;
  core::Error AGWriteTM(int start, int amount, std::span<const uint8_t> buffer) override;

  core::Result<core::Value> Read(std::string_view variable) override;
  core::Result<Bytes> ReadRaw(const Address& address) override;
  core::Error WriteRaw(const Address& address, std::span<const uint8_t> value) override;
  core::Error PLCHotStart() override;
  core::Error PLCColdStart() override;
  core::Error PLCStop() override;
  core::Result<int> PLCGetStatus() override;
  core::Result<TimePoint> ReadClock() override;
  core::Error SetClock(TimePoint t) override;
  core::Result<S7SZL> ReadSZL(int id, int index) override { return readSzl(id, index); }
  core::Result<S7CpuInfo> GetCPUInfo() override;
  core::Result<S7CpInfo> GetCPInfo() override;
  core::Result<S7OrderCode> GetOrderCode() override;
  core::Result<S7Protection> GetProtection() override;
  core::Result<S7BlocksList> PGListBlocks() override;
  core::Result<std::vector<int>> ListBlocksOfType(int blockType) override { return pgBlockList(blockType); }
  core::Result<S7BlockInfo> GetAgBlockInfo(int blockType, int blockNumber) override;
  core::Error DBGet(int dbNumber, std::span<uint8_t> buffer, int& size) override;
  core::Error DBFill(int dbNumber, int fillChar) override;
  core::Error SetSessionPassword(std::string_view password) override;
  core::Error ClearSessionPassword() override;

  // Single-area transfer of `amount` elements of `wordLen`, chunked by the PDU length.
  core::Error readArea(int area, int dbNumber, int start, int amount, int wordLen, std::span<uint8_t> buffer);
  // `sized`: each reply length is checked against its own item instead of the last one.
  ReadMultiResult readMulti(std::span<S7DataItem> items, int itemsCount, bool sized);
  core::Error writeArea(int area, int dbNumber, int start, int amount, int wordLen, std::span<const uint8_t> buffer);
  // One exchange with the reply check every operation shares.
  Exchange send(std::span<const uint8_t> request);
  // A system status list, following its fragments.
  core::Result<S7SZL> readSzl(int id, int index);
  core::Result<std::vector<int>> pgBlockList(int blockType);
  core::Error verifySecurityResponse(std::span<const uint8_t> reply);

 private:
  int pduLength() const { return handler_->NegotiatedPDULength(); }

  std::shared_ptr<ClientHandler> handler_;
};

// A client on a connected handler.
std::unique_ptr<Client> NewClient(std::shared_ptr<ClientHandler> handler);
std::unique_ptr<AdminClient> NewAdminClient(std::shared_ptr<ClientHandler> handler);

}  // namespace s7
