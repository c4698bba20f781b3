/*
 * Checks that readiness needs both the link and the bus, that the JSON lists the reasons in a
 * fixed order with the link first, and that readiness taken from live metrics follows the stream
 * count and the bus flag.
 */
#include "sdk/runtime/health.h"

#include <gtest/gtest.h>

#include "sdk/runtime/metrics.h"
#include "sdk/runtime/observe.h"

namespace runtime {
namespace {

TEST(Readiness, ReadyOnlyWithLinkAndBusUp) {
  struct Case {
    bool link, bus;
    const char* json;
  };
  const Case cases[] = {
      {true, true, R"({"ready":true,"reasons":[]})"},
      {false, true, R"({"ready":false,"reasons":["link down"]})"},
      {true, false, R"({"ready":false,"reasons":["bus down"]})"},
      {false, false, R"({"ready":false,"reasons":["link down","bus down"]})"},
  };
  for (const auto& c : cases) {
    auto r = CheckReadiness(c.link, c.bus);
    EXPECT_EQ(r.ready, c.link && c.bus);
    EXPECT_EQ(ReadinessJson(r), c.json);
  }
}

TEST(Readiness, LinkNeedsEveryStreamOpen) {
  Metrics m;
  m.Bus().Connected(true);
  int open = 0;
  // The source is asked again on each readiness check, so changing `open` is enough: 6 streams
  // still mean link down, 7 mean ready.
  m.Link().SetStreamSource([&] { return open; });
  EXPECT_FALSE(ReadinessOf(m).ready);
  open = 6;
  EXPECT_EQ(ReadinessJson(ReadinessOf(m)), R"({"ready":false,"reasons":["link down"]})");
  open = 7;
  EXPECT_TRUE(ReadinessOf(m).ready);
  m.Bus().Connected(false);
  EXPECT_EQ(ReadinessJson(ReadinessOf(m)), R"({"ready":false,"reasons":["bus down"]})");
}

}  // namespace
}  // namespace runtime
