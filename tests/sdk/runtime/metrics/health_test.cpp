/*
 * Checks how the state of the device link and of the message bus becomes a readiness answer and
 * its JSON. The first test calls CheckReadiness with plain values; the others set state on a
 * Metrics object and let ReadinessOf read it back. The stream and delivery sources are callbacks,
 * so a change to a captured variable shows at the next read without another call.
 */
#include "sdk/runtime/health.h"

#include <gtest/gtest.h>

#include "sdk/runtime/metrics.h"
#include "sdk/runtime/observe.h"

namespace runtime {
namespace {

TEST(Readiness, ReadyOnlyWithLinkAndBusUp) {
  struct Case {
    bool link;
    const char* busProblem;
    const char* json;
  };
  // When both are down the reasons keep a fixed order, link before bus, and the bus text is passed
  // on unchanged.
  const Case cases[] = {
      {true, "", R"({"ready":true,"reasons":[]})"},
      {false, "", R"({"ready":false,"reasons":["link down"]})"},
      {true, "bus down", R"({"ready":false,"reasons":["bus down"]})"},
      {false, "bus down", R"({"ready":false,"reasons":["link down","bus down"]})"},
      {true, "bus cannot deliver: x", R"({"ready":false,"reasons":["bus cannot deliver: x"]})"},
  };
  for (const auto& c : cases) {
    auto r = CheckReadiness(c.link, c.busProblem);
    EXPECT_EQ(r.ready, c.link && *c.busProblem == 0);
    EXPECT_EQ(ReadinessJson(r), c.json);
  }
}

// The gauge and the readiness follow both the connection events and the
// producer's own view: a connected bus that cannot deliver is down.
TEST(Readiness, BusUpNeedsConnectionAndDelivery) {
  struct Case {
    bool connected;
    std::string cannotDeliver;  // what the bus says; empty: delivering
    const char* gauge;
    const char* json;
  };
  const Case cases[] = {
      {true, "", "1", R"({"ready":true,"reasons":[]})"},
      {true, "kafka: no broker reachable", "0",
       R"({"ready":false,"reasons":["bus cannot deliver: kafka: no broker reachable"]})"},
      {false, "", "0", R"({"ready":false,"reasons":["bus down"]})"},
      {false, "kafka: no broker reachable", "0", R"({"ready":false,"reasons":["bus down"]})"},
  };
  for (const auto& c : cases) {
    Metrics m;
    // Seven open streams count as a link that is up, so only the bus can make a case unready.
    m.Link().SetStreamSource([] { return 7; });
    m.Bus().Connected(c.connected);
    m.Bus().SetDeliverySource([&] { return c.cannotDeliver; });
    EXPECT_EQ(ReadinessJson(ReadinessOf(m)), c.json) << c.connected << " " << c.cannotDeliver;
    const std::string text = m.Serialize();
    // The newlines on both sides pin a whole sample line, so a longer value such as 10 cannot pass
    // for 1.
    EXPECT_NE(text.find(std::string("\ns7_driver_bus_connected ") + c.gauge + "\n"), std::string::npos)
        << c.connected << " " << c.cannotDeliver;
    m.Link().SetStreamSource(nullptr);
    m.Bus().SetDeliverySource(nullptr);
  }
}

TEST(Readiness, LinkNeedsEveryStreamOpen) {
  Metrics m;
  m.Bus().Connected(true);
  int open = 0;
  m.Link().SetStreamSource([&] { return open; });
  EXPECT_FALSE(ReadinessOf(m).ready);
  // One stream short of seven still counts as link down.
  open = 6;
  EXPECT_EQ(ReadinessJson(ReadinessOf(m)), R"({"ready":false,"reasons":["link down"]})");
  open = 7;
  EXPECT_TRUE(ReadinessOf(m).ready);
  m.Bus().Connected(false);
  EXPECT_EQ(ReadinessJson(ReadinessOf(m)), R"({"ready":false,"reasons":["bus down"]})");
}

}  // namespace
}  // namespace runtime
