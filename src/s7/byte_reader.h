#pragma once
// Every byte that arrives from a PLC is read through ByteReader: each access
// checks the bytes left first, so a short or lying reply can never make us read
// past the end of the frame. ByteWriter builds request frames big-endian.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace s7 {

using Bytes = std::vector<uint8_t>;

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  size_t Size() const { return data_.size(); }
  size_t Pos() const { return pos_; }
  // True when n bytes are available starting at offset off.
  bool Has(size_t off, size_t n) const { return off <= data_.size() && n <= data_.size() - off; }
  bool HasLeft(size_t n) const { return Has(pos_, n); }

  // Absolute accessors, used where the layout names fixed offsets.
  std::optional<uint8_t> U8At(size_t off) const {
    if (!Has(off, 1)) return std::nullopt;
    return data_[off];
  }
  std::optional<uint16_t> U16At(size_t off) const {
    if (!Has(off, 2)) return std::nullopt;
    return static_cast<uint16_t>(data_[off] << 8 | data_[off + 1]);
  }
  std::optional<std::span<const uint8_t>> SliceAt(size_t off, size_t n) const {
    if (!Has(off, n)) return std::nullopt;
    return data_.subspan(off, n);
  }

  // Cursor accessors for walking variable-length parts.
  bool Seek(size_t off) {
    if (off > data_.size()) return false;
    pos_ = off;
    return true;
  }
  std::optional<uint8_t> U8() { return take(U8At(pos_), 1); }
  std::optional<uint16_t> U16() { return take(U16At(pos_), 2); }
  std::optional<std::span<const uint8_t>> Slice(size_t n) { return take(SliceAt(pos_, n), n); }

 private:
  template <typename T>
  std::optional<T> take(std::optional<T> v, size_t n) {
    if (v) pos_ += n;
    return v;
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::span<const uint8_t> prefix) : out_(prefix.begin(), prefix.end()) {}

  void Reserve(size_t n) { out_.reserve(n); }
  size_t Size() const { return out_.size(); }
  void U8(uint32_t v) { out_.push_back(static_cast<uint8_t>(v)); }
  void U16(uint32_t v) {
    U8(v >> 8);
    U8(v);
  }
  void U24(uint32_t v) {
    U8(v >> 16);
    U16(v);
  }
  void Append(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  // Patches fields whose value is known only at the end (lengths, counts).
  // Offsets are our own layout constants; .at() keeps a slip from corrupting memory.
  void PutU8At(size_t off, uint32_t v) { out_.at(off) = static_cast<uint8_t>(v); }
  void PutU16At(size_t off, uint32_t v) {
    out_.at(off) = static_cast<uint8_t>(v >> 8);
    out_.at(off + 1) = static_cast<uint8_t>(v);
  }
  Bytes Take() && { return std::move(out_); }
  const Bytes& View() const { return out_; }

 private:
  Bytes out_;
};

}  // namespace s7
