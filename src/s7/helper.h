#pragma once
// Value conversions of the S7 client: big-endian decoding of fixed-size
// values, BCD, the 8-byte DATE_AND_TIME format and the day count of block
// dates. Every read and write is bounds-checked against the buffer given.
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace s7 {

using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

uint8_t encodeBcd(int v);
int decodeBcd(uint8_t b);

// Date of a block time stamp: days since 1 January 1984, as dd.mm.yyyy.
std::string siemensTimestamp(int64_t days);

namespace detail {
template <typename T>
struct is_std_array : std::false_type {};
template <typename T, size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};
}  // namespace detail

struct Helper {
  // Decodes the bytes at pos big-endian into value: integers, floats, bool and
  // std::array of them. Fails, leaving value unchanged, when the buffer holds
  // too few bytes.
  template <typename T>
  static core::Error GetValueAt(std::span<const uint8_t> buffer, size_t pos, T& value) {
    if (pos > buffer.size() || sizeOf<T>() > buffer.size() - pos)
      return core::Errorf("s7 helper: {} bytes needed at {}, the buffer has {}", sizeOf<T>(), pos, buffer.size());
    T out{};
    decode(buffer.subspan(pos), out);
    value = out;
    return {};
  }

  // DATE_AND_TIME at pos, UTC. The day of the week is not checked.
  static core::Result<TimePoint> GetDateTimeAt(std::span<const uint8_t> buffer, size_t pos);
  // Writes the 8 bytes at pos. Years outside 1990..2089 cannot be written.
  static core::Error SetDateTimeAt(std::span<uint8_t> buffer, size_t pos, TimePoint t);

 private:
  template <typename T>
  static constexpr size_t sizeOf() {
    if constexpr (detail::is_std_array<T>::value) {
      return sizeOf<typename T::value_type>() * std::tuple_size_v<T>;
    } else {
      static_assert(std::is_arithmetic_v<T>, "fixed-size numbers, bool or std::array of them");
      return sizeof(T);
    }
  }
  template <typename T>
  static void decode(std::span<const uint8_t> b, T& out) {
    if constexpr (detail::is_std_array<T>::value) {
      constexpr size_t each = sizeOf<typename T::value_type>();
      for (size_t i = 0; i < out.size(); ++i) decode(b.subspan(i * each), out[i]);
    } else if constexpr (std::is_same_v<T, bool>) {
      out = b[0] != 0;
    } else {
      std::conditional_t<
          sizeof(T) == 1, uint8_t,
          std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>
          raw = 0;
      for (size_t i = 0; i < sizeof(T); ++i) raw = static_cast<decltype(raw)>(raw << 8 | b[i]);
      out = std::bit_cast<T>(raw);
    }
  }
};

}  // namespace s7
