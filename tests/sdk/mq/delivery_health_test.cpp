// The producer's view of its deliveries: which event clears which failure.
#include "sdk/mq/delivery_health.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace mq {
namespace {

using Cause = DeliveryHealth::Cause;

// Each case applies its steps in order and looks only at the final state. A failed delivery takes
// precedence over an unreachable broker whichever came first, and Unreachable() is then false: it
// tells which cause is in force, not whether a broker was ever lost.
TEST(DeliveryHealth, AFailureLastsUntilWhatEndsIt) {
  using Step = std::function<void(DeliveryHealth&)>;
  const Step unreachable = [](DeliveryHealth& h) { h.Failed(Cause::Unreachable, "no broker"); };
  const Step undelivered = [](DeliveryHealth& h) { h.Failed(Cause::Undelivered, "timed out"); };
  const Step delivered = [](DeliveryHealth& h) { h.Delivered(); };
  const Step reachable = [](DeliveryHealth& h) { h.Reachable(); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string problem;  // "" while delivering
    bool unreachable;
  };
  // In the last row "timed out" is set, the delivery clears it, and only then can "no broker" take
  // hold. Without the delivery in between it would be ignored, as in the row before.
  const Case cases[] = {
      {"fresh", {}, "", false},
      {"no broker", {unreachable}, "no broker", true},
      {"a broker answers again", {unreachable, reachable}, "", false},
      {"a delivery ends it", {unreachable, delivered}, "", false},
      {"a failed delivery", {undelivered}, "timed out", false},
      // A broker answering says nothing of the deliveries that failed.
      {"answering leaves a failed delivery", {undelivered, reachable}, "timed out", false},
      {"only a delivery ends a failed one", {undelivered, reachable, delivered}, "", false},
      {"a failed delivery outweighs no broker", {unreachable, undelivered}, "timed out", false},
      {"and is not replaced by it", {undelivered, unreachable}, "timed out", false},
      {"failing again after a delivery", {undelivered, delivered, unreachable}, "no broker", true},
  };
  for (const auto& c : cases) {
    DeliveryHealth h;
    for (const auto& step : c.steps) step(h);
    core::Error problem = h.Problem();
    // An error that holds nothing converts to false, which stands for the empty text in the table.
    EXPECT_EQ(problem ? problem.Message() : "", c.problem) << c.name;
    EXPECT_EQ(h.Unreachable(), c.unreachable) << c.name;
  }
}

}  // namespace
}  // namespace mq
