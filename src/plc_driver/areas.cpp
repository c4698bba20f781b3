/*
 * Sorts area codes by two fixed lists; a code on neither list yields false.
 */
#include "plc_driver/areas.h"

namespace plc_driver {

bool allowedArea(int64_t area) {
  switch (area) {
    case s7::S7AreaS200:
    case s7::S7AreaSM200:
    case s7::S7AreaAI200:
    case s7::S7AreaAQ200:
    case s7::S7AreaCT:
    case s7::S7AreaTM200:
    case s7::S7AreaPE:
    case s7::S7AreaPA:
    case s7::S7AreaMK:
    case s7::S7AreaDB: return true;
    default: return false;
  }
}

// Narrower than allowedArea: the analog areas go by words and counters and timers by number, so
// all four are absent.
bool byteArea(int64_t area) {
  switch (area) {
    case s7::S7AreaS200:
    case s7::S7AreaSM200:
    case s7::S7AreaPE:
    case s7::S7AreaPA:
    case s7::S7AreaMK:
    case s7::S7AreaDB: return true;
    default: return false;
  }
}

}  // namespace plc_driver
