/*
 * Keeps each byte area as one vector in a map, under a key made of the area code and, for data
 * blocks, the block number. Reads, writes and resizing reach the vector through Find, and Read and
 * Write check the range against its current size. The bit calls are built on the byte calls and
 * pass on their errors. Counters and timers live in vectors of their own, out of reach of these
 * calls.
 */
#include "memory.h"

namespace plcsim {

bool IsCounterArea(uint8_t a) { return a == area::kCounter || a == area::kCounter200; }
bool IsTimerArea(uint8_t a) { return a == area::kTimer || a == area::kTimer200; }

// The fixed areas must all be created here, because Resize can add nothing but data blocks later
// on.
Memory::Memory() : counters_(256), timers_(256) {
  bytes_[key(area::kInputs, 0)] = Bytes(32);
  bytes_[key(area::kOutputs, 0)] = Bytes(32);
  bytes_[key(area::kFlags, 0)] = Bytes(32);
  bytes_[key(area::kDB, kVMemoryDB)] = Bytes(20480);
  bytes_[key(area::kSysInfo, 0)] = Bytes(64);
  bytes_[key(area::kS, 0)] = Bytes(32);
  bytes_[key(area::kSM, 0)] = Bytes(1536);
  bytes_[key(area::kAI, 0)] = Bytes(112);
  bytes_[key(area::kAQ, 0)] = Bytes(112);
}

Bytes* Memory::Find(uint8_t area, uint16_t db) {
  auto it = bytes_.find(key(area, db));
  return it == bytes_.end() ? nullptr : &it->second;
}

const Bytes* Memory::Find(uint8_t area, uint16_t db) const {
  auto it = bytes_.find(key(area, db));
  return it == bytes_.end() ? nullptr : &it->second;
}

core::Error Memory::Resize(uint8_t area, uint16_t db, size_t size) {
  Bytes* b = Find(area, db);
  if (!b) {
    // Block 0 is refused as well, so area 0x84 with db 5 can be created but with db 0 cannot.
    if (area != area::kDB || db == 0) return core::Errorf("plcsim: area 0x{:02X} cannot be created", area);
    b = &bytes_[key(area, db)];
  }
  b->resize(size);
  return {};
}

namespace {
core::Error outOfRange(uint8_t area, uint16_t db, size_t start, size_t n, size_t size) {
  return core::Errorf("plcsim: bytes {}..{} of area 0x{:02X} db {} are outside its {} bytes", start, start + n, area,
                      db, size);
}
}  // namespace

core::Result<Bytes> Memory::Read(uint8_t area, uint16_t db, size_t start, size_t n) const {
  const Bytes* b = Find(area, db);
  if (!b) return core::Errorf("plcsim: area 0x{:02X} db {} does not exist", area, db);
  // Testing start first keeps the subtraction from wrapping, and start + n is not summed before it
  // is known to fit. With 32 bytes, start 30 takes n 2 but not 3.
  if (start > b->size() || n > b->size() - start) return outOfRange(area, db, start, n, b->size());
  return Bytes(b->begin() + static_cast<std::ptrdiff_t>(start), b->begin() + static_cast<std::ptrdiff_t>(start + n));
}

core::Error Memory::Write(uint8_t area, uint16_t db, size_t start, std::span<const uint8_t> data) {
  Bytes* b = Find(area, db);
  if (!b) return core::Errorf("plcsim: area 0x{:02X} db {} does not exist", area, db);
  if (start > b->size() || data.size() > b->size() - start) return outOfRange(area, db, start, data.size(), b->size());
  std::copy(data.begin(), data.end(), b->begin() + static_cast<std::ptrdiff_t>(start));
  return {};
}

core::Result<bool> Memory::ReadBit(uint8_t area, uint16_t db, size_t byte, unsigned bit) const {
  if (bit > 7) return core::Errorf("plcsim: bit {} is not 0..7", bit);
  auto b = Read(area, db, byte, 1);
  if (!b) return b.error();
  return ((*b)[0] >> bit & 1) != 0;
}

core::Error Memory::WriteBit(uint8_t area, uint16_t db, size_t byte, unsigned bit, bool on) {
  if (bit > 7) return core::Errorf("plcsim: bit {} is not 0..7", bit);
  auto b = Read(area, db, byte, 1);
  if (!b) return b.error();
  // The other seven bits keep their value: setting bit 3 of 0x81 gives 0x89.
  uint8_t v = on ? static_cast<uint8_t>((*b)[0] | 1u << bit) : static_cast<uint8_t>((*b)[0] & ~(1u << bit));
  return Write(area, db, byte, std::span<const uint8_t>(&v, 1));
}

}  // namespace plcsim
