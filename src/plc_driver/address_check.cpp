/*
 * Returns an empty error when both count and start fit, otherwise a message naming the first that
 * does not.
 */
#include "plc_driver/address_check.h"

#include "plc_driver/areas.h"

namespace plc_driver {

core::Error CheckAddress(int64_t area, int64_t start, int64_t amount) {
  if (amount < 0 || amount > kMaxAmount) return core::Errorf("字节长度{}超出范围0-{}", amount, kMaxAmount);
  // Byte starts later become bit addresses, so the last one is 16777215 / 8 = 2097151.
  const int64_t maxStart = counterOrTimer(area) ? kMaxBitAddress : kMaxBitAddress / 8;
  if (start < 0 || start > maxStart) return core::Errorf("起始地址{}超出范围0-{}", start, maxStart);
  return {};
}

}  // namespace plc_driver
