// A device polled again and again publishes its point and its run log without
// large allocations: the texts go into buffers kept from the last poll.
// Counts every allocation of this binary (operator new is replaced here).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "sdk/runtime/app.h"
#include "sdk/entity/entity.h"
#include "sdk/logger/logger.h"

namespace {

constexpr size_t kLarge = 64 * 1024;
thread_local bool counting = false;
thread_local size_t largeAllocations = 0;

void* allocate(size_t n) {
  if (counting && n >= kLarge) ++largeAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace runtime {
namespace {

// Takes the payload by reference and keeps only its size, as a bus that
// copies it into its own send buffer would.
class SizeMQ : public mq::MQ {
 public:
  void AddCallback(std::shared_ptr<mq::Callback>) override {}
  core::Error Consume(const core::Context&, const std::vector<std::string>&, int, mq::Handler) override { return {}; }
  core::Error UnSubscription(const core::Context&, const std::vector<std::string>&) override { return {}; }
  core::Error Publish(const core::Context&, const std::vector<std::string>&, const core::Bytes& payload) override {
    bytes += payload.size();
    ++messages;
    return {};
  }
  size_t bytes = 0;
  int messages = 0;
};

entity::Point bigPoint(int poll) {
  entity::Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.UnixTime = 1700000000000 + poll;
  for (int k = 0; k < 5000; ++k) {
    entity::Field f;
    f.Tag.ID = "tag-with-a-longer-name-" + std::to_string(k);
    switch (k % 4) {
      case 0: f.Value = core::Value(int16_t(k + poll)); break;
      case 1: f.Value = core::Value(float(k) * 0.37f + float(poll)); break;
      case 2: f.Value = core::Value(k % 3 == 0); break;
      default:
        f.Value = core::Value(double(k) / 7);
        f.Tag.Range = entity::Range{"", 0.0, 500.0, {}, "boundary", std::nullopt, ""};
    }
    p.Fields.push_back(std::move(f));
  }
  return p;
}

TEST(SteadyStatePublication, NoLargeAllocationOncePolled) {
  logger::Config lc;
  lc.Level = 4;
  logger::InitLogger(lc);
  Config cfg;
  cfg.Project = "p";
  cfg.MQ.Timeout = std::chrono::seconds(5);
  auto bus = std::make_shared<SizeMQ>();
  Application a(cfg, bus, nullptr);
  constexpr int kWarmUp = 2;
  constexpr int kPolls = 5;
  for (int poll = 0; poll < kWarmUp + kPolls; ++poll) {
    const entity::Point p = bigPoint(poll);
    counting = poll >= kWarmUp;
    ASSERT_FALSE(a.WritePoints(core::Context(), p));
    a.LogInfoPoint("t1", "d1", "数据采集: 读取成功:", p);
    counting = false;
  }
  EXPECT_EQ(bus->messages, 2 * (kWarmUp + kPolls));
  EXPECT_GT(bus->bytes, size_t(2 * (kWarmUp + kPolls)) * kLarge);  // the messages are large
  EXPECT_EQ(largeAllocations, 0u);
}

}  // namespace
}  // namespace runtime
