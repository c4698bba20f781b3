#pragma once
// Bounds-checked big-endian cursor over request bytes. Every request byte the
// simulator looks at goes through it, so a short or lying frame yields an empty
// optional instead of a read past the end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace plcsim {

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  size_t Pos() const { return pos_; }
  size_t Left() const { return data_.size() - pos_; }

  std::optional<uint8_t> U8() {
    if (Left() < 1) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<uint16_t> U16() {
    if (Left() < 2) return std::nullopt;
    uint16_t v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::optional<uint32_t> U24() {
    if (Left() < 3) return std::nullopt;
    uint32_t v =
        static_cast<uint32_t>(data_[pos_]) << 16 | static_cast<uint32_t>(data_[pos_ + 1]) << 8 | data_[pos_ + 2];
    pos_ += 3;
    return v;
  }
  std::optional<std::span<const uint8_t>> Take(size_t n) {
    if (Left() < n) return std::nullopt;
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  bool Skip(size_t n) { return Take(n).has_value(); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace plcsim
