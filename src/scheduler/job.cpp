/*
 * Creates job ids and carries out a job's runs. An id is sixteen random bytes stamped as a UUID,
 * or a counter in the same shape when the random source throws. The id also tags the job's logger,
 * through which do_ reports whatever the function throws, so the calling thread goes on.
 */
#include "scheduler/job.h"

#include <array>
#include <atomic>
#include <exception>
#include <random>

#include <fmt/format.h>

#include "sdk/core/error.h"
#include "sdk/logger/logger.h"

namespace scheduler {
namespace {

// Each draw fills four bytes, lowest first. A throw can leave the array partly filled, so its
// content counts only when this returns true.
bool randomBytes(std::array<uint8_t, 16>& out) {
  try {
    std::random_device rd;
    for (size_t i = 0; i < out.size(); i += 4) {
      uint32_t v = rd();
      for (size_t j = 0; j < 4; ++j) out[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

logger::Logger jobLogger(const std::string& id) { return logger::Default().WithField({{"job", id, false}}); }

}  // namespace

std::string NewJobId() {
  std::array<uint8_t, 16> b{};
  if (!randomBytes(b)) {
    // Unique within the process, which is all the timer needs of an id.
    static std::atomic<uint64_t> counter{0};
    uint64_t n = ++counter;
    // The first fallback id ends in 000000000001; the fixed 4 and 8 keep the version and variant
    // positions.
    return fmt::format("00000000-0000-4000-8000-{:012x}", n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// The logger is built from id_, as the parameter has been moved from by then; id_ must stay
// declared before log_.
Job::Job(std::string id, core::Duration period, std::function<void()> fn, std::shared_ptr<Lane> lane)
    : id_(std::move(id)), period_(period), fn_(std::move(fn)), lane_(std::move(lane)), log_(jobLogger(id_)) {}

void Job::do_() const {
  try {
    fn_();
  } catch (const std::exception& e) {
    log_.Errorf("job panic:{}\n{}", e.what(), core::CurrentStack());
  } catch (...) {
    log_.Errorf("job panic:{}\n{}", "unknown fault", core::CurrentStack());
  }
}

}  // namespace scheduler
